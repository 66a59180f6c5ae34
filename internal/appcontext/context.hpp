#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/util/uuid.hpp"

namespace korvane::db {
class Executor;
}

namespace korvane::appcontext {

// A context key: a distinct type so that its entries never collide with anything else a context carries.
struct Key {
  std::string_view name;
  friend bool operator==(Key a, Key b) noexcept { return a.name == b.name; }
};

inline constexpr Key kCorrelationID{"CorrelationID"};
inline constexpr Key kAppID{"AppID"};
inline constexpr Key kAppVersion{"AppVersion"};
inline constexpr Key kAppType{"AppType"};
inline constexpr Key kOrganizationID{"OrganizationIDKey"};
inline constexpr Key kDepartmentID{"DepartmentID"};
inline constexpr Key kDeviceOS{"deviceOS"};
inline constexpr Key kPlatform{"platform"};
inline constexpr Key kUserLocale{"userLocale"};
inline constexpr Key kUserID{"UserID"};
inline constexpr Key kUserRole{"userRole"};

// The router's mutable per-request store ("user_roles", "user_permissions"), discarded with the request.
using StoreValue = std::variant<std::string, std::vector<std::string>>;
using RequestStore = std::map<std::string, StoreValue, std::less<>>;

using Clock = std::chrono::steady_clock;

// Immutable, cheap to copy: a chain of entries. WithValue returns a new context whose entry shadows
// earlier ones of the same key. It also carries the open transaction, the request's store and deadline.
class Context {
 public:
  Context() = default;

  Context WithValue(Key key, std::string value) const;
  // Several entries at once, in one link of the chain (later entries of the list shadow earlier ones).
  Context WithValues(std::initializer_list<std::pair<Key, std::string>> values) const;
  // The stored text of the key, if any entry holds it.
  std::optional<std::string_view> Value(Key key) const;
  // The stored text or the empty text.
  std::string_view Text(Key key) const { return Value(key).value_or(std::string_view{}); }

  Context WithTx(std::shared_ptr<db::Executor> tx) const;
  db::Executor* Tx() const noexcept { return tx_.get(); }

  Context WithStore(RequestStore* store) const;
  RequestStore* Store() const noexcept { return store_; }

  Context WithDeadline(Clock::time_point deadline) const;
  std::optional<Clock::time_point> Deadline() const noexcept { return deadline_; }

 private:
  struct Node {
    std::vector<std::pair<Key, std::string>> entries;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> head_;
  std::shared_ptr<db::Executor> tx_;
  RequestStore* store_ = nullptr;
  std::optional<Clock::time_point> deadline_;
};

// What handlers read about the request and its caller.
struct ContextInfo {
  std::string CorrelationID;
  Uuid UserID;
  Uuid DepartmentID;
  std::string AppVersion;
  std::string AppID;
  std::string AppType;
  std::string Platform;
  std::string DeviceOS;
  std::string UserLocale;
  std::string UserRole;
};

// Missing keys read as empty text; a missing or malformed user or department id reads as the nil UUID.
ContextInfo FromRequestContext(const Context& ctx);

// The ten request fields every request-scoped log line carries.
std::map<std::string, std::string> LogFields(const Context& ctx);

}  // namespace korvane::appcontext
