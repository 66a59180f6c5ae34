/*
 * Checks the ordering, search, paging and transaction use of the master-data repositories against
 * a real database. Each test starts from emptied tables, seeds rows with admin SQL and reads them
 * back through a repository on the fixture's pool. Expected names and totals are worked out from
 * those seeds, so the two have to change together.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/repository/master_repository.hpp"
#include "internal/repository/tx_manager.hpp"
#include "tests/support/test_env.hpp"

namespace korvane::testing {
namespace {

using appcontext::Context;
using repository::DepartmentRepository;
using repository::DispositionActionRepository;
using repository::InstitutionRepository;

class MasterRepositoryTest : public ::testing::Test {
 protected:
  // Totals such as 40 and 42 count whole tables, so rows left by an earlier test would break them.
  // The transaction test needs a second connection from this pool, because it reads outside the
  // transaction while that is still open.
  MasterRepositoryTest() : pool_(TestDatabase::Get().NewPool(4)) { TestDatabase::Get().TruncateAll(); }

  static void Sql(const std::string& sql) { TestDatabase::Get().AdminExec(sql); }

  // The member pointer picks the string to collect from each row. A failed result is recorded as a
  // test failure and gives an empty list, so the caller's comparison still runs.
  template <class T>
  static std::vector<std::string> Names(const Result<std::vector<T>>& rows, std::string T::*member) {
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(row.*member);
    return out;
  }

  std::shared_ptr<db::Pool> pool_;
  Context ctx_;
};

TEST_F(MasterRepositoryTest, DispositionActionsListBySortOrderWithNoneLastThenByLabel) {
  // M leads with -5, A and Z share 1 and fall back to the label, B has 2, and the NULLs C and D
  // end the list, again by label.
  Sql("INSERT INTO disposition_actions (code, label, sort_order) VALUES "
      "('b', 'B', 2), ('c', 'C', NULL), ('z', 'Z', 1), ('a', 'A', 1), ('d', 'D', NULL), ('m', 'M', -5)");
  DispositionActionRepository repo(pool_);
  EXPECT_EQ(Names(repo.List(ctx_), &entities::DispositionAction::label),
            (std::vector<std::string>{"M", "A", "Z", "B", "C", "D"}));
}

TEST_F(MasterRepositoryTest, SearchTextActsAsAPatternInBothSearches) {
  Sql("INSERT INTO institutions (name, type) VALUES ('A_B', 'x'), ('AxB', 'x'), ('AB', 'x'), "
      "('100% Juice', 'x'), ('1000 Units', 'x')");
  Sql("INSERT INTO departments (name, path) VALUES ('A_B', '/'), ('AxB', '/'), ('AB', '/')");
  InstitutionRepository institutions(pool_);
  DepartmentRepository departments(pool_);
  struct Case {
    std::string search;
    std::vector<std::string> institutions;
  };
  // The lower-case a_b finds A_B and AxB, so case is ignored; AB stays out because the underscore
  // must match a character of its own.
  for (const auto& c : std::vector<Case>{
           {"a_b", {"A_B", "AxB"}},           // "_" is any one character
           {"100%", {"100% Juice", "1000 Units"}},  // "%" is any run
           {"", {"1000 Units", "100% Juice", "A_B", "AB", "AxB"}},
       }) {
    auto found = Names(institutions.ListWithSearch(ctx_, c.search), &entities::Institution::name);
    // Multisets leave order out of the comparison but still catch a row returned twice.
    std::multiset<std::string> got(found.begin(), found.end()), want(c.institutions.begin(), c.institutions.end());
    EXPECT_EQ(got, want) << c.search;
  }
  auto page = departments.List(ctx_, "a_b", 10, 0);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(page->departments.size(), 2u);
}

TEST_F(MasterRepositoryTest, DepartmentPagesCountEveryMatchAndNeverOverlap) {
  // Forty departments with one name: only the id tells them apart, so it must decide the order, or
  // pages taken with different offsets repeat some rows and skip others.
  Sql("INSERT INTO departments (name, path) SELECT 'Unit', '/' FROM generate_series(1, 40)");
  Sql("INSERT INTO departments (name, path) VALUES ('Archive', '/'), ('Zoo', '/')");
  DepartmentRepository repo(pool_);
  std::set<Uuid> seen;
  // The offsets run 0, 7, 14, 21, 28, 35, so the last page holds 40 - 35 = 5 rows.
  for (std::int64_t offset = 0; offset < 40; offset += 7) {
    auto page = repo.List(ctx_, "unit", 7, offset);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, 40) << offset;
    EXPECT_EQ(page->departments.size(), offset == 35 ? 5u : 7u);
    for (const auto& d : page->departments) EXPECT_TRUE(seen.insert(d.id).second) << "seen twice at " << offset;
  }
  EXPECT_EQ(seen.size(), 40u);

  // An empty search matches all 42 rows, so offset 42 lies just past the last one: the page is
  // empty but the total is still reported.
  auto past_end = repo.List(ctx_, "", 10, 42);
  ASSERT_TRUE(past_end);
  EXPECT_EQ(past_end->total, 42);
  EXPECT_TRUE(past_end->departments.empty());
  auto all = repo.List(ctx_, "", 3, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->departments.front().name, "Archive");
}

TEST_F(MasterRepositoryTest, DepartmentByCodeJoinsTheCallersTransaction) {
  // The larger id is inserted first, so plain insert order would wrongly give Second.
  Sql("INSERT INTO departments (id, name, code, path) VALUES "
      "('20000000-0000-4000-8000-000000000000', 'Second', 'DUP', '/'), "
      "('10000000-0000-4000-8000-000000000000', 'First', 'DUP', '/'), "
      "('30000000-0000-4000-8000-000000000000', 'No code', NULL, '/')");
  DepartmentRepository repo(pool_);
  auto first = repo.GetByCode(ctx_, "DUP");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "First");  // the smallest id of those with the code
  auto missing = repo.GetByCode(ctx_, "NOPE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "record not found");

  repository::TxManager tx(pool_);
  auto status = tx.WithTransaction(ctx_, [&](const Context& in) -> Status {
    auto inserted = db::Exec(repository::DBFromContext(in, *pool_), in,
                             "INSERT INTO departments (name, code, path) VALUES ('Fresh', 'NEW', '/')");
    if (!inserted) return Fail(inserted.error());
    EXPECT_TRUE(repo.GetByCode(in, "NEW")) << "the uncommitted row is visible inside";
    EXPECT_FALSE(repo.GetByCode(ctx_, "NEW")) << "and only there";
    auto page = repo.List(in, "fresh", 10, 0);
    EXPECT_TRUE(page && page->total == 1);
    // The returned failure is what makes WithTransaction roll back, so the read after it finds no
    // row.
    return Fail("roll back");
  });
  EXPECT_FALSE(status);
  EXPECT_FALSE(repo.GetByCode(ctx_, "NEW"));
}

}  // namespace
}  // namespace korvane::testing
