#include "internal/util/schema.hpp"

#include <cxxabi.h>

#include <cctype>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace korvane::schema {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string full = status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
  for (std::string_view anonymous : {"(anonymous namespace)::", "{anonymous}::"})
    for (auto at = full.find(anonymous); at != std::string::npos; at = full.find(anonymous)) full.erase(at, anonymous.size());
  // "korvane::contract::Page<korvane::entities::Label>" → "PageLabel": namespaces dropped, template
  // arguments joined, so the name is a valid component key.
  std::string out;
  std::string word;
  auto flush = [&](bool keep) {
    if (keep) out += word;
    word.clear();
  };
  for (std::size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == ':') {
      flush(false);
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else {
      flush(true);
    }
  }
  flush(true);
  return out;
}

Json Registry::Component(const std::type_info& type, const std::function<Json(Registry&)>& make) {
  std::string name = TypeName(type);
  auto [it, added] = owners_.emplace(name, type.name());
  if (!added && it->second != type.name()) {
    // Two records of one name in different namespaces: the later one is told apart by a number.
    for (int n = 2;; ++n) {
      std::string other = name + std::to_string(n);
      auto [jt, fresh] = owners_.emplace(other, type.name());
      if (fresh || jt->second == type.name()) {
        name = other;
        added = fresh;
        break;
      }
    }
  }
  Json ref{{"$ref", "#/components/schemas/" + name}};
  if (!added) return ref;
  components_[name] = Json::object();  // a record that refers to itself finds its name already taken
  Json made = make(*this);
  components_[name] = std::move(made);
  return ref;
}

Json Object::Render(Registry& r) const {
  Json out{{"type", "object"}};
  if (!note_.empty()) out["description"] = note_;
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& m : members_) {
    Json s = m.schema(r);
    if (!m.note.empty()) {
      // A $ref takes no siblings in every reader: the note goes on a wrapper.
      if (s.contains("$ref")) s = Json{{"allOf", Json::array({s})}};
      s["description"] = m.note;
    }
    properties[m.name] = std::move(s);
    if (m.required) required.push_back(m.name);
  }
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

Json OneOf(std::initializer_list<std::string_view> texts) {
  Json values = Json::array();
  for (auto t : texts) values.push_back(std::string(t));
  return {{"type", "string"}, {"enum", std::move(values)}};
}

}  // namespace korvane::schema
