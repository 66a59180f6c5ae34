#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::db {

// The rows of a `COPY … TO STDOUT (FORMAT binary)` as they stream in: a signature, flags and an
// extension area, then rows of counted fields (a 32-bit big-endian length, -1 for NULL), then -1 as the
// field count. The pieces fed may be cut anywhere; a row is handed over once it is whole.
class BinaryCopyReader {
 public:
  using Field = std::optional<std::string_view>;  // nullopt: NULL
  // Gets each row's fields, valid during the call; false refuses the row and stops the reading.
  using RowSink = std::function<bool(std::span<const Field>)>;

  explicit BinaryCopyReader(RowSink row) : row_(std::move(row)) {}
  void Feed(std::string_view piece);
  // The whole stream came and every row was taken: the signature, the rows, the end, nothing after it.
  bool Complete() const { return !failed_ && ended_ && pending_.empty(); }

  // An int8 (or timestamptz) field; nullopt for NULL or a field of another size.
  static std::optional<std::int64_t> Int64(Field field);

 private:
  // Hands over every whole row in data; returns how much of it was used.
  std::size_t Parse(std::string_view data);
  std::size_t Failed();

  RowSink row_;
  std::string pending_;  // the start of a row cut between pieces
  std::vector<Field> fields_;
  bool header_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace korvane::db
