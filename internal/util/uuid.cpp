/*
 * Parses, prints and creates UUIDs, all on 16 bytes in the order the text shows them. NewV4() cuts
 * ids from a random pool that each thread keeps for itself, so no lock is needed, and refills it
 * from the kernel when it is used up.
 */
#include "internal/util/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void FillRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may give fewer bytes than asked for or be interrupted by a signal, so the loop goes
  // on until the buffer is full.
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    // i + 1 stays inside the text: its length is 36 and each group between dashes has an even
    // number of digits.
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

Uuid Uuid::NewV4() {
  // Random bytes are drawn from the kernel a page at a time per thread: one system call per 256 ids.
  thread_local std::array<std::uint8_t, 4096> pool{};
  // Starts as used up, so a thread's first call fills the pool; if that throws, the next call
  // tries again.
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    FillRandom(pool.data(), pool.size());
    used = 0;
  }
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), pool.data() + used, bytes.size());
  // Bytes handed out are not kept.
  std::memset(pool.data() + used, 0, bytes.size());
  used += bytes.size();
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xff turns into 0x4f and 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

bool Uuid::IsNil() const noexcept {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

std::string Uuid::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return out;
}

}  // namespace korvane
