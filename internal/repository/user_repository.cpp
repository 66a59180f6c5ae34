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

// The record's columns, each as `item` writes it from the column's name, separated by commas.
template <db::Record T, class F>
std::string ColumnList(F&& item) {
  std::string out;
  db::ForEachColumn<T>([&](const auto& c) {
    if (!out.empty()) out += ", ";
    out += item(c.name);
  });
  return out;
}

// "NULL AS r_id, NULL AS r_name, …": the columns of a record a row of a UNION does not carry.
template <db::Record T>
std::string NullsAs(std::string_view prefix) {
  return ColumnList<T>([&](std::string_view name) { return fmt::format("NULL AS {}{}", prefix, name); });
}

// "x.r_id, x.r_name, …": the columns ColumnsAs named, read from the relation alias.
template <db::Record T>
std::string NamesAs(std::string_view alias, std::string_view prefix) {
  return ColumnList<T>([&](std::string_view name) { return fmt::format("{}.{}{}", alias, prefix, name); });
}

// The user of OneUserSelect with its current roles too, still in one statement: the lateral part gives
// the department rows (in link order) and then the role rows (in the order the links were stored, as
// the roles' own statement reads them), each carrying its own record's columns and NULL for the other's.
// The columns: the user's, the profile's, the department's, the role's.
const std::string& OneUserWithRolesSelect() {
  static const std::string select = fmt::format(
      "SELECT {}, {}, {}, {} FROM (SELECT {} FROM users WHERE {{}} ORDER BY users.id LIMIT 1) u "
      "LEFT JOIN user_profiles p ON p.user_id = u.id "
      "LEFT JOIN LATERAL (SELECT 0 AS kind, ud.ctid AS link, {}, {} FROM user_department ud "
      "JOIN departments d ON d.id = ud.department_id WHERE ud.user_id = u.id "
      "UNION ALL SELECT 1, ur.ctid, {}, {} FROM user_role ur JOIN roles r ON r.id = ur.role_id "
      "WHERE ur.user_id = u.id AND ur.removed_at IS NULL) x ON true "
      "ORDER BY x.kind, x.link",
      db::ColumnsOf<User>("u"), db::ColumnsOf<UserProfile>("p"), NamesAs<Department>("x", "d_"),
      NamesAs<Role>("x", "r_"), db::Columns<User>(), db::ColumnsAs<Department>("d", "d_"), NullsAs<Role>("r_"),
      NullsAs<Department>("d_"), db::ColumnsAs<Role>("r", "r_"));
  return select;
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

namespace {

// The user of a OneUserSelect (roles == nullptr) or OneUserWithRolesSelect statement's rows, read by
// position: the profile and the departments are joined, not aggregated to JSON text that would have to
// be parsed again.
Result<User> ReadOneUser(const db::Rows& rows, std::vector<Role>* roles) {
  if (rows.empty()) return Fail(NotFound());
  constexpr int kProfileAt = db::ColumnCount<User>();
  constexpr int kDepartmentAt = kProfileAt + db::ColumnCount<UserProfile>();
  constexpr int kRoleAt = kDepartmentAt + db::ColumnCount<Department>();
  User user;
  if (auto s = db::ScanAt(rows, 0, 0, user); !s) return Fail(s.error());
  if (!rows.IsNull(0, kProfileAt)) {
    UserProfile profile;
    if (auto s = db::ScanAt(rows, 0, kProfileAt, profile); !s) return Fail(s.error());
    user.profile = std::move(profile);
  }
  for (int r = 0; r < rows.size(); ++r) {
    if (!rows.IsNull(r, kDepartmentAt)) {
      Department department;
      if (auto s = db::ScanAt(rows, r, kDepartmentAt, department); !s) return Fail(s.error());
      user.departments.push_back(std::move(department));
    } else if (roles != nullptr && !rows.IsNull(r, kRoleAt)) {
      Role role;
      if (auto s = db::ScanAt(rows, r, kRoleAt, role); !s) return Fail(s.error());
      roles->push_back(std::move(role));
    }
  }
  return user;
}

}  // namespace

Result<User> UserRepositoryImpl::GetOne(const Context& ctx, std::string_view where, const std::string& value) {
  auto rows = db::Query(*db_, ctx, fmt::format(fmt::runtime(OneUserSelect()), where), value);
  if (!rows) return Fail(rows.error());
  return ReadOneUser(*rows, nullptr);
}

Result<User> UserRepositoryImpl::GetByID(const Context& ctx, const Uuid& id) {
  return GetOne(ctx, "users.id = ?", id.ToString());
}

Result<std::pair<User, std::vector<Role>>> UserRepositoryImpl::GetWithRolesByID(const Context& ctx, const Uuid& id) {
  static const std::string sql = db::Rebind(fmt::format(fmt::runtime(OneUserWithRolesSelect()), "users.id = ?"));
  auto rows = db_->Run(ctx, sql, db::MakeParams(id));
  if (!rows) return Fail(rows.error());
  std::vector<Role> roles;
  auto user = ReadOneUser(*rows, &roles);
  if (!user) return Fail(user.error());
  return std::make_pair(std::move(*user), std::move(roles));
}

Result<std::pair<UserProfile, std::vector<Role>>> UserRepositoryImpl::GetProfileWithRoles(const Context& ctx,
                                                                                          const Uuid& user_id) {
  // The profile and one row per current role (one with NULL role columns when the user holds none),
  // the roles in the order their links were stored, as the roles' own statement reads them.
  static const std::string sql = fmt::format(
      "SELECT {}, {} FROM (SELECT {} FROM user_profiles WHERE user_profiles.user_id = $1 "
      "ORDER BY user_profiles.user_id LIMIT 1) p "
      "LEFT JOIN (user_role ur JOIN roles r ON r.id = ur.role_id) ON ur.user_id = p.user_id AND ur.removed_at IS NULL "
      "ORDER BY ur.ctid",
      db::ColumnsOf<UserProfile>("p"), db::ColumnsOf<Role>("r"), db::Columns<UserProfile>());
  auto rows = db_->Run(ctx, sql, db::MakeParams(user_id));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(NotFound());
  constexpr int kRoleAt = db::ColumnCount<UserProfile>();
  std::pair<UserProfile, std::vector<Role>> out;
  if (auto s = db::ScanAt(*rows, 0, 0, out.first); !s) return Fail(s.error());
  for (int r = 0; r < rows->size(); ++r) {
    if (rows->IsNull(r, kRoleAt)) continue;
    Role role;
    if (auto s = db::ScanAt(*rows, r, kRoleAt, role); !s) return Fail(s.error());
    out.second.push_back(std::move(role));
  }
  return out;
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

namespace {

// The statement counting the users the filter matches: without a name or role filter the total is the
// count the writes to users keep (a few rows, whatever the number of users); with one, the matching rows
// are counted, with the conditions' "?" placeholders.
std::string CountSql(const UserFilter& filter, const db::Conditions& where) {
  bool searched = filter.search && !filter.search->empty();
  bool by_role = filter.role_code && !filter.role_code->empty();
  if (searched || by_role) return "SELECT COUNT(*) FROM users" + where.text;
  if (!filter.is_active) return "SELECT COALESCE(SUM(total), 0) FROM user_counts";
  if (*filter.is_active) return "SELECT COALESCE(SUM(active), 0) FROM user_counts";
  return "SELECT COALESCE(SUM(total - active), 0) FROM user_counts";
}

// Whether the count statement binds the conditions' values.
bool CountBinds(const std::string& count_sql) { return count_sql.find('?') != std::string::npos; }

}  // namespace

Result<std::int64_t> UserRepositoryImpl::CountMatching(const Context& ctx, const UserFilter& filter,
                                                       const db::Conditions& where) {
  const std::string count = CountSql(filter, where);
  auto counted = db_->Run(ctx, db::Rebind(count), CountBinds(count) ? where.params : db::Params{});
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
  const std::string count = CountSql(filter, where);

  // One statement: the page, its users' profiles, departments and roles, and the total beside every row
  // (counted once, in the same snapshot as the page). The page is cut from the users alone (ordered by
  // the key, as above); only then are the profile and the links joined, so a user with several
  // departments is still one user of the page. The columns are those of entities::user_list, in its
  // order. A user's departments come in the order their links were stored, then the user's roles in the
  // same way. The joined rows are looked up per user of the page ("OFFSET 0" keeps the profile's lateral
  // part a lookup by the user's key): joined plainly, a page of 100 ran markedly slower in the database
  // than per-user lookups.
  db::Params params = CountBinds(count) ? where.params : db::Params{};
  for (const auto& p : where.params) params.push_back(p);
  params.push_back(db::ToParam(filter.limit));
  params.push_back(db::ToParam(filter.offset));
  auto rows = db_->Run(
      ctx,
      db::Rebind(fmt::format(
          "SELECT u.id, u.name, u.email, u.is_active, u.created_at, u.updated_at, "
          "p.user_id, p.full_name, p.display_name, p.phone, p.avatar_url, p.job_title, p.employee_no, p.bio, "
          "p.timezone, p.locale, p.preferences, p.notification_prefs, p.last_seen_at, p.created_at, p.updated_at, "
          "x.id, x.name, x.code, x.path, x.kind, ({}) AS total "
          "FROM (SELECT users.id, users.name, users.email, users.is_active, users.created_at, users.updated_at "
          "FROM users{} ORDER BY users.id LIMIT ? OFFSET ?) u "
          "LEFT JOIN LATERAL (SELECT * FROM user_profiles p WHERE p.user_id = u.id OFFSET 0) p ON true "
          "LEFT JOIN LATERAL (SELECT 0 AS kind, ud.ctid AS link, d.id, d.name, d.code, d.path "
          "FROM user_department ud JOIN departments d ON d.id = ud.department_id WHERE ud.user_id = u.id "
          "UNION ALL SELECT 1, ur.ctid, r.id, r.name, r.code, NULL FROM user_role ur JOIN roles r "
          "ON r.id = ur.role_id WHERE ur.user_id = u.id AND ur.removed_at IS NULL) x ON true "
          "ORDER BY u.id, x.kind, x.link",
          count, where.text)),
      params);
  if (!rows) return Fail(rows.error());
  entities::UserListRows page;
  if (rows->empty()) {
    // A page past the end has no row to carry the total.
    auto total = CountMatching(ctx, filter, where);
    if (!total) return Fail(total.error());
    page.total = *total;
  } else if (auto s = db::FromText(rows->Text(0, entities::user_list::kTotal), page.total); !s) {
    return Fail(s.error());
  }
  page.users = std::move(*rows);
  return page;
}

}  // namespace korvane::repository
