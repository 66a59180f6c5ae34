#pragma once

#include <memory>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace korvane::repository {

using appcontext::Context;

// The search row a registration writes itself, in two steps around the draw of the letter's number, so
// that the document is built before the number's counter is locked: the row without the number first,
// then the number's words put in front of it. Both only send (Executor::Send). The letter's own search
// triggers leave a letter stored under its provisional number alone, so a registration must take both
// steps; the triggers of everything else the document holds still run at commit.
class LetterSearchRowWriterInterface {
 public:
  virtual ~LetterSearchRowWriterInterface() = default;
  // The row of a letter stored in this transaction and not yet numbered, with everything but the number
  // (the letter's attachments included: store them first).
  virtual Status WriteUnnumbered(const Context& tx, std::string_view kind, const Uuid& letter_id) const = 0;
  // The letter's number, drawn since, added to the row WriteUnnumbered wrote.
  virtual Status AddNumber(const Context& tx, std::string_view kind, const Uuid& letter_id) const = 0;
};

// Runs on the transaction the context carries.
class LetterSearchRowWriter final : public LetterSearchRowWriterInterface {
 public:
  explicit LetterSearchRowWriter(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status WriteUnnumbered(const Context& tx, std::string_view kind, const Uuid& letter_id) const override;
  Status AddNumber(const Context& tx, std::string_view kind, const Uuid& letter_id) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

}  // namespace korvane::repository
