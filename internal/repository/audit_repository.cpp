#include "internal/repository/audit_repository.hpp"

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"
#include "internal/util/audit_canonical.hpp"

namespace korvane::repository {

namespace {

constexpr std::string_view kZeroHash = "'\\x0000000000000000000000000000000000000000000000000000000000000000'::bytea";

// The next entry of a chain in one statement. The upsert of the chain's head row locks it (and, in
// READ COMMITTED, works on its latest committed version), so two transactions appending to one letter's
// chain take turns there, whichever process they run in, and each links to the entry before it; no lock
// wider than the letter is taken. The head row is the last row a write path locks (after its letter row),
// so the order is always letter row, then head row. The server sends the entry's canonical text up to
// "log"; the statement appends the rest exactly as util::AppendEntryTail writes it:
//   "log":"<audit_log_digest of the row>"|null,"seq":<n>}
// and hashes the whole behind the previous hash.
// {0}: the letters' table, {1}: the activity-log table.
constexpr std::string_view kAppendSql = R"(WITH log AS (
  SELECT $3::text || '"log":' ||
         coalesce((SELECT '"' || audit_log_digest(l) || '"' FROM {1} l WHERE l.id = $4::uuid), 'null') ||
         ',"seq":' AS head_text
), head AS (
  INSERT INTO audit_chains AS c (letter_kind, letter_id, letter_number, seq, prev_hash, hash)
  SELECT $1, $2::uuid, (SELECT letter_number FROM {0} WHERE id = $2::uuid), 1, {2},
         sha256({2} || convert_to(log.head_text || '1}}', 'UTF8'))
  FROM log
  ON CONFLICT (letter_kind, letter_id) DO UPDATE
    SET seq = c.seq + 1, prev_hash = c.hash, letter_number = coalesce(c.letter_number, EXCLUDED.letter_number),
        hash = sha256(c.hash || convert_to((SELECT head_text FROM log) || (c.seq + 1)::text || '}}', 'UTF8'))
  RETURNING seq, prev_hash, hash
)
INSERT INTO audit_entries (letter_kind, letter_id, seq, at, actor_user_id, action, changes, log_id, prev_hash, hash)
SELECT $1, $2::uuid, head.seq, $5::timestamptz, $6::uuid, $7, $8, $4::uuid, head.prev_hash, head.hash FROM head)";

constexpr std::string_view kVerifyColumns = R"(SELECT a.letter_kind, a.letter_id, a.seq,
  (extract(epoch FROM a.at) * 1000000)::bigint, a.actor_user_id, a.action, a.changes, a.log_id,
  CASE WHEN li.id IS NOT NULL THEN audit_log_digest(li) WHEN lo.id IS NOT NULL THEN audit_log_digest(lo) END,
  encode(a.prev_hash, 'hex'), encode(a.hash, 'hex')
FROM audit_entries a
LEFT JOIN letter_incoming_activity_logs li ON a.letter_kind = 'incoming' AND li.id = a.log_id
LEFT JOIN letter_outgoing_activity_logs lo ON a.letter_kind = 'outgoing' AND lo.id = a.log_id)";
constexpr std::string_view kVerifyOrder = " ORDER BY a.letter_kind, a.letter_id, a.seq";

constexpr std::string_view kExportColumns = R"(SELECT a.seq, (extract(epoch FROM a.at) * 1000000)::bigint,
  a.letter_kind, a.letter_id, c.letter_number, a.actor_user_id, a.action, a.changes,
  encode(a.prev_hash, 'hex'), encode(a.hash, 'hex')
FROM audit_entries a
LEFT JOIN audit_chains c ON c.letter_kind = a.letter_kind AND c.letter_id = a.letter_id)";
constexpr std::string_view kExportOrder = " ORDER BY c.letter_number, a.letter_kind, a.letter_id, a.seq";

constexpr int kBatch = 2000;

// Only one process writes an anchor at a time; the others skip their turn.
constexpr std::int64_t kAnchorLock = 7246931056;

class CursorSnapshot final : public AuditSnapshot {
 public:
  explicit CursorSnapshot(std::shared_ptr<db::Transaction> tx) : tx_(std::move(tx)) {}
  ~CursorSnapshot() override { (void)tx_->Rollback(Context{}); }
  Result<db::Rows> Next() override {
    static const std::string fetch = fmt::format("FETCH {} FROM audit_read", kBatch);
    return tx_->Run(Context{}, fetch, {});
  }
  Result<db::Rows> Query(const std::string& sql, const db::Params& params) override {
    return tx_->Run(Context{}, sql, params);
  }

 private:
  std::shared_ptr<db::Transaction> tx_;
};

}  // namespace

AuditRepository::AuditRepository(std::shared_ptr<db::Pool> pool)
    : pool_(std::move(pool)),
      append_incoming_(fmt::format(kAppendSql, "letters_incoming", "letter_incoming_activity_logs", kZeroHash)),
      append_outgoing_(fmt::format(kAppendSql, "letters_outgoing", "letter_outgoing_activity_logs", kZeroHash)) {}

Status AuditRepository::Append(const Context& ctx, const AuditRecord& record) const {
  std::int64_t at = Time::Now().UnixMicros();
  std::string actor = record.actor_user_id ? record.actor_user_id->ToString() : std::string();
  std::string changes = util::CanonicalJson(record.changes.is_object() ? record.changes : Json::object());
  std::string head =
      util::EntryHead(record.action, actor, at, changes, record.letter_id.ToString(), record.letter_kind);
  const std::string& sql = record.letter_kind == kAuditOutgoing ? append_outgoing_ : append_incoming_;
  db::Params params{std::string(record.letter_kind),
                    record.letter_id.ToString(),
                    std::move(head),
                    record.log_id ? db::Param(record.log_id->ToString()) : std::nullopt,
                    util::AuditTime(at),
                    record.actor_user_id ? db::Param(std::move(actor)) : std::nullopt,
                    std::string(record.action),
                    std::move(changes)};
  auto rows = DBFromContext(ctx, *pool_).Run(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::unique_ptr<AuditSnapshot>> AuditRepository::Read(const Context& ctx, const AuditFilter& filter,
                                                              AuditReading reading) const {
  std::string sql(reading == AuditReading::kVerify ? kVerifyColumns : kExportColumns);
  std::string where;
  db::Params params;
  auto add = [&](std::string_view condition, std::string value) {
    where += where.empty() ? " WHERE " : " AND ";
    where += fmt::format("{}${}", condition, params.size() + 1);
    params.push_back(std::move(value));
  };
  if (filter.kind) add("a.letter_kind = ", *filter.kind);
  if (filter.letter_id) add("a.letter_id = ", filter.letter_id->ToString());
  if (filter.from) add("a.at >= ", util::AuditTime(filter.from->UnixMicros()));
  if (filter.to) add("a.at <= ", util::AuditTime(filter.to->UnixMicros()));
  if (filter.actor && reading == AuditReading::kExport) add("a.actor_user_id = ", filter.actor->ToString());
  sql += where;
  sql += reading == AuditReading::kVerify ? kVerifyOrder : kExportOrder;

  auto tx = db::Transaction::Begin(*pool_, ctx);
  if (!tx) return Fail(tx.error());
  // One snapshot for every statement of the read: what the checks compare was all there at one moment.
  if (auto r = (*tx)->Run(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}); !r)
    return Fail(r.error());
  if (auto r = (*tx)->Run(ctx, "DECLARE audit_read NO SCROLL CURSOR FOR " + sql, params); !r) return Fail(r.error());
  return std::unique_ptr<AuditSnapshot>(std::make_unique<CursorSnapshot>(std::move(*tx)));
}

Result<bool> AuditRepository::WriteAnchor(const Context& ctx) const {
  bool written = false;
  TxManager tx_manager(pool_);
  auto done = tx_manager.WithTransaction(ctx, [&](const Context& tx) -> Status {
    written = false;
    auto& ex = DBFromContext(tx, *pool_);
    auto lock = db::Query(ex, tx, "SELECT pg_try_advisory_xact_lock(?)", kAnchorLock);
    if (!lock) return Fail(lock.error());
    if (lock->Text(0, 0) != "t") return Ok();
    auto last = db::Query(ex, tx, "SELECT encode(hash, 'hex') FROM audit_anchors ORDER BY id DESC LIMIT 1");
    if (!last) return Fail(last.error());
    util::Digest prev = util::kZeroDigest;
    if (!last->empty())
      if (auto d = util::DigestFromHex(last->Text(0, 0))) prev = *d;
    // A head being moved by a transaction still open is left for the next anchor: it is locked, and
    // waiting for it would hold the other heads' writers.
    auto heads = db::Query(ex, tx,
                           "SELECT letter_kind, letter_id, seq, encode(hash, 'hex') FROM audit_chains "
                           "WHERE seq > anchored_seq ORDER BY letter_kind, letter_id FOR UPDATE SKIP LOCKED");
    if (!heads) return Fail(heads.error());
    if (heads->empty()) return Ok();
    std::string list = "[";
    std::string kinds = "{", ids = "{", seqs = "{";
    for (int r = 0; r < heads->size(); ++r) {
      if (r) {
        list += ',';
        kinds += ',';
        ids += ',';
        seqs += ',';
      }
      list += fmt::format("[\"{}\",\"{}\",{},\"{}\"]", heads->Text(r, 0), heads->Text(r, 1), heads->Text(r, 2),
                          heads->Text(r, 3));
      kinds += heads->Text(r, 0);
      ids += heads->Text(r, 1);
      seqs += heads->Text(r, 2);
    }
    list += ']';
    kinds += '}';
    ids += '}';
    seqs += '}';
    std::int64_t at = Time::Now().UnixMicros();
    util::Digest hash = util::ChainHash(prev, util::AnchorText(at, list));
    auto inserted = db::Query(ex, tx,
                              "INSERT INTO audit_anchors (at, heads, prev_hash, hash) "
                              "VALUES (?::timestamptz, ?, decode(?, 'hex'), decode(?, 'hex'))",
                              util::AuditTime(at), list, util::ToHex(prev), util::ToHex(hash));
    if (!inserted) return Fail(inserted.error());
    auto marked = db::Query(ex, tx,
                            "UPDATE audit_chains c SET anchored_seq = v.seq "
                            "FROM unnest(?::text[], ?::uuid[], ?::bigint[]) AS v(kind, id, seq) "
                            "WHERE c.letter_kind = v.kind AND c.letter_id = v.id",
                            kinds, ids, seqs);
    if (!marked) return Fail(marked.error());
    written = true;
    return Ok();
  });
  if (!done) return Fail(done.error());
  return written;
}

}  // namespace korvane::repository
