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
  // Runs a statement whose rows the caller does not need. Inside a transaction it may travel with the
  // next statement that needs an answer, or with the commit, in one round trip: its failure is then the
  // answer of that statement (the same error, and the transaction fails as it would have at once).
  // Here it runs at once.
  virtual Status Send(const Context& ctx, const std::string& sql, const Params& params) {
    auto rows = Run(ctx, sql, params);
    if (!rows) return Fail(rows.error());
    return Ok();
  }
  // Waits for what Send left on its way: its first failure, if any.
  virtual Status Flush(const Context& ctx) {
    (void)ctx;
    return Ok();
  }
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
  // Sends one statement without waiting for its answer (the connection goes into pipeline mode): it
  // is answered with the next Exec or Drain, which reads every answer owed, in order, in one round
  // trip, and fails with the first statement that failed (the statements after it are skipped by the
  // server). The deadline bounds the whole; the prepared-statement cache and statement_timeout work as
  // for Exec.
  Status Send(const std::string& sql, const Params& params, std::optional<Clock::time_point> deadline);
  // Reads the answers of what Send left on its way; Ok when there is none.
  Status Drain(std::optional<Clock::time_point> deadline);
  // Statements sent whose answers are not read yet.
  bool Owed() const noexcept { return !owed_.empty(); }
  // Whether the server holds an open transaction block on this connection (failed or not).
  bool InTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }
  // A connection that lost its server, timed out mid-statement, is stuck in a transaction or still owes
  // answers is not reused.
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
  // What one message of the pipeline was, to read its answer.
  struct OwedAnswer {
    enum class Kind { kSession, kPrepare, kStatement } kind;
    std::string sql;  // the statement's text (kPrepare, kStatement)
    bool named = false;  // kStatement: run by its prepared name
  };
  // Sends one statement with the timeout and preparation it needs (entering pipeline mode first when
  // `pipelined`), reading nothing; whether it runs by its prepared name.
  Result<bool> Dispatch(const std::string& sql, const Params& params, Clock::time_point limit, bool pipelined);
  // Puts one statement into the pipeline (entering pipeline mode), with the timeout and preparation it needs.
  Status Push(const std::string& sql, const Params& params, Clock::time_point limit);
  // Ends the pipeline and reads every answer owed; the rows of the last statement.
  Result<Rows> Collect(Clock::time_point limit);
  // Waits until a result of the pipeline can be taken without blocking, and takes it (nullptr ends a
  // statement's results).
  Result<PGresult*> NextResult(Clock::time_point limit);
  // Parameters as libpq takes them; refuses text holding NUL.
  static Result<std::vector<const char*>> Values(const Params& params);
  Result<Rows> Fault(ErrorKind kind, std::string message);
  // Waits for the answer of what was sent, bounded by the deadline.
  Result<Rows> Await(Clock::time_point deadline);
  // Waits until a result can be taken without blocking; past the deadline the connection is given up.
  Status WaitReady(Clock::time_point deadline);
  // The error of a failed statement, as the kind of a lost connection when the connection is gone.
  Error Settle(Error failure);
  // Notes a transaction's end (the session's statement_timeout set inside it is undone with it).
  void EndOfTransactionSeen();
  // Takes the statement out of the prepared cache (it is prepared afresh on a later run).
  void Forget(const std::string& sql);
  bool Pipelined() const { return PQpipelineStatus(conn_) != PQ_PIPELINE_OFF; }
  // Runs a statement of the session's own (no parameters, no rows), or queues it in pipeline mode.
  Status Utility(const std::string& sql, Clock::time_point deadline);
  // Sets the session's statement_timeout to the time left, in whole seconds rounded up, when it differs.
  Status BoundStatement(Clock::time_point deadline);
  // The prepared name of the statement, preparing it when it is seen for the second time; nullptr when
  // it is to run unnamed.
  // In pipeline mode the preparation is queued instead (and a full cache runs the statement unnamed).
  Result<const std::string*> PreparedName(const std::string& sql, int params, Clock::time_point deadline);

  struct Prepared {
    std::string name;
    std::list<std::string>::iterator use;  // its place in uses_
  };
  std::unordered_map<std::string, Prepared> prepared_;  // statement text -> its prepared name
  std::list<std::string> uses_;                         // statement texts, most recently used first
  std::unordered_set<std::size_t> seen_once_;           // hashes of texts run once, unprepared
  std::uint64_t next_name_ = 0;
  std::vector<OwedAnswer> owed_;  // the pipeline's messages whose answers are not read yet, in order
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
  // On the context's transaction these may leave the answer for later; otherwise they run at once.
  Status Send(const Context& ctx, const std::string& sql, const Params& params) override;
  Status Flush(const Context& ctx) override;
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
