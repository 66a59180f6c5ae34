/*
 * Exercises BinaryCopyReader without a server. Stream builds the bytes of a binary COPY, ReadIn
 * feeds them in pieces of a chosen size and collects the rows handed to the callback, and Complete
 * tells afterwards whether the stream ended properly. Int64 is checked on its own with raw field
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/copy_binary.hpp"

namespace korvane::db {
namespace {

// A binary copy stream as the server sends it: signature, flags, an extension area, rows, the end.
std::string Stream(const std::vector<std::vector<BinaryCopyReader::Field>>& rows, std::string_view extension = "") {
  // Appends the low bytes of v, most significant first: 258 in 2 bytes is 01 02.
  auto be = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xff);
  };
  // The length is given because the signature ends in a NUL byte, which a plain C string would
  // lose.
  std::string out("PGCOPY\n\377\r\n\0", 11);
  be(out, 0, 4);
  be(out, static_cast<std::uint32_t>(extension.size()), 4);
  out += extension;
  for (const auto& row : rows) {
    be(out, static_cast<std::uint32_t>(row.size()), 2);
    for (const auto& field : row) {
      // NULL is the length -1 with no bytes after it, whereas an empty field has length 0.
      be(out, field ? static_cast<std::uint32_t>(field->size()) : 0xffffffffu, 4);
      if (field) out += *field;
    }
  }
  be(out, 0xffff, 2);
  return out;
}

using Row = std::vector<std::string>;  // "NULL" for a NULL field

std::vector<Row> ReadIn(const std::string& stream, std::size_t piece, bool& complete) {
  std::vector<Row> rows;
  // Fields are copied to strings inside the callback, so the rows do not rely on the reader's
  // buffer afterwards.
  BinaryCopyReader reader([&](std::span<const BinaryCopyReader::Field> fields) {
    rows.emplace_back();
    for (const auto& f : fields) rows.back().emplace_back(f ? std::string(*f) : "NULL");
    return true;
  });
  for (std::size_t at = 0; at < stream.size(); at += piece)
    reader.Feed(std::string_view(stream).substr(at, piece));
  complete = reader.Complete();
  return rows;
}

TEST(BinaryCopyReader, RowsComeWholeWhereverThePiecesAreCut) {
  const std::string bytes("\0\x01\xff", 3);
  std::string stream = Stream({{std::string_view("kind"), std::nullopt, std::string_view(bytes)},
                               {std::string_view(""), std::string_view("x"), std::nullopt}},
                              "ext");
  const std::vector<Row> want{{"kind", "NULL", bytes}, {"", "x", "NULL"}};
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    bool complete = false;
    EXPECT_EQ(ReadIn(stream, piece, complete), want) << "pieces of " << piece;
    EXPECT_TRUE(complete) << "pieces of " << piece;
  }
}

TEST(BinaryCopyReader, AStreamCutShortOrMalformedIsNotComplete) {
  std::string good = Stream({{std::string_view("a")}});
  struct Case {
    const char* what;
    std::string stream;
  };
  std::string bad_length = good;
  // The header is 11 + 4 + 4 = 19 bytes and the row's field count takes 2, so the length starts at
  // byte 21.
  bad_length.replace(19 + 2, 4, "\xff\xff\xff\xfe");  // the field's length: -2
  // Of the 28 good bytes, the first case loses the two-byte end marker and the second stops
  // halfway through the field's length.
  const Case cases[] = {
      {"without its end", good.substr(0, good.size() - 2)},
      {"cut inside a row", good.substr(0, 19 + 4)},
      {"another signature", "PGCOPZ" + good.substr(6)},
      {"bytes after the end", good + "x"},
      {"a negative length other than NULL's", bad_length},
  };
  for (const auto& c : cases) {
    // Starts as true so that a pass needs ReadIn to set it to false.
    bool complete = true;
    ReadIn(c.stream, 3, complete);
    EXPECT_FALSE(complete) << c.what;
  }
  // A row the reader's owner refuses stops the reading.
  BinaryCopyReader refusing([](std::span<const BinaryCopyReader::Field>) { return false; });
  refusing.Feed(good);
  EXPECT_FALSE(refusing.Complete());
}

TEST(BinaryCopyReader, ReadsBigEndianInt64Fields) {
  EXPECT_EQ(BinaryCopyReader::Int64(std::string_view("\0\0\0\0\0\0\x01\x02", 8)), 258);
  EXPECT_EQ(BinaryCopyReader::Int64(std::string_view("\xff\xff\xff\xff\xff\xff\xff\xfe", 8)), -2);
  // A four-byte field is refused, not widened.
  EXPECT_EQ(BinaryCopyReader::Int64(std::string_view("\0\0\0\x01", 4)), std::nullopt);
  EXPECT_EQ(BinaryCopyReader::Int64(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace korvane::db
