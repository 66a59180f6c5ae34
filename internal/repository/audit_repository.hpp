#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/db/transaction.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::repository {

using appcontext::Context;

inline constexpr std::string_view kAuditIncoming = "incoming";
inline constexpr std::string_view kAuditOutgoing = "outgoing";

// One change of a letter as its audit entry records it.
struct AuditRecord {
  std::string_view letter_kind;  // kAuditIncoming or kAuditOutgoing
  Uuid letter_id;
  std::string_view action;
  std::optional<Uuid> actor_user_id;
  Json changes = Json::object();  // {"field": [before, after], ...}
  std::optional<Uuid> log_id;     // the activity-log row the entry stands for, if any
};

// What the write paths use: the next entry of the letter's chain, on the context's transaction.
class AuditTrailWriter {
 public:
  virtual ~AuditTrailWriter() = default;
  virtual Status Append(const Context& ctx, const AuditRecord& record) const = 0;
};

// The entries a verification or an export reads.
struct AuditFilter {
  std::optional<std::string> kind;
  std::optional<Uuid> letter_id;
  std::optional<Time> from;
  std::optional<Time> to;
  std::optional<Uuid> actor;
};

// A read of the trail in one snapshot (a read-only transaction of its own, not the request's): entries
// come in batches from a cursor, so a read of any size holds one batch in memory.
class AuditSnapshot {
 public:
  virtual ~AuditSnapshot() = default;
  // The next batch of rows; empty at the end.
  virtual Result<db::Rows> Next() = 0;
  // A statement in the same snapshot.
  virtual Result<db::Rows> Query(const std::string& sql, const db::Params& params) = 0;
};

// Entries for a verification: letter_kind, letter_id, seq, at (unix µs), actor_user_id, action, changes,
// log_id, the bound log row's digest (null when it is gone), prev_hash, hash — by chain, then seq.
// Entries for an export: seq, at (unix µs), letter_kind, letter_id, letter_number, actor_user_id, action,
// changes, prev_hash, hash — chains by letter number, then seq.
enum class AuditReading { kVerify, kExport };

class AuditRepositoryInterface : public AuditTrailWriter {
 public:
  virtual Result<std::unique_ptr<AuditSnapshot>> Read(const Context& ctx, const AuditFilter& filter,
                                                       AuditReading reading) const = 0;
  // Writes the next anchor over the heads of the chains changed since the last one, unless another
  // process is writing one now or nothing changed. True when one was written.
  virtual Result<bool> WriteAnchor(const Context& ctx) const = 0;
};

class AuditRepository final : public AuditRepositoryInterface {
 public:
  explicit AuditRepository(std::shared_ptr<db::Pool> pool);
  Status Append(const Context& ctx, const AuditRecord& record) const override;
  Result<std::unique_ptr<AuditSnapshot>> Read(const Context& ctx, const AuditFilter& filter,
                                               AuditReading reading) const override;
  Result<bool> WriteAnchor(const Context& ctx) const override;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::string append_incoming_;
  std::string append_outgoing_;
};

}  // namespace korvane::repository
