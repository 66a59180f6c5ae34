#pragma once

#include <functional>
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
// come in batches from a cursor, so a read of any size holds one batch in memory. The export's rows: seq,
// at (unix µs; the stored value's text in UTC when it has no RFC 3339 form), letter_kind, letter_id, letter_number, actor_user_id, action, changes, prev_hash, hash —
// chains by letter number, then seq.
class AuditSnapshot {
 public:
  virtual ~AuditSnapshot() = default;
  // The next batch of rows; empty at the end.
  virtual Result<db::Rows> Next() = 0;
};

// One entry as a verification reads it. The views are valid only during the call that hands it over.
struct AuditEntryView {
  std::string_view letter_kind;
  Uuid letter_id;
  std::int64_t seq = 0;
  std::int64_t at_micros = 0;  // unix µs
  std::optional<Uuid> actor_user_id;
  std::string_view action;
  std::string_view changes;
  std::optional<Uuid> log_id;
  std::optional<std::string_view> log_digest;  // the bound log row's digest; nullopt when the row is gone
  std::string_view prev_hash;                  // as stored: 32 bytes when intact
  std::string_view hash;
};

// A verification's read, in one snapshot: the entries split by chain into parts (chains in key order,
// each chain whole in one part), and the statements of the other checks.
class AuditChainsRead {
 public:
  virtual ~AuditChainsRead() = default;
  virtual int Parts() const = 0;
  // True when every part has a connection of its own: then parts may be read at once, from several
  // threads, and at the same time as Query. Otherwise there is one part, read on Query's connection.
  virtual bool Concurrent() const = 0;
  // The part's entries by chain (letter_kind, letter_id), then seq.
  virtual Status ReadEntries(int part, const std::function<void(const AuditEntryView&)>& entry) = 0;
  // A statement in the same snapshot.
  virtual Result<db::Rows> Query(const std::string& sql, const db::Params& params) = 0;
};

class AuditRepositoryInterface : public AuditTrailWriter {
 public:
  // The export's reading.
  virtual Result<std::unique_ptr<AuditSnapshot>> Read(const Context& ctx, const AuditFilter& filter) const = 0;
  // The verification's reading.
  virtual Result<std::unique_ptr<AuditChainsRead>> ReadChains(const Context& ctx,
                                                              const AuditFilter& filter) const = 0;
  // Writes the next anchor over the heads of the chains changed since the last one, unless another
  // process is writing one now or nothing changed. True when one was written.
  virtual Result<bool> WriteAnchor(const Context& ctx) const = 0;
};

class AuditRepository final : public AuditRepositoryInterface {
 public:
  // A verification reads its entries in up to max_parts parts, one per chains_per_part chains, each on a
  // connection of its own besides the one of its other checks.
  static constexpr int kMaxParts = 4;
  static constexpr std::int64_t kChainsPerPart = 1000;
  explicit AuditRepository(std::shared_ptr<db::Pool> pool, int max_parts = kMaxParts,
                           std::int64_t chains_per_part = kChainsPerPart);
  Status Append(const Context& ctx, const AuditRecord& record) const override;
  Result<std::unique_ptr<AuditSnapshot>> Read(const Context& ctx, const AuditFilter& filter) const override;
  Result<std::unique_ptr<AuditChainsRead>> ReadChains(const Context& ctx, const AuditFilter& filter) const override;
  Result<bool> WriteAnchor(const Context& ctx) const override;

 private:
  std::shared_ptr<db::Pool> pool_;
  int max_parts_;
  std::int64_t chains_per_part_;
  std::string append_incoming_;
  std::string append_outgoing_;
};

}  // namespace korvane::repository
