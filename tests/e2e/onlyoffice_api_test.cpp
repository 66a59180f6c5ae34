/*
 * Plays the document editor against the OnlyOffice endpoints: a test opens an attachment through
 * the configuration call, takes the session key from the answer and posts callbacks to that key.
 * For a save the callback carries a URL on the fake editor, from which the server under test
 * downloads the bytes before it stores them, adds a version row and points the attachment at the
 * new object. The tests then read sessions, versions, error rows, attachments and the object store
 * directly. Tests of a suite share one running server, while the Attachment helper gives each
 * document a fresh id.
 */
#include <condition_variable>
#include <regex>
#include <thread>

#include "internal/client/s3_file_client.hpp"
#include "internal/util/jwt.hpp"
#include "tests/e2e/files_fixture.hpp"

namespace korvane::e2e {
namespace {

// Given to the server as its setting and expected again at the front of callbackUrl. The tests
// never call this address; Callback posts to the server's local port instead.
constexpr const char* kCallbackBase = "https://korvane.example/api/v1/onlyoffice/callback";
// Not a real document: the tests compare bytes, size and hash. The control bytes at the end would
// reveal a path that treats the content as text, and there is no zero byte, at which the literal
// would be cut short.
const std::string kEdited = "edited document bytes \x01\x02\x03";

// Takes the secret as a parameter so that a test can produce a well-formed token with a wrong
// signature. The result is dereferenced without a check, so claims that cannot be signed are not
// expected here.
std::string Sign(const OJson& claims, const std::string& secret = kEditorSecret) {
  return *util::jwt::SignHS256(claims, secret);
}

// Adds to the files fixture a server that knows the editor's secret, a fake editor with fixed
// replies, and helpers that follow the life of a session: create a document, open it, send
// callbacks, read what they changed.
class OnlyOfficeApiTest : public FilesApiTest {
 protected:
  // GoogleTest runs this once before the first test of the suite, so the server and its log carry
  // over from one test to the next.
  static void SetUpTestSuite() { StartServer(kEditorSecret, {{"CALLBACK_BASE_URL", kCallbackBase}}); }

  void SetUp() override {
    // The base set-up has to come first; the reply is installed afterwards for each test, which
    // also replaces what an earlier test installed.
    FilesApiTest::SetUp();
    // What the stand-in editor serves.
    SetEditorReply([](const testing::SeenRequest& r) {
      // The redirect leads to a file that would be served, so refusing it means not following it.
      // The huge reply is 104857601 bytes, one more than 100 MiB, and the stalling one has a body
      // of 1000 characters with stall_after at 10.
      testing::FakeReply reply;
      if (r.target == "/edited.docx") reply.body = kEdited;
      else if (r.target == "/redirect") reply = {.status = 302, .headers = {{"Location", "/edited.docx"}}};
      else if (r.target == "/huge") reply.stream_bytes = 100ull * 1024 * 1024 + 1;
      else if (r.target == "/stall") reply = {.body = std::string(1000, 's'), .stall_after = 10};
      else reply.status = 404;
      return reply;
    });
  }

  // An outgoing letter attachment with a metadata row made beforehand (the server keeps it as it is);
  // answers its id (the document id).
  static std::string Attachment(const std::string& name = "Memo.DOCX", const std::string& type = "application/msword",
                                const std::string& table = "letter_outgoing_attachments", bool metadata = true) {
    // One id serves as the attachment row's key, as the document id and as the metadata's
    // reference_id. The letter_id is a random UUID for which no letter is created.
    std::string id = Uuid::NewV4().ToString();
    // The table name is joined into the statement because SQL takes no bound parameter in that
    // place; the values are bound.
    testing::FixtureExec("INSERT INTO " + table + " (id, letter_id, file_url, file_name, file_type) VALUES (?, ?, ?, ?, ?)",
                         {id, Uuid::NewV4().ToString(), "http://files.example/original/" + id, name, type});
    // The document_type follows the table: outgoing rows get outgoing_attachment, rows of the
    // other table letter_attachment. Without this row, opening the document makes the server
    // create it, which EditRoundTrip checks.
    if (metadata)
      testing::FixtureExec("INSERT INTO document_metadata (document_id, document_type, reference_id, file_name, file_type, "
                           "file_size) VALUES (?, ?, ?, ?, ?, 1)",
                           {id, table == "letter_outgoing_attachments" ? "outgoing_attachment" : "letter_attachment", id,
                            name, type});
    return id;
  }

  // Returns the bare answer for tests that expect an error; Config builds on it for those that
  // need the configuration itself.
  static testing::HttpAnswer Configure(const std::string& doc, const std::string& type = "outgoing_attachment",
                                       const std::string& mode = "edit") {
    return Call("POST", "/api/v1/onlyoffice/config",
                OJson{{"document_id", doc}, {"document_type", type}, {"mode", mode}}.dump());
  }
  static OJson Config(const std::string& doc, const std::string& type = "outgoing_attachment",
                      const std::string& mode = "edit") {
    auto answer = Configure(doc, type, mode);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json(answer)["data"]["config"];
  }
  // Called for its effect as much as for its value: it opens a session if the document has none
  // running, and otherwise returns the key of the running one.
  static std::string Key(const std::string& doc) { return Config(doc)["document"]["key"]; }

  // A callback as the editor sends it: the body with the same members signed into "token".
  static testing::HttpAnswer Callback(const std::string& key, OJson body, bool sign = true,
                                      std::map<std::string, std::string> headers = {}) {
    // The right side of the assignment is evaluated first, so the claims are the body before it
    // has a token member. A token the test put in itself is kept, which is how forged and
    // mismatching ones get through.
    if (sign && !body.contains("token")) body["token"] = Sign(body);
    // The insertion does nothing if the caller already gave a Content-Type.
    headers.emplace("Content-Type", "application/json");
    // The client waits far longer than the 30 seconds RefusedCallbacksChangeNothing allows, so a
    // slow refusal fails on that limit and not on a client timeout.
    return testing::Http(server_->port(), "POST", "/api/v1/onlyoffice/callback/" + key, headers, body.dump(),
                         std::chrono::seconds(90));
  }

  // Everything a callback may change for the document, as one text.
  static std::string Snapshot(const std::string& doc) {
    // Runs one query with the document id as its single parameter. NULL is written out as a word,
    // so a column that turns from NULL into empty text still changes the result.
    auto q = [&](const std::string& sql) {
      auto rows = testing::FixtureExec(sql, {doc});
      std::string out;
      for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < rows.columns(); ++c) out += std::string(rows.IsNull(r, c) ? "NULL" : rows.Text(r, c)) + "|";
      return out;
    };
    // Lock and save times are part of the text, so even a lock renewed for the same user makes a
    // difference. Sessions and versions are ordered to keep two snapshots of an unchanged document
    // equal.
    return "sessions " + q("SELECT document_key, status, version, is_locked, locked_by, locked_at, last_saved_at "
                           "FROM document_sessions WHERE document_id = ? ORDER BY created_at") +
           " versions " + q("SELECT version, is_active FROM document_versions WHERE document_id = ? ORDER BY version") +
           " errors " + q("SELECT count(*) FROM document_errors WHERE document_id = ?") +
           " url " + q("SELECT file_url FROM letter_outgoing_attachments WHERE id = ?") +
           " stored " + std::to_string(StoreCount("documents", "onlyoffice/" + doc + "/"));
  }

  // Callers read the columns by position: 0 status, 1 version, 2 is_locked, 3 locked_by, 4
  // last_saved_at. A new column belongs at the end, or their indexes shift.
  static db::Rows Session(const std::string& key) {
    return testing::FixtureExec("SELECT status, version, is_locked, locked_by, last_saved_at FROM document_sessions "
                                "WHERE document_key = ?", {key});
  }
};

TEST_F(OnlyOfficeApiTest, ConfigurationIsSignedAndNamesTheSession) {
  std::string doc = Attachment();
  auto answer = Configure(doc);
  ASSERT_EQ(answer.status, 200) << answer.body;
  OJson data = Json(answer)["data"];
  EXPECT_EQ(data["document_server_url"], editor_->Url(""));
  OJson config = data["config"];
  std::vector<std::string> members;
  for (auto& [k, v] : config.items()) members.push_back(k);
  // Compared as a list, so the order of the members counts as well as their presence, with the
  // token last.
  EXPECT_EQ(members, (std::vector<std::string>{"document", "documentType", "editorConfig", "type", "token"}));
  std::string key = config["document"]["key"];
  std::string user = user_.id.ToString();
  // Taken from the ending of the name, in lower case; the stored type application/msword does not
  // decide it.
  EXPECT_EQ(config["document"]["fileType"], "docx");
  EXPECT_EQ(config["document"]["title"], "Memo.DOCX");
  EXPECT_EQ(config["document"]["url"], "http://files.example/original/" + doc);
  EXPECT_EQ(config["document"]["permissions"],
            (OJson{{"comment", true}, {"download", true}, {"edit", true}, {"fillForms", true},
                   {"modifyContentControl", false}, {"modifyFilter", false}, {"print", true}, {"review", true}}));
  EXPECT_EQ(config["document"]["info"]["owner"], "User-" + user);
  // The upload time changes from run to run, so its form is checked and not its value.
  EXPECT_TRUE(std::regex_match(std::string(config["document"]["info"]["uploaded"]),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  EXPECT_EQ(config["documentType"], "word");
  // The key at the end of the path is how a later callback finds its session.
  EXPECT_EQ(config["editorConfig"]["callbackUrl"], std::string(kCallbackBase) + "/" + key);
  EXPECT_EQ(config["editorConfig"]["lang"], "en");
  EXPECT_EQ(config["editorConfig"]["mode"], "edit");
  EXPECT_EQ(config["editorConfig"]["user"], (OJson{{"id", user}, {"name", "User-" + user}}));
  EXPECT_EQ(config["editorConfig"]["customization"],
            (OJson{{"autosave", true}, {"comments", true}, {"compactHeader", false}, {"compactToolbar", false},
                   {"forcesave", true}, {"showReviewChanges", false}, {"zoom", 100}}));
  EXPECT_EQ(config["type"], "desktop");

  // An independent decoder verifies the token; its claims are the configuration without the token.
  std::string claims = testing::ShellOutput("/usr/bin/python3 -c 'import jwt,sys,json; print(json.dumps(jwt.decode(sys.argv[1], "
                             "\"editor-secret\", algorithms=[\"HS256\"])))' " + std::string(config["token"]));
  OJson without = config;
  without.erase("token");
  // Both sides are parsed into the plain json type, which sorts its members, so order plays no
  // part here. Output that is no JSON, such as a decoder error, becomes a discarded value and
  // fails the comparison instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(claims, nullptr, false), nlohmann::json::parse(without.dump()));

  // Shared while the session lasts; the session reads back by key.
  EXPECT_EQ(Key(doc), key);
  auto session = Call("GET", "/api/v1/onlyoffice/session/" + key);
  ASSERT_EQ(session.status, 200) << session.body;
  OJson s = Json(session)["data"];
  EXPECT_EQ(s["document_id"], doc);
  EXPECT_EQ(s["status"], 0);
  EXPECT_EQ(s["version"], 1);
  // A session that is not locked leaves the member out instead of sending null.
  EXPECT_FALSE(s.contains("locked_by"));
  EXPECT_EQ(Json(Call("GET", "/api/v1/onlyoffice/session/nope")), PlainError(500, "record not found"));

  auto settings = Call("GET", "/api/v1/onlyoffice/settings");
  EXPECT_EQ(Json(settings)["data"], (OJson{{"url", editor_->Url("")}}));
  // Searches the raw body and not one member, so the secret would be found under whatever name it
  // came back.
  EXPECT_EQ(settings.body.find(kEditorSecret), std::string::npos);
}

TEST_F(OnlyOfficeApiTest, FileTypeFamilyModeAndKind) {
  // The extension comes from the name, else from the file type: ".pdf" loses its dot, while
  // "application/pdf" is taken whole, matches no family and falls to slide like zip. The kind is
  // embedded for incoming_attachment but desktop for letter_incoming_attachment, although both
  // name the same table.
  struct Case {
    std::string name, file_type, document_type, mode;
    std::string ext, family, kind;
    bool edit;
  } cases[] = {
      {"Memo.DOCX", "application/msword", "outgoing_attachment", "edit", "docx", "word", "desktop", true},
      {"scan", ".pdf", "outgoing_attachment", "view", "pdf", "word", "desktop", false},
      {"scan", "application/pdf", "outgoing_attachment", "view", "application/pdf", "slide", "desktop", false},
      {"data.zip", "zip", "letter_outgoing_attachment", "edit", "zip", "slide", "desktop", true},
      {"deck.ppt", "ppt", "incoming_attachment", "edit", "ppt", "presentation", "embedded", true},
      {"book.xlsx", "xlsx", "letter_incoming_attachment", "view", "xlsx", "cell", "desktop", false},
  };
  for (const auto& c : cases) {
    // Both spellings of the incoming type contain this word, so the row lands in the table the
    // server will search.
    bool incoming = c.document_type.find("incoming") != std::string::npos;
    std::string doc = Attachment(c.name, c.file_type, incoming ? "letter_incoming_attachments" : "letter_outgoing_attachments");
    OJson config = Config(doc, c.document_type, c.mode);
    EXPECT_EQ(config["document"]["fileType"], c.ext) << c.name << " " << c.file_type;
    EXPECT_EQ(config["documentType"], c.family) << c.name;
    EXPECT_EQ(config["type"], c.kind) << c.document_type;
    // Both permissions follow the requested mode: edit grants editing and review, view grants
    // neither.
    EXPECT_EQ(config["document"]["permissions"]["edit"], c.edit);
    EXPECT_EQ(config["document"]["permissions"]["review"], c.edit);
    EXPECT_EQ(config["editorConfig"]["mode"], c.mode);
  }
}

TEST_F(OnlyOfficeApiTest, ConfigurationAndLockErrors) {
  auto broken = Call("POST", "/api/v1/onlyoffice/config", "{not json");
  EXPECT_EQ(broken.status, 400);
  // Only the beginning is compared, because what follows depends on the JSON parser's own wording.
  EXPECT_TRUE(Json(broken)["error"].get<std::string>().starts_with("invalid request body: ")) << broken.body;
  EXPECT_EQ(Configure("not-a-uuid").status, 400);
  std::string doc = Attachment();
  // The document exists, so the unsupported type is the sole cause of the failure. The next case
  // turns this round, with a supported type and an id that has no row.
  EXPECT_EQ(Json(Configure(doc, "memo")),
            PlainError(500, "failed to get document details: unsupported document type: memo"));
  std::string missing = Uuid::NewV4().ToString();
  EXPECT_EQ(Json(Configure(missing)),
            PlainError(500, "failed to get document details: failed to get outgoing attachment: record not found"));
  // An opening that fails leaves no session behind.
  for (const auto& id : {doc, missing})
    EXPECT_EQ(testing::FixtureExec("SELECT count(*) FROM document_sessions WHERE document_id = ?", {id}).Text(0, 0), "0");

  std::string fresh = Attachment();
  // A malformed id is refused with 400 before a session is looked for; a valid id without a
  // session gets 500.
  EXPECT_EQ(Json(Call("POST", "/api/v1/onlyoffice/lock/nope")), PlainError(400, "invalid document id"));
  EXPECT_EQ(Json(Call("POST", "/api/v1/onlyoffice/lock/" + fresh)),
            PlainError(500, "failed to get document session: record not found"));
  // Opens the session; the same lock call that failed just above now succeeds.
  Key(fresh);
  EXPECT_EQ(Json(Call("POST", "/api/v1/onlyoffice/lock/" + fresh)), (OJson{{"message", "document locked"}}));
  EXPECT_EQ(Json(Call("POST", "/api/v1/onlyoffice/unlock/" + fresh)), (OJson{{"message", "document unlocked"}}));
  // Goes through the plain HTTP helper without credentials, unlike the calls before it.
  EXPECT_EQ(testing::Http(server_->port(), "POST", "/api/v1/onlyoffice/lock/" + fresh).status, 401);
}

// Attachment rows as the letters write them, with no metadata row: opening one in the editor is what
// makes the row that lets the final save re-point it.
TEST_F(OnlyOfficeApiTest, EditRoundTrip) {
  // An incoming attachment is recorded in the metadata as letter_attachment, an outgoing one under
  // its own name. Both must lead a final save back to the right table.
  struct Case {
    std::string table, document_type, metadata_type;
  } cases[] = {
      {"letter_incoming_attachments", "letter_incoming_attachment", "letter_attachment"},
      {"letter_outgoing_attachments", "outgoing_attachment", "outgoing_attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    std::string doc = Attachment("Memo.DOCX", "application/msword", c.table, false);
    OJson config = Config(doc, c.document_type);
    std::string key = config["document"]["key"];
    auto metadata = testing::FixtureExec("SELECT document_type, reference_id, file_name, file_type, mime_type "
                                         "FROM document_metadata WHERE document_id = ?", {doc});
    // Stops the test here, since the lines below read row 0.
    ASSERT_EQ(metadata.size(), 1);
    EXPECT_EQ(metadata.Text(0, 0), c.metadata_type);
    EXPECT_EQ(metadata.Text(0, 1), doc);
    EXPECT_EQ(metadata.Text(0, 2), "Memo.DOCX");
    EXPECT_EQ(metadata.Text(0, 3), "application/msword");
    EXPECT_EQ(metadata.Text(0, 4), "application/msword");

    // Status 1 with a user reports that editing has begun, and it locks the session.
    auto editing = Callback(key, {{"key", key}, {"status", 1}, {"users", {user_.id.ToString()}}});
    EXPECT_EQ(Json(editing), (OJson{{"error", 0}}));
    auto s = Session(key);
    EXPECT_EQ(s.Text(0, 0), "1");
    EXPECT_EQ(s.Text(0, 2), "t");
    EXPECT_EQ(s.Text(0, 3), "00000000-0000-0000-0000-000000000000");  // a callback has no acting user

    // The final save: the token travels in the Authorization header this time.
    OJson save{{"key", key}, {"status", 2}, {"url", editor_->Url("/edited.docx")}, {"changesurl", "http://x/changes.zip"}};
    // Sending is told not to sign, so the body has no token; the signature over the same members
    // is found in the header alone.
    auto saved = Callback(key, save, false, {{"Authorization", "Bearer " + Sign(save)}});
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(Json(saved), (OJson{{"error", 0}})) << server_->Stdout().substr(0, 2000);

    auto version = testing::FixtureExec("SELECT version, is_active, file_size, file_url, changes_url, saved_by "
                                        "FROM document_versions WHERE document_id = ?", {doc});
    ASSERT_EQ(version.size(), 1);
    // The first save becomes version 2, because 1 stands for the original file, which gets no row
    // of its own.
    EXPECT_EQ(version.Text(0, 0), "2");
    EXPECT_EQ(version.Text(0, 1), "t");
    EXPECT_EQ(version.Text(0, 2), std::to_string(kEdited.size()));
    EXPECT_EQ(version.Text(0, 4), "http://x/changes.zip");
    // The save callback names no user, yet the version is credited to the one who opened the
    // document.
    EXPECT_EQ(version.Text(0, 5), user_.id.ToString());
    std::string url(version.Text(0, 3));
    // Named by the content's SHA-256, so two saves of the same bytes store one object.
    EXPECT_TRUE(std::regex_match(url, std::regex(StoreUrl() + "documents/onlyoffice/" + doc + R"(/\d{4}/\d{2}/\d{2}/)" +
                                                 client::Sha256Hex(kEdited) + R"(\.docx)")))
        << url;
    // The attachment now names the stored object, and the store serves the saved bytes there.
    EXPECT_EQ(testing::FixtureExec("SELECT file_url FROM " + c.table + " WHERE id = ?", {doc}).Text(0, 0), url);
    // The store's base URL ends in a slash. Cutting one character less than its length keeps that
    // slash, so the path begins with /documents/.
    auto stored = StoreGet(url.substr(StoreUrl().size() - 1));
    EXPECT_EQ(stored.body, kEdited);
    // The content type matches the docx ending of the stored object and not the application/msword
    // kept in the attachment row.
    EXPECT_EQ(stored.Header("Content-Type").value_or(""),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    // After the final save the session has status 2 and version 2, the lock and its holder are
    // gone, and the time of the save is set.
    s = Session(key);
    EXPECT_EQ(s.Text(0, 0), "2");
    EXPECT_EQ(s.Text(0, 1), "2");
    EXPECT_EQ(s.Text(0, 2), "f");
    EXPECT_TRUE(s.IsNull(0, 3));
    EXPECT_FALSE(s.IsNull(0, 4));

    // The session is over: nothing to lock, and the next configuration starts a new session at version 1
    // and hands out the saved file.
    EXPECT_EQ(Json(Call("POST", "/api/v1/onlyoffice/lock/" + doc)),
              PlainError(500, "failed to get document session: record not found"));
    OJson next = Config(doc, c.document_type);
    std::string next_key = next["document"]["key"];
    EXPECT_NE(next_key, key);
    EXPECT_EQ(next["document"]["url"], url);
    // A new session shows version 1 again although the document has reached 2.
    // RepeatedAndLateSaves shows that the next save goes on from the document's highest number.
    EXPECT_EQ(Session(next_key).Text(0, 1), "1");
  }
}

// The editor repeats a save it did not see answered, and reports saves after the session it names has
// ended; a repeat stores nothing, new bytes always become the next version.
TEST_F(OnlyOfficeApiTest, RepeatedAndLateSaves) {
  // Replaces the replies from SetUp: the name in the path determines the content. "content " has 8
  // characters, so a gives 9 bytes, bb 10, ccc 11 and dddd 12, and the size tells versions apart.
  SetEditorReply([](const testing::SeenRequest& r) {
    testing::FakeReply reply;
    if (r.target.starts_with("/file/")) reply.body = "content " + r.target.substr(6);
    else reply.status = 404;
    return reply;
  });
  std::string doc = Attachment();
  std::string key = Key(doc);
  // Captures key by reference, so once key is reassigned further down the same helper saves into
  // the new session.
  auto save = [&](int status, const std::string& name) {
    return Json(Callback(key, {{"key", key}, {"status", status}, {"url", editor_->Url("/file/" + name)}}));
  };
  // One text per document, for example 2:f:9,3:t:9 for an inactive version 2 and an active version
  // 3 of 9 bytes each.
  auto versions = [&] {
    auto rows = testing::FixtureExec("SELECT string_agg(version || ':' || CASE WHEN is_active THEN 't' ELSE 'f' END || ':' "
                                     "|| file_size, ',' ORDER BY version) FROM document_versions WHERE document_id = ?",
                                     {doc});
    return std::string(rows.Text(0, 0));
  };
  auto attachment_url = [&] {
    return std::string(testing::FixtureExec("SELECT file_url FROM letter_outgoing_attachments WHERE id = ?", {doc})
                           .Text(0, 0));
  };
  // A force save adds an inactive version, a final save an active one. The same bytes are
  // therefore stored as version 2 and again as 3 when the final save follows, but a further repeat
  // adds nothing. The late force save of ccc leaves version 4 active and yet moves the attachment
  // to ccc.
  struct Step {
    std::string why;
    int status;
    std::string name;       // the file the editor offers ("content " + name)
    std::string versions;   // number:active:size after it
    std::string session;    // status|version of the session after it
    std::string url_of;     // whose object the attachment names afterwards
  } steps[] = {
      {"force save", 6, "a", "2:f:9", "0|2", "a"},
      {"force save repeated", 6, "a", "2:f:9", "0|2", "a"},
      {"final save of the force-saved bytes", 2, "a", "2:f:9,3:t:9", "2|3", "a"},
      {"final save repeated after the session ended", 2, "a", "2:f:9,3:t:9", "2|3", "a"},
      {"force save of the active bytes", 6, "a", "2:f:9,3:t:9", "2|3", "a"},
      {"new bytes after the session ended", 2, "bb", "2:f:9,3:f:9,4:t:10", "2|4", "bb"},
      {"late force save of new bytes", 6, "ccc", "2:f:9,3:f:9,4:t:10,5:f:11", "2|5", "ccc"},
  };
  // The steps share one document and build on each other, so a new one changes the expected lists
  // of those after it.
  for (const auto& step : steps) {
    EXPECT_EQ(save(step.status, step.name), (OJson{{"error", 0}})) << step.why;
    EXPECT_EQ(versions(), step.versions) << step.why;
    auto s = Session(key);
    EXPECT_EQ(std::string(s.Text(0, 0)) + "|" + std::string(s.Text(0, 1)), step.session) << step.why;
    // Objects are named by the hash of their content, so the URL tells which bytes the attachment
    // points to.
    EXPECT_NE(attachment_url().find(client::Sha256Hex("content " + step.name)), std::string::npos) << step.why;
  }
  // One object per distinct content, and the saves after the end are in the log.
  EXPECT_EQ(StoreCount("documents", "onlyoffice/" + doc + "/"), 3);
  EXPECT_NE(server_->Stdout().find("for the ended session " + key), std::string::npos);
  // The next opening starts a new session whose saves continue the document's numbers.
  std::string next = Key(doc);
  ASSERT_NE(next, key);
  key = next;
  // Continues at 6 although the session is new. The final save takes the active mark from version
  // 4, while 5 remains the inactive force save it was.
  EXPECT_EQ(save(2, "dddd"), (OJson{{"error", 0}}));
  EXPECT_EQ(versions(), "2:f:9,3:f:9,4:f:10,5:f:11,6:t:12");
  EXPECT_EQ(std::string(Session(next).Text(0, 1)), "6");
}

// Two callbacks whose downloads are in flight at the same moment.
TEST_F(OnlyOfficeApiTest, SimultaneousFinalSaves) {
  std::mutex mu;
  std::condition_variable arrived;
  int waiting = 0;
  SetEditorReply([&](const testing::SeenRequest& r) {
    std::unique_lock lock(mu);
    // The first download waits here and gives up the lock while waiting; the second raises the
    // count to an even number and wakes it. Each case makes two downloads, so the count is even
    // again when the next case starts. The 10 seconds keep a missing second download from blocking
    // the test.
    ++waiting;
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return waiting % 2 == 0; });
    return testing::FakeReply{.body = "content " + r.target.substr(1)};
  });
  // Equal bytes must end as one version although both callbacks got past the download together.
  // Different bytes give two versions with the later one active, whichever of the two files that
  // is.
  struct Case {
    std::string why, first, second;
    std::string versions;
  } cases[] = {
      {"same bytes", "same", "same", "2:t"},
      {"different bytes", "one", "two", "2:f,3:t"},
  };
  for (const auto& c : cases) {
    std::string doc = Attachment();
    std::string key = Key(doc);
    // Each thread writes its own element, and both are joined before the elements are read, so no
    // lock is needed.
    OJson answers[2];
    std::thread a([&] { answers[0] = Json(Callback(key, {{"key", key}, {"status", 2}, {"url", editor_->Url("/" + c.first)}})); });
    std::thread b([&] { answers[1] = Json(Callback(key, {{"key", key}, {"status", 2}, {"url", editor_->Url("/" + c.second)}})); });
    a.join();
    b.join();
    EXPECT_EQ(answers[0], (OJson{{"error", 0}})) << c.why;
    EXPECT_EQ(answers[1], (OJson{{"error", 0}})) << c.why;
    auto rows = testing::FixtureExec(
        "SELECT string_agg(version || ':' || CASE WHEN is_active THEN 't' ELSE 'f' END, ',' ORDER BY version), "
        "max(version) FILTER (WHERE is_active) FROM document_versions WHERE document_id = ?", {doc});
    EXPECT_EQ(rows.Text(0, 0), c.versions) << c.why;
    // The attachment and the session name what the last commit stored.
    auto active = testing::FixtureExec("SELECT file_url FROM document_versions WHERE document_id = ? AND is_active", {doc});
    // Which save commits last is not fixed, so the attachment is compared with the version marked
    // active and not with a certain file.
    EXPECT_EQ(testing::FixtureExec("SELECT file_url FROM letter_outgoing_attachments WHERE id = ?", {doc}).Text(0, 0),
              active.Text(0, 0)) << c.why;
    EXPECT_EQ(Session(key).Text(0, 1), rows.Text(0, 1)) << c.why;
  }
}

// Sends one callback per case to a document of its own and checks the reply, the session, the
// versions and the error rows. Status 6 stores a version but leaves the session at 0; 3 and 7 are
// kept as the status and add an error row; 0 and 5 change nothing; the unknown 9 is answered with
// error 1.
TEST_F(OnlyOfficeApiTest, Statuses) {
  struct Case {
    std::string why;
    std::function<OJson(const std::string& key)> body;
    // The number in the JSON answer; the HTTP status is 200 in all of these cases, even for the
    // unknown callback status.
    int error;
    std::string after;  // status, version, locked of the session afterwards
    std::string versions;  // version:active list
    int errors;
    int ended = 0;  // the status that ended the session before the callback (0: a fresh session)
  } cases[] = {
      {"force save", [](auto key) { return OJson{{"key", key}, {"status", 6}, {"url", editor_->Url("/edited.docx")}}; },
       0, "0|2|f", "2:f", 0},
      {"save error", [](auto key) { return OJson{{"key", key}, {"status", 3}, {"userdata", "u"}}; }, 0, "3|1|f", "", 1},
      {"force save error", [](auto key) { return OJson{{"key", key}, {"status", 7}}; }, 0, "7|1|f", "", 1},
      {"closed", [](auto key) { return OJson{{"key", key}, {"status", 4}}; }, 0, "4|1|f", "", 0},
      {"no document", [](auto key) { return OJson{{"key", key}, {"status", 0}}; }, 0, "0|1|f", "", 0},
      {"command answer", [](auto key) { return OJson{{"key", key}, {"status", 5}}; }, 0, "0|1|f", "", 0},
      {"unknown status", [](auto key) { return OJson{{"key", key}, {"status", 9}}; }, 1, "0|1|f", "", 0},
      {"editing without users", [](auto key) { return OJson{{"key", key}, {"status", 1}}; }, 0, "1|1|f", "", 0},
      // Late reports for an ended session leave it ended, so its key is never handed out again.
      {"editing after the final save",
       [](auto key) { return OJson{{"key", key}, {"status", 1}, {"users", {"u1"}}}; }, 0, "2|1|f", "", 0, 2},
      {"editing after close",
       [](auto key) { return OJson{{"key", key}, {"status", 1}, {"users", {"u1"}}}; }, 0, "4|1|f", "", 0, 4},
      {"save error after the final save", [](auto key) { return OJson{{"key", key}, {"status", 3}}; }, 0, "2|1|f", "",
       1, 2},
  };
  for (const auto& c : cases) {
    std::string doc = Attachment();
    std::string key = Key(doc);
    // Writes the ended status straight into the row instead of saving a file, so such a session
    // still has version 1 and no version rows exist.
    if (c.ended)
      testing::FixtureExec("UPDATE document_sessions SET status = ? WHERE document_key = ?",
                           {std::to_string(c.ended), key});
    auto answer = Callback(key, c.body(key));
    EXPECT_EQ(answer.status, 200) << c.why;
    EXPECT_EQ(Json(answer), (OJson{{"error", c.error}})) << c.why;
    auto s = Session(key);
    EXPECT_EQ(std::string(s.Text(0, 0)) + "|" + std::string(s.Text(0, 1)) + "|" + std::string(s.Text(0, 2)), c.after)
        << c.why;
    // An aggregate over no rows yields NULL; coalesce turns that into the empty text which cases
    // without a version expect.
    auto versions = testing::FixtureExec(
        "SELECT coalesce(string_agg(version || ':' || CASE WHEN is_active THEN 't' ELSE 'f' END, ','), '') "
        "FROM document_versions WHERE document_id = ?", {doc});
    EXPECT_EQ(versions.Text(0, 0), c.versions) << c.why;
    auto errors = testing::FixtureExec("SELECT error_msg, details::text FROM document_errors WHERE document_id = ?", {doc});
    // Has to stop the test on a mismatch, because the block below reads row 0.
    ASSERT_EQ(errors.size(), c.errors) << c.why;
    if (c.errors) {
      OJson details = OJson::parse(errors.Text(0, 1));
      EXPECT_EQ(details["key"], key);
      // The details keep what the callback reported, such as its key, but must not keep the token.
      EXPECT_FALSE(details.contains("token")) << c.why;
    }
    // Opening the document once more must start another session, which proves that the late report
    // did not revive the ended one.
    if (c.ended) EXPECT_NE(Key(doc), key) << c.why;
  }
  // A key without session.
  EXPECT_EQ(Json(Callback("no-such-key", {{"key", "no-such-key"}, {"status", 2}})), (OJson{{"error", 1}}));
}

TEST_F(OnlyOfficeApiTest, SignedMembersAreTheOnesActedOn) {
  struct Case {
    std::string why;
    bool nested;
  } cases[] = {{"claims at the top", false}, {"claims under payload", true}};
  for (const auto& c : cases) {
    std::string doc = Attachment();
    std::string key = Key(doc);
    OJson signed_members{{"key", key}, {"status", 4}};
    // The body asks for a save with a URL that would work, while the token says closed. Callback
    // finds a token already present and does not sign the body over it.
    OJson body{{"key", key}, {"status", 2}, {"url", editor_->Url("/edited.docx")},
               {"token", Sign(c.nested ? OJson{{"payload", signed_members}} : signed_members)}};
    EXPECT_EQ(Json(Callback(key, body)), (OJson{{"error", 0}})) << c.why;
    EXPECT_EQ(Session(key).Text(0, 0), "4") << c.why;  // closed, as signed; not saved as the body said
    // A row here would mean that the unsigned members had been followed.
    EXPECT_EQ(testing::FixtureExec("SELECT count(*) FROM document_versions WHERE document_id = ?", {doc}).Text(0, 0), "0");
  }
}

TEST_F(OnlyOfficeApiTest, RefusedCallbacksChangeNothing) {
  // A server on another port of the same host that would serve the file.
  static testing::FakeHttpServer elsewhere([](const testing::SeenRequest&) { return testing::FakeReply{.body = kEdited}; });
  // Header of a token that claims to need no signature. The case below adds the payload and a
  // final dot with nothing after it, which gives the three-part form of a token.
  std::string none_header = util::jwt::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
  struct Case {
    std::string why;
    // The body and token for the key; raw text instead when `raw` is set.
    std::function<OJson(const std::string& key)> body;
    // The usual refusal is HTTP 200 with error 1, so cases that give no numbers expect that. A
    // body that cannot be read gets 400 and error 2, a key that differs from the path 400 and
    // error 1.
    int status = 200, error = 1;
    std::string raw = {};
    bool sign = true;
  } cases[] = {
      {"no token", [](auto key) { return OJson{{"key", key}, {"status", 4}}; }, 200, 1, "", false},
      {"other secret", [](auto key) {
         OJson b{{"key", key}, {"status", 4}};
         b["token"] = Sign(b, "not-the-secret");
         return b;
       }},
      {"unsigned token", [&](auto key) {
         OJson b{{"key", key}, {"status", 4}};
         // The payload is the body before the token is added, so it agrees with the request in all
         // members and the missing signature is what is left to refuse.
         b["token"] = none_header + "." + util::jwt::Base64UrlEncode(b.dump()) + ".";
         return b;
       }},
      {"foreign algorithm", [](auto key) {
         OJson b{{"key", key}, {"status", 4}};
         b["token"] = testing::ShellOutput("/usr/bin/python3 -c 'import jwt,sys; print(jwt.encode({\"key\": sys.argv[1], \"status\": 4}, "
                            "\"editor-secret\", algorithm=\"HS256\", headers={\"alg\": \"RS256\"}))' " + key);
         return b;
       }},
      {"expired token", [](auto key) {
         OJson b{{"key", key}, {"status", 4}};
         // An exp of 1000 seconds after the epoch lies in 1970. The signature and the members are
         // right, so expiry is the sole ground for refusal.
         b["token"] = Sign(OJson{{"key", key}, {"status", 4}, {"exp", 1000}});
         return b;
       }},
      {"token for another key", [](auto key) {
         OJson b{{"key", key}, {"status", 4}};
         // The signature is good and the body names the right key; the signed key is the part that
         // does not fit the path.
         b["token"] = Sign(OJson{{"key", "other_key"}, {"status", 4}});
         return b;
       }},
      {"body key differs", [](auto) { return OJson{{"key", "other_key"}, {"status", 4}}; }, 400, 1},
      {"not json", nullptr, 400, 2, "{\"status\": 4,"},
      {"status of the wrong type", nullptr, 400, 2, "{\"status\": \"4\"}"},
      {"save without url", [](auto key) { return OJson{{"key", key}, {"status", 2}}; }},
      // Both would serve the file: only the address check refuses them.
      {"other host name", [](auto key) {
         return OJson{{"key", key}, {"status", 2}, {"url", "http://localhost:" + std::to_string(editor_->port()) + "/edited.docx"}};
       }},
      {"other port", [](auto key) { return OJson{{"key", key}, {"status", 2}, {"url", elsewhere.Url("/edited.docx")}}; }},
      {"other scheme", [](auto key) {
         // Host and port are those of the editor, so the scheme is the one difference.
         return OJson{{"key", key}, {"status", 2}, {"url", "https://127.0.0.1:" + std::to_string(editor_->port()) + "/edited.docx"}};
       }},
      {"file url", [](auto key) { return OJson{{"key", key}, {"status", 2}, {"url", "file:///etc/passwd"}}; }},
      {"redirect", [](auto key) { return OJson{{"key", key}, {"status", 2}, {"url", editor_->Url("/redirect")}}; }},
      {"missing file", [](auto key) { return OJson{{"key", key}, {"status", 6}, {"url", editor_->Url("/missing")}}; }},
      {"past 100 MiB", [](auto key) { return OJson{{"key", key}, {"status", 2}, {"url", editor_->Url("/huge")}}; }},
      {"stalled download", [](auto key) { return OJson{{"key", key}, {"status", 2}, {"url", editor_->Url("/stall")}}; }},
  };
  for (const auto& c : cases) {
    std::string doc = Attachment();
    std::string key = Key(doc);
    // Brings the session into editing first, so it holds a status, a lock and a lock time that a
    // refused callback could damage.
    ASSERT_EQ(Json(Callback(key, {{"key", key}, {"status", 1}, {"users", {"u1"}}})), (OJson{{"error", 0}}));
    std::string before = Snapshot(doc);
    auto started = std::chrono::steady_clock::now();
    testing::HttpAnswer answer;
    // Raw text goes out exactly as written and without a token, since it cannot pass through an
    // OJson and be signed.
    if (!c.raw.empty())
      answer = testing::Http(server_->port(), "POST", "/api/v1/onlyoffice/callback/" + key,
                             {{"Content-Type", "application/json"}}, c.raw);
    else
      answer = Callback(key, c.body(key), c.sign);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.status, c.status) << c.why << ": " << answer.body;
    EXPECT_EQ(Json(answer), (OJson{{"error", c.error}})) << c.why;
    // The heart of the test: after a refusal nothing in sessions, versions, error rows, the
    // attachment or the store may differ.
    EXPECT_EQ(Snapshot(doc), before) << c.why;
    // Matters above all for the stalled download, which must be given up by the server itself well
    // before the client's 90 seconds.
    EXPECT_LT(took, std::chrono::seconds(30)) << c.why;
  }
  // A key of 10 000 characters has no session.
  std::string long_key(10000, 'k');
  EXPECT_EQ(Json(Callback(long_key, {{"key", long_key}, {"status", 4}})), (OJson{{"error", 1}}));
  // The secret never reaches the log, and the address check kept the other server untouched.
  EXPECT_EQ(server_->Stdout().find(kEditorSecret), std::string::npos);
  // No request at all may have arrived, so the address has to be checked before the download and
  // not after it.
  EXPECT_EQ(elsewhere.Hits(), 0u);
}

// Without a configured secret nothing can prove where a callback came from: every one is refused, and
// configurations carry no token.
class OnlyOfficeWithoutSecretTest : public OnlyOfficeApiTest {
 protected:
  // Hides the base class's function of the same name, so this suite starts a server of its own,
  // without the callback base. SetUp and the helpers are still inherited.
  static void SetUpTestSuite() { StartServer(""); }
};

TEST_F(OnlyOfficeWithoutSecretTest, CallbacksAreRefusedAndConfigurationsUnsigned) {
  std::string doc = Attachment();
  OJson config = Config(doc);
  EXPECT_FALSE(config.contains("token"));
  std::string key = config["document"]["key"];
  std::string before = Snapshot(doc);
  // The second pass signs with the secret the other suite's server uses. Here it must be refused
  // just like a callback without a token.
  for (bool sign : {false, true}) {
    auto answer = Callback(key, {{"key", key}, {"status", 4}}, sign);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Json(answer), (OJson{{"error", 1}}));
  }
  // Status 4 would have closed the session, so an unchanged snapshot shows that neither callback
  // was acted on.
  EXPECT_EQ(Snapshot(doc), before);
}

}  // namespace
}  // namespace korvane::e2e
