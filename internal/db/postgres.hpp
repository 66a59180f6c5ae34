#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.hpp"
#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/metrics_text.hpp"

namespace korvane::db {

using appcontext::Context;
using Clock = std::chrono::steady_clock;

// The bound of a database call whose context carries no deadline (a request's deadline is never
// longer): nothing waits on the database without one.
inline constexpr auto kDefaultDeadline = std::chrono::seconds(30);

// One bound value in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// The kinds an error can have, for counting statement errors by kind.
inline constexpr std::size_t kErrorKinds = static_cast<std::size_t>(ErrorKind::kOutside) + 1;
// The kind as a metric label ("unavailable", "duplicate", ...).
std::string_view ErrorKindLabel(ErrorKind kind);
// Statements that failed with an error of the kind, on every connection of the process since it started.
std::uint64_t StatementErrors(ErrorKind kind);

// The rows (or the row count) of one statement. Cheap to copy.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* result);

  int size() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }
  bool empty() const noexcept { return size() == 0; }
  int columns() const noexcept { return result_ ? PQnfields(result_.get()) : 0; }
  // The index of a result column by name, -1 when the statement returned no such column.
  int Column(std::string_view name) const;
  bool IsNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string_view Text(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
  }
  // The column's text, nullopt for SQL NULL or a column the statement did not return.
  std::optional<std::string_view> Value(int row, int column) const {
    if (column < 0 || IsNull(row, column)) return std::nullopt;
    return Text(row, column);
  }
  std::optional<std::string_view> Value(int row, std::string_view column) const { return Value(row, Column(column)); }
  // Rows written by an INSERT, UPDATE or DELETE.
  std::int64_t Affected() const;
  // The command tag ("INSERT 0 1", "COMMIT", "ROLLBACK", …).
  std::string_view CommandTag() const { return result_ ? PQcmdStatus(result_.get()) : ""; }

 private:
  std::shared_ptr<PGresult> result_;
};

// Where statements run: the pool, or an open transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one statement with $n placeholders. Bounded by the context's deadline when it has one.
  virtual Result<Rows> Run(const Context& ctx, const std::string& sql, const Params& params) = 0;
};

// The libpq connection settings derived from the configuration.
struct ConnectSettings {
  std::vector<std::pair<std::string, std::string>> keywords;
  static ConnectSettings FromConfig(const config::Database& database);
};

class Connection {
 public:
  // Connects without blocking past the deadline (kDefaultDeadline from now when none). When `abandon`
  // is given, the attempt also gives up soon after it turns true (a pool shutting down).
  static Result<std::unique_ptr<Connection>> Open(const ConnectSettings& settings,
                                                  std::optional<Clock::time_point> deadline = std::nullopt,
                                                  const std::atomic<bool>* abandon = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement, bounded by the deadline (kDefaultDeadline from now when none): the server's
  // statement_timeout is set from it, and a statement still unanswered when it passes ends the
  // connection (nothing waits for a server that does not answer, not even a cancel request).
  Result<Rows> Exec(const std::string& sql, const Params& params, std::optional<Clock::time_point> deadline);
  // Runs a `COPY … TO STDOUT` statement (no parameters) and hands each piece of its data to `data` as it
  // arrives, so that nothing of any size is held; bounded like Exec. The pieces are the server's data
  // messages (one row each in practice); a reader must not rely on where they are cut.
  Status CopyOut(const std::string& sql, const std::function<void(std::string_view)>& data,
                 std::optional<Clock::time_point> deadline);
  // A connection that lost its server, timed out mid-statement or is stuck in a transaction is not reused.
  bool Broken() const;
  // An idle connection that the server has closed or is closing (checked without blocking).
  bool HungUp() const;
  Clock::time_point created() const noexcept { return created_; }
  // The share of the pool's lifetime this connection lives, drawn at random in [0.8, 1.0] when it is
  // opened, so that connections opened together do not all retire together.
  double life_share() const noexcept { return life_share_; }
  // The statements prepared on this connection now (at most kMaxPrepared).
  std::size_t PreparedCount() const noexcept { return prepared_.size(); }

  // For a connection that only listens for notifications. Its socket, to wait on.
  int Socket() const { return PQsocket(conn_); }
  // From now on, a notice of severity FATAL (the server ending the session) counts as the connection's
  // loss. Notices no longer go to standard error.
  void WatchFarewell();
  // Takes in what the socket holds, without waiting; false once the connection is lost or the server
  // has said it is ending it (a terminated backend says so before it closes the socket).
  bool TakeInput();
  struct Notification {
    std::string channel;
    std::string payload;
  };
  // The next notification taken in, oldest first.
  std::optional<Notification> NextNotification();
  // A round trip that proves the server is still there: an empty statement is sent (without waiting);
  // false when it could not be sent. Its answer is taken in by TakeInput and looked for by ProbeAnswered.
  bool SendProbe();
  // The probe's whole answer has been taken in (its results are let go); false while it is awaited.
  bool ProbeAnswered();

  // Statements kept prepared per connection. A statement is prepared on its second run only, so text
  // used once (dynamic filter sets, multi-row inserts) never takes a place; when the cache is full the
  // statement used longest ago is deallocated.
  static constexpr std::size_t kMaxPrepared = 256;

 private:
  explicit Connection(PGconn* conn);
  Result<Rows> Attempt(const std::string& sql, const Params& params, std::optional<Clock::time_point> deadline);
  Result<Rows> Fault(ErrorKind kind, std::string message);
  // Waits for the answer of what was sent, bounded by the deadline.
  Result<Rows> Await(Clock::time_point deadline);
  // Sets the session's statement_timeout to the time left, in whole seconds rounded up, when it differs.
  Status BoundStatement(Clock::time_point deadline);
  // The prepared name of the statement, preparing it when it is seen for the second time; nullptr when
  // it is to run unnamed.
  Result<const std::string*> PreparedName(const std::string& sql, int params, Clock::time_point deadline);

  struct Prepared {
    std::string name;
    std::list<std::string>::iterator use;  // its place in uses_
  };
  std::unordered_map<std::string, Prepared> prepared_;  // statement text -> its prepared name
  std::list<std::string> uses_;                         // statement texts, most recently used first
  std::unordered_set<std::size_t> seen_once_;           // hashes of texts run once, unprepared
  std::uint64_t next_name_ = 0;
  int timeout_s_ = -1;          // the session's statement_timeout as last set; -1: not known
  bool timeout_in_tx_ = false;  // set inside a transaction, so undone if it rolls back
  PGconn* conn_;
  Clock::time_point created_;
  double life_share_;
  bool broken_ = false;
  bool farewell_ = false;  // the server sent an error outside any statement: it is ending the session
};

struct PoolOptions {
  int max_open = 0;  // 0: no limit
  int max_idle = 2;  // 0 or less: no idle connection is kept
  std::chrono::seconds max_lifetime{0};  // 0: never closed for age
};

class Pool;

// A connection taken from the pool; given back (or discarded when broken) on destruction.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool final : public Executor {
 public:
  Pool(ConnectSettings settings, PoolOptions options);
  ~Pool() override;

  void SetOptions(PoolOptions options);
  // Waits for a free connection while the pool is at its limit, bounded by the context's deadline
  // (kDefaultDeadline when it has none); opening a new connection is bounded the same way.
  Result<Lease> Acquire(const Context& ctx);
  // Runs on the transaction the context carries, if any; otherwise on a connection of the pool.
  Result<Rows> Run(const Context& ctx, const std::string& sql, const Params& params) override;
  Status Ping(const Context& ctx);

  struct Stats {
    int open;
    int idle;
    int waiters = 0;  // checkouts waiting for a connection at the limit
  };
  Stats GetStats();
  // The time checkouts took to get a connection: 0 for an idle one at hand, the wait at the limit and
  // the opening of a new connection otherwise.
  const util::DurationHistogram& AcquireWait() const noexcept { return acquire_wait_; }
  int MaxOpen();
  // When the connection is retired for age (its creation plus its share of the lifetime); the pool's
  // own thread replaces it a little earlier when it is idle. Clock::time_point::max() without a lifetime.
  Clock::time_point RetireAt(const Connection& conn);

 private:
  friend class Lease;
  void Release(std::unique_ptr<Connection> conn);
  Clock::time_point RetireAtLocked(const Connection& conn) const;
  // When the pool's own thread replaces the connection: shortly before it retires.
  Clock::time_point RenewAt(const Connection& conn) const;
  bool Expired(const Connection& conn) const;
  // The idle connections kept at most under the current options.
  int KeepIdle() const;
  // Replaces connections that come near their age limit, away from the requests: no request opens
  // a connection because one grew old.
  void RenewLoop();

  ConnectSettings settings_;
  std::mutex mutex_;
  std::condition_variable available_;
  PoolOptions options_;
  std::deque<std::unique_ptr<Connection>> idle_;
  // Connections given back near their age limit, waiting for the pool's thread to replace them.
  std::vector<std::unique_ptr<Connection>> due_;
  int open_ = 0;  // idle, leased and being replaced, plus connections being opened
  int waiters_ = 0;
  util::DurationHistogram acquire_wait_;
  std::atomic<bool> stopping_{false};
  Clock::time_point renew_wake_at_ = Clock::time_point::max();  // when the pool's thread next looks
  std::condition_variable renew_wake_;
  std::thread renewer_;
};

// Opens the pool, pings the server once and applies the configured limits. Prints the success line.
Result<std::shared_ptr<Pool>> NewPostgres(const config::Database& database);

}  // namespace korvane::db
