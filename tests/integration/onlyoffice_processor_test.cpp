/*
 * Drives the document-editing processor against a real database and checks the rows it leaves
 * behind. The fixture shares one connection pool across the suite; before each test it empties the
 * tables and builds a processor on real repositories, and a test that needs an insert to fail at a
 * chosen moment swaps in a wrapper. The usual path is to open a session for a document, change it
 * or store a save through the session's id, then read the tables back. Storing a save also
 * re-points an attachment, so tests that do it call MakeEditable first. The concurrent tests share
 * one processor between threads and check results after joining them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/client/s3_file_client.hpp"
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

// The parse result is dereferenced without a check, so the text must be a well-formed UUID.
Uuid Id(const char* text) { return *Uuid::Parse(text); }
const Uuid kDoc = Id("d0c00000-0000-4000-8000-000000000001");
const Uuid kAna = Id("a0000000-0000-4000-8000-00000000000a");
const Uuid kBo = Id("b0000000-0000-4000-8000-00000000000b");

// Session inserts that fail the first `failures` times with the given error, then reach the table.
class FlakySessions final : public DocumentSessionRepositoryInterface {
 public:
  FlakySessions(std::shared_ptr<const DocumentSessionRepositoryInterface> real, int failures, Error error)
      : real_(std::move(real)), failures_(failures), error_(std::move(error)) {}
  // The call is counted before it is judged: with failures_ at 2, calls 1 and 2 return the error
  // and call 3 reaches the table, leaving attempts at 3. A refused call sends no SQL.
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
  Result<DocumentSession> GetForUpdate(const Context& ctx, const Uuid& id) const override {
    return real_->GetForUpdate(ctx, id);
  }
  Status Update(const Context& ctx, const DocumentSession& s) const override { return real_->Update(ctx, s); }
  // Mutable because the interface declares Create const. It is public so that a test can read how
  // many inserts the processor tried.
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
  // No SQL is sent here, so the database itself sees nothing wrong. Only the returned error can
  // lead the caller to roll back.
  Status Create(const Context&, DocumentVersion&) const override { return Fail("insert refused"); }
  // The deactivation really runs, which gives the rollback something to undo.
  Status DeactivateAllVersions(const Context& ctx, const Uuid& id) const override {
    return real_->DeactivateAllVersions(ctx, id);
  }
  Status LockDocumentVersions(const Context& ctx, const Uuid& id) const override {
    return real_->LockDocumentVersions(ctx, id);
  }
  Result<entities::DocumentVersionHead> GetHead(const Context& ctx, const Uuid& id) const override {
    return real_->GetHead(ctx, id);
  }

 private:
  std::shared_ptr<const DocumentVersionRepositoryInterface> real_;
};

class OnlyOfficeProcessorTest : public ::testing::Test {
 protected:
  // The concurrent tests run eight threads, each in a transaction with a connection of its own.
  // With fewer than eight connections some threads would wait for the pool instead of meeting at
  // the database locks.
  static void SetUpTestSuite() { pool_ = TestDatabase::Get().NewPool(16); }
  // Drops the suite's reference here rather than at static destruction. The fixtures, which hold
  // their own references through their repositories, are gone by then.
  static void TearDownTestSuite() { pool_.reset(); }
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    sessions_ = std::make_shared<DocumentSessionRepository>(pool_);
    versions_ = std::make_shared<DocumentVersionRepository>(pool_);
    // Make falls back on sessions_ and versions_, so both must be set before this call.
    processor_ = Make();
  }

  // A null argument means the fixture's real repository, so a test replaces just the part it wants
  // to fail. The transaction manager and the other repositories are newly made on the same pool,
  // so processors built here work on the same rows.
  std::shared_ptr<processor::OnlyOfficeProcessorImpl> Make(
      std::shared_ptr<const DocumentSessionRepositoryInterface> sessions = nullptr,
      std::shared_ptr<const DocumentVersionRepositoryInterface> versions = nullptr) {
    return std::make_shared<processor::OnlyOfficeProcessorImpl>(
        std::make_shared<TxManager>(pool_), sessions ? sessions : sessions_, versions ? versions : versions_,
        std::make_shared<DocumentMetadataRepository>(pool_), std::make_shared<DocumentErrorRepository>(pool_),
        std::make_shared<DocumentAttachmentRepository>(pool_));
  }

  // Runs with a fresh Context, outside the processor's transactions, so its reads show committed
  // rows. A failing statement is recorded as a test failure and yields empty rows.
  db::Rows Sql(const std::string& sql, const db::Params& params = {}) {
    auto rows = pool_->Run(Context(), db::Rebind(sql), params);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    return rows ? std::move(*rows) : db::Rows();
  }

  // Builds the version in memory only. The id is left unset, as creating the version fills it in,
  // and the URL carries the number so that rows can be told apart.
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

  // The outgoing attachment kDoc with the metadata row that lets a final save re-point it.
  void MakeEditable() {
    // The letter id is a random UUID for which no letter is inserted; the attachment row alone is
    // enough for these tests.
    Sql("INSERT INTO letter_outgoing_attachments (id, letter_id, file_url, file_name, file_type) "
        "VALUES (?, ?, 'old', 'a.docx', 'docx')", {kDoc.ToString(), Uuid::NewV4().ToString()});
    // The document id and the reference id are both kDoc here, so the metadata leads from the
    // document to the attachment of the same id.
    Sql("INSERT INTO document_metadata (document_id, document_type, reference_id, file_name, file_type, file_size) "
        "VALUES (?, 'outgoing_attachment', ?, 'a.docx', 'docx', 1)", {kDoc.ToString(), kDoc.ToString()});
  }

  // A save of the bytes `content`, stored under a name of their own.
  static entities::EditorSave Save(const std::string& content, bool force) {
    entities::EditorSave save;
    save.force = force;
    // The hash is taken from the content and the URL from the hash, so two saves of equal bytes
    // agree in hash, URL and size, and saves of different bytes differ in the first two.
    save.content_sha256 = client::Sha256Hex(content);
    save.file_url = "http://store/" + save.content_sha256;
    save.file_size = static_cast<std::int64_t>(content.size());
    return save;
  }

  // number:active:content of every version, in number order.
  std::string Versions(const Uuid& doc = kDoc) {
    auto rows = Sql("SELECT version, is_active, file_url FROM document_versions WHERE document_id = ? ORDER BY version",
                    {doc.ToString()});
    std::string out;
    for (int r = 0; r < rows.size(); ++r) {
      if (r) out += ",";
      // PostgreSQL gives a boolean as t or f in text, so an inactive version 2 followed by an
      // active version 3 reads "2:f,3:t". A document without versions gives an empty string.
      out += fmt::format("{}:{}", rows.Text(r, 0), rows.Text(r, 1));
    }
    return out;
  }

  std::string ActiveVersions() {
    auto rows = Sql("SELECT string_agg(version::text, ',' ORDER BY version) FROM document_versions "
                    "WHERE document_id = ? AND is_active", {kDoc.ToString()});
    // An aggregate without GROUP BY returns one row even when nothing matches, with NULL as its
    // value. That case becomes the empty string.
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
  // The first two parts are the leading eight hex digits of the document id and of the user id, so
  // this key starts with d0c00000_a0000000. Two varying parts follow: 18 to 20 decimal digits and
  // eight hex digits.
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
  // s keeps the id and key of the first opening, so the four updates overwrite one row in turn,
  // and each status is tested by opening the document again as another user.
  for (int status : {1, 3, 6, 7}) {
    s.status = status;
    s.version = 3;
    ASSERT_TRUE(processor_->UpdateDocumentSession(ctx_, s));
    EXPECT_EQ(processor_->GetOrCreateDocumentSession(ctx_, kDoc, kBo)->document_key, first->document_key) << status;
  }
  // The first pass ends the session left at status 7 by the loop above; the second ends the fresh
  // one made by the first pass. The new session belongs to kBo, because this time he is the one
  // whose call created it.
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
  // The kind is what sets this error apart from the plain "connection lost" below, and it decides
  // whether another attempt is made.
  Error duplicate(ErrorKind::kDuplicate, "ERROR: duplicate key value violates unique constraint");
  // With two failures the third attempt succeeds. With three the attempts are used up and the last
  // error is reported after the words "after retries". An error of another kind ends the call at
  // once, after a single attempt and with a different prefix.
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
    // The first case leaves an active session behind. Without this the next case would be handed
    // that session, and no insert would be tried.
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

// Opening a document writes its session and its metadata row in one transaction; a key that turns out
// to be taken (a real unique violation inside that transaction) is retried with a fresh key.
TEST_F(OnlyOfficeProcessorTest, OpeningRetriesATakenKeyInsideItsTransaction) {
  MakeEditable();
  // The attachment stays but its metadata goes, so the single metadata row counted further down
  // must come from the opening.
  Sql("DELETE FROM document_metadata");
  auto ended = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kAna);
  ASSERT_TRUE(ended);
  // A closed session is not shared with the next opening, yet its row stays in the table and keeps
  // its key taken. Both are needed to force a collision on a new insert.
  ended->status = entities::kSessionClosed;
  ASSERT_TRUE(processor_->UpdateDocumentSession(ctx_, *ended));

  struct TakenKeyFirst final : DocumentSessionRepositoryInterface {
    std::shared_ptr<const DocumentSessionRepositoryInterface> real;
    std::string taken;
    mutable int attempts = 0;
    Status Create(const Context& ctx, DocumentSession& s) const override {
      // Only the first attempt gets the taken key; later ones keep the key the processor
      // generated. PostgreSQL refuses further statements in a transaction after such an error
      // until there is a rollback, at least to a savepoint, so the second insert depends on the
      // first being undone on its own.
      if (++attempts == 1) s.document_key = taken;
      return real->Create(ctx, s);
    }
    Result<DocumentSession> GetByKey(const Context& ctx, const std::string& key) const override {
      return real->GetByKey(ctx, key);
    }
    Result<DocumentSession> GetActiveByDocument(const Context& ctx, const Uuid& id) const override {
      return real->GetActiveByDocument(ctx, id);
    }
    Result<DocumentSession> GetForUpdate(const Context& ctx, const Uuid& id) const override {
      return real->GetForUpdate(ctx, id);
    }
    Status Update(const Context& ctx, const DocumentSession& s) const override { return real->Update(ctx, s); }
  };
  auto sessions = std::make_shared<TakenKeyFirst>();
  sessions->real = sessions_;
  sessions->taken = ended->document_key;
  auto opened = Make(sessions)->OpenDocumentForEditing(ctx_, AttachmentTable::kOutgoing, kDoc, kBo);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(sessions->attempts, 2);
  EXPECT_NE(opened->session.document_key, ended->document_key);
  EXPECT_EQ(opened->attachment.file_name, "a.docx");
  // One row is the ended session and the other the one just opened; the refused insert left none.
  EXPECT_EQ(Sql("SELECT count(*) FROM document_sessions").Text(0, 0), "2");
  EXPECT_EQ(Sql("SELECT count(*) FROM document_metadata").Text(0, 0), "1");

  // An attachment that does not exist: the new session the opening made does not stay.
  DocumentSession closed = opened->session;
  // With this session closed the next opening has to insert a new one, which gives the failure
  // below something to undo.
  closed.status = entities::kSessionClosed;
  ASSERT_TRUE(processor_->UpdateDocumentSession(ctx_, closed));
  // kDoc exists only among the outgoing attachments, so looking it up as an incoming one fails.
  auto missing = processor_->OpenDocumentForEditing(ctx_, AttachmentTable::kIncoming, kDoc, kBo);
  EXPECT_EQ(missing ? "" : missing.error().message(),
            "failed to get document details: failed to get incoming attachment: record not found");
  EXPECT_EQ(Sql("SELECT count(*) FROM document_sessions").Text(0, 0), "2");
}

TEST_F(OnlyOfficeProcessorTest, LocksBelongToTheirHolder) {
  // The lock is kept on the session row, so without an active session neither locking nor
  // unlocking has anything to work on, and both report the same error.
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
  // The comparison allows equality, since two locks taken in quick succession may show the same
  // time.
  EXPECT_GE(sessions_->GetActiveByDocument(ctx_, kDoc)->locked_at->ToRfc3339(), locked->locked_at->ToRfc3339());
  EXPECT_EQ(processor_->LockDocument(ctx_, kDoc, kBo).error().message(), "document is already locked by another user");
  EXPECT_EQ(processor_->UnlockDocument(ctx_, kDoc, kBo).error().message(), "document is locked by another user");
  ASSERT_TRUE(processor_->UnlockDocument(ctx_, kDoc, kAna));
  // The flag, the holder and the time are cleared together, so an unlocked session names no former
  // holder.
  auto open = sessions_->GetActiveByDocument(ctx_, kDoc);
  EXPECT_FALSE(open->is_locked);
  EXPECT_FALSE(open->locked_by);
  EXPECT_FALSE(open->locked_at);
}

TEST_F(OnlyOfficeProcessorTest, AtMostOneActiveVersion) {
  // The first two are active saves and the third is not, which shows that only an active version
  // displaces the one before it.
  auto v2 = Version(2, true), v3 = Version(3, true), auto4 = Version(4, false);
  ASSERT_TRUE(processor_->CreateDocumentVersion(ctx_, v2));
  ASSERT_TRUE(processor_->CreateDocumentVersion(ctx_, v3));
  EXPECT_EQ(ActiveVersions(), "3");
  ASSERT_TRUE(processor_->CreateDocumentVersion(ctx_, auto4));
  EXPECT_EQ(ActiveVersions(), "3");
  // The caller's object is updated in place: its id was nil before the call and now names the new
  // row.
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
  // The tables are not emptied between rounds, so from the second round on the threads also have
  // to displace an active version left by the round before.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kSaves; ++i)
      threads.emplace_back([&, i] {
        // Rounds use 0 to 7, 10 to 17 and 20 to 27. The numbers must not repeat, because the table
        // holds a number only once per document and a clash would count as a failure.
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
  // The document type in the metadata decides which attachment table is updated, so each pair
  // names a type and the table it must lead to.
  struct Case {
    std::string type, table;
  } cases[] = {{"letter_attachment", "letter_incoming_attachments"},
               {"outgoing_attachment", "letter_outgoing_attachments"},
               {"discussion_attachment", "letter_outgoing_discussion_attachments"}};
  for (const auto& c : cases) {
    TestDatabase::Get().TruncateAll();
    Uuid attachment = Uuid::NewV4();
    // The discussion table names its parent column discussion_id where the other two have
    // letter_id, hence the separate insert.
    if (c.table == "letter_outgoing_discussion_attachments")
      Sql("INSERT INTO " + c.table + " (id, discussion_id, file_url, file_name, file_type) VALUES (?, ?, 'old', 'a.docx', 'docx')",
          {attachment.ToString(), Uuid::NewV4().ToString()});
    else
      Sql("INSERT INTO " + c.table + " (id, letter_id, file_url, file_name, file_type) VALUES (?, ?, 'old', 'a.docx', 'docx')",
          {attachment.ToString(), Uuid::NewV4().ToString()});
    // The attachment has a random id different from kDoc, so the update finds it only by following
    // reference_id from the document's metadata.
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
  // The type memo belongs to no attachment table. The row is found, so the error is about the type
  // and not about missing metadata.
  Sql("INSERT INTO document_metadata (document_id, document_type, reference_id, file_name, file_type, file_size) "
      "VALUES (?, 'memo', ?, 'a', 'b', 1)",
      {kDoc.ToString(), Uuid::NewV4().ToString()});
  EXPECT_EQ(processor_->UpdateDocumentURL(ctx_, kDoc, "x").error().message(), "unknown document type: memo");
}

TEST_F(OnlyOfficeProcessorTest, ErrorRecordsNameTheActiveSession) {
  // There is no session yet, so the record is written with a NULL session id instead of being
  // refused.
  ASSERT_TRUE(processor_->LogDocumentError(ctx_, kDoc, "Save error occurred", nlohmann::ordered_json::array()));
  auto session = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kAna);
  ASSERT_TRUE(processor_->LogDocumentError(ctx_, kDoc, "Force save error occurred", {{"status", 7}}));
  // Sorting by creation time puts the record made before the session at row 0 and the one made
  // during it at row 1.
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

// Steps: S<x> a final save of the bytes x, F<x> a force save, C the editors closing, N the next
// opening after the session ended (its saves go to the new session).
TEST_F(OnlyOfficeProcessorTest, SavesAddAVersionOnlyForNewBytes) {
  // Stored numbers begin at 2 because a new session stands at version 1. In "Fa Fb Sb" the two
  // force saves become inactive versions 2 and 3; the final save repeats the bytes of 3 but still
  // adds an active version 4, since those bytes were not active yet. In "Sa N Sa" the bytes are
  // already active, so nothing is added: the second session ends with status 2 but keeps version
  // 1.
  struct Case {
    std::string steps;
    std::string versions;  // number:active
    std::string session;   // status|version of the last session
  } cases[] = {
      {"Sa", "2:t", "2|2"},
      {"Sa Sa", "2:t", "2|2"},                  // the editor repeating a save
      {"Sa Sb", "2:f,3:t", "2|3"},              // new bytes after the session ended: stored, still ended
      {"Fa", "2:f", "0|2"},
      {"Fa Fa", "2:f", "0|2"},                  // a repeated force save
      {"Fa Sa", "2:f,3:t", "2|3"},              // the force-saved bytes become the active content
      {"Sa Fa", "2:t", "2|2"},                  // a force save of the active bytes
      {"Fa Fb Sb", "2:f,3:f,4:t", "2|4"},
      {"C Sa", "2:t", "4|2"},                   // a save after closing: stored, the session stays closed
      {"Sa N Sa", "2:t", "2|1"},                // the next session repeating the active bytes: nothing
      {"Sa N Sb", "2:f,3:t", "2|3"},            // the next session continues the document's numbers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    TestDatabase::Get().TruncateAll();
    MakeEditable();
    auto session = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kAna);
    ASSERT_TRUE(session);
    // Holds the session that the following steps act on; only N moves it to another one.
    Uuid id = session->id;
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      if (step == "C") {
        // The callback edits the row handed to it and returns true to have the change written.
        ASSERT_TRUE(processor_->ChangeDocumentSession(ctx_, id, [](DocumentSession& s) -> Result<bool> {
          s.status = entities::kSessionClosed;
          return true;
        }));
      } else if (step == "N") {
        auto next = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kBo);
        ASSERT_TRUE(next);
        // N makes sense only after a step that ended the session. Otherwise the opening would
        // return the same session and the case would not test what it says.
        ASSERT_NE(next->id, id);
        id = next->id;
      } else {
        // The first letter selects the kind of save and the rest is the content, so "Fa" is a
        // force save of the single byte a.
        auto saved = processor_->StoreEditorSave(ctx_, id, Save(step.substr(1), step[0] == 'F'));
        ASSERT_TRUE(saved) << saved.error().message();
      }
    }
    EXPECT_EQ(Versions(), c.versions);
    // The session is read by its id because most cases have ended it, and an ended session is no
    // longer the document's active one.
    auto s = sessions_->GetForUpdate(ctx_, id);
    EXPECT_EQ(fmt::format("{}|{}", s->status, s->version), c.session);
  }
}

TEST_F(OnlyOfficeProcessorTest, SaveOutcomeAndWhatAStoredSaveWrites) {
  MakeEditable();
  auto session = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kAna);
  ASSERT_TRUE(processor_->LockDocument(ctx_, kDoc, kAna));
  // Only one outgoing attachment exists in this test, so the query needs no condition.
  auto url = [&] { return std::string(Sql("SELECT file_url FROM letter_outgoing_attachments").Text(0, 0)); };

  auto forced = Save("draft", true);
  auto saved = processor_->StoreEditorSave(ctx_, session->id, forced);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->stored);
  EXPECT_EQ(saved->version, 2);
  EXPECT_FALSE(saved->session_ended);
  // A force save re-points the attachment as well, even though the version it adds is not the
  // active one.
  EXPECT_EQ(url(), forced.file_url);
  auto kept = sessions_->GetForUpdate(ctx_, session->id);
  EXPECT_TRUE(kept->is_locked);  // a force save leaves status and lock alone
  EXPECT_EQ(kept->status, 0);

  auto final_save = Save("final", false);
  final_save.changes_url = "http://editor/changes.zip";
  saved = processor_->StoreEditorSave(ctx_, session->id, final_save);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->version, 3);
  auto row = Sql("SELECT saved_by, changes_url, content_sha256, file_size, comments FROM document_versions "
                 "WHERE version = 3");
  // The save itself names no user; the version is credited to the user of the session.
  EXPECT_EQ(row.Text(0, 0), kAna.ToString());
  EXPECT_EQ(row.Text(0, 1), "http://editor/changes.zip");
  EXPECT_EQ(row.Text(0, 2), client::Sha256Hex("final"));
  // The size is the length of the content, and "final" has five bytes.
  EXPECT_EQ(row.Text(0, 3), "5");
  EXPECT_TRUE(row.IsNull(0, 4));
  // The force save carries a fixed comment, while the final save above has NULL.
  EXPECT_EQ(Sql("SELECT comments FROM document_versions WHERE version = 2").Text(0, 0), "Auto-save during editing");
  auto ended = sessions_->GetForUpdate(ctx_, session->id);
  // The final save moves the session to status 2 and also releases the lock Ana took at the start,
  // with no unlock call.
  EXPECT_EQ(ended->status, 2);
  EXPECT_FALSE(ended->is_locked);
  EXPECT_FALSE(ended->locked_by);
  EXPECT_EQ(url(), final_save.file_url);

  // Repeating the active bytes succeeds but reports stored as false. session_ended is still true,
  // so it tells the state of the session and not what this call changed.
  saved = processor_->StoreEditorSave(ctx_, session->id, final_save);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->stored);
  EXPECT_TRUE(saved->session_ended);
  // New bytes are stored even though the session has already ended, and they take the next number,
  // 4.
  saved = processor_->StoreEditorSave(ctx_, session->id, Save("later", false));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->stored);
  EXPECT_TRUE(saved->session_ended);
  EXPECT_EQ(saved->version, 4);

  // Without the metadata row the attachment cannot be re-pointed: the save fails whole.
  Sql("DELETE FROM document_metadata");
  std::string before = Versions();
  auto failed = processor_->StoreEditorSave(ctx_, session->id, Save("orphan", false));
  EXPECT_EQ(failed ? "" : failed.error().message(),
            "failed to update document URL: failed to get document metadata: record not found");
  // The URL update fails in the same transaction as the version insert, so neither a version 5 nor
  // a higher session version remains.
  EXPECT_EQ(Versions(), before);
  EXPECT_EQ(sessions_->GetForUpdate(ctx_, session->id)->version, 4);
}

// Saves running at the same moment, on the real database: every thread's transaction is its own.
TEST_F(OnlyOfficeProcessorTest, SimultaneousSavesOfTheSameBytesStoreOneVersion) {
  constexpr int kSaves = 8;
  for (bool force : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(fmt::format("force {} round {}", force, round));
      // Every round starts from empty tables, so the one stored version has number 2 each time.
      TestDatabase::Get().TruncateAll();
      MakeEditable();
      auto session = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kAna);
      ASSERT_TRUE(session);
      std::atomic<int> stored{0}, failures{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kSaves; ++i)
        threads.emplace_back([&] {
          // Each thread passes a Context of its own, so no transaction is shared. All eight saves
          // have the same hash, and the outcome depends on the later ones seeing the version the
          // first one committed.
          auto saved = processor_->StoreEditorSave(Context(), session->id, Save("same bytes", force));
          if (!saved) ++failures;
          else if (saved->stored) ++stored;
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(failures, 0);
      // One thread stores the bytes; the other seven must succeed with stored set to false, since
      // a repeated save is not an error.
      EXPECT_EQ(stored, 1);
      // The force saves must recognise a repeat although version 2 is not active.
      EXPECT_EQ(Versions(), force ? "2:f" : "2:t");
    }
  }
}

TEST_F(OnlyOfficeProcessorTest, SimultaneousSavesOfDifferentBytesTakeConsecutiveNumbers) {
  // Two sessions of one document (two first openings at the same moment can make them): the numbers
  // are the document's, so both sessions' saves draw from one sequence.
  constexpr int kSaves = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TestDatabase::Get().TruncateAll();
    MakeEditable();
    // The sessions are inserted through the repository, because asking the processor twice would
    // return the same session both times.
    DocumentSession first, second;
    for (DocumentSession* s : {&first, &second}) {
      s->document_id = kDoc;
      s->user_id = kAna;
      // Document and user are the same for both sessions, so the keys differ only in the parts
      // that vary from call to call.
      s->document_key = processor::GenerateDocumentKey(kDoc, kAna);
      ASSERT_TRUE(sessions_->Create(ctx_, *s));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSaves; ++i)
      threads.emplace_back([&, i] {
        // Odd threads save through the first session and even ones through the second, four each.
        // If the numbers came from the session's own version, both would start at 2 and collide.
        auto saved = processor_->StoreEditorSave(Context(), (i % 2 ? first : second).id,
                                                 Save(fmt::format("bytes {} {}", round, i), false));
        // The contents all differ, so a save that stores nothing counts as a failure here.
        if (!saved || !saved->stored) ++failures;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // 2..9, each once; the highest number is the active one, and numbers follow commit order (each
    // save stamps saved_at under the lock it drew its number with).
    auto rows = Sql("SELECT string_agg(version::text, ',' ORDER BY version), "
                    "string_agg(version::text, ',' ORDER BY saved_at, version), "
                    "max(version) FILTER (WHERE is_active), count(*) FILTER (WHERE is_active), "
                    "count(DISTINCT content_sha256) FROM document_versions WHERE document_id = ?",
                    {kDoc.ToString()});
    // Eight saves after the starting version 1 give 2 to 9. The second list is ordered by save
    // time first, so a number drawn before another but stamped after it would show up as a swap.
    EXPECT_EQ(rows.Text(0, 0), "2,3,4,5,6,7,8,9");
    EXPECT_EQ(rows.Text(0, 1), "2,3,4,5,6,7,8,9");
    EXPECT_EQ(rows.Text(0, 2), "9");
    EXPECT_EQ(rows.Text(0, 3), "1");
    EXPECT_EQ(rows.Text(0, 4), "8");
  }
}

// The callbacks that change a session without saving work on the row as it stands under its lock: a
// report read before a save committed cannot write the older state back.
TEST_F(OnlyOfficeProcessorTest, SessionChangesSeeTheCommittedRow) {
  MakeEditable();
  auto session = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kAna);
  ASSERT_TRUE(session);
  DocumentSession stale = *session;  // what a callback read before the save below
  ASSERT_TRUE(processor_->StoreEditorSave(ctx_, session->id, Save("saved", false)));
  // No session has a status or version of -1, so the checks below also fail if the callback was
  // not run.
  int seen_status = -1, seen_version = -1;
  // Only the id of the stale copy is used. The callback receives the row as read again, with
  // status 2 and version 2, while the copy still holds 0 and 1.
  ASSERT_TRUE(processor_->ChangeDocumentSession(ctx_, stale.id, [&](DocumentSession& s) -> Result<bool> {
    seen_status = s.status;
    seen_version = s.version;
    // False reports that nothing was changed, as this callback only looks.
    return false;
  }));
  EXPECT_EQ(seen_status, 2);
  EXPECT_EQ(seen_version, 2);

  // An error record and the status go together; a record that cannot be written is left out alone.
  ASSERT_TRUE(processor_->RecordCallbackError(ctx_, session->id, "Save error occurred", {{"status", 3}},
                                              [](DocumentSession&) -> Result<bool> { return false; }));
  // The record is written even though the callback reported no change to the session.
  EXPECT_EQ(Sql("SELECT count(*) FROM document_errors").Text(0, 0), "1");
  struct RefusingErrors final : DocumentErrorRepositoryInterface {
    Status Create(const Context& ctx, entities::DocumentError&) const override {
      // A statement that fails inside the transaction, as a refused insert would.
      auto rows = pool->Run(ctx, "SELECT 1/0", {});
      // Division by zero makes the statement fail in the database, and its error is passed on as
      // the failure to write the record.
      return rows ? Ok() : Status(Fail(rows.error()));
    }
    std::shared_ptr<db::Pool> pool;
  };
  auto errors = std::make_shared<RefusingErrors>();
  errors->pool = pool_;
  // Make has no parameter for the error repository, so this processor is put together by hand with
  // the other repositories real.
  processor::OnlyOfficeProcessorImpl with_refusing_errors(
      std::make_shared<TxManager>(pool_), sessions_, versions_, std::make_shared<DocumentMetadataRepository>(pool_),
      errors, std::make_shared<DocumentAttachmentRepository>(pool_));
  // The save above ended the first session, so this opening creates a second one for the error to
  // be recorded on.
  auto next = processor_->GetOrCreateDocumentSession(ctx_, kDoc, kBo);
  ASSERT_TRUE(with_refusing_errors.RecordCallbackError(ctx_, next->id, "Save error occurred", {{"status", 3}},
                                                       [](DocumentSession& s) -> Result<bool> {
                                                         s.status = entities::kSessionSaveError;
                                                         return true;
                                                       }));
  // The status change was committed although its record failed, and the count below is still the
  // one record from before.
  EXPECT_EQ(sessions_->GetForUpdate(ctx_, next->id)->status, 3);
  EXPECT_EQ(Sql("SELECT count(*) FROM document_errors").Text(0, 0), "1");
}

// Saves once drew "session version + 1" without a lock, so a database may hold one number twice.
// The migration that adds the unique number keeps every row: the first inserted keeps the number, the
// others move past the document's highest one in insert order.
TEST_F(OnlyOfficeProcessorTest, MigrationRenumbersDuplicateVersions) {
  // The second document shares number 2 with the first but has no duplicate of its own, so it
  // shows that numbers are compared within one document.
  const Uuid other = Id("d0c00000-0000-4000-8000-000000000002");
  // With the index in place the duplicate rows below could not be inserted. The migration puts it
  // back.
  TestDatabase::Get().AdminExec("DROP INDEX uidx_document_versions_document_version");
  struct Row {
    Uuid doc;
    int version;
    const char* url;
    int age_s;  // seconds before now it was inserted
  } rows[] = {
      {kDoc, 2, "a", 50}, {kDoc, 2, "b", 40}, {kDoc, 3, "c", 30}, {kDoc, 3, "d", 20}, {kDoc, 3, "e", 10},
      {other, 2, "x", 5},
  };
  // The creation time is moved back by the given seconds, so a larger age means an earlier row and
  // the renumbering order is fixed.
  for (const auto& r : rows)
    Sql("INSERT INTO document_versions (document_id, version, file_url, file_size, saved_by, saved_at, created_at) "
        "VALUES (?, ?, ?, 1, ?, now(), now() - make_interval(secs => ?))",
        {r.doc.ToString(), std::to_string(r.version), r.url, kAna.ToString(), std::to_string(r.age_s)});

  // Applied as the migration runner applies it: psql, one transaction, stop on the first error.
  const auto& admin_db = TestDatabase::Get().Settings();
  std::string here = __FILE__;
  // Without the environment variable the root is cut from the path of this source file at its last
  // /tests/, so /src/tests/integration/a.cpp would give /src.
  std::string root = Env("KORVANE_SOURCE_DIR", here.substr(0, here.rfind("/tests/")).c_str());
  std::string file = root + "/db/migrations/0011_document_version_numbers.sql";
  // The options skip the user's psqlrc, run the file in one transaction and turn the first SQL
  // error into a failing exit status. Standard error is joined to standard output because popen
  // reads only the latter, and the messages are wanted if the check fails.
  std::string command = fmt::format(
      "PGHOST='{}' PGPORT='{}' PGUSER='{}' PGPASSWORD='{}' psql -X -q -1 -v ON_ERROR_STOP=1 -d '{}' -f '{}' 2>&1",
      admin_db.Host, admin_db.Port, Env("KORVANE_TEST_PGADMIN_USER", "postgres"),
      Env("KORVANE_TEST_PGADMIN_PASSWORD"), admin_db.DB, file);
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  // pclose waits for psql and returns its exit status. The output is read to its end first, so
  // psql cannot block on a full pipe or lose its reader.
  EXPECT_EQ(::pclose(p), 0) << out;

  auto numbered = Sql("SELECT string_agg(file_url || version, ',' ORDER BY file_url) FROM document_versions");
  // The highest number of the first document is 3. Rows a and c came first and keep 2 and 3, while
  // b, d and e move on to 4, 5 and 6 in insert order. Row x keeps 2 in its own document.
  EXPECT_EQ(numbered.Text(0, 0), "a2,b4,c3,d5,e6,x2");
  // The index is there again: a number cannot be given twice.
  auto v = Version(6, false);
  // Number 6 now belongs to row e, so this insert must be refused. 23505 is PostgreSQL's code for
  // a unique violation, which rules out failure for some other reason.
  auto twice = versions_->Create(ctx_, v);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().sqlstate(), "23505");
}

}  // namespace
}  // namespace korvane::testing
