#include "internal/repository/audit_repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <future>
#include <limits>
#include <span>

#include "internal/db/copy_binary.hpp"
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

// `at` comes as unix µs for every time RFC 3339 can write (the years 1 to 9999), and as the database's own
// text (in UTC, the read's zone) for anything else the column holds: infinity, -infinity, and times beyond
// those years, whose µs may not even fit in a bigint. No value makes the statement fail halfway through an
// export whose answer has begun.
constexpr std::string_view kExportColumns = R"(SELECT a.seq,
  CASE WHEN a.at >= '0001-01-01 00:00:00+00' AND a.at < '10000-01-01 00:00:00+00'
       THEN ((extract(epoch FROM a.at) * 1000000)::bigint)::text ELSE a.at::text END,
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

 private:
  std::shared_ptr<db::Transaction> tx_;
};

// The verification's entries in the binary copy format: the hashes come as their bytes and the times as
// integers, nothing is turned into text and back on the way, and the rows stream while they are hashed.
// A COPY binds no parameters, so the filter's values reach it as settings of its transaction
// (set_config) that the statement reads: no value from outside is part of its text. {}: the conditions.
// The bound log row is looked up only for entries that name one.
constexpr std::string_view kVerifyCopy = R"(COPY (SELECT a.letter_kind, a.letter_id, a.seq, a.at, a.actor_user_id,
  a.action, a.changes, a.log_id,
  CASE WHEN a.log_id IS NULL THEN NULL
       WHEN a.letter_kind = 'incoming' THEN
         (SELECT audit_log_digest(l) FROM letter_incoming_activity_logs l WHERE l.id = a.log_id)
       WHEN a.letter_kind = 'outgoing' THEN
         (SELECT audit_log_digest(l) FROM letter_outgoing_activity_logs l WHERE l.id = a.log_id) END,
  a.prev_hash, a.hash
FROM audit_entries a WHERE true{} ORDER BY a.letter_kind, a.letter_id, a.seq) TO STDOUT (FORMAT binary))";

// A setting the copy reads, and its value.
struct Setting {
  std::string_view name;
  std::string value;
};

// Where a part's chains begin (inclusive) and end (exclusive): a chain's key, kind and letter id.
using ChainKey = std::pair<std::string, std::string>;

// A row of the verification's copy as an entry. Columns: letter_kind, letter_id, seq, at, actor_user_id,
// action, changes, log_id, the log row's digest, prev_hash, hash; only the actor, the log id and the
// digest may be NULL. False for a row of another shape.
bool ToEntry(std::span<const db::BinaryCopyReader::Field> f, AuditEntryView& e) {
  // Microseconds from the Unix epoch to PostgreSQL's (2000-01-01 UTC).
  constexpr std::int64_t kEpochShift = 946684800LL * 1000000LL;
  if (f.size() != 11) return false;
  bool ok = true;
  auto id = [&](const db::BinaryCopyReader::Field& v) -> std::optional<Uuid> {
    if (!v) return std::nullopt;
    if (v->size() != 16) {
      ok = false;
      return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v->data(), bytes.size());
    return Uuid(bytes);
  };
  for (int c : {0, 1, 5, 6, 9, 10})
    if (!f[c]) return false;
  auto seq = db::BinaryCopyReader::Int64(f[2]), at = db::BinaryCopyReader::Int64(f[3]);
  auto letter = id(f[1]);
  if (!seq || !at || !letter) return false;
  e.letter_kind = *f[0];
  e.letter_id = *letter;
  e.seq = *seq;
  // 'infinity' is the largest value: kept the largest rather than wrapped (it hashes as no real time does).
  e.at_micros = *at > std::numeric_limits<std::int64_t>::max() - kEpochShift ? std::numeric_limits<std::int64_t>::max()
                                                                             : *at + kEpochShift;
  e.actor_user_id = id(f[4]);
  e.action = *f[5];
  e.changes = *f[6];
  e.log_id = id(f[7]);
  e.log_digest = f[8];
  e.prev_hash = *f[9];
  e.hash = *f[10];
  return ok;
}

class CopyChainsRead final : public AuditChainsRead {
 public:
  CopyChainsRead(Context ctx, std::shared_ptr<db::Transaction> main,
                 std::vector<std::shared_ptr<db::Transaction>> parts, std::string conditions,
                 std::vector<Setting> settings, std::vector<ChainKey> bounds)
      : ctx_(std::move(ctx)),
        main_(std::move(main)),
        parts_(std::move(parts)),
        conditions_(std::move(conditions)),
        settings_(std::move(settings)),
        bounds_(std::move(bounds)) {}
  ~CopyChainsRead() override {
    for (auto& tx : parts_) (void)tx->Rollback(Context{});
    (void)main_->Rollback(Context{});
  }

  int Parts() const override { return static_cast<int>(bounds_.size()) + 1; }
  bool Concurrent() const override { return !parts_.empty(); }

  Status ReadEntries(int part, const std::function<void(const AuditEntryView&)>& entry) override {
    db::Transaction& tx = parts_.empty() ? *main_ : *parts_[static_cast<std::size_t>(part)];
    std::vector<Setting> settings = settings_;
    std::string conditions = conditions_;
    if (part > 0) {
      const auto& [kind, id] = bounds_[static_cast<std::size_t>(part) - 1];
      settings.push_back({"korvane.audit_lo_kind", kind});
      settings.push_back({"korvane.audit_lo_id", id});
      conditions +=
          " AND (a.letter_kind, a.letter_id) >= "
          "(current_setting('korvane.audit_lo_kind'), current_setting('korvane.audit_lo_id')::uuid)";
    }
    if (part < Parts() - 1) {
      const auto& [kind, id] = bounds_[static_cast<std::size_t>(part)];
      settings.push_back({"korvane.audit_hi_kind", kind});
      settings.push_back({"korvane.audit_hi_id", id});
      conditions +=
          " AND (a.letter_kind, a.letter_id) < "
          "(current_setting('korvane.audit_hi_kind'), current_setting('korvane.audit_hi_id')::uuid)";
    }
    if (!settings.empty()) {
      std::string sql = "SELECT ";
      db::Params params;
      for (auto& setting : settings) {
        if (!params.empty()) sql += ", ";
        params.push_back(std::move(setting.value));
        sql += fmt::format("set_config('{}', ${}, true)", setting.name, params.size());
      }
      if (auto set = tx.Run(ctx_, sql, params); !set) return Fail(set.error());
    }
    AuditEntryView view;
    db::BinaryCopyReader reader([&](std::span<const db::BinaryCopyReader::Field> fields) {
      if (!ToEntry(fields, view)) return false;
      entry(view);
      return true;
    });
    auto copied = tx.CopyOut(ctx_, fmt::format(kVerifyCopy, conditions),
                             [&](std::string_view piece) { reader.Feed(piece); });
    if (!copied) return Fail(copied.error());
    if (!reader.Complete()) return Fail(ErrorKind::kInternal, "audit entries: unreadable copy data");
    return Ok();
  }

  Result<db::Rows> Query(const std::string& sql, const db::Params& params) override {
    return main_->Run(Context{}, sql, params);
  }

 private:
  Context ctx_;
  std::shared_ptr<db::Transaction> main_;
  std::vector<std::shared_ptr<db::Transaction>> parts_;
  std::string conditions_;
  std::vector<Setting> settings_;
  std::vector<ChainKey> bounds_;  // where part i + 1 begins
};

// The snapshot's settings for the read's statements: one snapshot for all of them, read only, and no
// compiling of a statement that is read once.
constexpr std::string_view kReadOnlySnapshot = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";

}  // namespace

AuditRepository::AuditRepository(std::shared_ptr<db::Pool> pool, int max_parts, std::int64_t chains_per_part)
    : pool_(std::move(pool)),
      max_parts_(std::max(1, max_parts)),
      chains_per_part_(std::max<std::int64_t>(1, chains_per_part)),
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
  return DBFromContext(ctx, *pool_).Send(ctx, sql, params);
}

Result<std::unique_ptr<AuditSnapshot>> AuditRepository::Read(const Context& ctx, const AuditFilter& filter) const {
  std::string sql(kExportColumns);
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
  if (filter.actor) add("a.actor_user_id = ", filter.actor->ToString());
  sql += where;
  sql += kExportOrder;

  auto tx = db::Transaction::Begin(*pool_, ctx);
  if (!tx) return Fail(tx.error());
  // One snapshot for every statement of the read: what the checks compare was all there at one moment.
  if (auto r = (*tx)->Run(ctx, std::string(kReadOnlySnapshot), {}); !r) return Fail(r.error());
  if (auto r = (*tx)->Run(ctx, "SET LOCAL TimeZone = 'UTC'", {}); !r) return Fail(r.error());
  if (auto r = (*tx)->Run(ctx, "DECLARE audit_read NO SCROLL CURSOR FOR " + sql, params); !r) return Fail(r.error());
  return std::unique_ptr<AuditSnapshot>(std::make_unique<CursorSnapshot>(std::move(*tx)));
}

Result<std::unique_ptr<AuditChainsRead>> AuditRepository::ReadChains(const Context& ctx,
                                                                     const AuditFilter& filter) const {
  std::string conditions;
  std::vector<Setting> settings;
  if (filter.kind) {
    settings.push_back({"korvane.audit_kind", *filter.kind});
    conditions += " AND a.letter_kind = current_setting('korvane.audit_kind')";
  }
  if (filter.letter_id) {
    settings.push_back({"korvane.audit_letter", filter.letter_id->ToString()});
    conditions += " AND a.letter_id = current_setting('korvane.audit_letter')::uuid";
  }
  if (filter.from) {
    settings.push_back({"korvane.audit_from", util::AuditTime(filter.from->UnixMicros())});
    conditions += " AND a.at >= current_setting('korvane.audit_from')::timestamptz";
  }
  if (filter.to) {
    settings.push_back({"korvane.audit_to", util::AuditTime(filter.to->UnixMicros())});
    conditions += " AND a.at <= current_setting('korvane.audit_to')::timestamptz";
  }

  auto main = db::Transaction::Begin(*pool_, ctx);
  if (!main) return Fail(main.error());
  auto run = [&](db::Transaction& tx, const std::string& sql, const db::Params& params = {}) -> Result<db::Rows> {
    return tx.Run(ctx, sql, params);
  };
  // One snapshot for every statement of the read, on every connection: what the checks compare was all
  // there at one moment. The copy is read once: compiling it would cost more than it saves.
  if (auto r = run(**main, std::string(kReadOnlySnapshot)); !r) return Fail(r.error());
  if (auto r = run(**main, "SET LOCAL jit = off"); !r) return Fail(r.error());

  // The chains are split into parts by their key, a part for each chains_per_part of them; the head rows
  // only say where to cut, so a head row out of step with its entries makes the parts uneven, never
  // wrong: the parts together cover every key.
  std::int64_t chains = 0;
  db::Params kind;
  std::string kind_condition;
  if (filter.kind) {
    kind.push_back(*filter.kind);
    kind_condition = " WHERE letter_kind = $1";
  }
  if (!filter.letter_id && max_parts_ > 1) {
    auto counted = run(**main, "SELECT count(*) FROM audit_chains" + kind_condition, kind);
    if (!counted) return Fail(counted.error());
    std::from_chars(counted->Text(0, 0).data(), counted->Text(0, 0).data() + counted->Text(0, 0).size(), chains);
  }
  auto want = static_cast<int>(std::clamp<std::int64_t>(chains / chains_per_part_, 1, max_parts_));
  std::vector<std::shared_ptr<db::Transaction>> parts;
  std::vector<ChainKey> bounds;
  if (want > 1) {
    auto exported = run(**main, "SELECT pg_export_snapshot()");
    if (!exported) return Fail(exported.error());
    std::string snapshot(exported->Text(0, 0));
    if (snapshot.empty() || snapshot.find_first_not_of("0123456789ABCDEFabcdef-") != std::string::npos)
      return Fail(ErrorKind::kInternal, "audit read: unexpected snapshot name");
    const std::string import = "SET TRANSACTION SNAPSHOT '" + snapshot + "'";
    // A part's connection is taken only when the pool has one to spare soon: a busy pool gives fewer
    // parts, and verifications at once never hold connections while waiting for more.
    auto soon = appcontext::Clock::now() + std::chrono::milliseconds(250);
    Context spare = ctx.WithDeadline(std::min(soon, ctx.Deadline().value_or(soon)));
    // The connections are taken (and opened, when the pool has none idle) at once.
    std::vector<std::future<Result<std::shared_ptr<db::Transaction>>>> joining;
    for (int i = 0; i < want; ++i)
      joining.push_back(std::async(std::launch::async, [&]() -> Result<std::shared_ptr<db::Transaction>> {
        auto tx = db::Transaction::Begin(*pool_, spare);
        if (!tx) return tx;
        for (const std::string& sql : {std::string(kReadOnlySnapshot), import, std::string("SET LOCAL jit = off")})
          if (auto joined = run(**tx, sql); !joined) return Fail(joined.error());
        return tx;
      }));
    std::optional<Error> failure;
    for (auto& join : joining) {
      auto tx = join.get();
      if (tx)
        parts.push_back(std::move(*tx));
      else if (!tx.error().Is(ErrorKind::kUnavailable))
        failure = tx.error();  // not a pool without a connection to spare, but a failed statement
    }
    if (failure) return Fail(*failure);
    if (parts.size() > 1) {
      kind.push_back(std::to_string((chains + static_cast<std::int64_t>(parts.size()) - 1) /
                                    static_cast<std::int64_t>(parts.size())));
      auto cuts = run(**main,
                      fmt::format("SELECT letter_kind, letter_id::text FROM (SELECT letter_kind, letter_id, "
                                  "row_number() OVER (ORDER BY letter_kind, letter_id) AS r FROM audit_chains{}) s "
                                  "WHERE r > 1 AND (r - 1) % ${} = 0 ORDER BY r LIMIT {}",
                                  kind_condition, kind.size(), parts.size() - 1),
                      kind);
      if (!cuts) return Fail(cuts.error());
      for (int r = 0; r < cuts->size(); ++r) bounds.emplace_back(cuts->Text(r, 0), cuts->Text(r, 1));
    }
    // Fewer cuts than connections (a head row gone meanwhile): the connections left over are not needed.
    while (parts.size() > bounds.size() + 1) parts.pop_back();
  }
  return std::unique_ptr<AuditChainsRead>(std::make_unique<CopyChainsRead>(
      ctx, std::move(*main), std::move(parts), std::move(conditions), std::move(settings), std::move(bounds)));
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
