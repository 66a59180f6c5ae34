#pragma once

#include <string>

#include "internal/util/json.hpp"
#include "internal/util/schema.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::util {
class JsonText;
}  // namespace korvane::util

namespace korvane::contract {

// {"id", "name", "code", "path"}, all always present.
struct DepartmentResponse {
  Uuid id;
  std::string name;
  std::string code;
  std::string path;
};

inline void to_json(Json& j, const DepartmentResponse& d) {
  j = Json{{"id", d.id.ToString()}, {"name", d.name}, {"code", d.code}, {"path", d.path}};
}
// The same object written as text.
void Write(util::JsonText& w, const DepartmentResponse& d);

inline schema::Object Describe(schema::Of<DepartmentResponse>) {
  return schema::Object()
      .Required<Uuid>("id")
      .Required<std::string>("name")
      .Required<std::string>("code")
      .Required<std::string>("path");
}

}  // namespace korvane::contract
