#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

// What went wrong, as far as callers need to tell cases apart. The text is what reaches clients.
enum class ErrorKind {
  kInternal,
  kNotFound,     // "record not found"
  kDuplicate,    // a unique index refused the row (SQLSTATE 23505)
  kUnsupported,  // "unsupported data": a business precondition failed
  kInvalid,      // bad input
  kUnavailable,  // the database could not be reached or did not answer in time
  kRetry,        // the transaction met a concurrent one (serialisation failure, deadlock): run it again whole
  kOutside,      // an outside service (the object store, the editor's file server) failed, was busy or too slow
};

inline constexpr std::string_view kRecordNotFound = "record not found";
inline constexpr std::string_view kUnsupportedData = "unsupported data";

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(std::string message) : Error(ErrorKind::kInternal, std::move(message)) {}

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& constraint() const noexcept { return constraint_; }
  Error& set_constraint(std::string name) {
    constraint_ = std::move(name);
    return *this;
  }
  // The database's five-character SQLSTATE of a failed statement ("23505", "40001", …), empty otherwise.
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  Error& set_sqlstate(std::string code) {
    sqlstate_ = std::move(code);
    return *this;
  }
  // A serialisation failure (40001) or a deadlock (40P01): the whole transaction may be run again.
  bool Retryable() const noexcept { return kind_ == ErrorKind::kRetry; }

  bool Is(ErrorKind kind) const noexcept { return kind_ == kind; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string constraint_;  // the index named by a duplicate-key error
  std::string sqlstate_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(ErrorKind::kInternal, std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

inline Error NotFound() { return Error(ErrorKind::kNotFound, std::string(kRecordNotFound)); }
inline Error UnsupportedData() { return Error(ErrorKind::kUnsupported, std::string(kUnsupportedData)); }

// Prefixes the text and keeps the kind: Wrap("user not found: ", e) reads "user not found: record not found".
inline Error Wrap(std::string_view prefix, Error inner) {
  Error out(inner.kind(), std::string(prefix) + inner.message());
  out.set_constraint(inner.constraint());
  out.set_sqlstate(inner.sqlstate());
  return out;
}

inline Status Ok() { return {}; }

}  // namespace korvane
