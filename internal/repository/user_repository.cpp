#include "internal/repository/user_repository.hpp"

#include "internal/db/query.hpp"

namespace korvane::repository {

namespace {

using entities::Department;
using entities::Permission;
using entities::Role;
using entities::User;
using entities::UserProfile;

// The user's columns plus its profile and departments as JSON, so one statement reads the whole record.
const std::string& UserSelect() {
  static const std::string users = fmt::format(
      "{}, (SELECT {} FROM user_profiles p WHERE p.user_id = users.id ORDER BY p.user_id LIMIT 1) AS profile_json, "
      "(SELECT json_agg({}) FROM user_department ud JOIN departments d ON d.id = ud.department_id WHERE ud.user_id = "
      "users.id) AS departments_json",
      db::Columns<User>(), db::JsonObjectOf<UserProfile>("p"), db::JsonObjectOf<Department>("d"));
  return users;
}

// The same record for lists: every column but the password hash, which no list answer shows.
const std::string& ListSelect() {
  static const std::string list = [] {
    std::string all = UserSelect();
    const std::string hash = "users.password_hash, ";
    auto at = all.find(hash);
    if (at != std::string::npos) all.erase(at, hash.size());
    return all;
  }();
  return list;
}

// The columns of one user read by GetOne: the user's, then the profile's and the department's, each
// record's columns in its own order. One row per department (one with NULL department columns when the
// user has none).
const std::string& OneUserSelect() {
  static const std::string select = fmt::format(
      "SELECT {}, {}, {} FROM (SELECT {} FROM users WHERE {{}} ORDER BY users.id LIMIT 1) u "
      "LEFT JOIN user_profiles p ON p.user_id = u.id "
      "LEFT JOIN (user_department ud JOIN departments d ON d.id = ud.department_id) ON ud.user_id = u.id "
      "ORDER BY ud.ctid",
      db::ColumnsOf<User>("u"), db::ColumnsOf<UserProfile>("p"), db::ColumnsOf<Department>("d"), db::Columns<User>());
  return select;
}

template <db::Record T>
constexpr int ColumnCount() {
  return static_cast<int>(std::tuple_size_v<std::remove_cvref_t<decltype(T::kColumns)>>);
}

// The record's columns from the row, starting at the given result column.
template <db::Record T>
Status ScanAt(const db::Rows& rows, int r, int first, T& out) {
  int col = first;
  std::optional<Error> failure;
  db::ForEachColumn<T>([&](const auto& c) {
    const int at = col++;
    if (failure) return;
    if (auto s = db::FromColumn(rows.Value(r, at), out.*(c.member)); !s)
      failure = Wrap(fmt::format("{}.{}: ", T::kTable, c.name), s.error());
  });
  if (failure) return Fail(std::move(*failure));
  return Ok();
}

Result<std::vector<User>> ScanUsers(const db::Rows& rows) {
  auto users = db::ScanAll<User>(rows);
  if (!users) return users;
  int profile_col = rows.Column("profile_json");
  int departments_col = rows.Column("departments_json");
  for (int r = 0; r < rows.size(); ++r) {
    User& user = (*users)[static_cast<std::size_t>(r)];
    if (auto profile = rows.Value(r, profile_col)) {
      auto object = nlohmann::ordered_json::parse(*profile, nullptr, false);
      UserProfile p;
      if (auto s = db::FromJsonObject(object, p); !s) return Fail(s.error());
      user.profile = std::move(p);
    }
    auto departments = db::FromJsonArray<Department>(rows.Value(r, departments_col));
    if (!departments) return Fail(departments.error());
    user.departments = std::move(*departments);
  }
  return users;
}

// The list's filters. The role filter is a semi-join: a user holding the role twice is still one row, so
// neither the count nor the page needs DISTINCT over the whole table.
db::Conditions MatchingUsers(const UserFilter& filter) {
  db::Conditions where;
  if (filter.search && !filter.search->empty()) where.Add("users.name ILIKE ?", "%" + *filter.search + "%");
  if (filter.is_active) where.Add("users.is_active = ?", db::ToParam(*filter.is_active));
  if (filter.role_code && !filter.role_code->empty())
    where.Add("EXISTS (SELECT 1 FROM user_role ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = users.id "
              "AND ur.removed_at IS NULL AND r.code = ?)",
              *filter.role_code);
  return where;
}

}  // namespace

Result<User> UserRepositoryImpl::GetOne(const Context& ctx, std::string_view where, const std::string& value) {
  // Read from the columns as they come: the profile and the departments are joined, not aggregated to
  // JSON text that would have to be parsed again.
  auto rows = db::Query(*db_, ctx, fmt::format(fmt::runtime(OneUserSelect()), where), value);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(NotFound());
  constexpr int kProfileAt = ColumnCount<User>();
  constexpr int kDepartmentAt = kProfileAt + ColumnCount<UserProfile>();
  User user;
  if (auto s = ScanAt(*rows, 0, 0, user); !s) return Fail(s.error());
  if (!rows->IsNull(0, kProfileAt)) {
    UserProfile profile;
    if (auto s = ScanAt(*rows, 0, kProfileAt, profile); !s) return Fail(s.error());
    user.profile = std::move(profile);
  }
  for (int r = 0; r < rows->size(); ++r) {
    if (rows->IsNull(r, kDepartmentAt)) continue;
    Department department;
    if (auto s = ScanAt(*rows, r, kDepartmentAt, department); !s) return Fail(s.error());
    user.departments.push_back(std::move(department));
  }
  return user;
}

Result<User> UserRepositoryImpl::GetByID(const Context& ctx, const Uuid& id) {
  return GetOne(ctx, "users.id = ?", id.ToString());
}

Result<User> UserRepositoryImpl::GetByEmail(const Context& ctx, const std::string& email) {
  return GetOne(ctx, "users.email = ?", email);
}

Result<UserAccess> UserRepositoryImpl::GetAccessByID(const Context& ctx, const Uuid& id) {
  // The first department is the first of the user's department list: a linked department that exists.
  // The role codes the user holds now come with it, so the guard needs no second statement.
  auto rows = db::Query(*db_, ctx,
                        "SELECT u.id, u.email, u.is_active, (SELECT d.id FROM user_department ud JOIN departments d "
                        "ON d.id = ud.department_id WHERE ud.user_id = u.id LIMIT 1) AS department_id, "
                        "(SELECT json_agg(r.code) FROM user_role ur JOIN roles r ON r.id = ur.role_id "
                        "WHERE ur.user_id = u.id AND ur.removed_at IS NULL) AS role_codes "
                        "FROM users u WHERE u.id = ? ORDER BY u.id LIMIT 1",
                        id);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(NotFound());
  UserAccess access;
  if (auto s = db::FromText(rows->Text(0, 0), access.id); !s) return Fail(s.error());
  access.email = rows->Text(0, 1);
  (void)db::FromText(rows->Text(0, 2), access.is_active);
  if (auto s = db::FromColumn(rows->Value(0, 3), access.first_department_id); !s) return Fail(s.error());
  if (auto codes = rows->Value(0, 4)) {
    auto list = nlohmann::json::parse(*codes, nullptr, false);
    if (!list.is_array()) return Fail("user_role: expected a JSON array of role codes");
    for (const auto& code : list)
      if (code.is_string()) access.held_role_codes.push_back(code.get<std::string>());
  }
  return access;
}

Status UserRepositoryImpl::UpdatePassword(const Context& ctx, const std::string& password_hash, const Uuid& id) {
  auto updated = db::UpdateColumns<User>(*db_, ctx, {{"password_hash", password_hash}}, "id = ?", id);
  if (!updated) return Fail(updated.error());
  return Ok();
}

Result<std::vector<Role>> UserRepositoryImpl::GetRolesByUserID(const Context& ctx, const Uuid& user_id) {
  return db::Find<Role>(*db_, ctx,
                        fmt::format("SELECT {} FROM roles AS r JOIN user_role ur ON ur.role_id = r.id AND "
                                    "ur.removed_at IS NULL WHERE ur.user_id = ?",
                                    db::ColumnsOf<Role>("r")),
                        user_id);
}

Result<std::vector<Permission>> UserRepositoryImpl::GetPermissionsByUserID(const Context& ctx, const Uuid& user_id) {
  return db::Find<Permission>(
      *db_, ctx,
      fmt::format("SELECT DISTINCT {} FROM permissions AS p JOIN role_permissions rp ON rp.permission_id = p.id "
                  "JOIN user_role ur ON ur.role_id = rp.role_id AND ur.removed_at IS NULL WHERE ur.user_id = ?",
                  db::ColumnsOf<Permission>("p")),
      user_id);
}

Result<db::Rows> UserRepositoryImpl::RoleRowsOfUsers(const Context& ctx, const std::vector<Uuid>& user_ids) {
  if (user_ids.empty()) return db::Rows();
  return db::Query(*db_, ctx,
                   "SELECT ur.user_id, r.id AS role_id, r.name, r.code FROM user_role AS ur JOIN roles r ON "
                   "r.id = ur.role_id WHERE ur.removed_at IS NULL AND ur.user_id = ANY(?)",
                   user_ids);
}

Result<std::unordered_map<Uuid, std::vector<Role>>> UserRepositoryImpl::GetRolesByUserIDs(
    const Context& ctx, const std::vector<Uuid>& user_ids) {
  std::unordered_map<Uuid, std::vector<Role>> out;
  auto rows = RoleRowsOfUsers(ctx, user_ids);
  if (!rows) return Fail(rows.error());
  for (int r = 0; r < rows->size(); ++r) {
    Uuid user_id;
    Role role;
    if (auto s = db::FromText(rows->Text(r, 0), user_id); !s) return Fail(s.error());
    if (auto s = db::FromText(rows->Text(r, 1), role.id); !s) return Fail(s.error());
    role.name = rows->Text(r, 2);
    role.code = rows->Text(r, 3);
    out[user_id].push_back(std::move(role));
  }
  return out;
}

Result<std::int64_t> UserRepositoryImpl::CountMatching(const Context& ctx, const UserFilter& filter,
                                                       const db::Conditions& where) {
  // Without a name or role filter the total is the count the writes to users keep (a few rows,
  // whatever the number of users); with one, the matching rows are counted.
  bool searched = filter.search && !filter.search->empty();
  bool by_role = filter.role_code && !filter.role_code->empty();
  Result<db::Rows> counted;
  if (searched || by_role)
    counted = db_->Run(ctx, db::Rebind("SELECT COUNT(*) FROM users" + where.text), where.params);
  else if (!filter.is_active)
    counted = db_->Run(ctx, "SELECT COALESCE(SUM(total), 0) FROM user_counts", {});
  else if (*filter.is_active)
    counted = db_->Run(ctx, "SELECT COALESCE(SUM(active), 0) FROM user_counts", {});
  else
    counted = db_->Run(ctx, "SELECT COALESCE(SUM(total - active), 0) FROM user_counts", {});
  if (!counted) return Fail(counted.error());
  std::int64_t total = 0;
  (void)db::FromText(counted->Text(0, 0), total);
  return total;
}

Result<std::pair<std::vector<User>, std::int64_t>> UserRepositoryImpl::ListWithFilters(const Context& ctx,
                                                                                       const UserFilter& filter) {
  const db::Conditions where = MatchingUsers(filter);
  auto total = CountMatching(ctx, filter, where);
  if (!total) return Fail(total.error());

  // Ordered by the key, so that pages of any size cut one sequence: every user is on exactly one page.
  db::Params page_params = where.params;
  page_params.push_back(db::ToParam(filter.limit));
  page_params.push_back(db::ToParam(filter.offset));
  auto rows = db_->Run(
      ctx, db::Rebind(fmt::format("SELECT {} FROM users{} ORDER BY users.id LIMIT ? OFFSET ?", ListSelect(), where.text)),
      page_params);
  if (!rows) return Fail(rows.error());
  auto users = ScanUsers(*rows);
  if (!users) return Fail(users.error());
  return std::make_pair(std::move(*users), *total);
}

Result<entities::UserListRows> UserRepositoryImpl::ListPageRows(const Context& ctx, const UserFilter& filter) {
  const db::Conditions where = MatchingUsers(filter);
  auto total = CountMatching(ctx, filter, where);
  if (!total) return Fail(total.error());

  // The page is cut from the users alone (ordered by the key, as above); only then are the profile and
  // the departments joined, so a user with several departments is still one user of the page. The
  // columns are those of entities::user_list, in its order. A user's departments come in the order their
  // links were stored. The joined rows are looked up per user of the page ("OFFSET 0" keeps each lateral
  // part a lookup by the user's key): joined plainly, a page of 100 ran markedly slower in the database than
  // the per-user lookups of the statements before it.
  db::Params page_params = where.params;
  page_params.push_back(db::ToParam(filter.limit));
  page_params.push_back(db::ToParam(filter.offset));
  auto rows = db_->Run(
      ctx,
      db::Rebind(fmt::format(
          "SELECT u.id, u.name, u.email, u.is_active, u.created_at, u.updated_at, "
          "p.user_id, p.full_name, p.display_name, p.phone, p.avatar_url, p.job_title, p.employee_no, p.bio, "
          "p.timezone, p.locale, p.preferences, p.notification_prefs, p.last_seen_at, p.created_at, p.updated_at, "
          "d.id, d.name, d.code, d.path "
          "FROM (SELECT users.id, users.name, users.email, users.is_active, users.created_at, users.updated_at "
          "FROM users{} ORDER BY users.id LIMIT ? OFFSET ?) u "
          "LEFT JOIN LATERAL (SELECT * FROM user_profiles p WHERE p.user_id = u.id OFFSET 0) p ON true "
          "LEFT JOIN LATERAL (SELECT d.*, ud.ctid AS link FROM user_department ud JOIN departments d "
          "ON d.id = ud.department_id WHERE ud.user_id = u.id OFFSET 0) d ON true "
          "ORDER BY u.id, d.link",
          where.text)),
      page_params);
  if (!rows) return Fail(rows.error());
  entities::UserListRows page;
  page.users = std::move(*rows);
  page.total = *total;
  return page;
}

}  // namespace korvane::repository
