/*
 * Writes the notifications of letter events, serves them to their users as pages and as a stream,
 * and lists who has read an incoming letter. Notify picks a prebuilt statement by letter kind and
 * event type and numbers each recipient's notification through the user's row in
 * notification_cursors. Those numbers order List and mark the place from which After continues.
 * CreateTicket and TakeTicket handle the stream's single-use tickets, and a taken ticket brings
 * the user's newest number with it. LetterReadRepository stands apart and only reads. Every
 * statement runs on the executor DBFromContext picks from the context.
 */
#include "internal/repository/notification_repository.hpp"

#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/repository/tx_manager.hpp"

namespace korvane::repository {

using entities::Notification;
namespace type = entities::notification_type;

namespace {

// The users an event reaches, before the rule that only active users other than the actor are: one
// column, user_id. $3 is the letter, $5 the discussion entry of a mention, $6 the targets.
constexpr std::string_view kRecipientsOfIncoming =
    "SELECT r.recipient_user_id FROM letter_incoming_recipients r WHERE r.letter_id = $3::uuid";
// A user who belongs to two of the target departments comes up twice here; the DISTINCT in
// kNotifySql makes that one notification.
constexpr std::string_view kDepartmentMembers =
    "SELECT ud.user_id FROM user_department ud WHERE ud.department_id = ANY($6::uuid[]) AND ud.removed_at IS NULL";
// The string elements of the entry's "user_ids" that are UUIDs (the CASE keeps the cast from the others).
constexpr std::string_view kMentionedIn =
    "SELECT CASE WHEN m.id ~* '^[0-9a-f]{{8}}-[0-9a-f]{{4}}-[0-9a-f]{{4}}-[0-9a-f]{{4}}-[0-9a-f]{{12}}$' "
    "THEN m.id::uuid END FROM {} d, jsonb_array_elements_text(CASE WHEN jsonb_typeof(d.mentions -> 'user_ids') = "
    "'array' THEN d.mentions -> 'user_ids' ELSE '[]'::jsonb END) m(id) WHERE d.id = $5::uuid";
// A row with a named approver yields that user, and a row without one goes through its step to the
// role's current holders. The first half also yields a NULL for each unnamed row, which the join
// to users in kNotifySql drops.
constexpr std::string_view kStageApprovers =
    "SELECT a.approver_id FROM letter_outgoing_approvals a WHERE a.id = ANY($6::uuid[]) "
    "UNION ALL SELECT ur.user_id FROM letter_outgoing_approvals a "
    "JOIN approval_flow_steps s ON s.id = a.step_id "
    "JOIN user_role ur ON ur.role_id = s.approver_role_id AND ur.removed_at IS NULL "
    "WHERE a.id = ANY($6::uuid[]) AND a.approver_id IS NULL";
constexpr std::string_view kAuthorOfOutgoing = "SELECT l.created_by FROM letters_outgoing l WHERE l.id = $3::uuid";
// A NULL user_id would match no row in the join to users, so such a recipient gets no
// notification.
constexpr std::string_view kRecipientsOfOutgoing =
    "SELECT r.user_id FROM letter_outgoing_recipients r WHERE r.letter_id = $3::uuid";

// The audience, numbered and written in one statement. The users' order rows are locked in user id
// order (the ORDER BY feeds the insert), so two events reaching the same users never deadlock on them;
// each row stays locked until the event's transaction ends, so a user's numbers commit in order.
// $1 type, $2 letter kind, $3 letter, $4 actor, $5 entry of a mention.
constexpr std::string_view kNotifySql =
    "WITH audience AS ("
    "SELECT DISTINCT u.id AS user_id FROM ({audience}) a(user_id) JOIN users u ON u.id = a.user_id "
    "WHERE u.is_active AND u.id IS DISTINCT FROM $4::uuid{once} ORDER BY u.id), "
    "numbered AS (INSERT INTO notification_cursors AS c (user_id, last_seq) "
    "SELECT user_id, 1 FROM audience ORDER BY user_id "
    "ON CONFLICT (user_id) DO UPDATE SET last_seq = c.last_seq + 1 RETURNING c.user_id, c.last_seq) "
    "INSERT INTO notifications (user_id, seq, type, letter_kind, letter_id, letter_number, subject, "
    "actor_user_id, source_id) "
    "SELECT n.user_id, n.last_seq, $1::text, $2::text, l.id, l.letter_number, l.subject, $4::uuid, $5::uuid "
    "FROM numbered n CROSS JOIN (SELECT id, letter_number, subject FROM {letters} WHERE id = $3::uuid) l "
    "ON CONFLICT DO NOTHING";
// Added to the audience of mentions alone. A user already notified for the entry is left out
// before the numbering, so a later edit does not use up a number for them.
constexpr std::string_view kMentionedOnce =
    " AND NOT EXISTS (SELECT 1 FROM notifications p WHERE p.user_id = u.id AND p.type = 'mention' "
    "AND p.source_id = $5::uuid)";

// The user query of one event and whether it names $6. The flag decides if a sixth parameter is
// bound, since PostgreSQL rejects a parameter count that differs from the statement's.
struct Audience {
  std::string sql;
  bool uses_targets = false;
};

// Gives the user query for a letter kind and event, or nothing when the two do not go together.
// Mentions work for both kinds, registrations and dispositions for incoming letters, approvals and
// sending for outgoing ones. Any kind other than incoming is treated as outgoing, which holds
// because NotifySql passes just those two.
std::optional<Audience> AudienceOf(std::string_view kind, std::string_view event) {
  bool incoming = kind == entities::kLetterKindIncoming;
  if (event == type::kIncomingRegistered && incoming) return Audience{std::string(kRecipientsOfIncoming)};
  if (event == type::kDisposition && incoming) return Audience{std::string(kDepartmentMembers), true};
  // This query is itself a format string, for its table name, which is why the braces in its
  // pattern are doubled. The other queries are copied as they are and later inserted as arguments,
  // so fmt never parses their text.
  if (event == type::kMention)
    return Audience{fmt::format(fmt::runtime(kMentionedIn),
                                incoming ? "letter_incoming_discussions" : "letter_outgoing_discussions")};
  if (incoming) return std::nullopt;
  if (event == type::kApprovalRequested) return Audience{std::string(kStageApprovers), true};
  if (event == type::kApprovalDecided) return Audience{std::string(kAuthorOfOutgoing)};
  if (event == type::kLetterSent) return Audience{std::string(kRecipientsOfOutgoing)};
  return std::nullopt;
}

// The statement of each (kind, type), built once.
const std::string& NotifySql(std::string_view kind, std::string_view event, bool& uses_targets) {
  // Built on the first call, and once even when several threads arrive together, as C++ guarantees
  // for a local static. The vector is never deleted, so the references handed out stay valid until
  // the process ends. Of the twelve pairs tried, seven have an audience: three for incoming
  // letters and four for outgoing ones.
  static const auto* table = [] {
    auto* out = new std::vector<std::tuple<std::string, std::string, std::string, bool>>();
    for (std::string_view k : {entities::kLetterKindIncoming, entities::kLetterKindOutgoing})
      for (std::string_view t : {type::kIncomingRegistered, type::kDisposition, type::kMention,
                                 type::kApprovalRequested, type::kApprovalDecided, type::kLetterSent}) {
        auto audience = AudienceOf(k, t);
        if (!audience) continue;
        // A runtime format string, but each piece put in is fixed text from this code; the event's
        // own values travel as parameters.
        std::string sql = fmt::format(
            fmt::runtime(kNotifySql), fmt::arg("audience", audience->sql),
            fmt::arg("once", t == type::kMention ? kMentionedOnce : std::string_view()),
            fmt::arg("letters", k == entities::kLetterKindIncoming ? "letters_incoming" : "letters_outgoing"));
        out->emplace_back(std::string(k), std::string(t), std::move(sql), audience->uses_targets);
      }
    return out;
  }();
  // An unknown pair gets a reference to this empty string, which Notify takes as the sign to fail;
  // it is static so that the reference outlives the call. uses_targets is then left as the caller
  // set it.
  static const std::string none;
  for (const auto& [k, t, sql, targets] : *table)
    if (k == kind && t == event) {
      uses_targets = targets;
      return sql;
    }
  return none;
}

// Shared by List and After, whose rows go through db::ScanAll into Notification. Both statements
// put columns of their own in front (the counts, or the cursor's index), which are read by
// position.
constexpr std::string_view kNotificationColumns =
    "id, user_id, seq, type, letter_kind, letter_id, letter_number, subject, actor_user_id, source_id, "
    "created_at, read_at";

}  // namespace

Status NotificationRepository::Notify(const Context& tx, const NotificationEvent& event) const {
  bool uses_targets = false;
  const std::string& sql = NotifySql(event.letter_kind, event.type, uses_targets);
  if (sql.empty()) return Fail(ErrorKind::kInternal, fmt::format("no notification of {} for {} letters",
                                                                 event.type, event.letter_kind));
  // ANY over an empty array matches nothing, so the audience would be empty; the statement is
  // spared and the event counts as done.
  if (uses_targets && event.targets.empty()) return Ok();
  // The order here is the numbering $1 to $5 in kNotifySql, so neither can change alone; the
  // targets follow as $6.
  db::Params params = db::MakeParams(event.type, event.letter_kind, event.letter_id, event.actor, event.source_id);
  if (uses_targets) params.push_back(db::ToParam(event.targets));
  // The number is drawn by the statement itself: a user without a cursor row starts at 1, and one
  // whose last_seq is 7 gets 8. A notification dropped by ON CONFLICT DO NOTHING still uses its
  // number, so a user's numbers can have gaps, and readers may rely on their order but not on
  // their being consecutive.
  return DBFromContext(tx, *db_).Send(tx, sql, params);
}

// Sorts by seq rather than created_at, because a user's numbers do not repeat and pages therefore
// have no ties to break.
Result<NotificationPage> NotificationRepository::List(const Context& ctx, const Uuid& user_id, bool unread_only,
                                                      std::int64_t limit, std::int64_t offset) const {
  // The counts and the page in one statement: one row of counts, joined to the page's rows (none past
  // the end: then one row whose notification columns are NULL).
  static const std::string sql_of[2] = {
      fmt::format("SELECT c.total, c.unread, n.* FROM (SELECT count(*) AS total, "
                  "count(*) FILTER (WHERE read_at IS NULL) AS unread FROM notifications WHERE user_id = $1::uuid) c "
                  "LEFT JOIN LATERAL (SELECT {} FROM notifications WHERE user_id = $1::uuid "
                  "ORDER BY seq DESC LIMIT $2 OFFSET $3) n ON true",
                  kNotificationColumns),
      fmt::format("SELECT c.unread AS total, c.unread, n.* FROM (SELECT count(*) AS unread FROM notifications "
                  "WHERE user_id = $1::uuid AND read_at IS NULL) c "
                  "LEFT JOIN LATERAL (SELECT {} FROM notifications WHERE user_id = $1::uuid AND read_at IS NULL "
                  "ORDER BY seq DESC LIMIT $2 OFFSET $3) n ON true",
                  kNotificationColumns)};
  // For a user with 12 notifications, 3 of them unread, the first statement gives total 12 and
  // unread 3, the second gives 3 for both. The numbered placeholders let user_id be bound once
  // though it is used twice.
  auto rows = DBFromContext(ctx, *db_).Run(ctx, sql_of[unread_only ? 1 : 0], db::MakeParams(user_id, limit, offset));
  if (!rows) return Fail(rows.error());
  NotificationPage page;
  // A count without GROUP BY yields one row even for a user who has no notifications, so an empty
  // result is a failure and not an empty list.
  if (rows->empty()) return Fail("notifications: the counts were not returned");
  if (auto s = db::FromText(rows->Text(0, 0), page.total); !s) return Fail(s.error());
  if (auto s = db::FromText(rows->Text(0, 1), page.unread); !s) return Fail(s.error());
  // Past the end, say offset 20 of 12, the left join leaves the counts beside a NULL id. This must
  // be caught before ScanAll, which would otherwise be given a row that holds no notification.
  if (rows->IsNull(0, rows->Column("id"))) return page;
  auto found = db::ScanAll<Notification>(*rows);
  if (!found) return Fail(found.error());
  page.notifications = std::move(*found);
  return page;
}

Result<std::int64_t> NotificationRepository::UnreadCount(const Context& ctx, const Uuid& user_id) const {
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx,
                        "SELECT count(*) FROM notifications WHERE user_id = ? AND read_at IS NULL", user_id);
  if (!rows) return Fail(rows.error());
  std::int64_t n = 0;
  // No check for an empty result is needed, since count(*) returns one row, with 0 when nothing is
  // unread.
  if (auto s = db::FromText(rows->Text(0, 0), n); !s) return Fail(s.error());
  return n;
}

Result<bool> NotificationRepository::MarkRead(const Context& ctx, const Uuid& user_id, const Uuid& id) const {
  // The row is found and, when unread, marked in one statement; the count says whether it is the user's.
  static const std::string sql =
      "WITH mine AS (SELECT id, read_at FROM notifications WHERE id = ? AND user_id = ?), "
      "marked AS (UPDATE notifications n SET read_at = CURRENT_TIMESTAMP FROM mine "
      "WHERE n.id = mine.id AND mine.read_at IS NULL RETURNING n.id) "
      "SELECT count(*) FROM mine";
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx, sql, id, user_id);
  if (!rows) return Fail(rows.error());
  // The count comes from the row found, not from the row marked, so marking a read notification
  // again still gives true. Another user's notification gives false, just like an unknown id.
  // PostgreSQL runs the update in the WITH clause to its end although the final SELECT does not
  // use it.
  return rows->Text(0, 0) != "0";
}

Status NotificationRepository::MarkAllRead(const Context& ctx, const Uuid& user_id) const {
  // The read_at condition keeps the times of notifications read earlier; having none left to mark
  // is a success too.
  auto marked = db::Exec(DBFromContext(ctx, *db_), ctx,
                         "UPDATE notifications SET read_at = CURRENT_TIMESTAMP WHERE user_id = ? AND read_at IS NULL",
                         user_id);
  if (!marked) return Fail(marked.error());
  return Ok();
}

// WITH ORDINALITY numbers the cursors from 1 in the order given, and the lateral subquery applies
// the limit to each cursor on its own: 3 cursors with a limit of 50 give at most 150 rows. A
// cursor with nothing after it adds no row, so callers must go by the returned index, not by
// position.
Result<std::vector<std::pair<std::size_t, Notification>>> NotificationRepository::After(
    const Context& ctx, const std::vector<StreamCursor>& cursors, std::int64_t limit) const {
  static const std::string sql = fmt::format(
      "SELECT c.k, n.* FROM unnest(?::uuid[], ?::bigint[]) WITH ORDINALITY AS c(user_id, after_seq, k) "
      "CROSS JOIN LATERAL (SELECT {} FROM notifications WHERE user_id = c.user_id AND seq > c.after_seq "
      "ORDER BY seq LIMIT ?) n ORDER BY c.k, n.seq",
      kNotificationColumns);
  std::vector<std::pair<std::size_t, Notification>> out;
  if (cursors.empty()) return out;
  // Two parallel arrays that unnest pairs by position, so both must be filled from the same cursor
  // in the same step.
  std::vector<Uuid> users;
  std::vector<std::int64_t> after;
  users.reserve(cursors.size());
  after.reserve(cursors.size());
  for (const auto& c : cursors) {
    users.push_back(c.user_id);
    after.push_back(c.after_seq);
  }
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx, sql, users, after, limit);
  if (!rows) return Fail(rows.error());
  auto found = db::ScanAll<Notification>(*rows);
  if (!found) return Fail(found.error());
  out.reserve(found->size());
  // Row r and element r of found belong together: the index is read from the row's first column,
  // the notification from the scanned list.
  for (int r = 0; r < rows->size(); ++r) {
    std::size_t k = 0;
    if (auto s = db::FromText(rows->Text(r, 0), k); !s) return Fail(s.error());
    // k starts at 1 and the caller's vector at 0, so rows of the third cursor arrive with 3 and
    // leave with 2.
    out.emplace_back(k - 1, std::move((*found)[static_cast<std::size_t>(r)]));
  }
  return out;
}

// Unknown and inactive users are simply absent from the result. It comes in whatever order the
// database returns, and an id given twice comes back once, so it cannot be matched to the input by
// position.
Result<std::vector<Uuid>> NotificationRepository::ActiveUsers(const Context& ctx,
                                                              const std::vector<Uuid>& user_ids) const {
  std::vector<Uuid> out;
  if (user_ids.empty()) return out;
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx, "SELECT id FROM users WHERE id = ANY(?::uuid[]) AND is_active",
                        user_ids);
  if (!rows) return Fail(rows.error());
  out.resize(static_cast<std::size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r)
    if (auto s = db::FromText(rows->Text(r, 0), out[static_cast<std::size_t>(r)]); !s) return Fail(s.error());
  return out;
}

Status NotificationRepository::CreateTicket(const Context& ctx, const std::string& ticket_hash, const Uuid& user_id,
                                            int ttl_seconds) const {
  static const std::string sql =
      "WITH gone AS (DELETE FROM notification_stream_tickets WHERE user_id = ? AND expires_at < CURRENT_TIMESTAMP) "
      "INSERT INTO notification_stream_tickets (ticket_hash, user_id, expires_at) "
      "VALUES (?, ?, CURRENT_TIMESTAMP + make_interval(secs => ?))";
  // user_id is bound twice, first for the DELETE and then for the INSERT. The user's unexpired
  // tickets stay, so several can be open at once. The lifetime counts from CURRENT_TIMESTAMP,
  // which is the start of the transaction and not the moment of this statement.
  auto stored = db::Exec(DBFromContext(ctx, *db_), ctx, sql, user_id, ticket_hash, user_id, ttl_seconds);
  if (!stored) return Fail(stored.error());
  return Ok();
}

Result<TakenTicket> NotificationRepository::TakeTicket(const Context& ctx, const std::string& ticket_hash) const {
  // The ticket is marked used by the statement that finds it unused: of two requests with one ticket,
  // the second finds no row. The user's state and newest number come with it.
  static const std::string sql =
      "WITH taken AS (UPDATE notification_stream_tickets SET used = true "
      "WHERE ticket_hash = ? AND used = false AND expires_at > clock_timestamp() RETURNING user_id) "
      "SELECT t.user_id, coalesce(u.is_active, false), "
      "coalesce((SELECT c.last_seq FROM notification_cursors c WHERE c.user_id = t.user_id), 0) "
      "FROM taken t LEFT JOIN users u ON u.id = t.user_id";
  // The expiry is checked against clock_timestamp(), the actual time, so a ticket that ran out
  // after the transaction began is refused.
  auto rows = db::Query(DBFromContext(ctx, *db_), ctx, sql, ticket_hash);
  if (!rows) return Fail(rows.error());
  // An unknown, a used and an expired ticket all end here, and the caller cannot tell them apart.
  if (rows->empty()) return Fail(NotFound());
  // The ticket is spent even when its user is inactive or no longer has a row in users; both come
  // back as active = false rather than as an error.
  TakenTicket out;
  if (auto s = db::FromText(rows->Text(0, 0), out.user_id); !s) return Fail(s.error());
  if (auto s = db::FromText(rows->Text(0, 1), out.active); !s) return Fail(s.error());
  // 0 when the user has no cursor row yet, so a stream starting there begins with number 1.
  if (auto s = db::FromText(rows->Text(0, 2), out.last_seq); !s) return Fail(s.error());
  return out;
}

// ---- read receipts ------------------------------------------------------------------------------------

Result<std::vector<entities::LetterReader>> LetterReadRepository::Readers(const Context& ctx,
                                                                          const Uuid& letter_id) const {
  // The letter is named three times: the statement is written with its own $1, not "?".
  static const std::string sql =
      "WITH people AS (SELECT DISTINCT ON (user_id) user_id, department_id FROM ("
      "SELECT r.recipient_user_id AS user_id, r.recipient_department_id AS department_id, 0 AS rank, "
      "r.created_at AS at FROM letter_incoming_recipients r "
      "WHERE r.letter_id = $1::uuid AND r.recipient_user_id IS NOT NULL "
      "UNION ALL SELECT ud.user_id, dd.department_id, 1, dd.created_at FROM letter_incoming_dispositions d "
      "JOIN letter_incoming_dispositions_department dd ON dd.letter_incoming_disposition_id = d.id "
      "JOIN user_department ud ON ud.department_id = dd.department_id AND ud.removed_at IS NULL "
      "WHERE d.letter_id = $1::uuid) x ORDER BY user_id, rank, at) "
      "SELECT p.user_id, u.name, p.department_id, rd.first_read_at FROM people p "
      "JOIN users u ON u.id = p.user_id "
      "LEFT JOIN letter_incoming_reads rd ON rd.letter_id = $1::uuid AND rd.user_id = p.user_id "
      "ORDER BY rd.first_read_at NULLS LAST, u.name, p.user_id";
  auto& ex = DBFromContext(ctx, *db_);
  // Asked separately because an existing letter without readers and a missing letter would both
  // give no rows below.
  auto letter = db::Query(ex, ctx, "SELECT 1 FROM letters_incoming WHERE id = ? AND deleted_at IS NULL", letter_id);
  if (!letter) return Fail(letter.error());
  if (letter->empty()) return Fail(NotFound());
  // DISTINCT ON keeps each user's first row by rank, then time. Someone who is a recipient under
  // one department (rank 0) and a member of another that got a disposition (rank 1) is listed
  // once, under the first, whichever row is older.
  auto rows = ex.Run(ctx, sql, db::MakeParams(letter_id));
  if (!rows) return Fail(rows.error());
  std::vector<entities::LetterReader> out(static_cast<std::size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) {
    auto& item = out[static_cast<std::size_t>(r)];
    if (auto s = db::FromText(rows->Text(r, 0), item.user_id); !s) return Fail(s.error());
    item.name = std::string(rows->Text(r, 1));
    if (auto s = db::FromColumn(rows->Value(r, 2), item.department_id); !s) return Fail(s.error());
    // NULL for a reader who has not opened the letter, since the reads are left-joined; hence
    // FromColumn on the nullable value instead of FromText.
    if (auto s = db::FromColumn(rows->Value(r, 3), item.first_read_at); !s) return Fail(s.error());
  }
  return out;
}

}  // namespace korvane::repository
