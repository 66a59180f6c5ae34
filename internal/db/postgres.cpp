#include "internal/db/postgres.hpp"

#include "internal/constants/http_error_map.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace korvane::db {

namespace {

std::string Trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string Field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  return value ? value : "";
}

// The server's answer to a failed statement: "ERROR: <message> (SQLSTATE <code>)".
Error StatementError(const PGresult* result) {
  std::string state = Field(result, PG_DIAG_SQLSTATE);
  std::string severity = Field(result, PG_DIAG_SEVERITY);
  std::string primary = Field(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary.empty()) primary = Trimmed(PQresultErrorMessage(result));
  std::string message =
      fmt::format("{}: {} (SQLSTATE {})", severity.empty() ? "ERROR" : severity, primary, state.empty() ? "?" : state);
  // Its kind follows the SQLSTATE: a time-out (drawn from the request's deadline), a server shutting down
  // or a connection refused all read as a database that is not answering.
  ErrorKind kind = constants::KindOfSqlState(state);
  Error error(kind, std::move(message));
  error.set_sqlstate(std::move(state));
  if (kind == ErrorKind::kDuplicate) error.set_constraint(Field(result, PG_DIAG_CONSTRAINT_NAME));
  return error;
}

int RemainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Connections opened in a burst (start-up, a rise in load) would otherwise all reach their age limit
// in the same second and reconnect together; each lives a random share of the lifetime instead.
double DrawLifeShare() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.0)(random);
}

// The pool's thread takes none of the process's signals: it may start before the server blocks its
// shutdown signals for every thread it makes, and a signal delivered to it would end the process
// instead of reaching the server's wait.
template <class F>
std::thread WithoutSignals(F body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

Rows::Rows(PGresult* result) : result_(result, &PQclear) {}

int Rows::Column(std::string_view name) const {
  if (!result_) return -1;
  int n = PQnfields(result_.get());
  for (int i = 0; i < n; ++i)
    if (name == PQfname(result_.get(), i)) return i;
  return -1;
}

std::int64_t Rows::Affected() const {
  if (!result_) return 0;
  const char* text = PQcmdTuples(result_.get());
  return text && *text ? std::strtoll(text, nullptr, 10) : 0;
}

ConnectSettings ConnectSettings::FromConfig(const config::Database& database) {
  // libpq has no TimeZone keyword: the session zone (and the ISO date style the readers expect) travel as options.
  ConnectSettings s;
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) s.keywords.emplace_back(key, value);
  };
  add("host", database.Host);
  add("port", database.Port);
  add("dbname", database.DB);
  add("user", database.Username);
  add("password", database.Password);
  add("sslmode", database.SslMode);
  s.keywords.emplace_back("options", "-c TimeZone=Asia/Jakarta -c DateStyle=ISO");
  s.keywords.emplace_back("connect_timeout", "10");
  s.keywords.emplace_back("application_name", "korvane-server");
  s.keywords.emplace_back("keepalives_idle", "30");
  s.keywords.emplace_back("keepalives_interval", "10");
  s.keywords.emplace_back("keepalives_count", "3");
  return s;
}

Result<std::unique_ptr<Connection>> Connection::Open(const ConnectSettings& settings,
                                                    std::optional<Clock::time_point> deadline,
                                                    const std::atomic<bool>* abandon) {
  // Opened step by step, libpq does not apply connect_timeout itself: the sooner of it and the deadline.
  Clock::time_point limit = deadline.value_or(Clock::now() + kDefaultDeadline);
  for (const auto& [k, v] : settings.keywords)
    if (k == "connect_timeout") limit = std::min(limit, Clock::now() + std::chrono::seconds(std::atoi(v.c_str())));
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : settings.keywords) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // Connected step by step, so that a server that accepts and then says nothing costs the deadline only.
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (conn == nullptr) return Fail(ErrorKind::kUnavailable, "out of memory opening a database connection");
  auto failed = [&](std::string message) {
    PQfinish(conn);
    return Fail(ErrorKind::kUnavailable, std::move(message));
  };
  if (PQstatus(conn) == CONNECTION_BAD) return failed(Trimmed(PQerrorMessage(conn)));
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return failed(Trimmed(PQerrorMessage(conn)));
    pollfd pfd{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    // Watched for `abandon` every 50 ms, so a pool shutting down does not wait for a silent server.
    int wait = RemainingMillis(limit);
    if (abandon != nullptr) wait = std::min(wait, 50);
    int ready = ::poll(&pfd, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (abandon != nullptr && abandon->load()) return failed("connection attempt abandoned");
    if (ready == 0 && Clock::now() < limit) continue;
    if (ready == 0) return failed("context deadline exceeded");
    if (ready < 0) return failed(Trimmed(std::strerror(errno)));
    state = PQconnectPoll(conn);
  }
  PQsetnonblocking(conn, 1);
  return std::unique_ptr<Connection>(new Connection(conn));
}

Connection::Connection(PGconn* conn) : conn_(conn), created_(Clock::now()), life_share_(DrawLifeShare()) {}

void Connection::WatchFarewell() {
  // An error that arrives while no statement runs (a terminated backend, a server shutting down) comes
  // as a notice; it is the session's end, whatever the socket says yet.
  PQsetNoticeReceiver(
      conn_,
      [](void* self, const PGresult* result) {
        std::string severity = Field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity == "FATAL" || severity == "PANIC") static_cast<Connection*>(self)->farewell_ = true;
      },
      this);
}

bool Connection::TakeInput() {
  if (broken_ || farewell_ || PQstatus(conn_) != CONNECTION_OK) return false;
  if (!PQconsumeInput(conn_)) {
    broken_ = true;
    return false;
  }
  // What was read is parsed now, not when the notifications are next asked for: a farewell that came
  // with it is seen by this call.
  PQisBusy(conn_);
  return !farewell_ && PQstatus(conn_) == CONNECTION_OK;
}

std::optional<Connection::Notification> Connection::NextNotification() {
  PGnotify* notify = PQnotifies(conn_);
  if (notify == nullptr) return std::nullopt;
  Notification out{notify->relname ? notify->relname : "", notify->extra ? notify->extra : ""};
  PQfreemem(notify);
  return out;
}

bool Connection::SendProbe() {
  if (broken_ || farewell_ || PQstatus(conn_) != CONNECTION_OK) return false;
  if (!PQsendQuery(conn_, "")) return false;
  // Six bytes into an idle socket: they go at once; what a full buffer keeps is flushed by ProbeAnswered.
  return PQflush(conn_) >= 0;
}

bool Connection::ProbeAnswered() {
  if (PQflush(conn_) != 0) return false;
  while (!PQisBusy(conn_)) {
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) return true;
    PQclear(result);
  }
  return false;
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::Broken() const {
  return broken_ || !owed_.empty() || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

bool Connection::HungUp() const {
  // Nothing is owed to an idle connection: anything to read is the server's farewell (a terminated
  // backend, a restart) or the end of the socket. Such a connection would fail its next statement.
  pollfd pfd{PQsocket(conn_), POLLIN, 0};
  return ::poll(&pfd, 1, 0) != 0;
}

Result<Rows> Connection::Fault(ErrorKind kind, std::string message) {
  broken_ = true;
  return Fail(kind, std::move(message));
}

Status Connection::BoundStatement(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  int want = static_cast<int>(std::clamp<long long>((left + 999) / 1000, 1, 24 * 3600));
  if (want == timeout_s_) return Ok();
  PGTransactionStatusType status = PQtransactionStatus(conn_);
  if (status == PQTRANS_INERROR) return Ok();  // the statement fails anyway, and so would the SET
  if (auto set = Utility(fmt::format("SET statement_timeout = '{}s'", want), deadline); !set)
    return set;
  timeout_s_ = want;
  timeout_in_tx_ = status != PQTRANS_IDLE;
  return Ok();
}

Status Connection::Utility(const std::string& sql, Clock::time_point deadline) {
  if (Pipelined()) {
    // Sent ahead of the statement it serves; its answer is read with the others.
    if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
      return Fail(Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_))).error());
    owed_.push_back({OwedAnswer::Kind::kSession, {}});
    return Ok();
  }
  if (!PQsendQuery(conn_, sql.c_str())) return Fail(Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_))).error());
  if (auto done = Await(deadline); !done) return Fail(done.error());
  return Ok();
}

Result<const std::string*> Connection::PreparedName(const std::string& sql, int params, Clock::time_point deadline) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return &it->second.name;
  }
  // Seen for the first time: remembered (by hash, in a bounded set) and run unnamed.
  std::size_t hash = std::hash<std::string>{}(sql);
  if (seen_once_.insert(hash).second) {
    if (seen_once_.size() > 16 * kMaxPrepared) {
      seen_once_.clear();
      seen_once_.insert(hash);
    }
    return nullptr;
  }
  seen_once_.erase(hash);
  // Statements of a failed transaction block cannot be prepared or deallocated: run it unnamed.
  if (PQtransactionStatus(conn_) == PQTRANS_INERROR) return nullptr;
  if (prepared_.size() >= kMaxPrepared) {
    // A deallocation in a pipeline that a failure aborts would be skipped by the server while the cache
    // forgot the statement: the statement runs unnamed instead, and room is made outside a pipeline.
    if (Pipelined()) return nullptr;
    auto oldest = prepared_.find(uses_.back());
    if (auto done = Utility("DEALLOCATE " + oldest->second.name, deadline); !done)
      return Fail(done.error());
    prepared_.erase(oldest);
    uses_.pop_back();
  }
  std::string name = "k" + std::to_string(++next_name_);
  if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), params, nullptr))
    return Fail(Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_))).error());
  if (Pipelined())
    owed_.push_back({OwedAnswer::Kind::kPrepare, sql});  // a failed preparation takes the entry out again
  else if (auto prepared = Await(deadline); !prepared)
    return Fail(prepared.error());
  uses_.push_front(sql);
  return &prepared_.emplace(sql, Prepared{std::move(name), uses_.begin()}).first->second.name;
}

namespace {
std::array<std::atomic<std::uint64_t>, kErrorKinds> statement_errors{};
}  // namespace

std::string_view ErrorKindLabel(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInternal: return "internal";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kDuplicate: return "duplicate";
    case ErrorKind::kUnsupported: return "unsupported";
    case ErrorKind::kInvalid: return "invalid";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kRetry: return "retry";
    case ErrorKind::kOutside: return "outside";
  }
  return "internal";
}

std::uint64_t StatementErrors(ErrorKind kind) {
  return statement_errors[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

namespace {

void CountFailure(const Error& error) {
  statement_errors[static_cast<std::size_t>(error.kind())].fetch_add(1, std::memory_order_relaxed);
}

// A statement whose tables changed shape since it was prepared is prepared afresh next time.
bool StalePrepared(const Error& error) { return error.sqlstate() == "0A000" || error.sqlstate() == "26000"; }

}  // namespace

Result<Rows> Connection::Exec(const std::string& sql, const Params& params,
                              std::optional<Clock::time_point> deadline) {
  Result<Rows> rows;
  if (owed_.empty()) {
    rows = Attempt(sql, params, deadline);
  } else {
    // The statement goes at the end of the pipeline, and its answer comes after all the others'.
    Clock::time_point limit = deadline.value_or(Clock::now() + kDefaultDeadline);
    auto pushed = Push(sql, params, limit);
    rows = pushed ? Collect(limit) : Result<Rows>(Fail(pushed.error()));
  }
  if (!rows) CountFailure(rows.error());
  return rows;
}

Status Connection::Send(const std::string& sql, const Params& params, std::optional<Clock::time_point> deadline) {
  auto pushed = Push(sql, params, deadline.value_or(Clock::now() + kDefaultDeadline));
  if (!pushed) {
    CountFailure(pushed.error());
    return pushed;
  }
  // On its way now, without waiting: the server works on it while the caller builds the next one.
  if (PQflush(conn_) < 0) {
    auto lost = Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_)));
    CountFailure(lost.error());
    return Fail(lost.error());
  }
  return Ok();
}

Status Connection::Drain(std::optional<Clock::time_point> deadline) {
  if (owed_.empty()) return Ok();
  auto rows = Collect(deadline.value_or(Clock::now() + kDefaultDeadline));
  if (!rows) {
    CountFailure(rows.error());
    return Fail(rows.error());
  }
  return Ok();
}

Result<std::vector<const char*>> Connection::Values(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    // Text parameters travel as C strings: a NUL would silently cut the value, so refuse it as the
    // server refuses NUL in text.
    if (p && p->find('\0') != std::string::npos)
      return Fail(ErrorKind::kInvalid, "invalid byte sequence for encoding \"UTF8\": 0x00");
    values.push_back(p ? p->c_str() : nullptr);
  }
  return values;
}

Result<bool> Connection::Dispatch(const std::string& sql, const Params& params, Clock::time_point limit,
                                  bool pipelined) {
  if (broken_) return Fail(ErrorKind::kUnavailable, "database connection is broken");
  if (Clock::now() >= limit) return Fail(ErrorKind::kUnavailable, "context deadline exceeded");
  auto values = Values(params);
  if (!values) return Fail(values.error());
  if (pipelined && !Pipelined() && !PQenterPipelineMode(conn_))
    return Fail(Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_))).error());
  if (auto bounded = BoundStatement(limit); !bounded) return Fail(bounded.error());
  auto name = PreparedName(sql, static_cast<int>(values->size()), limit);
  if (!name) return Fail(name.error());
  int sent = *name ? PQsendQueryPrepared(conn_, (*name)->c_str(), static_cast<int>(values->size()), values->data(),
                                         nullptr, nullptr, 0)
                   : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values->size()), nullptr, values->data(),
                                       nullptr, nullptr, 0);
  if (!sent) return Fail(Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_))).error());
  return *name != nullptr;
}

Result<Rows> Connection::Attempt(const std::string& sql, const Params& params,
                                 std::optional<Clock::time_point> deadline) {
  Clock::time_point limit = deadline.value_or(Clock::now() + kDefaultDeadline);
  auto named = Dispatch(sql, params, limit, false);
  if (!named) return Fail(named.error());
  auto rows = Await(limit);
  EndOfTransactionSeen();
  if (!rows && *named && StalePrepared(rows.error())) Forget(sql);
  return rows;
}

void Connection::EndOfTransactionSeen() {
  // A statement_timeout set inside a transaction is undone with it: set it afresh after the end.
  if (timeout_in_tx_ && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    timeout_s_ = -1;
    timeout_in_tx_ = false;
  }
}

void Connection::Forget(const std::string& sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) return;
  uses_.erase(it->second.use);
  prepared_.erase(it);
}

Status Connection::Push(const std::string& sql, const Params& params, Clock::time_point limit) {
  auto named = Dispatch(sql, params, limit, true);
  if (!named) return Fail(named.error());
  owed_.push_back({OwedAnswer::Kind::kStatement, sql, *named});
  return Ok();
}

Result<Rows> Connection::Collect(Clock::time_point limit) {
  std::vector<OwedAnswer> owed = std::move(owed_);
  owed_.clear();
  if (!PQpipelineSync(conn_)) return Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_)));
  std::unique_ptr<PGresult, decltype(&PQclear)> last(nullptr, &PQclear);
  std::optional<Error> failure;
  // Each message's results end with a null result; a message after a failed one is answered
  // "aborted" (the server skipped it), and the transaction is then in the failed state.
  for (std::size_t i = 0; i < owed.size(); ++i) {
    for (;;) {
      auto next = NextResult(limit);
      if (!next) return Fail(next.error());
      if (*next == nullptr) break;
      std::unique_ptr<PGresult, decltype(&PQclear)> result(*next, &PQclear);
      ExecStatusType status = PQresultStatus(result.get());
      // A preparation that failed, or that the server skipped, left no statement behind that name.
      if (owed[i].kind == OwedAnswer::Kind::kPrepare && status != PGRES_COMMAND_OK) Forget(owed[i].sql);
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
        if (failure) continue;
        failure = StatementError(result.get());
        if (owed[i].named && StalePrepared(*failure)) Forget(owed[i].sql);
      } else if (status != PGRES_PIPELINE_ABORTED && i + 1 == owed.size()) {
        last = std::move(result);
      }
    }
  }
  // Then the answer of the pipeline's end itself.
  for (int nulls = 0;;) {
    auto next = NextResult(limit);
    if (!next) return Fail(next.error());
    if (*next == nullptr) {
      if (++nulls > 2) return Fault(ErrorKind::kUnavailable, "database pipeline out of step");
      continue;
    }
    bool sync = PQresultStatus(*next) == PGRES_PIPELINE_SYNC;
    PQclear(*next);
    if (sync) break;
  }
  if (!PQexitPipelineMode(conn_)) return Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_)));
  EndOfTransactionSeen();
  if (failure) return Fail(Settle(std::move(*failure)));
  if (!last) return Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_)));
  return Rows(last.release());
}

Error Connection::Settle(Error failure) {
  if (PQstatus(conn_) == CONNECTION_OK) return failure;
  // The connection was lost under the statement: whatever the server or libpq said, the database
  // did not answer it.
  broken_ = true;
  if (failure.Is(ErrorKind::kUnavailable)) return failure;
  Error lost(ErrorKind::kUnavailable, failure.message());
  lost.set_sqlstate(failure.sqlstate());
  return lost;
}

Status Connection::WaitReady(Clock::time_point deadline) {
  int socket = PQsocket(conn_);
  for (;;) {
    int flushed = PQflush(conn_);
    if (flushed < 0) return Fail(Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_))).error());
    if (flushed == 0 && !PQisBusy(conn_)) return Ok();
    pollfd pfd{socket, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
    int ready = ::poll(&pfd, 1, RemainingMillis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Fail(Fault(ErrorKind::kUnavailable, "context deadline exceeded").error());
    if (ready < 0 || !PQconsumeInput(conn_))
      return Fail(Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_))).error());
  }
}

Result<PGresult*> Connection::NextResult(Clock::time_point limit) {
  if (auto ready = WaitReady(limit); !ready) return Fail(ready.error());
  return PQgetResult(conn_);
}

Result<Rows> Connection::Await(Clock::time_point deadline) {
  // The statement runs asynchronously so that a server that stops answering costs at most the deadline.
  // Past it the connection is given up rather than cancelled: a cancel request is a second connection
  // to the same server and waits for its answer just as long. The server ends the statement by itself
  // (statement_timeout) and the backend once it sees the connection closed.
  if (auto ready = WaitReady(deadline); !ready) return Fail(ready.error());

  PGresult* last = nullptr;
  std::optional<Error> failure;
  while (PGresult* result = PQgetResult(conn_)) {
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
      if (!failure) failure = StatementError(result);
      PQclear(result);
      continue;
    }
    if (last) PQclear(last);
    last = result;
  }
  if (failure) {
    if (last) PQclear(last);
    return Fail(Settle(std::move(*failure)));
  }
  if (!last) return Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_)));
  return Rows(last);
}

Status Connection::CopyOut(const std::string& sql, const std::function<void(std::string_view)>& data,
                           std::optional<Clock::time_point> deadline) {
  auto copied = [&]() -> Result<Rows> {
    if (broken_) return Fail(ErrorKind::kUnavailable, "database connection is broken");
    Clock::time_point limit = deadline.value_or(Clock::now() + kDefaultDeadline);
    if (Clock::now() >= limit) return Fail(ErrorKind::kUnavailable, "context deadline exceeded");
    if (auto bounded = BoundStatement(limit); !bounded) return Fail(bounded.error());
    if (!PQsendQuery(conn_, sql.c_str())) return Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_)));
    int socket = PQsocket(conn_);
    auto wait_input = [&]() -> Status {
      for (;;) {
        int flushed = PQflush(conn_);
        if (flushed < 0) return Fail(Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_))).error());
        pollfd pfd{socket, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
        int ready = ::poll(&pfd, 1, RemainingMillis(limit));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Fail(Fault(ErrorKind::kUnavailable, "context deadline exceeded").error());
        if (ready < 0 || !PQconsumeInput(conn_))
          return Fail(Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_))).error());
        if (flushed == 0) return Ok();
      }
    };
    // Until the server starts the copy (or refuses the statement).
    while (PQflush(conn_) != 0 || PQisBusy(conn_))
      if (auto in = wait_input(); !in) return Fail(in.error());
    PGresult* start = PQgetResult(conn_);
    bool copying = start && PQresultStatus(start) == PGRES_COPY_OUT;
    if (start) PQclear(start);
    if (!copying) return Await(limit);  // the statement's error, or what it answered instead
    for (;;) {
      char* buffer = nullptr;
      int length = PQgetCopyData(conn_, &buffer, 1);
      if (length > 0) {
        data(std::string_view(buffer, static_cast<std::size_t>(length)));
        PQfreemem(buffer);
      } else if (length == 0) {
        if (auto in = wait_input(); !in) return Fail(in.error());
      } else if (length == -1) {
        break;  // the copy is complete; its result follows
      } else {
        return Fault(ErrorKind::kUnavailable, Trimmed(PQerrorMessage(conn_)));
      }
    }
    auto done = Await(limit);
    if (timeout_in_tx_ && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      timeout_s_ = -1;
      timeout_in_tx_ = false;
    }
    return done;
  }();
  if (!copied) {
    statement_errors[static_cast<std::size_t>(copied.error().kind())].fetch_add(1, std::memory_order_relaxed);
    return Fail(copied.error());
  }
  return Ok();
}

Lease::~Lease() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
}

Pool::Pool(ConnectSettings settings, PoolOptions options) : settings_(std::move(settings)), options_(options) {
  if (options_.max_lifetime.count() > 0) renewer_ = WithoutSignals([this] { RenewLoop(); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  renew_wake_.notify_all();
  // A replacement being opened gives up within 50 ms of this, so shutdown does not wait for the server.
  if (renewer_.joinable()) renewer_.join();
}

void Pool::SetOptions(PoolOptions options) {
  std::lock_guard lock(mutex_);
  options_ = options;
  int keep = KeepIdle();
  while (static_cast<int>(idle_.size()) > keep) {
    idle_.pop_front();
    --open_;
  }
  available_.notify_all();
  // Ages are measured against the new lifetime from now on (each connection keeps its share).
  if (options_.max_lifetime.count() > 0 && !renewer_.joinable()) renewer_ = WithoutSignals([this] { RenewLoop(); });
  renew_wake_.notify_all();
}

int Pool::KeepIdle() const {
  int keep = std::max(0, options_.max_idle);
  if (options_.max_open > 0) keep = std::min(keep, options_.max_open);
  return keep;
}

Clock::time_point Pool::RetireAtLocked(const Connection& conn) const {
  if (options_.max_lifetime.count() <= 0) return Clock::time_point::max();
  auto life = std::chrono::duration<double>(options_.max_lifetime) * conn.life_share();
  return conn.created() + std::chrono::duration_cast<Clock::duration>(life);
}

Clock::time_point Pool::RetireAt(const Connection& conn) {
  std::lock_guard lock(mutex_);
  return RetireAtLocked(conn);
}

Clock::time_point Pool::RenewAt(const Connection& conn) const {
  Clock::time_point retire = RetireAtLocked(conn);
  if (retire == Clock::time_point::max()) return retire;
  // Early enough that the replacement is open before a checkout would refuse the old one, late
  // enough that a connection lives nearly its share.
  Clock::duration early = std::min<Clock::duration>(std::chrono::seconds(2), options_.max_lifetime / 10);
  return retire - early;
}

bool Pool::Expired(const Connection& conn) const { return Clock::now() >= RetireAtLocked(conn); }

void Pool::RenewLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    std::unique_ptr<Connection> old;
    if (!due_.empty()) {
      old = std::move(due_.back());
      due_.pop_back();
    } else {
      Clock::time_point next = Clock::time_point::max();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        Clock::time_point at = RenewAt(**it);
        if (at <= now) {
          old = std::move(*it);
          idle_.erase(it);
          break;
        }
        next = std::min(next, at);
      }
      if (!old) {
        // Asleep until the next idle connection is due; a connection given back that is due sooner
        // (or already due) wakes the thread, and so does a change of options.
        renew_wake_at_ = next;
        if (next == Clock::time_point::max())
          renew_wake_.wait(lock);
        else
          renew_wake_.wait_until(lock, next);
        renew_wake_at_ = Clock::time_point::min();  // awake: everything is looked at again anyway
        continue;
      }
    }
    // The slot stays counted as open while its connection is replaced, so the pool never holds more
    // than its limit; a checkout at the limit waits for the replacement as for any connection.
    lock.unlock();
    old.reset();
    auto fresh = Connection::Open(settings_, std::nullopt, &stopping_);
    lock.lock();
    if (fresh && !stopping_ && static_cast<int>(idle_.size()) < KeepIdle()) {
      idle_.push_front(std::move(*fresh));  // the end checkouts take last
    } else {
      --open_;
      if (fresh) {
        lock.unlock();
        fresh->reset();
        lock.lock();
      }
    }
    available_.notify_one();
  }
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  Clock::time_point deadline = ctx.Deadline().value_or(Clock::now() + kDefaultDeadline);
  // The wait is timed only when there is one: an idle connection at hand costs no clock reading.
  std::optional<Clock::time_point> waited_from;
  auto observe = [&] {
    acquire_wait_.Observe(waited_from ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                        Clock::now() - *waited_from)
                                                                        .count())
                                      : 0);
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      bool usable = !conn->Broken() && !Expired(*conn);
      lock.unlock();
      // The socket is looked at outside the lock: every checkout makes that system call, and under the
      // lock it would hold the other checkouts and give-backs behind it.
      if (usable && !conn->HungUp()) {
        observe();
        return Lease(this, std::move(conn));
      }
      conn.reset();  // closing talks to the server: not under the lock
      lock.lock();
      --open_;
    }
    if (options_.max_open <= 0 || open_ < options_.max_open) break;
    if (!waited_from) waited_from = Clock::now();
    ++waiters_;
    bool timed_out = available_.wait_until(lock, deadline) == std::cv_status::timeout;
    --waiters_;
    if (timed_out && idle_.empty() && !(options_.max_open <= 0 || open_ < options_.max_open)) {
      lock.unlock();
      observe();
      return Fail(ErrorKind::kUnavailable, "context deadline exceeded");
    }
  }
  ++open_;
  lock.unlock();
  if (!waited_from) waited_from = Clock::now();
  auto conn = Connection::Open(settings_, deadline);
  observe();
  if (!conn) {
    lock.lock();
    --open_;
    available_.notify_one();
    return Fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mutex_);
  bool renewing = renewer_.joinable() && !stopping_;
  if (conn->Broken() || (!renewing && Expired(*conn)) || static_cast<int>(idle_.size()) >= KeepIdle()) {
    --open_;
    available_.notify_one();
    lock.unlock();
    conn.reset();
    return;
  }
  Clock::time_point renew_at = RenewAt(*conn);
  if (renewing && renew_at <= Clock::now()) {
    // Near its age limit: replaced by the pool's thread rather than by the request that would next
    // find it too old.
    due_.push_back(std::move(conn));
    renew_wake_.notify_one();
    return;
  }
  if (renew_at < renew_wake_at_) renew_wake_.notify_one();
  idle_.push_back(std::move(conn));
  available_.notify_one();
}

Result<Rows> Pool::Run(const Context& ctx, const std::string& sql, const Params& params) {
  // A statement of a context that carries a transaction belongs to it, whichever handle a repository
  // holds: taking a second connection would write outside the transaction and, with every worker
  // holding one, could wait for ever on a pool that has none left.
  if (Executor* tx = ctx.Tx(); tx != nullptr && tx != this) return tx->Run(ctx, sql, params);
  auto lease = Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return (*lease)->Exec(sql, params, ctx.Deadline());
}

Status Pool::Send(const Context& ctx, const std::string& sql, const Params& params) {
  if (Executor* tx = ctx.Tx(); tx != nullptr && tx != this) return tx->Send(ctx, sql, params);
  return Executor::Send(ctx, sql, params);
}

Status Pool::Flush(const Context& ctx) {
  if (Executor* tx = ctx.Tx(); tx != nullptr && tx != this) return tx->Flush(ctx);
  return Ok();
}

Status Pool::Ping(const Context& ctx) {
  auto rows = Run(ctx, "SELECT 1", {});
  if (!rows) return Fail(rows.error());
  return Ok();
}

Pool::Stats Pool::GetStats() {
  std::lock_guard lock(mutex_);
  return {open_, static_cast<int>(idle_.size()), waiters_};
}

int Pool::MaxOpen() {
  std::lock_guard lock(mutex_);
  return options_.max_open;
}

Result<std::shared_ptr<Pool>> NewPostgres(const config::Database& database) {
  // Until the limits are applied the pool keeps the library defaults (no open limit, two idle).
  auto pool = std::make_shared<Pool>(ConnectSettings::FromConfig(database), PoolOptions{});
  if (auto status = pool->Ping(Context{}); !status) return Fail(status.error());
  pool->SetOptions(PoolOptions{database.MaxOpenConnectionsInSecond, database.MaxIdleConnectionsInSecond,
                               std::chrono::seconds(database.ConnectionMaxLifetimeInSecond)});
  std::fputs("Successfully connected to PostgreSQL database\n", stdout);
  std::fflush(stdout);
  return pool;
}

}  // namespace korvane::db
