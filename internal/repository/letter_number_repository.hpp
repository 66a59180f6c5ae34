#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/db/query.hpp"
#include "internal/entities/letter_number.hpp"
#include "internal/entities/numbering_scheme.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::repository {

using appcontext::Context;

// A row the drawing statement writes once it has recorded the number (the letter itself), so that the
// counter's lock is taken and the number written into the letter in one round trip. `sql` is an
// UPDATE … FROM drawn RETURNING … with "?" placeholders, where drawn is the register's new row (letter_id,
// letter_number, issued_at; no row when the number was already issued, and then nothing is written); the
// row it returns is handed to `read`.
struct DrawnWrite {
  std::string sql;
  db::Params params;
  std::function<Status(const db::Rows&)> read;
  // The registration time the letter was stored with before the draw, if it was: the draw takes the
  // period from it (else from the repository's clock).
  std::optional<Time> issued_at = std::nullopt;
};

// Reads the row the drawing statement returns back into the record, which must outlive the write.
template <db::Record T>
std::function<Status(const db::Rows&)> DrawnRead(T& record) {
  return [&record](const db::Rows& rows) -> Status {
    auto back = db::ScanAll<T>(rows);
    if (!back) return Fail(back.error());
    if (back->size() != 1) return Fail(fmt::format("{}: the stored row was not returned", T::kTable));
    record = std::move(back->front());
    return Ok();
  };
}

// The number of a letter record stored earlier in the drawing statement's transaction under a
// provisional one (ProvisionalNumber), with its registration time (created_at) already: the drawn number
// replaces the provisional one (nothing else of the row changes, so no trigger of another column runs
// while the counter is locked), and the stored row is read back into the record, which must outlive the
// write.
template <db::Record T>
DrawnWrite DrawnUpdate(T& record) {
  static const std::string sql =
      fmt::format("UPDATE {} l SET letter_number = drawn.letter_number FROM drawn WHERE l.id = drawn.letter_id "
                  "RETURNING {}",
                  T::kTable, db::ColumnsOf<T>("l"));
  DrawnWrite write;
  write.sql = sql;
  write.read = DrawnRead(record);
  write.issued_at = record.created_at;
  return write;
}

// What a letter's number column holds from its insert to the drawing statement, inside the transaction
// that registers it (so nobody else ever sees it): unique, as the column's index wants, and of no shape a
// numbering scheme forms (a number is at most 64 characters).
inline std::string ProvisionalNumber(const Uuid& letter_id) {
  return fmt::format("~unnumbered letter {} drawing its number~", letter_id.ToString());
}

// Sends the insert of a letter record (its id and registration time, created_at, set) whose number is
// drawn later in the same transaction (DrawnUpdate): until then it holds its provisional number.
template <db::Record T>
Status InsertUnnumbered(db::Executor& ex, const Context& ctx, T& record) {
  record.letter_number = ProvisionalNumber(record.id);
  record.updated_at = record.created_at;
  std::vector<T> one{record};
  return db::InsertMany(ex, ctx, one);
}

// What one draw needs: the kind ("incoming" | "outgoing"), the setting that holds the never-resetting
// counter, the scheme already read with its format's pieces, and the prefix that {prefix} stands for.
struct NumberDraw {
  std::string_view kind;
  std::string_view sequence_key;
  const entities::NumberingScheme* scheme;
  const std::vector<entities::FormatPiece>* pieces;
  std::string_view prefix;
  // The letter the number is given to: its row in the register is written by the same statement. Without
  // one the number is only drawn (the caller records it).
  std::optional<Uuid> letter_id;
  // With a letter: its row, written by the same statement after the register's.
  const DrawnWrite* then = nullptr;
};

struct DrawnNumber {
  std::string letter_number;
  std::string period;    // "" for the never-resetting counter, "2026" or "2026-03"
  std::string sequence;  // decimal
  Time issued_at;        // the registration time the period was taken from
};

// The gaps a list reports at most: enough for an auditor to see that and where numbers are missing,
// bounded so that a counter edited far ahead cannot make the answer unbounded.
inline constexpr std::int64_t kMaxGapsListed = 1000;

// The draw's error (kDuplicate) when the number it formed is already in the register: nothing was recorded
// but the counter has advanced in the caller's transaction, so drawing again gives the next number.
inline constexpr std::string_view kNumberTaken = "letter_numbers: the drawn number is already issued";

class LetterNumberRepositoryInterface {
 public:
  virtual ~LetterNumberRepositoryInterface() = default;
  // Advances the counter the scheme names (the never-resetting setting, or the row of the registration
  // time's period in the scheme's time zone), forms the number and, given a letter, records it in the
  // register, all in one statement (and the letter's own row with it, given `then`). The counter row stays
  // locked until the caller's transaction ends.
  virtual Result<DrawnNumber> Draw(const Context& ctx, const NumberDraw& draw) const = 0;
  // Marks the number of a deleted letter void, at the letter's deletion time, by `by`. A letter that
  // is not deleted, or whose number is already void, is left as it is.
  virtual Status Void(const Context& ctx, std::string_view kind, const Uuid& letter_id,
                      const std::optional<Uuid>& by) const = 0;
  // The register of the kind, by period ("" the never-resetting counter; nullopt every period) then
  // sequence, with the total and the sequences missing in each period.
  virtual Result<entities::NumberPage> List(const Context& ctx, std::string_view kind, const std::optional<std::string>& period,
                                  std::int64_t limit, std::int64_t offset) const = 0;
  // Whether the database knows the IANA time zone name.
  virtual Result<bool> IsTimeZone(const Context& ctx, std::string_view name) const = 0;
  // The registration time of a letter registered now (a draw without one takes the same clock's).
  virtual Time RegistrationTime() const = 0;
};

// Joins the caller's transaction when the context carries one. The clock gives the registration time
// (tests set it to put letters on either side of a period's end).
class LetterNumberRepository final : public LetterNumberRepositoryInterface {
 public:
  using Clock = std::function<Time()>;
  explicit LetterNumberRepository(std::shared_ptr<db::Executor> db, Clock clock = &Time::Now)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  Result<DrawnNumber> Draw(const Context& ctx, const NumberDraw& draw) const override;
  Status Void(const Context& ctx, std::string_view kind, const Uuid& letter_id,
              const std::optional<Uuid>& by) const override;
  Result<entities::NumberPage> List(const Context& ctx, std::string_view kind, const std::optional<std::string>& period,
                          std::int64_t limit, std::int64_t offset) const override;
  Result<bool> IsTimeZone(const Context& ctx, std::string_view name) const override;
  Time RegistrationTime() const override { return clock_(); }

 private:
  std::shared_ptr<db::Executor> db_;
  Clock clock_;
};

}  // namespace korvane::repository
