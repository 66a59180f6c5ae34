/*
 * Builds request contexts by copying: a With call copies the context, changes one part of the copy
 * and returns it, leaving the source as it was. Values live in linked nodes that the copies share,
 * so a lookup walks from the newest node to the oldest. FromRequestContext and LogFields read
 * through that lookup to fill a struct for handlers and a map for logging.
 */
#include "internal/appcontext/context.hpp"

namespace korvane::appcontext {

Context Context::WithValue(Key key, std::string value) const {
  Context out = *this;
  Node node{{}, head_};
  node.entries.emplace_back(key, std::move(value));
  out.head_ = std::make_shared<const Node>(std::move(node));
  return out;
}

Context Context::WithValues(std::initializer_list<std::pair<Key, std::string>> values) const {
  Context out = *this;
  out.head_ = std::make_shared<const Node>(Node{std::vector<std::pair<Key, std::string>>(values), head_});
  return out;
}

std::optional<std::string_view> Context::Value(Key key) const {
  // Newest link first and, within a link, last entry first, so with UserID set to 1 and then to 2
  // this finds 2. The returned view points into the node and must not outlive it.
  for (const Node* n = head_.get(); n != nullptr; n = n->parent.get())
    for (auto it = n->entries.rbegin(); it != n->entries.rend(); ++it)
      if (it->first == key) return std::string_view(it->second);
  return std::nullopt;
}

Context Context::WithTx(std::shared_ptr<db::Executor> tx) const {
  Context out = *this;
  out.tx_ = std::move(tx);
  return out;
}

Context Context::WithStore(RequestStore* store) const {
  Context out = *this;
  out.store_ = store;
  return out;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context out = *this;
  out.deadline_ = deadline;
  return out;
}

namespace {

Uuid UuidOf(std::string_view text) { return Uuid::Parse(text).value_or(kNilUuid); }

}  // namespace

ContextInfo FromRequestContext(const Context& ctx) {
  ContextInfo info;
  info.CorrelationID = ctx.Text(kCorrelationID);
  info.UserID = UuidOf(ctx.Text(kUserID));
  info.DepartmentID = UuidOf(ctx.Text(kDepartmentID));
  info.AppVersion = ctx.Text(kAppVersion);
  info.AppID = ctx.Text(kAppID);
  info.AppType = ctx.Text(kAppType);
  info.Platform = ctx.Text(kPlatform);
  info.DeviceOS = ctx.Text(kDeviceOS);
  info.UserLocale = ctx.Text(kUserLocale);
  info.UserRole = ctx.Text(kUserRole);
  return info;
}

std::map<std::string, std::string> LogFields(const Context& ctx) {
  std::map<std::string, std::string> fields;
  // A missing key still gets its entry, with empty text.
  for (Key key : {kCorrelationID, kOrganizationID, kDepartmentID, kAppVersion, kAppID, kAppType, kUserID, kPlatform,
                  kDeviceOS, kUserLocale})
    fields.emplace(std::string(key.name), std::string(ctx.Text(key)));
  return fields;
}

}  // namespace korvane::appcontext
