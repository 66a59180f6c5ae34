/*
 * Declares the records for the notification list, the unread count, the stream ticket and a
 * letter's read status, together with their JSON conversions and schemas. Member names are plain
 * strings repeated in to_json, in Describe and, for the notification records, in Write. The
 * compiler does not compare them, so a changed member has to be changed in each place. The list
 * request has only a query description, because it is described as parameters and not as a body.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"
#include "internal/util/schema.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::contract {

// {"id","type","letter_kind","letter_id","letter_number","subject","actor_user_id","created_at","read_at"};
// actor_user_id and read_at are null when unset.
struct NotificationResponse {
  Uuid id;
  std::string type;
  std::string letter_kind;
  Uuid letter_id;
  std::string letter_number;
  std::string subject;
  std::optional<Uuid> actor_user_id;
  Time created_at;
  std::optional<Time> read_at;
};

// The defaults ask for the first page of ten rows, read and unread alike. The parameter described
// for unread_only is called unread.
struct ListNotificationsRequest {
  bool unread_only = false;
  std::int64_t page = 1;
  std::int64_t limit = 10;
};

// {"notifications": [...newest first...], "unread_count", "pagination"}
struct ListNotificationsResponse {
  std::vector<NotificationResponse> notifications;
  std::int64_t unread_count = 0;
  PaginationResponse pagination;
};

struct UnreadCountResponse {
  std::int64_t unread_count = 0;
};

struct StreamTicketResponse {
  std::string ticket;
  int expires_in = 0;
};

// One person who has read the letter. The read time is not optional, so somebody without one
// belongs in LetterUnreadResponse.
struct LetterReadResponse {
  Uuid user_id;
  std::string name;
  std::optional<Uuid> department_id;
  Time first_read_at;
};
// The same person members as LetterReadResponse, without a read time; department_id may be unset
// in both.
struct LetterUnreadResponse {
  Uuid user_id;
  std::string name;
  std::optional<Uuid> department_id;
};
// {"reads": [{"user_id","name","department_id","first_read_at"}], "unread": [{"user_id","name","department_id"}]}
struct LetterReadsResponse {
  std::vector<LetterReadResponse> reads;
  std::vector<LetterUnreadResponse> unread;
};

void to_json(Json& j, const NotificationResponse& n);
void to_json(Json& j, const ListNotificationsResponse& r);
void to_json(Json& j, const UnreadCountResponse& r);
void to_json(Json& j, const StreamTicketResponse& r);
void to_json(Json& j, const LetterReadResponse& r);
void to_json(Json& j, const LetterUnreadResponse& r);
void to_json(Json& j, const LetterReadsResponse& r);
// The same list written as text, members in the same order.
void Write(util::JsonText& w, const NotificationResponse& n);
void Write(util::JsonText& w, const ListNotificationsResponse& r);

// ---- schemas of the records above, for the API document -------------------------------------------
inline schema::Object Describe(schema::Of<NotificationResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("type")
      .Required<std::string>("letter_kind")
      .Required<Uuid>("letter_id")
      .Required<std::string>("letter_number")
      .Required<std::string>("subject")
      .Required<std::optional<Uuid>>("actor_user_id")
      .Required<Time>("created_at")
      .Required<std::optional<Time>>("read_at");
}
inline schema::Object Describe(schema::Of<ListNotificationsResponse>) {
  return schema::Object()
      .Required<std::vector<NotificationResponse>>("notifications", "newest first")
      .Required<std::int64_t>("unread_count")
      .Required<PaginationResponse>("pagination");
}
// Leaving out unread means read and unread together, which agrees with unread_only being false by
// default.
inline schema::Query DescribeQuery(schema::Of<ListNotificationsRequest>) {
  return schema::Query()
      .ParamSchema("unread", schema::OneOf({"true", "false"}), "true: unread only; absent: all")
      .Param<std::int64_t>("page", "from 1")
      .Param<std::int64_t>("limit", "rows per page");
}
inline schema::Object Describe(schema::Of<UnreadCountResponse>) {
  return schema::Object().Required<std::int64_t>("unread_count");
}
// The lifetime is a number of seconds, not a point in time.
inline schema::Object Describe(schema::Of<StreamTicketResponse>) {
  return schema::Object().Required<std::string>("ticket").Required<int>("expires_in", "seconds");
}
inline schema::Object Describe(schema::Of<LetterReadResponse>) {
  return schema::Object()
      .Required<Uuid>("user_id")
      .Required<std::string>("name")
      .Required<std::optional<Uuid>>("department_id")
      .Required<Time>("first_read_at");
}
inline schema::Object Describe(schema::Of<LetterUnreadResponse>) {
  return schema::Object()
      .Required<Uuid>("user_id")
      .Required<std::string>("name")
      .Required<std::optional<Uuid>>("department_id");
}
// Both lists are required because to_json writes an empty vector as [] and does not drop the
// member.
inline schema::Object Describe(schema::Of<LetterReadsResponse>) {
  return schema::Object()
      .Required<std::vector<LetterReadResponse>>("reads")
      .Required<std::vector<LetterUnreadResponse>>("unread");
}

}  // namespace korvane::contract
