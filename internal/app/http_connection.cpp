#include "internal/app/http_connection.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "internal/app/answer_renderer.hpp"
#include "internal/app/request_parser.hpp"

namespace korvane::app::engine {

namespace {

constexpr std::size_t kReadBuffer = 16 * 1024;
// Answers not yet taken by a client that does not read: past this, its next request waits.
constexpr std::size_t kMaxPendingOutput = 1024 * 1024;
// After an answer that closes the connection, what the client still sends is read and dropped for a moment,
// so that closing with unread bytes does not reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// An open event stream that has sent nothing for this long sends a comment line, so that proxies and
// the client see it alive; a write still pending by then means a client that does not read: closed.
constexpr auto kStreamQuiet = std::chrono::seconds(15);
// Stream bytes not yet taken by the client; past this the stream is closed rather than held in memory.
constexpr std::size_t kMaxStreamBacklog = 256 * 1024;
// The read buffer of an open stream: it only notices the client's closing.
constexpr std::size_t kStreamReadBuffer = 256;
// A streamed body is asked for in pieces of about this size: one is written while the next is made.
constexpr std::size_t kBodyPiece = 64 * 1024;

}  // namespace

struct Connection;

// The stream's end handed to the route: its calls are posted to the connection's loop. `open` turns
// false, under the lock, when the connection is released, so nothing is posted for a connection that
// is gone.
struct StreamEnd final : util::EventStream {
  StreamEnd(std::weak_ptr<Connection> c, asio::io_context& i, bool framed)
      : connection(std::move(c)), io(i), chunked(framed) {}
  void Send(std::string bytes) override;
  void Close() override;
  bool IsOpen() const override {
    std::lock_guard lock(mutex);
    return open;
  }
  void Ended() {
    std::lock_guard lock(mutex);
    open = false;
  }

  std::weak_ptr<Connection> connection;
  asio::io_context& io;
  const bool chunked;
  mutable std::mutex mutex;
  bool open = true;
};

// What one request carries from its head to its answer, and where its body goes while it is read.
struct Exchange final : BodySink {
  router::HttpRequest request;
  router::Dispatch dispatch;
  Framing framing;
  std::size_t limit = router::kDefaultBodyLimit;
  std::string owner;             // the user whose share the body draws on; empty: the anonymous share
  std::size_t budget_taken = 0;  // bytes of the body budget this body holds
  HttpServer::Impl* server = nullptr;
  Clock::time_point began;  // the request's first byte (the start of its counted duration)
  ~Exchange() override {
    if (budget_taken) server->bodies.Give(owner, budget_taken);
  }

  Refusal TooLarge() const { return Refusal{413, std::string(dispatch.options.too_large_error)}; }

  std::optional<Refusal> OnChunk(std::uint64_t size) override {
    if (size > limit - request.body.size()) return TooLarge();
    return std::nullopt;
  }
  std::optional<Refusal> OnBody(std::string_view bytes) override {
    std::size_t size = request.body.size(), length = bytes.size();
    if (length > limit || size > limit - length) return TooLarge();
    if (size + length > budget_taken) {
      // A chunked body takes its share of the budget as it arrives, in steps that double, and its buffer
      // is grown to exactly that share: what the budget counts is what is held.
      std::size_t need = size + length;
      std::size_t step = std::min(limit, std::max({need, 2 * budget_taken, std::size_t{64 * 1024}}));
      if (!server->bodies.Take(owner, step - budget_taken)) {
        step = need;
        if (!server->bodies.Take(owner, step - budget_taken)) {
          server->refused_bodies.fetch_add(1, std::memory_order_relaxed);
          return Refusal{503, "server busy"};
        }
      }
      budget_taken = step;
      request.body.reserve(step);
    }
    request.body.append(bytes);
    return std::nullopt;
  }
};

// The connection's state machine: it reads requests one after the other through the parser adapter,
// decides at each head whether the body is taken, hands the request to a worker (or runs it on the
// loop), and writes the answers in order.
struct Connection : std::enable_shared_from_this<Connection> {
  HttpServer::Impl& server;
  Loop& loop;
  tcp::socket socket;
  // When the connection is closed for silence (idle, a request or a write stalled) or for a head or body
  // that comes too slowly; 0 while a request is being served. The loop's sweep reads it; whoever owns the
  // connection sets it.
  std::atomic<Clock::rep> expiry{0};
  std::list<std::weak_ptr<Connection>>::iterator registration;

  RequestParser parser;
  std::vector<char> in = std::vector<char>(kReadBuffer);
  std::size_t in_begin = 0, in_end = 0;
  bool reading = false;

  // The request being read.
  std::unique_ptr<Exchange> current;
  Clock::time_point head_due{};     // its whole head must be in by then
  Clock::time_point window_end{};   // the end of the body's current rate window
  std::size_t window_from = 0;      // body bytes when the window began
  std::size_t window_need = 0;      // body bytes the window must bring (or the body must end)

  // While a request is served on a worker, the connection is the worker's: the loop touches nothing of it
  // but this lock (shutdown's drain, the sweep closing it) until the answer is handed back, or until the
  // worker, having written the answer itself, has started the next read.
  std::mutex handoff;

  bool busy = false;        // a request is being served; reading waits for its answer
  bool close_after = false;  // the last answer queued closes the connection
  bool closed = false;
  std::size_t unanswered = 0;  // requests begun on this connection whose answer is not yet written

  std::deque<Piece> out;      // queued, not yet handed to the socket
  std::deque<Piece> writing;  // handed to the socket
  std::size_t out_bytes = 0;

  // Set once the answer became an event stream: the connection then writes what the stream sends (and a
  // comment line when it has been quiet), reads nothing but the client's closing, and serves no other
  // request. It holds no worker, and it has been answered as far as the shutdown's count is concerned.
  std::shared_ptr<StreamEnd> stream;
  // A streamed body being sent (the connection stays busy meanwhile); its next piece is asked for on a
  // worker once nothing of it is left to write, so at most one piece waits for the socket.
  std::shared_ptr<router::BodyStream> producer;
  bool producer_chunked = true;
  bool pulling = false;  // a worker is making the next piece

  Connection(HttpServer::Impl& s, Loop& l, tcp::socket sock) : server(s), loop(l), socket(std::move(sock)) {}
  ~Connection() {
    if (!closed) Release();
    DropProducer(std::move(producer));
  }

  // ---- lifecycle ---------------------------------------------------------------------------------

  void Start() {
    asio::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // A worker writes an answer straight to the socket with a plain send that never blocks.
    socket.non_blocking(true, ec);
    ArmTimer(server.options.idle_timeout);
    ReadMore();
  }

  void Release() {
    closed = true;
    if (stream) {
      stream->Ended();
      server.open_streams.fetch_sub(1, std::memory_order_relaxed);
    }
    server.connections.fetch_sub(1, std::memory_order_relaxed);
    if (unanswered) loop.in_flight.fetch_sub(unanswered, std::memory_order_release);
    unanswered = 0;
  }

  void Close() {
    if (closed) return;
    asio::error_code ec;
    StopTimer();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    loop.connections.erase(registration);
    current.reset();
    DropProducer(std::move(producer));
    Release();
  }

  // A producer may hold a database transaction: it is let go on a worker, never on the loop.
  void DropProducer(std::shared_ptr<router::BodyStream> body) {
    if (body) server.workers->Post([body = std::move(body)]() mutable { body.reset(); });
  }

  // The shutdown's turn: an idle connection is closed unless a request is already on its way; a busy one
  // closes after its answer.
  void Drain() {
    std::lock_guard lock(handoff);
    if (closed) return;
    if (stream) return Close();  // a stream would never end by itself
    bool idle = !busy && unanswered == 0 && writing.empty() && out.empty() && in_begin == in_end;
    asio::error_code ec;
    if (idle && socket.available(ec) == 0) Close();
  }

  // A deadline instead of a timer per connection: arming it is a store, and no system call or timer
  // queue is touched per request; the loop's sweep closes what has passed it.
  void ArmTimer(std::chrono::steady_clock::duration after) { ArmAt(Clock::now() + after); }
  void ArmAt(Clock::time_point at) { expiry.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
  void StopTimer() { expiry.store(0, std::memory_order_relaxed); }
  // The deadline while the connection waits for bytes: the next request (idle), the rest of a head (its
  // own deadline, and silence), or more of a body (silence, and the end of its rate window).
  void ArmForReading() {
    auto now = Clock::now();
    if (!current) return ArmAt(now + server.options.idle_timeout);
    auto silence = now + server.options.read_timeout;
    ArmAt(std::min(silence, parser.in_body() ? window_end : head_due));
  }
  // The sweep's check, on the loop: closes the connection if its time is up (idle, stalled or not reading
  // its answers); a body whose rate window has ended goes on if the window brought enough.
  void Expire(Clock::rep now) {
    std::lock_guard lock(handoff);
    Clock::rep at = expiry.load(std::memory_order_relaxed);
    if (closed || at == 0 || at > now) return;
    if (stream) {
      if (!writing.empty()) return Close();  // the last quiet interval's bytes are still not taken
      return StreamSend(": keep-alive\n\n");
    }
    if (!busy && current && parser.in_body() && Clock::now() >= window_end) {
      if (CheckBodyRate()) return ArmForReading();
      return CutSlowBody();
    }
    Close();  // silence, or a head past its deadline
  }

  // ---- body rate ---------------------------------------------------------------------------------

  void StartWindow(Clock::time_point now) {
    window_end = now + server.options.body_window;
    window_from = current->request.body.size();
    std::size_t need = server.options.body_min_rate * static_cast<std::size_t>(server.options.body_window.count());
    if (!parser.facts().chunked) need = std::min<std::size_t>(need, parser.facts().content_length - window_from);
    window_need = need;
  }
  // True while the body keeps its pace: its window has not ended, or brought what it had to (then the
  // next window begins).
  bool CheckBodyRate() {
    auto now = Clock::now();
    if (now < window_end) return true;
    if (current->request.body.size() - window_from < window_need) return false;
    StartWindow(now);
    return true;
  }
  // A body too slow to keep its share: the share goes back at once, the client is told and the
  // connection closed.
  void CutSlowBody() {
    current->request.body = std::string();
    Refused(Refusal{408, "request body too slow"}, false);
  }

  // ---- reading -----------------------------------------------------------------------------------

  void ReadMore() {
    if (reading || closed || busy || close_after) return;
    if (in_begin == in_end) {
      in_begin = in_end = 0;
      // A buffer grown for a large head goes back to its usual size once it is empty.
      if (in.size() > kReadBuffer) std::vector<char>(kReadBuffer).swap(in);
    }
    if (in_end == in.size() && in_begin > 0) {
      std::move(in.begin() + static_cast<std::ptrdiff_t>(in_begin), in.begin() + static_cast<std::ptrdiff_t>(in_end),
                in.begin());
      in_end -= in_begin;
      in_begin = 0;
    }
    // The head is parsed in one piece: the buffer grows for one that does not fit (the parser refuses a
    // head past its limit first).
    if (in_end == in.size()) in.resize(std::min(in.size() * 2, kMaxHead));
    reading = true;
    socket.async_read_some(asio::buffer(in.data() + in_end, in.size() - in_end),
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                             self->reading = false;
                             if (self->closed) return;
                             if (ec) {
                               // The client went away (or the socket broke): nobody is left to answer.
                               self->Close();
                               return;
                             }
                             self->in_end += n;
                             self->Parse();
                           });
  }

  // Feeds the buffered bytes to the parser until a request is complete or refused, or the bytes run out
  // (then reads more).
  void Parse() {
    if (closed || busy || close_after) return;
    for (;;) {
      if (!current) {
        if (in_begin == in_end) {
          ArmForReading();
          return ReadMore();
        }
        BeginRequest();
      }
      std::size_t taken = 0;
      auto step = parser.Feed(in.data() + in_begin, in_end - in_begin, taken);
      in_begin += taken;
      switch (step) {
        case RequestParser::Step::kRefused: {
          // A limit or the budget refuses through the global chain, as the route's own refusals do; bytes
          // that are not HTTP (400) or not our version of it (505) get the bare answer.
          int status = parser.refusal().status;
          return Refused(parser.refusal(), status != 400 && status != 505);
        }
        case RequestParser::Step::kHead:
          if (!HeadArrived()) return;
          if (!parser.in_body()) return Dispatch();
          continue;
        case RequestParser::Step::kComplete:
          return Dispatch();
        case RequestParser::Step::kNeedMore:
          break;
      }
      if (parser.in_body()) {
        if (!CheckBodyRate()) return CutSlowBody();
        // A chunk's size line (or the trailer) longer than the buffer can hold is no chunk line.
        if (in_begin == 0 && in_end == in.size() && in.size() >= kMaxHead)
          return Refused(Refusal{400, "malformed request"}, false);
      }
      ArmForReading();
      return ReadMore();
    }
  }

  void BeginRequest() {
    current = std::make_unique<Exchange>();
    current->server = &server;
    parser.Begin(&current->request);
    current->began = Clock::now();
    head_due = current->began + server.options.head_timeout;
    ++unanswered;
    loop.in_flight.fetch_add(1, std::memory_order_relaxed);
  }

  // A request refused while it was read: answered (through the global chain once its head is known),
  // then the connection is closed.
  void Refused(const Refusal& refusal, bool through_chain) {
    auto exchange = std::move(current);
    router::HttpResponse response;
    if (through_chain && !exchange->request.method.empty()) {
      server.Guarded(response,
                     [&] { server.engine.Refuse(exchange->request, response, refusal.status, refusal.text); });
    } else {
      router::Engine::Error(response, refusal.status, refusal.text);
    }
    server.Count(exchange->dispatch.route, response.status, exchange->began);
    exchange.reset();
    Answer(std::move(response), Framing{.head = false, .keep_alive = false, .http10 = false});
  }

  // The head is in: the route, its body limit, the sign-in check of a body's sender and the body's share
  // of the budget are decided before any of the body is read. False when the request has been answered.
  bool HeadArrived() {
    auto& ex = *current;
    const HeadFacts& facts = parser.facts();
    ex.framing = Framing{.head = facts.head_method, .keep_alive = facts.keep_alive, .http10 = facts.version == 10};
    ex.dispatch = server.engine.Resolve(ex.request);
    ex.limit = ex.dispatch.options.body_limit;
    if (!facts.has_body()) return true;

    if (!facts.chunked && facts.content_length > ex.limit) {
      Refused(ex.TooLarge(), true);
      return false;
    }
    if (server.options.signed_in_user && ex.dispatch.kind == router::Dispatch::Kind::kRoute &&
        ex.dispatch.options.needs_sign_in) {
      auto user = server.options.signed_in_user(ex.request.headers.Get("Authorization").value_or(""));
      if (!user) {
        SignInRefused();
        return false;
      }
      ex.owner = std::move(*user);
    }
    if (!facts.chunked) {
      auto length = static_cast<std::size_t>(facts.content_length);
      if (!server.bodies.Take(ex.owner, length)) {
        server.refused_bodies.fetch_add(1, std::memory_order_relaxed);
        Refused(Refusal{503, "server busy"}, true);
        return false;
      }
      ex.budget_taken = length;
      ex.request.body.reserve(length);
    }
    if (facts.expect_continue && facts.version == 11) Queue(RenderContinue());
    parser.SetSink(&ex);
    StartWindow(Clock::now());
    return true;
  }

  // A body for a route that needs sign-in, without a good token: the route's chain runs without the body
  // (its sign-in check answers before anything else can), and the connection closes, the body unread.
  void SignInRefused() {
    auto exchange = std::move(current);
    router::HttpResponse response;
    server.Guarded(response, [&] { server.engine.Execute(exchange->dispatch, exchange->request, response); });
    server.Count(exchange->dispatch.route, response.status, exchange->began);
    Framing framing = exchange->framing;
    framing.keep_alive = false;
    exchange.reset();
    Answer(std::move(response), framing);
  }

  // ---- serving -----------------------------------------------------------------------------------

  void Dispatch() {
    busy = true;
    StopTimer();
    parser.SetSink(nullptr);
    auto exchange = std::move(current);
    exchange->request.deadline = Clock::now() + server.options.request_timeout;
    Framing framing = exchange->framing;

    if (exchange->dispatch.options.run_inline) {
      router::HttpResponse response;
      server.Guarded(response, [&] { server.engine.Execute(exchange->dispatch, exchange->request, response); });
      server.Count(exchange->dispatch.route, response.status, exchange->began);
      exchange.reset();
      return Answer(std::move(response), framing);
    }
    std::size_t limit = server.options.max_queued;
    if (server.queued.fetch_add(1, std::memory_order_relaxed) >= limit) {
      server.queued.fetch_sub(1, std::memory_order_relaxed);
      server.refused_queue.fetch_add(1, std::memory_order_relaxed);
      router::HttpResponse response;
      server.Guarded(response, [&] { server.engine.Refuse(exchange->request, response, 503, "server busy"); });
      server.Count(exchange->dispatch.route, response.status, exchange->began);
      exchange.reset();
      return Answer(std::move(response), framing);
    }
    // Nothing is on its way to the socket and nothing can be queued while the request runs: the worker
    // may then write the answer itself.
    bool quiet = writing.empty() && out.empty();
    server.workers->Post([self = shared_from_this(), exchange = exchange.release(), framing, quiet]() mutable {
      std::unique_ptr<Exchange> owned(exchange);
      auto& s = self->server;
      s.queued.fetch_sub(1, std::memory_order_relaxed);
      router::HttpResponse response;
      if (Clock::now() >= *owned->request.deadline) {
        // Its time ran out while it waited: running it now would only keep a worker from a live request.
        s.Guarded(response, [&] { s.engine.Refuse(owned->request, response, 503, "context deadline exceeded"); });
      } else {
        s.Guarded(response, [&] { s.engine.Execute(owned->dispatch, owned->request, response); });
      }
      s.Count(owned->dispatch.route, response.status, owned->began);
      owned.reset();  // the body and its share of the budget go before the answer waits for the loop
      if (quiet && self->AnswerHere(response, framing)) return;
      auto& io = self->loop.io;
      asio::post(io, [self = std::move(self), response = std::move(response), framing]() mutable {
        self->Answer(std::move(response), framing);
      });
    });
  }

  void Answer(router::HttpResponse response, Framing framing) {
    busy = false;
    if (closed) return;
    if (response.stream) return StartStream(response, framing);
    if (response.body_stream) return StartBody(std::move(response), framing);
    // While the server drains, the requests already read (pipelined ones in the buffer too) are still
    // answered; the answer that leaves nothing read behind closes the connection.
    bool close = !framing.keep_alive || (server.draining.load(std::memory_order_relaxed) && in_begin == in_end);
    close_after = close;
    Piece piece = RenderAnswer(response, framing, close);
    if (writing.empty() && out.empty() && SendNow(piece)) {
      Answered(1);
      if (close) return Linger();
      return Parse();
    }
    Queue(std::move(piece));
    if (!close && out_bytes <= kMaxPendingOutput) Parse();  // else resumed once the client has read some
  }

  // On the worker, for a connection with nothing else to send: the answer goes straight to the socket and
  // the worker starts the next read, so the loop hears of the connection again only when the client
  // sends more. False (nothing changed) when the answer has to go through the loop after all: an answer
  // that closes, bytes of a next request already read, or a shutdown under way. What the socket does not
  // take at once is queued on the loop.
  bool AnswerHere(router::HttpResponse& response, Framing framing) {
    std::lock_guard lock(handoff);
    if (closed || !framing.keep_alive || in_begin != in_end || response.stream || response.body_stream ||
        server.draining.load(std::memory_order_seq_cst))
      return false;
    Piece piece = RenderAnswer(response, framing, false);
    if (!SendNow(piece)) {
      asio::post(loop.io, [self = shared_from_this(), piece = std::move(piece)]() mutable {
        self->busy = false;
        if (self->closed) return;
        self->Queue(std::move(piece));
        if (self->out_bytes <= kMaxPendingOutput) self->Parse();
      });
      return true;
    }
    Answered(1);
    busy = false;
    ArmTimer(server.options.idle_timeout);
    ReadMore();  // the last touch: its completion runs on the loop
    return true;
  }

  // ---- streamed bodies ---------------------------------------------------------------------------

  // A streamed answer: the head goes out while the first piece is made; the connection stays busy (no
  // next request is read) until the body's end is written. A HEAD request gets the head alone.
  void StartBody(router::HttpResponse response, Framing framing) {
    auto body = std::move(response.body_stream);
    response.body.clear();
    Piece head = RenderStreamHead(response, framing);
    // For HTTP/1.0 the close ends the body; a drain closes after it unless a request is already read.
    if (framing.http10 || !framing.keep_alive ||
        (server.draining.load(std::memory_order_relaxed) && in_begin == in_end))
      close_after = true;
    if (framing.head) {
      DropProducer(std::move(body));
      head.ends_answer = true;
      bool close = close_after;
      Queue(std::move(head));
      if (!close && out_bytes <= kMaxPendingOutput) Parse();
      return;
    }
    busy = true;
    producer = std::move(body);
    producer_chunked = !framing.http10;
    Queue(std::move(head));
    PullBody();
  }

  void PullBody() {
    if (pulling || closed || !producer) return;
    pulling = true;
    StopTimer();  // making a piece is the server's time, not the client's
    server.workers->Post([self = shared_from_this(), body = producer, chunked = producer_chunked]() mutable {
      std::string bytes;
      auto step = router::BodyStream::Step::kFailed;
      try {
        do step = body->Next(bytes);
        while (step == router::BodyStream::Step::kMore && bytes.size() < kBodyPiece);
      } catch (const std::exception& e) {
        logger::Entry().Log(logger::Level::kError, std::string("streamed answer failed: ") + e.what());
      }
      body.reset();
      std::string framed;
      if (step != router::BodyStream::Step::kFailed) {
        framed = FrameStreamBytes(bytes, chunked);
        if (step == router::BodyStream::Step::kDone && chunked) framed += "0\r\n\r\n";
      }
      auto& io = self->loop.io;
      asio::post(io, [self = std::move(self), framed = std::move(framed), step]() mutable {
        self->BodyMade(std::move(framed), step);
      });
    });
  }

  // A piece is made: it is queued, and the body's end lets the connection read its next request.
  void BodyMade(std::string framed, router::BodyStream::Step step) {
    pulling = false;
    if (closed) return;
    if (step == router::BodyStream::Step::kFailed) return Close();  // cut short: no chunked end is sent
    bool last = step == router::BodyStream::Step::kDone;
    if (last) {
      DropProducer(std::move(producer));
      busy = false;
    }
    Queue(Piece{std::move(framed), std::string(), last});
  }

  // ---- event streams -----------------------------------------------------------------------------

  // On the loop: the answer's head and first bytes go out, and the connection becomes the stream. A
  // HEAD request gets the head as an ordinary answer; a shutdown under way refuses the stream.
  void StartStream(router::HttpResponse& response, Framing framing) {
    auto start = std::move(response.stream);
    if (framing.head) return Answer(std::move(response), framing);
    if (server.draining.load(std::memory_order_relaxed)) {
      router::HttpResponse refused;
      router::Engine::Error(refused, 503, "server shutting down");
      framing.keep_alive = false;
      return Answer(std::move(refused), framing);
    }
    Piece head = RenderStreamHead(response, framing);
    stream = std::make_shared<StreamEnd>(weak_from_this(), loop.io, !framing.http10);
    server.open_streams.fetch_add(1, std::memory_order_relaxed);
    Answered(1);
    // Nothing of a request is kept: the large read buffer goes.
    current.reset();
    in_begin = in_end = 0;
    std::vector<char>(kStreamReadBuffer).swap(in);
    Queue(std::move(head));
    ArmTimer(kStreamQuiet);
    WatchClosing();
    if (!start || !start->opened) return;
    try {
      start->opened(stream);
    } catch (const std::exception& e) {
      // Nobody will feed the stream: it ends at once, and the server goes on.
      logger::Entry().Log(logger::Level::kError, std::string("event stream not opened: ") + e.what());
      Close();
    }
  }

  // What the client sends on a stream is dropped; its closing (or a broken socket) closes the stream.
  void WatchClosing() {
    if (closed) return;
    socket.async_read_some(asio::buffer(in), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
      if (self->closed) return;
      if (ec) return self->Close();
      self->WatchClosing();
    });
  }

  void StreamSend(std::string_view bytes) {
    if (closed || !stream) return;
    if (out_bytes > kMaxStreamBacklog) return Close();
    Queue(Piece{std::string(), FrameStreamBytes(bytes, stream->chunked), false});
    ArmTimer(kStreamQuiet);
  }

  // ---- writing -----------------------------------------------------------------------------------

  // An answer with nothing ahead of it is sent at once, without the loop's write machinery. True when it
  // went out whole; otherwise what is left of it (all of it after an error, which the ordinary write then
  // meets again and closes on) stays in the piece.
  bool SendNow(Piece& piece) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(piece.head), asio::buffer(piece.body)};
    asio::error_code ec;
    std::size_t sent = socket.write_some(buffers, ec);
    if (ec) return false;
    if (sent == piece.head.size() + piece.body.size()) return true;
    std::size_t from_head = std::min(sent, piece.head.size());
    piece.head.erase(0, from_head);
    piece.body.erase(0, sent - from_head);
    return false;
  }

  void Answered(std::size_t answers) {
    unanswered -= answers;
    loop.in_flight.fetch_sub(answers, std::memory_order_release);
  }

  void Queue(Piece piece) {
    out_bytes += piece.head.size() + piece.body.size();
    out.push_back(std::move(piece));
    if (writing.empty()) Write();
  }

  void Write() {
    if (closed || out.empty()) return;
    std::vector<asio::const_buffer> buffers;
    writing.swap(out);
    buffers.reserve(writing.size() * 2);
    for (auto& p : writing) {
      buffers.push_back(asio::buffer(p.head));
      if (!p.body.empty()) buffers.push_back(asio::buffer(p.body));
    }
    if ((!busy && !stream) || producer) ArmTimer(server.options.write_timeout);
    asio::async_write(socket, buffers, [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
      self->Written(ec);
    });
  }

  void Written(const asio::error_code& ec) {
    if (closed) return;
    if (ec) return Close();
    std::size_t answers = 0;
    for (auto& p : writing) {
      out_bytes -= p.head.size() + p.body.size();
      if (p.ends_answer) ++answers;
    }
    writing.clear();
    if (answers) Answered(answers);
    if (!out.empty()) return Write();
    if (stream) return;
    if (producer) return PullBody();
    if (close_after && !busy) return Linger();
    if (busy) return;
    Parse();
  }

  // The answer that closes the connection is out: no more writing, and what the client still sends is
  // dropped until it closes its side or the moment passes.
  void Linger() {
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    ArmTimer(kLinger);
    Discard(0);
  }

  void Discard(std::size_t dropped) {
    if (closed) return;
    in_begin = in_end = 0;
    socket.async_read_some(asio::buffer(in), [self = shared_from_this(), dropped](const asio::error_code& ec,
                                                                                  std::size_t n) {
      if (self->closed) return;
      if (ec || dropped + n > kLingerBytes) return self->Close();
      self->Discard(dropped + n);
    });
  }
};

void StreamEnd::Send(std::string bytes) {
  std::lock_guard lock(mutex);
  if (!open) return;
  asio::post(io, [weak = connection, bytes = std::move(bytes)] {
    if (auto c = weak.lock()) c->StreamSend(bytes);
  });
}

void StreamEnd::Close() {
  std::lock_guard lock(mutex);
  if (!open) return;
  asio::post(io, [weak = connection] {
    if (auto c = weak.lock()) c->Close();
  });
}

void StartConnection(HttpServer::Impl& server, Loop& loop, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(server, loop, std::move(socket));
  loop.connections.push_front(connection);
  connection->registration = loop.connections.begin();
  connection->Start();
}

Clock::rep ExpiryOf(const Connection& connection) { return connection.expiry.load(std::memory_order_relaxed); }
void Expire(Connection& connection, Clock::rep now) { connection.Expire(now); }
void Drain(Connection& connection) { connection.Drain(); }

}  // namespace korvane::app::engine
