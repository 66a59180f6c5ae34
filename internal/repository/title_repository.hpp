/*
 * Declares read access to titles as an interface with an implementation over a connection pool;
 * the implementation shares ownership of the pool, so the pool lives at least as long as the
 * repository does.
 */
#pragma once

#include <memory>
#include <vector>

#include "internal/db/postgres.hpp"
#include "internal/entities/title.hpp"

namespace korvane::repository {

using appcontext::Context;

class TitleRepositoryInterface {
 public:
  virtual ~TitleRepositoryInterface() = default;
  // Every title by name.
  virtual Result<std::vector<entities::Title>> ListAll(const Context& ctx) = 0;
};

class TitleRepository final : public TitleRepositoryInterface {
 public:
  explicit TitleRepository(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}
  Result<std::vector<entities::Title>> ListAll(const Context& ctx) override;

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace korvane::repository
