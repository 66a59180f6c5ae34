#pragma once

// The JSON Schema of a record, told once beside the record and used by the API document. A record is
// described by a Describe found beside it (by argument-dependent lookup on schema::Of<T>):
//
//   inline schema::Object Describe(schema::Of<LoginRequest>) {
//     return schema::Object().Required<std::string>("email").Required<std::string>("password");
//   }
//
// Members are told with what a reader may count on: Required<T> is always present (T = std::optional<U>:
// present, null when empty), Optional<T> is left out when empty. Texts, numbers, booleans, ids, times,
// lists, optionals, maps of text to a type and Json (anything) are known without a description. A
// described record becomes a named component of the document (its type's name) and is referred to.

#include <cstdint>
#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::schema {

template <class T>
struct Of {};

class Registry;
// A schema that is made when the document is written (it may register components on the way).
using Ref = std::function<Json(Registry&)>;

// An object's schema, member by member, in answer order.
class Object {
 public:
  template <class T>
  Object& Required(std::string name, std::string note = {});
  template <class T>
  Object& Optional(std::string name, std::string note = {});
  // A member whose schema is written out (a fixed value, a choice of texts).
  Object& RequiredSchema(std::string name, Json schema) {
    members_.push_back({std::move(name), [s = std::move(schema)](Registry&) { return s; }, true, {}});
    return *this;
  }
  Object& OptionalSchema(std::string name, Json schema) {
    members_.push_back({std::move(name), [s = std::move(schema)](Registry&) { return s; }, false, {}});
    return *this;
  }
  // The members of another description, at this point (a record that embeds another).
  Object& Include(const Object& other) {
    members_.insert(members_.end(), other.members_.begin(), other.members_.end());
    return *this;
  }
  Object& Note(std::string text) {
    note_ = std::move(text);
    return *this;
  }
  Json Render(Registry& r) const;

 private:
  struct Member {
    std::string name;
    Ref schema;
    bool required;
    std::string note;
  };
  std::vector<Member> members_;
  std::string note_;
};

template <class T>
concept HasDescription = requires { Describe(Of<T>{}); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

// Whether the document can tell T's schema.
template <class T>
constexpr bool KnownV() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, bool> || std::is_same_v<U, Uuid> ||
                std::is_same_v<U, Time> || std::is_same_v<U, Json> || std::is_arithmetic_v<U>)
    return true;
  else if constexpr (IsTextMap<U>::value)
    return KnownV<typename U::mapped_type>();
  else if constexpr (IsOptional<U>::value || IsVector<U>::value)
    return KnownV<typename U::value_type>();
  else
    return HasDescription<U>;
}
template <class T>
concept Known = KnownV<T>();

// The type's own name, without namespaces or template arguments' namespaces: the component's name.
std::string TypeName(const std::type_info& type);

// The named components the document's schemas refer to.
class Registry {
 public:
  template <class T>
  Json Schema();
  const Json& components() const { return components_; }

 private:
  Json Component(const std::type_info& type, const std::function<Json(Registry&)>& make);
  Json components_ = Json::object();
  std::map<std::string, std::string> owners_;  // component name → the type's mangled name
};

inline Json Nullable(Json schema) { return Json{{"anyOf", Json::array({std::move(schema), Json{{"type", "null"}}})}}; }

template <class T>
Json Registry::Schema() {
  using U = std::remove_cvref_t<T>;
  static_assert(Known<U>, "the type has no schema description: give it a Describe(schema::Of<T>)");
  if constexpr (std::is_same_v<U, std::string>) return {{"type", "string"}};
  else if constexpr (std::is_same_v<U, bool>) return {{"type", "boolean"}};
  else if constexpr (std::is_integral_v<U>) return {{"type", "integer"}};
  else if constexpr (std::is_floating_point_v<U>) return {{"type", "number"}};
  else if constexpr (std::is_same_v<U, Uuid>) return {{"type", "string"}, {"format", "uuid"}};
  else if constexpr (std::is_same_v<U, Time>) return {{"type", "string"}, {"format", "date-time"}};
  else if constexpr (std::is_same_v<U, Json>) return Json::object();
  else if constexpr (IsOptional<U>::value) return Nullable(Schema<typename U::value_type>());
  else if constexpr (IsVector<U>::value) return {{"type", "array"}, {"items", Schema<typename U::value_type>()}};
  else if constexpr (IsTextMap<U>::value)
    return {{"type", "object"}, {"additionalProperties", Schema<typename U::mapped_type>()}};
  else
    return Component(typeid(U), [](Registry& r) {
      auto described = Describe(Of<U>{});
      if constexpr (std::is_same_v<decltype(described), Object>)
        return described.Render(r);
      else
        return Json(described);
    });
}

template <class T>
Object& Object::Required(std::string name, std::string note) {
  static_assert(Known<T>, "the member's type has no schema description");
  members_.push_back({std::move(name), [](Registry& r) { return r.Schema<T>(); }, true, std::move(note)});
  return *this;
}

template <class T>
Object& Object::Optional(std::string name, std::string note) {
  static_assert(Known<T>, "the member's type has no schema description");
  using U = std::remove_cvref_t<T>;
  members_.push_back({std::move(name), [](Registry& r) {
                        if constexpr (IsOptional<U>::value)
                          return r.Schema<typename U::value_type>();
                        else
                          return r.Schema<U>();
                      },
                      false, std::move(note)});
  return *this;
}

// A schema of T that is made later, inside the document's registry.
template <class T>
Ref RefTo() {
  return [](Registry& r) { return r.Schema<T>(); };
}

// The query parameters a request record is read from, told beside the record:
//
//   inline schema::Query DescribeQuery(schema::Of<ListIncomingLettersRequest>) {
//     return schema::Query().Param<std::int64_t>("page").Param<std::string>("status", "exact status");
//   }
class Query {
 public:
  struct Item {
    std::string name;
    Ref schema;
    std::string note;
    bool required;
  };
  template <class T>
  Query& Param(std::string name, std::string note = {}, bool required = false) {
    static_assert(Known<T>, "the parameter's type has no schema description");
    items_.push_back({std::move(name), RefTo<T>(), std::move(note), required});
    return *this;
  }
  Query& ParamSchema(std::string name, Json schema, std::string note = {}) {
    items_.push_back({std::move(name), [s = std::move(schema)](Registry&) { return s; }, std::move(note), false});
    return *this;
  }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

template <class T>
concept HasQueryDescription = requires {
  { DescribeQuery(Of<T>{}) } -> std::same_as<Query>;
};

// A text that is one of these.
Json OneOf(std::initializer_list<std::string_view> texts);

}  // namespace korvane::schema
