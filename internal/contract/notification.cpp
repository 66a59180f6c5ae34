/*
 * Turns notification and letter-read records into JSON in two ways: the to_json overloads build a
 * Json tree, and the Write overloads put the same members into a JsonText writer. Lists nest by
 * overload lookup, so each element goes through the to_json or Write of its own type. In the trees
 * an unset optional becomes an explicit null, not a missing member.
 */
#include "internal/contract/notification.hpp"

namespace korvane::contract {

namespace {

// Calls text only when the optional holds a value. Both branches are wrapped in Json because the
// conditional operator needs one common type.
template <class T>
Json OrNull(const std::optional<T>& value, auto&& text) {
  return value ? Json(text(*value)) : Json(nullptr);
}

}  // namespace

void to_json(Json& j, const NotificationResponse& n) {
  j = Json{{"id", n.id.ToString()},
           {"type", n.type},
           {"letter_kind", n.letter_kind},
           {"letter_id", n.letter_id.ToString()},
           {"letter_number", n.letter_number},
           {"subject", n.subject},
           {"actor_user_id", OrNull(n.actor_user_id, [](const Uuid& id) { return id.ToString(); })},
           {"created_at", n.created_at.ToRfc3339()},
           {"read_at", OrNull(n.read_at, [](const Time& t) { return t.ToRfc3339(); })}};
}

void to_json(Json& j, const ListNotificationsResponse& r) {
  j = Json{{"notifications", r.notifications}, {"unread_count", r.unread_count}, {"pagination", r.pagination}};
}

// Repeats by hand the members that to_json lists above; a member added, renamed or moved in one
// must change in the other too, or the two forms differ.
void Write(util::JsonText& w, const NotificationResponse& n) {
  w.BeginObject();
  w.Key("id");
  util::Write(w, n.id);
  w.Key("type").String(n.type);
  w.Key("letter_kind").String(n.letter_kind);
  w.Key("letter_id");
  util::Write(w, n.letter_id);
  w.Key("letter_number").String(n.letter_number);
  w.Key("subject").String(n.subject);
  w.Key("actor_user_id");
  util::Write(w, n.actor_user_id);
  w.Key("created_at");
  util::Write(w, n.created_at);
  w.Key("read_at");
  util::Write(w, n.read_at);
  w.EndObject();
}

void Write(util::JsonText& w, const ListNotificationsResponse& r) {
  w.BeginObject().Key("notifications").BeginArray();
  for (const auto& n : r.notifications) Write(w, n);
  // The chain ends on a key without a value; the Write call below supplies it, so nothing may be
  // written in between.
  w.EndArray().Key("unread_count").Int(r.unread_count).Key("pagination");
  Write(w, r.pagination);
  w.EndObject();
}

void to_json(Json& j, const UnreadCountResponse& r) { j = Json{{"unread_count", r.unread_count}}; }

void to_json(Json& j, const StreamTicketResponse& r) { j = Json{{"ticket", r.ticket}, {"expires_in", r.expires_in}}; }

void to_json(Json& j, const LetterReadResponse& r) {
  j = Json{{"user_id", r.user_id.ToString()},
           {"name", r.name},
           {"department_id", OrNull(r.department_id, [](const Uuid& id) { return id.ToString(); })},
           {"first_read_at", r.first_read_at.ToRfc3339()}};
}

void to_json(Json& j, const LetterUnreadResponse& r) {
  j = Json{{"user_id", r.user_id.ToString()},
           {"name", r.name},
           {"department_id", OrNull(r.department_id, [](const Uuid& id) { return id.ToString(); })}};
}

void to_json(Json& j, const LetterReadsResponse& r) { j = Json{{"reads", r.reads}, {"unread", r.unread}}; }

}  // namespace korvane::contract
