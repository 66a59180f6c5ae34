#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/db/transaction.hpp"
#include "internal/processor/audit_processor.hpp"
#include "internal/repository/audit_repository.hpp"
#include "tests/support/test_env.hpp"

// A verification reads the chains in parts on connections of their own, in one snapshot: whatever the
// split, it answers as one read of every chain does. The entries are written by the server's own append
// statement, which finishes their canonical text in SQL, so the verifier's text must be the same bytes.
namespace korvane::testing {
namespace {

using appcontext::Context;
using repository::AuditFilter;

// Letter ids in key order: chains 1-5 incoming, 6-8 outgoing.
std::string Letter(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

std::string Text(const processor::AuditVerification& v) {
  std::string out = fmt::format("{} entries, {} chains", v.entries_checked, v.chains);
  if (const auto& b = v.first_break)
    out += fmt::format("; break at {} seq {}: {}", b->letter_id ? b->letter_id->ToString() : "-",
                       b->seq ? std::to_string(*b->seq) : "-", b->reason);
  return out;
}

class AuditVerifyTest : public ::testing::Test {
 protected:
  AuditVerifyTest() : pool_(TestDatabase::Get().NewPool(8)) {}

  // Eight chains of three entries, with text that JSON and SQL escape differently.
  void Chains() {
    TestDatabase::Get().TruncateAll();
    repository::AuditRepository audit(pool_);
    for (int n = 1; n <= 8; ++n)
      for (int e = 0; e < 3; ++e) {
        repository::AuditRecord record{n <= 5 ? repository::kAuditIncoming : repository::kAuditOutgoing,
                                       *Uuid::Parse(Letter(n)), e == 0 ? "letter.created" : "letter.updated"};
        if (e % 2) record.actor_user_id = *Uuid::Parse(Letter(100 + n));
        record.changes = Json{{"subject", {fmt::format("a \"b\" \\ c'd {}", e), "ünï\x01\n\ttab %s"}}};
        auto appended = audit.Append(Context(), record);
        ASSERT_TRUE(appended) << appended.error().message();
      }
  }

  std::string Verify(int max_parts, std::int64_t chains_per_part, const AuditFilter& filter = {}) {
    processor::AuditProcessorImpl verifier(
        std::make_shared<repository::AuditRepository>(pool_, max_parts, chains_per_part));
    auto verdict = verifier.Verify(Context(), filter);
    if (!verdict) return "failed: " + verdict.error().message();
    return Text(*verdict);
  }

  std::shared_ptr<db::Pool> pool_;
};

TEST_F(AuditVerifyTest, TheChainsAreReadInPartsThatCoverEveryChainOnce) {
  Chains();
  // A part only takes a connection the pool can give within a short wait, and opening a new one on a
  // busy machine can take longer: the connections are opened beforehand, so the split is the one asked.
  {
    std::vector<std::shared_ptr<db::Transaction>> held;
    for (int n = 0; n < 5; ++n) {
      auto tx = db::Transaction::Begin(*pool_, Context());
      ASSERT_TRUE(tx) << tx.error().message();
      held.push_back(*tx);
    }
  }
  repository::AuditRepository audit(pool_, 4, 2);
  auto read = audit.ReadChains(Context(), {});
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ((*read)->Parts(), 4);
  EXPECT_TRUE((*read)->Concurrent());
  std::vector<std::string> seen;
  for (int part = 0; part < 4; ++part) {
    std::string letters;
    auto done = (*read)->ReadEntries(part, [&](const repository::AuditEntryView& e) {
      letters += fmt::format("{}/{} ", e.letter_id.ToString().substr(33), e.seq);
    });
    ASSERT_TRUE(done) << done.error().message();
    seen.push_back(letters);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"001/1 001/2 001/3 002/1 002/2 002/3 ", "003/1 003/2 003/3 004/1 004/2 004/3 ",
                                            "005/1 005/2 005/3 006/1 006/2 006/3 ", "007/1 007/2 007/3 008/1 008/2 008/3 "}));
}

TEST_F(AuditVerifyTest, ASplitVerificationAnswersAsOneReadOfEveryChain) {
  struct Case {
    const char* what;
    std::vector<std::string> sql;  // run as the superuser after the chains are written
    std::string all;               // the verdict over every chain
    std::string outgoing;          // over kind=outgoing
  };
  auto at = [](int n, int seq) { return fmt::format("letter_id = '{}' AND seq = {}", Letter(n), seq); };
  const std::string intact = "24 entries, 8 chains", outgoing_intact = "9 entries, 3 chains";
  const std::vector<Case> cases{
      {"intact", {}, intact, outgoing_intact},
      {"an entry edited in the last part",
       {"UPDATE audit_entries SET action = 'letter.read' WHERE " + at(8, 2)},
       intact + "; break at " + Letter(8) + " seq 2: hash mismatch",
       outgoing_intact + "; break at " + Letter(8) + " seq 2: hash mismatch"},
      {"breaks in two parts: the one of the lower key comes first",
       {"UPDATE audit_entries SET changes = '{}' WHERE " + at(7, 1), "DELETE FROM audit_entries WHERE " + at(2, 2)},
       "23 entries, 8 chains; break at " + Letter(2) + " seq 2: entry missing",
       outgoing_intact + "; break at " + Letter(7) + " seq 1: hash mismatch"},
      {"a chain's last entry removed",
       {"DELETE FROM audit_entries WHERE " + at(6, 3)},
       "23 entries, 8 chains; break at " + Letter(6) + " seq 3: entry missing",
       "8 entries, 3 chains; break at " + Letter(6) + " seq 3: entry missing"},
  };
  for (const auto& c : cases) {
    Chains();
    for (const auto& sql : c.sql) TestDatabase::Get().AdminExec(sql);
    AuditFilter outgoing;
    outgoing.kind = std::string(repository::kAuditOutgoing);
    for (auto [parts, per_part] : {std::pair{1, std::int64_t{1}}, {4, 2}, {3, 1}}) {
      EXPECT_EQ(Verify(parts, per_part), c.all) << c.what << ", " << parts << " parts";
      EXPECT_EQ(Verify(parts, per_part, outgoing), c.outgoing) << c.what << ", " << parts << " parts";
    }
  }
}

}  // namespace
}  // namespace korvane::testing
