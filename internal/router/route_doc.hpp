#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/util/schema.hpp"

namespace korvane::router {

// What the API document says of one route. The row that registers the route fills it from its guards,
// its binders and its answer, so the document is told by the same code that answers.
struct RouteDoc {
  struct Param {
    std::string in;  // "path", "query" or "header"
    std::string name;
    schema::Ref schema;
    bool required = false;
    std::string note;
  };
  struct Body {
    std::string content_type;
    schema::Ref schema;
  };
  struct Answer {
    int status;
    std::string note;
    schema::Ref schema;  // empty: no JSON body
    std::string content_type = "application/json";
  };

  std::string method;
  std::string path;  // the full pattern, ":name" segments for parameters
  std::string name;  // the row's "Class::Method" name
  std::string summary;
  bool signed_in = false;
  bool admin = false;
  std::vector<std::string> permissions;
  std::vector<Param> params;
  std::optional<Body> body;
  std::vector<Answer> answers;

  RouteDoc& AddParam(Param param) {
    for (auto& p : params)
      if (p.in == param.in && p.name == param.name) return p = std::move(param), *this;
    params.push_back(std::move(param));
    return *this;
  }
  RouteDoc& AddAnswer(int status, std::string note, schema::Ref schema,
                      std::string content_type = "application/json") {
    answers.push_back({status, std::move(note), std::move(schema), std::move(content_type)});
    return *this;
  }
};

}  // namespace korvane::router
