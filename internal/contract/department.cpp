/*
 * Writes a department straight to JSON text, without building the Json value that to_json fills.
 */
#include "internal/contract/department.hpp"

#include "internal/util/json_text.hpp"

namespace korvane::contract {

void Write(util::JsonText& w, const DepartmentResponse& d) {
  w.BeginObject().Key("id");
  Write(w, d.id);
  w.Key("name").String(d.name).Key("code").String(d.code).Key("path").String(d.path).EndObject();
}

}  // namespace korvane::contract
