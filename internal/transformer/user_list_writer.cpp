/*
 * Streams a page of users as JSON straight from the database rows, without building user records
 * in between. A user with several departments or roles spans several rows, so WriteUserList first
 * finds that run of rows, then writes the user's own fields from its first row and the links from
 * the whole run. The helpers write the timestamps, the jsonb columns and the profile into the same
 * writer. The first value that cannot be read ends the work with a failed Status and leaves the
 * text in the writer cut off, so it must not be sent as an answer.
 */
#include "internal/transformer/user_list_writer.hpp"

#include "internal/util/json.hpp"

namespace korvane::transformer {

namespace {

using entities::UserListRows;
namespace col = entities::user_list;

// A time column as every answer writes it: read from the database's text, written in RFC 3339.
Status WriteTime(util::JsonText& w, std::string_view text) {
  // The time is parsed and written again instead of copied, so the database's own text format
  // never reaches the answer.
  auto t = Time::Parse(text);
  if (!t) return Fail("cannot read timestamp column");
  Write(w, *t);
  return Ok();
}

// A jsonb column of the profile: SQL NULL answers {}, the JSON null answers null, an object itself
// (re-encoded, so the text is the same as anywhere else it is answered); anything else is refused.
Status WriteObject(util::JsonText& w, std::optional<std::string_view> column) {
  // NULL and the plain text {} have the same answer, so both skip the parser.
  if (!column || *column == "{}") {
    w.Raw("{}");
    return Ok();
  }
  // With exceptions turned off, bad text comes back as a discarded value, which is checked below
  // before the value is used. Arrays, numbers and strings parse well but are refused as
  // non-objects.
  auto value = Json::parse(*column, nullptr, false);
  if (value.is_null()) {
    w.Null();
    return Ok();
  }
  if (value.is_discarded()) return Fail("failed to unmarshal JSONB value");
  if (!value.is_object()) return Fail(ErrorKind::kInvalid, "JSONB value is not an object");
  w.Raw(util::Dump(value));
  return Ok();
}

// Writes the key only together with a value, so a NULL column leaves the member out of the object
// altogether. An empty text is not NULL and is written as "".
void WriteIfSet(util::JsonText& w, const db::Rows& rows, int r, int c, std::string_view key) {
  if (rows.IsNull(r, c)) return;
  w.Key(key).String(rows.Text(r, c));
}

Status WriteProfile(util::JsonText& w, const db::Rows& rows, int r) {
  w.BeginObject();
  w.Key("user_id").String(rows.Text(r, col::kProfileUserId));
  w.Key("full_name").String(rows.Text(r, col::kProfileFullName));
  WriteIfSet(w, rows, r, col::kProfileDisplayName, "display_name");
  WriteIfSet(w, rows, r, col::kProfilePhone, "phone");
  WriteIfSet(w, rows, r, col::kProfileAvatarUrl, "avatar_url");
  WriteIfSet(w, rows, r, col::kProfileJobTitle, "job_title");
  WriteIfSet(w, rows, r, col::kProfileEmployeeNo, "employee_no");
  WriteIfSet(w, rows, r, col::kProfileBio, "bio");
  w.Key("timezone").String(rows.Text(r, col::kProfileTimezone));
  w.Key("locale").String(rows.Text(r, col::kProfileLocale));
  w.Key("preferences");
  // The key is already written at this point, so WriteObject has to supply exactly one value or
  // fail.
  if (auto s = WriteObject(w, rows.Value(r, col::kProfilePreferences)); !s) return s;
  w.Key("notification_prefs");
  if (auto s = WriteObject(w, rows.Value(r, col::kProfileNotificationPrefs)); !s) return s;
  if (!rows.IsNull(r, col::kProfileLastSeenAt)) {
    w.Key("last_seen_at");
    if (auto s = WriteTime(w, rows.Text(r, col::kProfileLastSeenAt)); !s) return s;
  }
  w.Key("created_at");
  if (auto s = WriteTime(w, rows.Text(r, col::kProfileCreatedAt)); !s) return s;
  w.Key("updated_at");
  if (auto s = WriteTime(w, rows.Text(r, col::kProfileUpdatedAt)); !s) return s;
  w.Key("roles").Null();
  w.EndObject();
  return Ok();
}

}  // namespace

Status WriteUserList(util::JsonText& w, const UserListRows& page, const contract::PaginationResponse& pagination) {
  const db::Rows& rows = page.users;
  w.BeginObject().Key("users").BeginArray();
  for (int r = 0; r < rows.size();) {
    // Grouping compares neighbouring rows only, so the rows of one user must stand together; a
    // user whose rows were split would be written twice.
    const std::string_view id = rows.Text(r, col::kUserId);
    // The rows of this user: its departments (link kind 0), then its roles (1); or one row with neither.
    int end = r + 1;
    while (end < rows.size() && rows.Text(end, col::kUserId) == id) ++end;
    // Departments must come before roles within a user. If rows 4 to 6 belong to one user with
    // link kinds 0, 0 and 1, then end is 7 and roles_at is 6: rows 4 and 5 are departments and row
    // 6 is a role. Without departments roles_at stays at r.
    int roles_at = r;
    while (roles_at < end && rows.Text(roles_at, col::kLinkKind) == "0") ++roles_at;
    // The user and profile columns are read from the run's first row only. A NULL profile user id
    // means the user has no profile.
    const bool has_profile = !rows.IsNull(r, col::kProfileUserId);
    // Departments and roles share the link columns; only a department also has a path.
    auto write_link = [&](int d, bool department) {
      w.BeginObject()
          .Key("id").String(rows.Text(d, col::kLinkId))
          .Key("name").String(rows.Text(d, col::kLinkName))
          .Key("code").String(rows.Text(d, col::kLinkCode));
      if (department) w.Key("path").String(rows.Text(d, col::kLinkPath));
      w.EndObject();
    };

    w.BeginObject();
    w.Key("id").String(id);
    std::string_view full_name = rows.Text(r, col::kProfileFullName);
    // The same rule as in EntityToContract: the profile's full name wins unless it is empty, so a
    // user has one name across both routes.
    w.Key("name").String(has_profile && !full_name.empty() ? full_name : rows.Text(r, col::kUserName));
    w.Key("email").String(rows.Text(r, col::kUserEmail));
    bool active = false;
    (void)db::FromText(rows.Text(r, col::kUserIsActive), active);
    w.Key("is_active").Bool(active);
    w.Key("created_at");
    if (auto s = WriteTime(w, rows.Text(r, col::kUserCreatedAt)); !s) return s;
    w.Key("updated_at");
    if (auto s = WriteTime(w, rows.Text(r, col::kUserUpdatedAt)); !s) return s;
    // "roles" only when the user holds any.
    if (roles_at < end && !rows.IsNull(roles_at, col::kLinkKind)) {
      // The null check on the link kind matters for a user with no links: its single row also lies
      // between roles_at and end, and would otherwise be written as a role.
      w.Key("roles").BeginArray();
      for (int d = roles_at; d < end; ++d) write_link(d, false);
      w.EndArray();
    }
    w.Key("department_response");
    // No row of kind 0 was found at the start of the run, so there is no department and the key
    // gets null, not an empty array.
    if (roles_at == r) {
      w.Null();
    } else {
      w.BeginArray();
      for (int d = r; d < roles_at; ++d) write_link(d, true);
      w.EndArray();
    }
    if (has_profile) {
      w.Key("profile");
      if (auto s = WriteProfile(w, rows, r); !s) return s;
    }
    w.EndObject();
    // Jumps to the next user's first row. Since end is at least r + 1, the loop moves on even for
    // a user with a single row.
    r = end;
  }
  w.EndArray().Key("pagination");
  contract::Write(w, pagination);
  w.EndObject();
  return Ok();
}

}  // namespace korvane::transformer
