#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/postgres.hpp"
#include "internal/entities/letter_incoming.hpp"
#include "internal/repository/letter_number_repository.hpp"
#include "internal/util/error.hpp"

namespace korvane::repository {

using appcontext::Context;

// The condition on a letter's row (letters_incoming) that decides whether the register's list shows it;
// the search holds its letters to the same one.
inline constexpr std::string_view kIncomingLetterListed = "letters_incoming.deleted_at IS NULL";

struct ListIncomingLettersFilter {
  std::optional<std::string> Status;
  std::optional<std::string> Query;  // matched anywhere in the subject or the reference number, any letter case
};

struct IncomingLetterPage {
  std::vector<entities::LetterIncoming> letters;
  std::int64_t total = 0;  // all matching letters, not only the page
};

class LetterIncomingRepositoryInterface {
 public:
  virtual ~LetterIncomingRepositoryInterface() = default;
  // Inserts the row; the database supplies the id, which is read back into the record.
  virtual Status Create(const Context& ctx, entities::LetterIncoming& letter) const = 0;
  // Sends the insert of a letter (its id and registration time, created_at, chosen by the caller) whose
  // number is drawn later in the same transaction: until then it holds its provisional number
  // (ProvisionalNumber).
  virtual Status CreateUnnumbered(const Context& ctx, entities::LetterIncoming& letter) const = 0;
  // The write of the drawn number into the letter CreateUnnumbered stored, for the statement that draws
  // it (IssueNumber), which takes the period from the letter's created_at; the stored row is read back
  // into `letter`.
  virtual DrawnWrite NumberDrawn(entities::LetterIncoming& letter) const = 0;
  // The row of the id, soft-deleted or not; "record not found" when there is none.
  virtual Result<entities::LetterIncoming> Get(const Context& ctx, const Uuid& id) const = 0;
  // Get with the relations LoadRelations fills, and the reader's receipt of the letter stored unless it
  // has one: one statement. "record not found" (and no receipt) when there is no such letter.
  virtual Result<entities::LetterIncoming> Open(const Context& ctx, const Uuid& id, const Uuid& reader) const = 0;
  // Get, with the row locked until the end of the context's transaction (FOR UPDATE).
  virtual Result<entities::LetterIncoming> GetForUpdate(const Context& ctx, const Uuid& id) const = 0;
  // Writes the record's non-empty columns and updated_at to the row of its id unless it is soft-deleted;
  // touching no row is not an error.
  virtual Status Update(const Context& ctx, const entities::LetterIncoming& letter) const = 0;
  // Stamps deleted_at unless already set; touching no row is not an error.
  virtual Status SoftDelete(const Context& ctx, const Uuid& id) const = 0;
  // Letters not soft-deleted, newest first (ties by id, so pages never overlap), and the total count.
  virtual Result<IncomingLetterPage> List(const Context& ctx, const ListIncomingLettersFilter& filter,
                                          std::int64_t limit, std::int64_t offset) const = 0;
  // Fills priority, sender_institution and attachments of every letter: one statement per relation,
  // whatever the number of letters. The letters are distinct (the rows of one read).
  virtual Status LoadRelations(const Context& ctx, std::vector<entities::LetterIncoming>& letters) const = 0;
};

// Joins the caller's transaction when the context carries one.
class LetterIncomingRepository final : public LetterIncomingRepositoryInterface {
 public:
  explicit LetterIncomingRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, entities::LetterIncoming& letter) const override;
  Status CreateUnnumbered(const Context& ctx, entities::LetterIncoming& letter) const override;
  DrawnWrite NumberDrawn(entities::LetterIncoming& letter) const override;
  Result<entities::LetterIncoming> Get(const Context& ctx, const Uuid& id) const override;
  Result<entities::LetterIncoming> Open(const Context& ctx, const Uuid& id, const Uuid& reader) const override;
  Result<entities::LetterIncoming> GetForUpdate(const Context& ctx, const Uuid& id) const override;
  Status Update(const Context& ctx, const entities::LetterIncoming& letter) const override;
  Status SoftDelete(const Context& ctx, const Uuid& id) const override;
  Result<IncomingLetterPage> List(const Context& ctx, const ListIncomingLettersFilter& filter, std::int64_t limit,
                                  std::int64_t offset) const override;
  Status LoadRelations(const Context& ctx, std::vector<entities::LetterIncoming>& letters) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterIncomingAttachmentRepositoryInterface {
 public:
  virtual ~LetterIncomingAttachmentRepositoryInterface() = default;
  // One statement for the whole list, sent (db::Executor::Send) with ids drawn here. An empty list is the
  // error "empty slice found". Rows without an upload time get strictly increasing ones, in list order.
  virtual Status CreateBulk(const Context& ctx, std::vector<entities::LetterIncomingAttachment>& list) const = 0;
  // By upload time.
  virtual Result<std::vector<entities::LetterIncomingAttachment>> ListByLetter(const Context& ctx,
                                                                               const Uuid& letter_id) const = 0;
};

class LetterIncomingAttachmentRepository final : public LetterIncomingAttachmentRepositoryInterface {
 public:
  explicit LetterIncomingAttachmentRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status CreateBulk(const Context& ctx, std::vector<entities::LetterIncomingAttachment>& list) const override;
  Result<std::vector<entities::LetterIncomingAttachment>> ListByLetter(const Context& ctx,
                                                                       const Uuid& letter_id) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterIncomingRecipientRepositoryInterface {
 public:
  virtual ~LetterIncomingRecipientRepositoryInterface() = default;
  // One statement; an empty list is the error "empty slice found".
  virtual Status CreateBulk(const Context& ctx, std::vector<entities::LetterIncomingRecipient>& recs) const = 0;
};

class LetterIncomingRecipientRepository final : public LetterIncomingRecipientRepositoryInterface {
 public:
  explicit LetterIncomingRecipientRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status CreateBulk(const Context& ctx, std::vector<entities::LetterIncomingRecipient>& recs) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

class LetterIncomingActivityLogRepositoryInterface {
 public:
  virtual ~LetterIncomingActivityLogRepositoryInterface() = default;
  virtual Status Create(const Context& ctx, entities::LetterIncomingActivityLog& entry) const = 0;
};

class LetterIncomingActivityLogRepository final : public LetterIncomingActivityLogRepositoryInterface {
 public:
  explicit LetterIncomingActivityLogRepository(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, entities::LetterIncomingActivityLog& entry) const override;

 private:
  std::shared_ptr<db::Executor> db_;
};

// The text of the error a bulk insert of an empty list fails with.
inline constexpr std::string_view kEmptySliceFound = "empty slice found";

}  // namespace korvane::repository
