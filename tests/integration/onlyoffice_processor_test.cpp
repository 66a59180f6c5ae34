#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/processor/onlyoffice_processor.hpp"
#include "tests/support/test_env.hpp"

// Editing sessions, locks, versions, error records and the re-pointing of attachments, through the
// processor on the real database.
namespace korvane::testing {
namespace {

using appcontext::Context;
using entities::DocumentSession;
using entities::DocumentVersion;
using namespace repository;

Uuid Id(const char* text) { return *Uuid::Parse(text); }
const Uuid kDoc = Id("d0c00000-0000-4000-8000-000000000001");
const Uuid kAna = Id("a0000000-0000-4000-8000-00000000000a");
const Uuid kBo = Id("b0000000-0000-4000-8000-00000000000b");

// Session inserts that fail the first `failures` times with the given error, then reach the table.
class FlakySessions final : public DocumentSessionRepositoryInterface {
 public:
  FlakySessions(std::shared_ptr<const DocumentSessionRepositoryInterface> real, int failures, Error error)
      : real_(std::move(real)), failures_(failures), error_(std::move(error)) {}
  Status Create(const Context& ctx, DocumentSession& s) const override {
    ++attempts;
    if (attempts <= failures_) return Fail(error_);
    return real_->Create(ctx, s);
  }
  Result<DocumentSession> GetByKey(const Context& ctx, const std::string& key) const override {
    return real_->GetByKey(ctx, key);
  }
  Result<DocumentSession> GetActiveByDocument(const Context& ctx, const Uuid& id) const override {
    return real_->GetActiveByDocument(ctx, id);
  }
  Status Update(const Context& ctx, const DocumentSession& s) const override { return real_->Update(ctx, s); }
  mutable int attempts = 0;

 private:
  std::shared_ptr<const DocumentSessionRepositoryInterface> real_;
  int failures_;
  Error error_;
};

// Version inserts that always fail, after the real deactivation.
class FailingVersionInsert final : public DocumentVersionRepositoryInterface {
 public:
  explicit FailingVersionInsert(std::shared_ptr<const DocumentVersionRepositoryInterface> real) : real_(std::move(real)) {}
  Status Create(const Context&, DocumentVersion&) const override { return Fail("insert refused"); }
  Status DeactivateAllVersions(const Context& ctx, const Uuid& id) const override {
    return real_->DeactivateAllVersions(ctx, id);
  }

 private:
  std::shared_ptr<const DocumentVersionRepositoryInterface> real_;
};

class OnlyOfficeProcessorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = TestDatabase::Get().NewPool(16); }
  static void TearDownTestSuite() { pool_.reset(); }
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    sessions_ = std::make_shared<DocumentSessionRepository>(pool_);
    versions_ = std::make_shared<DocumentVersionRepository>(pool_);
    processor_ = Make();
  }

  std::shared_ptr<processor::OnlyOfficeProcessorImpl> Make(
      std::shared_ptr<const DocumentSessionRepositoryInterface> sessions = nullptr,
      std::shared_ptr<const DocumentVersionRepositoryInterface> versions = nullptr) {
    return std::make_shared<processor::OnlyOfficeProcessorImpl>(
        std::make_shared<TxManager>(pool_), sessions ? sessions : sessions_, versions ? versions : versions_,
        std::make_shared<DocumentMetadataRepository>(pool_), std::make_shared<DocumentErrorRepository>(pool_),
        std::make_shared<DocumentAttachmentRepository>(pool_));
  }

  db::Rows Sql(const std::string& sql, const db::Params& params = {}) {
    auto rows = pool_->Run(Context(), db::Rebind(sql), params);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    return rows ? std::move(*rows) : db::Rows();
  }

  DocumentVersion Version(int number, bool active) {
    DocumentVersion v;
    v.document_id = kDoc;
    v.version = number;
    v.file_url = "http://store/v" + std::to_string(number);
    v.file_size = 10;
    v.saved_by = kAna;
    v.saved_at = Time::Now();
    v.is_active = active;
    return v;
  }

  std::string ActiveVersions() {
    auto rows = Sql("SELECT string_agg(version::text, ',' ORDER BY version) FROM document_versions "
                    "WHERE document_id = ? AND is_active", {kDoc.ToString()});
    return rows.IsNull(0, 0) ? "" : std::string(rows.Text(0, 0));
  }

  Context ctx_;
  static inline std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<DocumentSessionRepository> sessions_;
  std::shared_ptr<DocumentVersionRepository> versions_;
  std::shared_ptr<processor::OnlyOfficeProcessorImpl> processor_;
};

TEST_F(OnlyOfficeProcessorTest, OneActiveSessionIsSharedUntilItIsClosed) {
  auto first = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kAna);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 0);
  EXPECT_EQ(first->version, 1);
  EXPECT_FALSE(first->is_locked);
  EXPECT_EQ(first->user_id, kAna);
  EXPECT_TRUE(std::regex_match(first->document_key, std::regex("d0c00000_a0000000_[0-9]{18,20}_[0-9a-f]{8}")))
      << first->document_key;

  auto again = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kBo);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->document_key, first->document_key);
  EXPECT_EQ(again->user_id, kAna);  // whoever opened it first

  auto by_key = processor_->GetDocumentSessionByKey(ctx_, first->document_key);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->id, first->id);
  EXPECT_EQ(processor_->GetDocumentSessionByKey(ctx_, "no-such-key").error().message(), "record not found");

  // Statuses 1, 3, 6 and 7 keep the session; 2 (saved) and 4 (closed) end it and the next opening starts
  // afresh.
  DocumentSession s = *first;
  for (int status : {1, 3, 6, 7}) {
    s.status = status;
    s.version = 3;
    ASSERT_TRUE(processor_->UpdateDocumentSession(ctx_, s));
    EXPECT_EQ(processor_->GetOrCreateDocumentSession(ctx_, kDoc, kBo)->document_key, first->document_key) << status;
  }
  for (int status : {2, 4}) {
    auto current = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kBo);
    ASSERT_TRUE(current);
    DocumentSession ended = *current;
    ended.status = status;
    ASSERT_TRUE(processor_->UpdateDocumentSession(ctx_, ended));
    auto fresh = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kBo);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->document_key, ended.document_key) << status;
    EXPECT_EQ(fresh->version, 1);
    EXPECT_EQ(fresh->user_id, kBo);
  }
}

TEST_F(OnlyOfficeProcessorTest, KeyCollisionsAreRetriedThreeTimesOtherErrorsAreNot) {
  Error duplicate(ErrorKind::kDuplicate, "ERROR: duplicate key value violates unique constraint");
  struct Case {
    int failures;
    Error error;
    int attempts;
    std::string text;  // empty: created
  } cases[] = {
      {2, duplicate, 3, ""},
      {3, duplicate, 3, "failed to create document session after retries: " + duplicate.message()},
      {1, Error("connection lost"), 1, "failed to create document session: connection lost"},
  };
  for (auto& c : cases) {
    TestDatabase::Get().TruncateAll();
    auto flaky = std::make_shared<FlakySessions>(sessions_, c.failures, c.error);
    auto created = Make(flaky)->GetOrCreateDocumentSession(ctx_, kDoc, kAna);
    EXPECT_EQ(flaky->attempts, c.attempts) << c.text;
    if (c.text.empty())
      EXPECT_TRUE(created);
    else
      EXPECT_EQ(created ? "" : created.error().message(), c.text);
  }
}

TEST_F(OnlyOfficeProcessorTest, LocksBelongToTheirHolder) {
  EXPECT_EQ(processor_->LockDocument(ctx_, kDoc, kAna).error().message(),
            "failed to get document session: record not found");
  EXPECT_EQ(processor_->UnlockDocument(ctx_, kDoc, kAna).error().message(),
            "failed to get document session: record not found");
  ASSERT_TRUE(processor_->GetOrCreateDocumentSession(ctx_, kDoc, kAna));
  ASSERT_TRUE(processor_->UnlockDocument(ctx_, kDoc, kBo));  // unlocked: anyone may "unlock"
  ASSERT_TRUE(processor_->LockDocument(ctx_, kDoc, kAna));
  auto locked = sessions_->GetActiveByDocument(ctx_, kDoc);
  EXPECT_TRUE(locked->is_locked);
  EXPECT_EQ(locked->locked_by, kAna);
  ASSERT_TRUE(locked->locked_at);
  EXPECT_TRUE(processor_->LockDocument(ctx_, kDoc, kAna));  // again by the holder: refreshed
  EXPECT_GE(sessions_->GetActiveByDocument(ctx_, kDoc)->locked_at->ToRfc3339(), locked->locked_at->ToRfc3339());
  EXPECT_EQ(processor_->LockDocument(ctx_, kDoc, kBo).error().message(), "document is already locked by another user");
  EXPECT_EQ(processor_->UnlockDocument(ctx_, kDoc, kBo).error().message(), "document is locked by another user");
  ASSERT_TRUE(processor_->UnlockDocument(ctx_, kDoc, kAna));
  auto open = sessions_->GetActiveByDocument(ctx_, kDoc);
  EXPECT_FALSE(open->is_locked);
  EXPECT_FALSE(open->locked_by);
  EXPECT_FALSE(open->locked_at);
}

TEST_F(OnlyOfficeProcessorTest, AtMostOneActiveVersion) {
  auto v2 = Version(2, true), v3 = Version(3, true), auto4 = Version(4, false);
  ASSERT_TRUE(processor_->CreateDocumentVersion(ctx_, v2));
  ASSERT_TRUE(processor_->CreateDocumentVersion(ctx_, v3));
  EXPECT_EQ(ActiveVersions(), "3");
  ASSERT_TRUE(processor_->CreateDocumentVersion(ctx_, auto4));
  EXPECT_EQ(ActiveVersions(), "3");
  EXPECT_FALSE(auto4.id.IsNil());

  // A failed insert rolls the deactivation back with it.
  auto v5 = Version(5, true);
  auto failed = Make(nullptr, std::make_shared<FailingVersionInsert>(versions_))->CreateDocumentVersion(ctx_, v5);
  EXPECT_EQ(failed ? "" : failed.error().message(), "failed to create document version: insert refused");
  EXPECT_EQ(ActiveVersions(), "3");
}

TEST_F(OnlyOfficeProcessorTest, SimultaneousActiveSavesLeaveOneActiveVersion) {
  // Each save locks the document's versions first, so the saves queue instead of both keeping theirs active.
  constexpr int kSaves = 8;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kSaves; ++i)
      threads.emplace_back([&, i] {
        auto v = Version(10 * round + i, true);
        if (!processor_->CreateDocumentVersion(Context(), v)) ++failures;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto count = Sql("SELECT count(*) FROM document_versions WHERE document_id = ? AND is_active", {kDoc.ToString()});
    EXPECT_EQ(count.Text(0, 0), "1") << "round " << round;
  }
}

TEST_F(OnlyOfficeProcessorTest, UpdateDocumentUrlFollowsTheMetadataRow) {
  struct Case {
    std::string type, table;
  } cases[] = {{"letter_attachment", "letter_incoming_attachments"},
               {"outgoing_attachment", "letter_outgoing_attachments"},
               {"discussion_attachment", "letter_outgoing_discussion_attachments"}};
  for (const auto& c : cases) {
    TestDatabase::Get().TruncateAll();
    Uuid attachment = Uuid::NewV4();
    if (c.table == "letter_outgoing_discussion_attachments")
      Sql("INSERT INTO " + c.table + " (id, discussion_id, file_url, file_name, file_type) VALUES (?, ?, 'old', 'a.docx', 'docx')",
          {attachment.ToString(), Uuid::NewV4().ToString()});
    else
      Sql("INSERT INTO " + c.table + " (id, letter_id, file_url, file_name, file_type) VALUES (?, ?, 'old', 'a.docx', 'docx')",
          {attachment.ToString(), Uuid::NewV4().ToString()});
    Sql("INSERT INTO document_metadata (document_id, document_type, reference_id, file_name, file_type, file_size) "
        "VALUES (?, ?, ?, 'a.docx', 'docx', 1)",
        {kDoc.ToString(), c.type, attachment.ToString()});
    ASSERT_TRUE(processor_->UpdateDocumentURL(ctx_, kDoc, "http://store/new")) << c.type;
    EXPECT_EQ(Sql("SELECT file_url FROM " + c.table + " WHERE id = ?", {attachment.ToString()}).Text(0, 0),
              "http://store/new");
  }
  TestDatabase::Get().TruncateAll();
  EXPECT_EQ(processor_->UpdateDocumentURL(ctx_, kDoc, "x").error().message(),
            "failed to get document metadata: record not found");
  Sql("INSERT INTO document_metadata (document_id, document_type, reference_id, file_name, file_type, file_size) "
      "VALUES (?, 'memo', ?, 'a', 'b', 1)",
      {kDoc.ToString(), Uuid::NewV4().ToString()});
  EXPECT_EQ(processor_->UpdateDocumentURL(ctx_, kDoc, "x").error().message(), "unknown document type: memo");
}

TEST_F(OnlyOfficeProcessorTest, ErrorRecordsNameTheActiveSession) {
  ASSERT_TRUE(processor_->LogDocumentError(ctx_, kDoc, "Save error occurred", nlohmann::ordered_json::array()));
  auto session = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kAna);
  ASSERT_TRUE(processor_->LogDocumentError(ctx_, kDoc, "Force save error occurred", {{"status", 7}}));
  auto rows = Sql("SELECT error_type, error_msg, session_id::text, details::text FROM document_errors "
                  "WHERE document_id = ? ORDER BY created_at", {kDoc.ToString()});
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows.Text(0, 0), "onlyoffice_callback");
  EXPECT_TRUE(rows.IsNull(0, 2));
  EXPECT_EQ(rows.Text(0, 3), "{}");  // not an object: stored as an empty one
  EXPECT_EQ(rows.Text(1, 1), "Force save error occurred");
  EXPECT_EQ(rows.Text(1, 2), session->id.ToString());
  EXPECT_EQ(rows.Text(1, 3), R"({"status": 7})");
}

}  // namespace
}  // namespace korvane::testing
