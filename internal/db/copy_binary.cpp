/*
 * Reads a binary COPY stream piece by piece and hands whole rows to the sink. Feed parses a piece
 * in place or joined to the kept rest, and Parse returns how many bytes it used, so that only what
 * follows is kept. A failure is final: later pieces are ignored.
 */
#include "internal/db/copy_binary.hpp"

namespace korvane::db {

namespace {

// The explicit length keeps the closing zero byte, where a plain C string would end early.
constexpr std::string_view kSignature{"PGCOPY\n\377\r\n\0", 11};
constexpr std::size_t kHeader = 19;  // signature, flags, extension length

std::uint32_t Be32(const char* p) {
  // Without the unsigned step a byte such as 0xFF could spread its sign over the upper bits.
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

}  // namespace

std::optional<std::int64_t> BinaryCopyReader::Int64(Field field) {
  if (!field || field->size() != 8) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(Be32(field->data())) << 32 | Be32(field->data() + 4));
}

void BinaryCopyReader::Feed(std::string_view piece) {
  if (failed_) return;
  if (pending_.empty()) {
    // The usual case: the piece begins with a row, and is used in place.
    std::size_t used = Parse(piece);
    if (!failed_) pending_.assign(piece.substr(used));
  } else {
    pending_.append(piece);
    // Fields point into pending_, so it is erased only after Parse has handed them over.
    std::size_t used = Parse(pending_);
    if (!failed_) pending_.erase(0, used);
  }
}

std::size_t BinaryCopyReader::Parse(std::string_view data) {
  std::size_t pos = 0;
  if (!header_) {
    if (data.size() < kHeader) return 0;
    if (data.substr(0, kSignature.size()) != kSignature) return Failed();
    std::size_t extension = Be32(data.data() + 15);
    if (data.size() - kHeader < extension) return 0;
    pos = kHeader + extension;
    header_ = true;
  }
  while (pos < data.size()) {
    if (ended_) return Failed();  // nothing may follow the end
    if (data.size() - pos < 2) break;
    // Bytes FF FF give 0xFFFF, which as a signed 16-bit count is -1, the end mark.
    auto count = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(data[pos]) << 8 |
                                                                      static_cast<unsigned char>(data[pos + 1])));
    if (count == -1) {
      ended_ = true;
      pos += 2;
      continue;
    }
    if (count < 0) return Failed();
    fields_.resize(static_cast<std::size_t>(count));
    std::size_t p = pos + 2;
    bool whole = true;
    for (auto& field : fields_) {
      if (data.size() - p < 4) {
        whole = false;
        break;
      }
      auto length = static_cast<std::int32_t>(Be32(data.data() + p));
      p += 4;
      if (length < 0) {
        if (length != -1) return Failed();
        field = std::nullopt;
        continue;
      }
      if (data.size() - p < static_cast<std::size_t>(length)) {
        whole = false;
        break;
      }
      field = data.substr(p, static_cast<std::size_t>(length));
      p += static_cast<std::size_t>(length);
    }
    if (!whole) break;
    if (!row_(fields_)) return Failed();
    // Moves only past a whole row; a cut one is parsed again from its count when more bytes come.
    pos = p;
  }
  return pos;
}

std::size_t BinaryCopyReader::Failed() {
  failed_ = true;
  pending_.clear();
  return 0;
}

}  // namespace korvane::db
