/*
 * Exercises the outgoing letter, recipient and approval repositories against a database reloaded
 * with the same fixture rows before each test. The list test runs a table of filters and compares
 * letter numbers and totals. The relations test compares the statement counts of a one-letter page
 * and a full page, using the counting executor that all three repositories share. The last test
 * writes through the repositories, then reads the row directly from the pool, since a deleted
 * letter can no longer be read through them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "internal/repository/letter_outgoing_approval_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"
#include "tests/support/counting_executor.hpp"
#include "tests/support/test_env.hpp"

// The outgoing letter tables through their repositories: the list's filters, visibility, whitelisted
// sort and paging with a statement count that does not grow with the page, the insert defaults, and
// soft deletion.
namespace korvane::testing {
namespace {

using appcontext::Context;
using entities::ListOutgoingLettersFilter;

// The parse result is dereferenced unchecked, so the text must be a valid UUID.
Uuid Id(const char* text) { return *Uuid::Parse(text); }

// These four ids repeat literals in the fixture SQL below; changing one side alone makes the
// filters match nothing.
const Uuid kAna = Id("b0000000-0000-4000-8000-000000000001");
const Uuid kBo = Id("b0000000-0000-4000-8000-000000000002");
const Uuid kPriority = Id("e0000000-0000-4000-8000-000000000001");
const Uuid kInstitution = Id("e1000000-0000-4000-8000-000000000001");

// Five letters (L1..L5 by number; L5 soft-deleted). Ana is recipient of L2 twice and of L3; Bo of L4.
constexpr const char* kFixtureSql = R"sql(
INSERT INTO users (id, name, email, password_hash) VALUES
  ('b0000000-0000-4000-8000-000000000001', 'Ana', 'ana@example.test', 'x'),
  ('b0000000-0000-4000-8000-000000000002', 'Bo', 'bo@example.test', 'x');
INSERT INTO departments (id, name, code, path) VALUES ('d0000000-0000-4000-8000-00000000000a', 'Finance', 'FIN', '/fin');
INSERT INTO priorities (id, name, level) VALUES ('e0000000-0000-4000-8000-000000000001', 'Urgent', 1);
INSERT INTO institutions (id, name, type) VALUES ('e1000000-0000-4000-8000-000000000001', 'Ministry', 'gov');
INSERT INTO letters_outgoing (id, letter_number, subject, reference_number, priority_id, receiver_institution_id, issue_date, status, created_by, created_at, deleted_at) VALUES
  ('a0000000-0000-4000-8000-000000000001', 'KRVO0001', 'Budget 50% cut', NULL, 'e0000000-0000-4000-8000-000000000001', 'e1000000-0000-4000-8000-000000000001', '2024-05-01T23:59:59Z', 'draft', 'b0000000-0000-4000-8000-000000000001', '2024-01-01T00:00:01Z', NULL),
  ('a0000000-0000-4000-8000-000000000002', 'KRVO0002', 'Annual report', 'REF-7', NULL, NULL, '2024-05-02T00:00:00Z', 'approved', 'b0000000-0000-4000-8000-000000000002', '2024-01-01T00:00:02Z', NULL),
  ('a0000000-0000-4000-8000-000000000003', 'KRVO0003', 'Annual report', NULL, NULL, NULL, '2024-04-30T12:00:00Z', 'draft', 'b0000000-0000-4000-8000-000000000002', '2024-01-01T00:00:02Z', NULL),
  ('a0000000-0000-4000-8000-000000000004', 'KRVO0004', 'Invitation 500', NULL, NULL, NULL, '2024-06-01T00:00:00Z', 'sent', 'b0000000-0000-4000-8000-000000000001', '2024-01-01T00:00:04Z', NULL),
  ('a0000000-0000-4000-8000-000000000005', 'KRVO0005', 'Gone 50', NULL, NULL, NULL, '2024-05-01T00:00:00Z', 'draft', 'b0000000-0000-4000-8000-000000000001', '2024-01-01T00:00:05Z', '2024-02-01T00:00:00Z');
INSERT INTO letter_outgoing_recipients (letter_id, user_id, department_id, is_primary, status) VALUES
  ('a0000000-0000-4000-8000-000000000002', 'b0000000-0000-4000-8000-000000000001', NULL, false, 'unread'),
  ('a0000000-0000-4000-8000-000000000002', 'b0000000-0000-4000-8000-000000000001', 'd0000000-0000-4000-8000-00000000000a', true, 'pending'),
  ('a0000000-0000-4000-8000-000000000003', 'b0000000-0000-4000-8000-000000000001', NULL, false, 'pending'),
  ('a0000000-0000-4000-8000-000000000004', 'b0000000-0000-4000-8000-000000000002', NULL, false, 'pending'),
  ('a0000000-0000-4000-8000-000000000005', 'b0000000-0000-4000-8000-000000000001', NULL, false, 'pending');
INSERT INTO letter_outgoing_attachments (letter_id, file_url, file_name, file_type) VALUES
  ('a0000000-0000-4000-8000-000000000001', 'http://files/a.pdf', 'a.pdf', 'pdf');
INSERT INTO letter_outgoing_approvals (letter_id, step_id, step_order, status) VALUES
  ('a0000000-0000-4000-8000-000000000001', 'c0000000-0000-4000-8000-000000000001', 1, 'pending');
)sql";

class LetterOutgoingRecordsTest : public ::testing::Test {
 protected:
  // The pool has to exist before a test object is constructed, because the initializer of
  // counting_ copies pool_. GoogleTest runs this suite-level setup ahead of the first test's
  // constructor, which SetUp would be too late for.
  static void SetUpTestSuite() { pool_ = TestDatabase::Get().NewPool(4); }
  static void TearDownTestSuite() { pool_.reset(); }
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    std::string_view script = kFixtureSql;
    // Runs the script one statement at a time, cutting at a semicolon followed by a newline. No
    // string literal in the script may therefore contain that pair. The cut skips both characters,
    // so after the last statement the rest is empty and the loop ends; a final piece without the
    // separator would still be run whole.
    while (!script.empty()) {
      auto end = script.find(";\n");
      std::string statement(script.substr(0, end));
      if (statement.find_first_not_of(" \n") != std::string::npos) TestDatabase::Get().AdminExec(statement);
      script = end == std::string_view::npos ? std::string_view() : script.substr(end + 2);
    }
  }

  // The letter numbers of one page, in order, and the total.
  std::pair<std::vector<std::string>, std::int64_t> Numbers(const ListOutgoingLettersFilter& filter,
                                                            std::int64_t limit = 10, std::int64_t offset = 0) {
    auto page = letters_.List(ctx_, filter, limit, offset);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. A failed read therefore continues to the next check and returns a total of
    // -1, which no case expects.
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> numbers;
    if (!page) return {numbers, -1};
    for (const auto& l : page->letters) numbers.push_back(l.letter_number);
    return {numbers, page->total};
  }

  static inline std::shared_ptr<db::Pool> pool_;
  // Members are initialized in declaration order, so the executor must stay above the repositories
  // that receive it. Each test gets a new fixture object, and with it a new counter.
  std::shared_ptr<CountingExecutor> counting_ = std::make_shared<CountingExecutor>(pool_);
  repository::LetterOutgoingRepository letters_{counting_};
  repository::LetterOutgoingRecipientRepository recipients_{counting_};
  repository::LetterOutgoingApprovalRepository approvals_{counting_};
  Context ctx_;
};

TEST_F(LetterOutgoingRecordsTest, ListFiltersSortsAndPages) {
  // Builds a filter from the defaults and lets the given lambda change only the fields its case is
  // about.
  auto with = [](auto&& set) {
    ListOutgoingLettersFilter f;
    set(f);
    return f;
  };
  using V = std::vector<std::string>;
  // The paging fields come last with defaults, so only the cases about paging need to spell them
  // out.
  struct Case {
    const char* name;
    ListOutgoingLettersFilter filter;
    V numbers;
    std::int64_t total;
    std::int64_t limit = 10, offset = 0;
  };
  // KRVO0002 and KRVO0003 share both creation time and subject, so their order shows the id
  // tie-break, which follows the sort direction: 3 before 2 when descending, 2 before 3 when
  // ascending. The query "50%" also finds "Invitation 500", which a literal percent sign would
  // not. KRVO0001 is issued exactly at the upper date bound and KRVO0002 one second after it. For
  // the second page, limit 2 and offset 2 skip KRVO0004 and KRVO0003, while the total stays 4.
  const std::vector<Case> cases = {
      {"default order is newest first, deleted letters never", {}, V{"KRVO0004", "KRVO0003", "KRVO0002", "KRVO0001"}, 4},
      {"a recipient twice sees the letter once and counts it once", with([](auto& f) { f.UserID = kAna; }),
       V{"KRVO0003", "KRVO0002"}, 2},
      {"status and recipient together", with([](auto& f) { f.UserID = kAna, f.Status = "draft"; }), V{"KRVO0003"}, 1},
      {"search keeps % as a pattern", with([](auto& f) { f.Query = "50%"; }), V{"KRVO0004", "KRVO0001"}, 2},
      {"search over reference numbers too", with([](auto& f) { f.Query = "ref-7"; }), V{"KRVO0002"}, 1},
      {"search text is never SQL", with([](auto& f) { f.Query = "'; DROP TABLE letters_outgoing; --"; }), V{}, 0},
      {"author, priority and institution",
       with([](auto& f) { f.CreatedBy = kAna, f.PriorityID = kPriority, f.ReceiverInstitutionID = kInstitution; }),
       V{"KRVO0001"}, 1},
      {"issue date bounds are inclusive",
       with([](auto& f) { f.FromDate = Time::Parse("2024-05-01T00:00:00Z"), f.ToDate = Time::Parse("2024-05-01T23:59:59Z"); }),
       V{"KRVO0001"}, 1},
      {"sort by a whitelisted column, ties by id", with([](auto& f) { f.SortBy = "subject", f.SortOrder = "DESC"; }),
       V{"KRVO0004", "KRVO0001", "KRVO0003", "KRVO0002"}, 4},
      {"\"Desc\" is ascending", with([](auto& f) { f.SortBy = "letter_number", f.SortOrder = "Desc"; }),
       V{"KRVO0001", "KRVO0002", "KRVO0003", "KRVO0004"}, 4},
      {"an unlisted column sorts by creation", with([](auto& f) { f.SortBy = "priority_id", f.SortOrder = "desc"; }),
       V{"KRVO0004", "KRVO0003", "KRVO0002", "KRVO0001"}, 4},
      {"a column name that is SQL sorts by creation",
       with([](auto& f) { f.SortBy = "created_at; DROP TABLE letters_outgoing"; }),
       V{"KRVO0001", "KRVO0002", "KRVO0003", "KRVO0004"}, 4},
      {"second page", {}, V{"KRVO0002", "KRVO0001"}, 4, 2, 2},
      {"an offset past the end gives an empty page and the total", {}, V{}, 4, 10, 100},
  };
  // The cases only read, so they can share one load of the fixture rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [numbers, total] = Numbers(c.filter, c.limit, c.offset);
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_EQ(total, c.total);
  }
}

TEST_F(LetterOutgoingRecordsTest, ListLoadsTheAnswersRelationsWithAFixedNumberOfStatements) {
  counting_->statements = 0;
  // Offset 3 skips KRVO0004, KRVO0003 and KRVO0002 in the default newest-first order.
  auto small = letters_.List(ctx_, {}, 1, 3);  // only KRVO0001
  ASSERT_TRUE(small) << small.error().message();
  // Takes the count and resets it in one step, so the next List starts from zero.
  int one_letter = counting_->statements.exchange(0);
  auto all = letters_.List(ctx_, {}, 100, 0);
  ASSERT_TRUE(all);
  // Four letters must cost as many statements as one, even though KRVO0001 has no recipients and
  // the other three do. A load that runs once per letter, or is skipped when a page has no
  // recipients, would break the equality.
  EXPECT_EQ(counting_->statements, one_letter);
  EXPECT_LE(one_letter, 8);

  const auto& first = small->letters.at(0);
  ASSERT_TRUE(first.priority);
  EXPECT_EQ(first.priority->name, "Urgent");
  ASSERT_TRUE(first.receiver_institution);
  EXPECT_EQ(first.receiver_institution->name, "Ministry");
  EXPECT_EQ(first.attachments.size(), 1u);
  EXPECT_EQ(first.approvals.size(), 1u);
  const auto& second = all->letters.at(2);  // KRVO0002: the primary recipient first, with user and department
  ASSERT_EQ(second.recipients.size(), 2u);
  // The primary recipient is the second of the two rows inserted, so finding it first shows that
  // the order does not simply follow insertion.
  EXPECT_TRUE(second.recipients[0].is_primary);
  ASSERT_TRUE(second.recipients[0].user && second.recipients[0].department);
  EXPECT_EQ(second.recipients[0].user->email, "ana@example.test");
  EXPECT_EQ(second.recipients[0].department->code, "FIN");
  // The fixture stores 'x' as the hash, so an empty value means the list leaves the hash out when
  // it loads users.
  EXPECT_TRUE(second.recipients[0].user->password_hash.empty());
}

TEST_F(LetterOutgoingRecordsTest, InsertDefaultsAndSoftDeletion) {
  const Uuid letter = Id("a0000000-0000-4000-8000-000000000003");
  // Only the letter, step id and step order are set; the other fields keep the entity's own
  // initial values.
  std::vector<entities::LetterOutgoingApproval> approvals(1);
  approvals[0].letter_id = letter;
  approvals[0].step_id = Uuid::NewV4();
  approvals[0].step_order = 1;
  ASSERT_TRUE(approvals_.CreateBulk(ctx_, approvals));
  // CreateBulk writes the stored values back into the vector passed to it, so the defaults can be
  // checked without another read.
  EXPECT_EQ(approvals[0].parallel_group, 1);
  EXPECT_FALSE(approvals[0].is_required);  // false is stored as given
  EXPECT_EQ(approvals[0].status, "pending");
  EXPECT_EQ(approvals[0].submission, 1);

  entities::LetterOutgoingRecipient recipient;
  recipient.letter_id = letter;
  ASSERT_TRUE(recipients_.Create(ctx_, recipient));
  EXPECT_EQ(recipient.status, "pending");
  // An empty list counts as success, so callers need no check of their own before a bulk insert.
  std::vector<entities::LetterOutgoingRecipient> none;
  EXPECT_TRUE(recipients_.CreateBulk(ctx_, none));

  ASSERT_TRUE(letters_.SoftDelete(ctx_, letter));
  // Goes to the pool directly because the repository reads hide deleted rows.
  auto first = pool_->Run(ctx_, db::Rebind("SELECT deleted_at FROM letters_outgoing WHERE id = ?"), {letter.ToString()});
  ASSERT_TRUE(first);
  std::string deleted_at(first->Text(0, 0));
  ASSERT_TRUE(letters_.SoftDelete(ctx_, letter));  // again: no error, the first time stays
  // The call reports success although no row changes, so its result does not tell a caller whether
  // the letter was still there. The check below finds the fixture's "draft" instead of "sent".
  ASSERT_TRUE(letters_.UpdateStatus(ctx_, letter, "sent"));  // a deleted letter is not written
  auto again = pool_->Run(ctx_, db::Rebind("SELECT deleted_at, status FROM letters_outgoing WHERE id = ?"),
                          {letter.ToString()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text(0, 0), deleted_at);
  EXPECT_EQ(again->Text(0, 1), "draft");
  // All three reads run while the list is built, before the first check, and each must treat the
  // deleted letter as absent.
  for (auto read : {letters_.Get(ctx_, letter), letters_.Lock(ctx_, letter), letters_.GetRow(ctx_, letter)}) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "record not found");
  }
}

}  // namespace
}  // namespace korvane::testing
