// The cost of checking a bearer token without the database: tokens as sign-in issues them (an
// administrator with every seeded permission and two roles), verified and read into their claims the
// way the guard does on every request. Prints the median nanoseconds per check over several rounds:
//   seen before   - the same token on every check (a client's requests with its one token)
//   first sight   - a different token on every check (each one never checked before)
//   verify only   - the signature, format and time checks and the payload parse, without the claims
//
//   korvane-token-bench [checks per round, default 20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/service/auth_service.hpp"
#include "internal/util/jwt.hpp"

namespace {

using namespace korvane;

contract::UserResponse User(int n) {
  contract::UserResponse user;
  char id[40];
  std::snprintf(id, sizeof id, "a1000000-0000-4000-8000-%012d", n);
  user.id = *Uuid::Parse(id);
  user.name = "Administrator";
  user.email = "admin" + std::to_string(n) + "@korvane.local";
  user.is_active = true;
  return user;
}

std::vector<contract::RoleResponse> Roles() {
  return {{*Uuid::Parse("a4000000-0000-4000-8000-000000000001"), "Administrator", "admin"},
          {*Uuid::Parse("a4000000-0000-4000-8000-000000000002"), "Staff", "staff"}};
}

std::vector<std::string> Permissions() {
  return {"user.read",      "user_update", "letter_read",   "letter_create", "letter_approve",
          "letter_dispose", "master_read", "master_manage", "rbac_manage"};
}

template <class F>
double MedianNanos(int rounds, int per_round, F&& check) {
  std::vector<double> each;
  for (int r = 0; r < rounds; ++r) {
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) check(i);
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - started;
    each.push_back(took.count() / per_round);
  }
  std::sort(each.begin(), each.end());
  return each[each.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int per_round = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (per_round <= 0) per_round = 20000;
  constexpr int kRounds = 7;
  const std::string secret(48, 'k');
  service::AuthServiceImpl issuer(nullptr, secret);
  // Distinct tokens (one user each) for the first-sight checks: every round reads new ones.
  std::vector<std::string> tokens;
  for (int n = 0; n < per_round * kRounds + 1; ++n) {
    auto token = issuer.GenerateToken(User(n), Roles(), Permissions());
    if (!token) {
      std::fprintf(stderr, "token-bench: %s\n", token.error().message().c_str());
      return 1;
    }
    tokens.push_back(std::move(token->first));
  }
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A refused token would time the refusal.
  if (!issuer.ParseToken(tokens[0]) || !util::jwt::Verify(tokens[0], secret, now, util::jwt::kBearerTokenLimits)) {
    std::fprintf(stderr, "token-bench: the token does not verify\n");
    return 1;
  }
  std::size_t sink = 0;
  double seen = MedianNanos(kRounds, per_round, [&](int) { sink += issuer.ParseToken(tokens[0])->Roles.size(); });
  service::AuthServiceImpl fresh(nullptr, secret);
  int next = 1;
  double first = MedianNanos(kRounds, per_round, [&](int) { sink += fresh.ParseToken(tokens[next++])->Roles.size(); });
  double verify = MedianNanos(kRounds, per_round, [&](int) {
    sink += util::jwt::Verify(tokens[0], secret, now, util::jwt::kBearerTokenLimits)->size();
  });
  std::printf("token bytes %zu\n", tokens[0].size());
  std::printf("token check, seen before: %.0f ns\n", seen);
  std::printf("token check, first sight: %.0f ns\n", first);
  std::printf("verify only: %.0f ns\n", verify);
  return sink == 0 ? 2 : 0;
}
