#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/db/query.hpp"
#include "internal/entities/department.hpp"
#include "internal/entities/disposition_action.hpp"
#include "internal/entities/institution.hpp"
#include "internal/entities/label.hpp"
#include "internal/entities/priority.hpp"
#include "internal/util/error.hpp"

// The reference catalogues and the department listing. Every statement runs on the caller's
// transaction when the context carries one (the pool hands it on), else on the pool.
namespace korvane::repository {

using appcontext::Context;

// What every catalogue table offers. Changes is the record an update writes: its non-empty fields
// (and its set optional fields, empty text included) plus updated_at, on the row of its id.
template <class T, class Changes = T>
class CatalogueRepositoryInterface {
 public:
  virtual ~CatalogueRepositoryInterface() = default;
  // Inserts the row; the database supplies the id, the timestamps are set here; every column is read back.
  virtual Status Create(const Context& ctx, T& record) const = 0;
  // No row with the id is not an error here (nothing is written).
  virtual Status Update(const Context& ctx, const Changes& changes) const = 0;
  // A missing row is not an error.
  virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
  // "record not found" when no row has the id.
  virtual Result<T> Get(const Context& ctx, const Uuid& id) const = 0;
};

class LabelRepositoryInterface : public CatalogueRepositoryInterface<entities::Label> {
 public:
  virtual Result<std::vector<entities::Label>> List(const Context& ctx) const = 0;  // by name
};

class PriorityRepositoryInterface : public CatalogueRepositoryInterface<entities::Priority> {
 public:
  virtual Result<std::vector<entities::Priority>> List(const Context& ctx) const = 0;  // by level, lowest first
};

class InstitutionRepositoryInterface : public CatalogueRepositoryInterface<entities::Institution> {
 public:
  // By name; a non-empty search keeps the rows whose name, type, address or contact person contains it,
  // in any letter case. The text is used as it is, so "%" and "_" in it act as wildcards.
  virtual Result<std::vector<entities::Institution>> ListWithSearch(const Context& ctx,
                                                                    std::string_view search) const = 0;
};

class DispositionActionRepositoryInterface
    : public CatalogueRepositoryInterface<entities::DispositionAction, entities::DispositionActionChanges> {
 public:
  // By sort order (rows without one last), then label.
  virtual Result<std::vector<entities::DispositionAction>> List(const Context& ctx) const = 0;
};

struct DepartmentPage {
  std::vector<entities::Department> departments;
  std::int64_t total = 0;  // all departments that match, not only the page
};

class DepartmentRepositoryInterface {
 public:
  virtual ~DepartmentRepositoryInterface() = default;
  // One page by name (ties by id, so pages never overlap); a non-empty search keeps the names that
  // contain it in any letter case, "%" and "_" acting as wildcards.
  virtual Result<DepartmentPage> List(const Context& ctx, std::string_view search, std::int64_t limit,
                                      std::int64_t offset) const = 0;
  // The first department with the code; "record not found" when none has it.
  virtual Result<entities::Department> GetByCode(const Context& ctx, std::string_view code) const = 0;
};

// The SQL the four catalogues share, on the table of T.
template <class Interface, class T, class Changes = T>
class CatalogueRepository : public Interface {
 public:
  explicit CatalogueRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  Status Create(const Context& ctx, T& record) const override { return db::Create(*pool_, ctx, record); }

  Status Update(const Context& ctx, const Changes& changes) const override {
    auto updated = db::UpdateFromRecord(*pool_, ctx, changes, "id = ?", changes.id);
    if (!updated) return Fail(updated.error());
    return Ok();
  }

  Status Delete(const Context& ctx, const Uuid& id) const override {
    static const std::string sql = fmt::format("DELETE FROM {} WHERE id = ?", T::kTable);
    auto deleted = db::Exec(*pool_, ctx, sql, id);
    if (!deleted) return Fail(deleted.error());
    return Ok();
  }

  Result<T> Get(const Context& ctx, const Uuid& id) const override {
    return db::First<T>(*pool_, ctx, fmt::format("{}.id = ?", T::kTable), id);
  }

 protected:
  std::shared_ptr<db::Pool> pool_;
};

class LabelRepository final : public CatalogueRepository<LabelRepositoryInterface, entities::Label> {
 public:
  using CatalogueRepository::CatalogueRepository;
  Result<std::vector<entities::Label>> List(const Context& ctx) const override;
};

class PriorityRepository final : public CatalogueRepository<PriorityRepositoryInterface, entities::Priority> {
 public:
  using CatalogueRepository::CatalogueRepository;
  Result<std::vector<entities::Priority>> List(const Context& ctx) const override;
};

class InstitutionRepository final
    : public CatalogueRepository<InstitutionRepositoryInterface, entities::Institution> {
 public:
  using CatalogueRepository::CatalogueRepository;
  Result<std::vector<entities::Institution>> ListWithSearch(const Context& ctx,
                                                            std::string_view search) const override;
};

class DispositionActionRepository final
    : public CatalogueRepository<DispositionActionRepositoryInterface, entities::DispositionAction,
                                 entities::DispositionActionChanges> {
 public:
  using CatalogueRepository::CatalogueRepository;
  Result<std::vector<entities::DispositionAction>> List(const Context& ctx) const override;
};

class DepartmentRepository final : public DepartmentRepositoryInterface {
 public:
  explicit DepartmentRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Result<DepartmentPage> List(const Context& ctx, std::string_view search, std::int64_t limit,
                              std::int64_t offset) const override;
  Result<entities::Department> GetByCode(const Context& ctx, std::string_view code) const override;

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace korvane::repository
