#include "internal/processor/audit_processor.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "internal/util/audit_canonical.hpp"
#include "internal/util/json_escape.hpp"

namespace korvane::processor {

namespace {

using repository::AuditFilter;

std::int64_t ToInt(std::string_view text) {
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A reason of a break, with where it is.
AuditBreak BreakAt(std::string_view letter_id, std::optional<std::int64_t> seq, std::string reason) {
  return AuditBreak{Uuid::Parse(letter_id), seq, std::move(reason)};
}

// The walk over the entries in chain order: each entry links to the one before it in its chain and its
// hash is what its stored content gives.
class ChainWalk {
 public:
  // Without a time filter a chain is read whole, so it must begin at its first entry.
  explicit ChainWalk(bool whole_chains) : whole_(whole_chains) {}

  void Entry(const repository::AuditEntryView& e) {
    ++checked_;
    bool new_chain = chains_ == 0 || e.letter_id != letter_ || e.letter_kind != kind_;
    if (new_chain) {
      ++chains_;
      kind_.assign(e.letter_kind);
      letter_ = e.letter_id;
      letter_text_ = e.letter_id.ToString();
      if (e.seq == 1) {
        if (e.prev_hash != Bytes(util::kZeroDigest)) Break(e.seq, "prev_hash mismatch");
      } else if (whole_) {
        Break(1, "entry missing");
      }
    } else if (e.seq != seq_ + 1) {
      Break(seq_ + 1, "entry missing");
    } else if (e.prev_hash != hash_) {
      Break(e.seq, "prev_hash mismatch");
    }
    seq_ = e.seq;
    hash_.assign(e.hash);
    if (found_) return;  // past the first break only the counts go on

    if (e.log_id && !e.log_digest) return Break(e.seq, "activity-log row missing");
    std::string actor = e.actor_user_id ? e.actor_user_id->ToString() : std::string();
    std::string canonical = util::EntryHead(e.action, actor, e.at_micros, e.changes, letter_text_, e.letter_kind);
    util::AppendEntryTail(canonical, e.log_digest, e.seq);
    util::Digest prev{};
    bool intact = e.prev_hash.size() == prev.size();
    if (intact) {
      std::memcpy(prev.data(), e.prev_hash.data(), prev.size());
      intact = Bytes(util::ChainHash(prev, canonical)) == e.hash;
    }
    if (!intact) Break(e.seq, "hash mismatch");
  }

  void Break(std::optional<std::int64_t> seq, std::string reason) {
    if (!found_) first_ = AuditBreak{letter_, seq, std::move(reason)};
    found_ = true;
  }

  std::int64_t checked() const { return checked_; }
  std::int64_t chains() const { return chains_; }
  const std::optional<AuditBreak>& first() const { return first_; }

 private:
  static std::string_view Bytes(const util::Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
  }
  bool whole_;
  std::string kind_, hash_, letter_text_;
  Uuid letter_;
  std::int64_t seq_ = 0;
  std::int64_t checked_ = 0, chains_ = 0;
  bool found_ = false;
  std::optional<AuditBreak> first_;
};

// The filter's conditions on a table's letter columns, as text to splice after a WHERE-less query, with
// their values appended to params. Only the fixed column names given here go into the text.
std::string Conditions(const AuditFilter& filter, std::string_view kind_column, std::string_view id_column,
                       std::string_view at_column, db::Params& params) {
  std::string out;
  auto add = [&](std::string_view column, std::string value, std::string_view cast) {
    params.push_back(std::move(value));
    out += fmt::format(" AND {} = ${}{}", column, params.size(), cast);
  };
  if (filter.kind && !kind_column.empty()) add(kind_column, *filter.kind, "");
  if (filter.letter_id) add(id_column, filter.letter_id->ToString(), "::uuid");
  if (!at_column.empty()) {
    if (filter.from) {
      params.push_back(util::AuditTime(filter.from->UnixMicros()));
      out += fmt::format(" AND {} >= ${}::timestamptz", at_column, params.size());
    }
    if (filter.to) {
      params.push_back(util::AuditTime(filter.to->UnixMicros()));
      out += fmt::format(" AND {} <= ${}::timestamptz", at_column, params.size());
    }
  }
  return out;
}

// An activity-log row written since the trail began with no entry standing for it: its entry was removed.
Result<std::optional<AuditBreak>> OrphanLog(repository::AuditChainsRead& snapshot, const AuditFilter& filter) {
  std::string sql;
  db::Params params;
  for (auto kind : {repository::kAuditIncoming, repository::kAuditOutgoing}) {
    if (filter.kind && *filter.kind != kind) continue;
    if (!sql.empty()) sql += " UNION ALL ";
    std::string table = fmt::format("letter_{}_activity_logs", kind);
    std::string cond = Conditions(filter, "", "l.letter_id", "l.occurred_at", params);
    sql += fmt::format(
        "(SELECT l.letter_id::text FROM {} l WHERE l.occurred_at >= "
        "(SELECT coalesce(min(at), '-infinity') FROM audit_anchors){} AND NOT EXISTS "
        "(SELECT 1 FROM audit_entries a WHERE a.log_id = l.id AND a.letter_kind = '{}') LIMIT 1)",
        table, cond, kind);
  }
  if (sql.empty()) return std::optional<AuditBreak>();
  auto rows = snapshot.Query(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<AuditBreak>();
  return std::optional(BreakAt(rows->Text(0, 0), std::nullopt, "audit entry missing for an activity-log row"));
}

// A chain whose head row is past its last entry: entries at its end were removed.
Result<std::optional<AuditBreak>> CutChain(repository::AuditChainsRead& snapshot, const AuditFilter& filter) {
  db::Params params;
  std::string cond = Conditions(filter, "c.letter_kind", "c.letter_id", "", params);
  // A chain has no entry at or past its head's seq: one probe of the chain's index per head row; the last
  // entry there is looked up for the chain found only.
  auto rows = snapshot.Query(
      "SELECT c.letter_id::text, (SELECT coalesce(max(a.seq), 0) + 1 FROM audit_entries a "
      "WHERE a.letter_kind = c.letter_kind AND a.letter_id = c.letter_id) FROM audit_chains c "
      "WHERE NOT EXISTS (SELECT 1 FROM audit_entries a WHERE a.letter_kind = c.letter_kind "
      "AND a.letter_id = c.letter_id AND a.seq >= c.seq)" + cond + " ORDER BY c.letter_kind, c.letter_id LIMIT 1",
      params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<AuditBreak>();
  return std::optional(BreakAt(rows->Text(0, 0), ToInt(rows->Text(0, 1)), "entry missing"));
}

// The anchors: each links to the one before and hashes what it lists; every head it lists is still there.
Result<std::optional<AuditBreak>> Anchors(repository::AuditChainsRead& snapshot, const AuditFilter& filter) {
  auto anchors = snapshot.Query(
      "SELECT (extract(epoch FROM at) * 1000000)::bigint, heads, encode(prev_hash, 'hex'), encode(hash, 'hex') "
      "FROM audit_anchors ORDER BY id",
      {});
  if (!anchors) return Fail(anchors.error());
  std::string prev = util::ToHex(util::kZeroDigest);
  for (int r = 0; r < anchors->size(); ++r) {
    std::string_view prev_hex = anchors->Text(r, 2), hash_hex = anchors->Text(r, 3);
    auto prev_digest = util::DigestFromHex(prev_hex);
    // The first anchor left after a cleared table may link to anything; the others to the one before.
    bool linked = r == 0 || prev_hex == prev;
    if (!linked || !prev_digest ||
        util::ToHex(util::ChainHash(*prev_digest, util::AnchorText(ToInt(anchors->Text(r, 0)), anchors->Text(r, 1)))) !=
            hash_hex)
      return std::optional(AuditBreak{std::nullopt, std::nullopt, "anchor mismatch"});
    prev.assign(hash_hex);
  }
  db::Params params;
  std::string cond;
  if (filter.kind) {
    params.push_back(*filter.kind);
    cond += fmt::format(" AND h->>0 = ${}", params.size());
  }
  if (filter.letter_id) {
    params.push_back(filter.letter_id->ToString());
    cond += fmt::format(" AND h->>1 = ${}", params.size());
  }
  auto missing = snapshot.Query(
      "SELECT h->>1, (h->>2)::bigint FROM audit_anchors n, jsonb_array_elements(n.heads::jsonb) h WHERE NOT EXISTS "
      "(SELECT 1 FROM audit_entries a WHERE a.letter_kind = h->>0 AND a.letter_id = (h->>1)::uuid "
      "AND a.seq = (h->>2)::bigint AND a.hash = decode(h->>3, 'hex'))" + cond + " ORDER BY n.id LIMIT 1",
      params);
  if (!missing) return Fail(missing.error());
  if (missing->empty()) return std::optional<AuditBreak>();
  return std::optional(BreakAt(missing->Text(0, 0), ToInt(missing->Text(0, 1)), "anchored entry missing"));
}

void AppendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The export's columns: seq, at, letter_kind, letter_id, letter_number, actor_user_id, action, changes,
// prev_hash, hash.
// `at` in RFC 3339 (UTC) when the reading gave unix µs; otherwise the stored value as the reading wrote
// it (infinity, a time beyond the year 9999): an entry no writer of ours makes is still exported as it is.
std::string ExportTime(std::string_view at) {
  std::int64_t micros = 0;
  auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), micros);
  if (ec != std::errc() || end != at.data() + at.size()) return std::string(at);
  return Time(micros, 0).ToRfc3339();
}

// `changes` as the JSON it holds. Text that is not one JSON value on one line (an edit made in SQL) is
// written as a JSON string instead, so that each line stays one JSON object and no stored text can add
// members or lines of its own.
void AppendChangesJson(std::string& out, std::string_view changes) {
  if (changes.find_first_of("\r\n") == std::string_view::npos && Json::accept(changes))
    out += changes;
  else
    util::AppendJsonString(out, changes);
}

class ExportStream final : public AuditExport {
 public:
  ExportStream(std::unique_ptr<repository::AuditSnapshot> snapshot, AuditExportFormat format)
      : snapshot_(std::move(snapshot)), format_(format) {}

  Step Next(std::string& out) override {
    if (!started_ && format_ == AuditExportFormat::kCsv) out += kAuditCsvHeader;
    started_ = true;
    auto rows = snapshot_->Next();
    if (!rows) return Step::kFailed;
    for (int r = 0; r < rows->size(); ++r)
      format_ == AuditExportFormat::kCsv ? AppendCsvRecord(out, *rows, r) : AppendJsonLine(out, *rows, r);
    if (rows->empty()) {
      snapshot_.reset();  // the snapshot's transaction ends with the body
      return Step::kDone;
    }
    return Step::kMore;
  }

 private:
  std::unique_ptr<repository::AuditSnapshot> snapshot_;
  AuditExportFormat format_;
  bool started_ = false;
};

}  // namespace

void AppendCsvRecord(std::string& out, const db::Rows& rows, int r) {
  out += rows.Text(r, 0);
  out += ',';
  out += ExportTime(rows.Text(r, 1));
  for (int c = 2; c < 10; ++c) {
    out += ',';
    AppendCsvField(out, rows.Value(r, c).value_or(""));
  }
  out += "\r\n";
}

void AppendJsonLine(std::string& out, const db::Rows& rows, int r) {
  auto string_or_null = [&](std::string_view key, int c) {
    out += key;
    if (auto v = rows.Value(r, c))
      util::AppendJsonString(out, *v);
    else
      out += "null";
  };
  out += "{\"seq\":";
  out += rows.Text(r, 0);
  out += ",\"at\":";
  util::AppendJsonString(out, ExportTime(rows.Text(r, 1)));
  string_or_null(",\"letter_kind\":", 2);
  string_or_null(",\"letter_id\":", 3);
  string_or_null(",\"letter_number\":", 4);
  string_or_null(",\"actor_user_id\":", 5);
  string_or_null(",\"action\":", 6);
  out += ",\"changes\":";
  AppendChangesJson(out, rows.Text(r, 7));  // stored as canonical JSON text
  string_or_null(",\"prev_hash\":", 8);
  string_or_null(",\"hash\":", 9);
  out += "}\n";
}

Result<AuditVerification> AuditProcessorImpl::Verify(const Context& ctx, const AuditFilter& filter) const {
  auto read = audit_->ReadChains(ctx, filter);
  if (!read) return Fail(read.error());
  repository::AuditChainsRead& snapshot = **read;
  bool timed = filter.from || filter.to;

  // Each part of the chains is walked on its own; parts come in key order, so the first break is the
  // first part's that has one.
  struct Part {
    std::optional<ChainWalk> walk;
    Status read = Ok();
  };
  std::vector<Part> parts(static_cast<std::size_t>(snapshot.Parts()));
  auto walk = [&](std::size_t i) {
    parts[i].walk.emplace(!timed);
    // A part may run on a thread of its own: what goes wrong there comes back as its error.
    try {
      parts[i].read = snapshot.ReadEntries(
          static_cast<int>(i), [&w = *parts[i].walk](const repository::AuditEntryView& e) { w.Entry(e); });
    } catch (const std::exception& e) {
      parts[i].read = Fail(ErrorKind::kInternal, std::string("audit verification: ") + e.what());
    }
  };

  // Removals leave no entry to walk over: a chain cut at its end, a log row without its entry, an
  // anchored head gone. The first and the last need the chains whole, so not for a time range. They
  // are asked for whatever the walk finds (a break there comes first), on the read's own connection
  // while the parts are read on theirs.
  std::optional<AuditBreak> cut, orphan, anchored;
  auto removals = [&]() -> Status {
    if (!timed) {
      auto found = CutChain(snapshot, filter);
      if (!found) return Fail(found.error());
      cut = *found;
    }
    if (!cut) {
      auto found = OrphanLog(snapshot, filter);
      if (!found) return Fail(found.error());
      orphan = *found;
    }
    if (!cut && !orphan && !timed) {
      auto found = Anchors(snapshot, filter);
      if (!found) return Fail(found.error());
      anchored = *found;
    }
    return Ok();
  };

  Status checked = Ok();
  if (snapshot.Concurrent()) {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < parts.size(); ++i) threads.emplace_back(walk, i);
    std::jthread first(walk, 0);
    checked = removals();
  } else {
    walk(0);
    if (parts[0].read && !parts[0].walk->first()) checked = removals();
  }
  for (auto& part : parts)
    if (!part.read) return Fail(part.read.error());
  if (!checked) return Fail(checked.error());

  AuditVerification out;
  for (auto& part : parts) {
    out.entries_checked += part.walk->checked();
    out.chains += part.walk->chains();
    if (!out.first_break) out.first_break = part.walk->first();
  }
  if (!out.first_break) out.first_break = cut ? cut : orphan ? orphan : anchored;
  return out;
}

Result<std::shared_ptr<AuditExport>> AuditProcessorImpl::Export(const Context& ctx, const AuditFilter& filter,
                                                                       AuditExportFormat format) const {
  auto snapshot = audit_->Read(ctx, filter);
  if (!snapshot) return Fail(snapshot.error());
  return std::shared_ptr<AuditExport>(std::make_shared<ExportStream>(std::move(*snapshot), format));
}

}  // namespace korvane::processor
