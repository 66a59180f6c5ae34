#include <gtest/gtest.h>

#include <string>

#include "internal/contract/department.hpp"
#include "internal/util/json.hpp"
#include "internal/util/json_text.hpp"

// A department (inside a letter's recipients) has both a tree form and a text form: the text is the
// tree's dump, byte for byte.
namespace korvane::contract {
namespace {

template <class T>
std::string Text(const T& value) {
  std::string out;
  util::JsonText w(out);
  Write(w, value);
  return out;
}

TEST(AnswerText, ADepartmentIsTheTreesText) {
  const Uuid id = *Uuid::Parse("0b0c0d0e-0000-4000-8000-00000000abcd");
  for (const DepartmentResponse& department : {DepartmentResponse{.id = id, .name = "Ops", .code = "OPS", .path = "/a/b"},
                                               DepartmentResponse{.id = {}, .name = "Odd \x01 \"q\" \xff", .code = "", .path = ""}}) {
    EXPECT_EQ(Text(department), util::Dump(Json(department)));
  }
}

}  // namespace
}  // namespace korvane::contract
