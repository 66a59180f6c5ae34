/*
 * A small HTTP/1.1 server on loopback that answers with whatever the given handler returns and
 * remembers what it was asked. An acceptor thread starts one thread per connection, and each of
 * those runs Serve: read the request, call the handler, record the request, send the reply, close.
 * mu_ guards the connection threads and the recorded requests; the handler runs without it, so
 * requests arriving together can call it at the same time. Waits are short polls that recheck
 * stopping_, which lets the destructor join the threads.
 */
#include "tests/support/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace korvane::testing {

std::optional<std::string> SeenRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  return std::nullopt;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed port asks the kernel for a free one; getsockname below finds out which, for Url to
  // use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake http: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

// The acceptor is joined first, after which connections_ can no longer grow. The threads are then
// swapped out and joined without mu_, because Serve takes that lock to record its request and
// joining under it could deadlock.
FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string FakeHttpServer::Url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

std::vector<SeenRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::size_t FakeHttpServer::Hits() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

namespace {

bool SendAll(int fd, std::string_view data, const std::atomic<bool>& stopping) {
  while (!data.empty() && !stopping) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return data.empty();
}

// Reads until the delimiter or the peer stops; false on timeout or close.
bool ReadMore(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  char chunk[65536];
  // 200 polls of 50 ms give up after about ten seconds of silence; one successful recv is enough
  // to return true, and the caller loops for more.
  for (int waited = 0; waited < 200 && !stopping; ++waited) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

void FakeHttpServer::Serve(int fd) {
  std::string buffer;
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!ReadMore(fd, buffer, stopping_)) return (void)::close(fd);
  SeenRequest seen;
  std::string_view head(buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4.
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  seen.method = std::string(first.substr(0, sp1));
  seen.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  bool chunked = false;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    seen.headers.emplace_back(name, std::string(value));
    if (strcasecmp(name.c_str(), "content-length") == 0) content_length = std::stoull(std::string(value));
    if (strcasecmp(name.c_str(), "transfer-encoding") == 0) chunked = true;
    // A client that sends Expect may hold its body back until this interim reply, so it has to go
    // out before the body is read.
    if (strcasecmp(name.c_str(), "expect") == 0) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", stopping_);
  }
  std::string body = buffer.substr(head_end + 4);
  if (!chunked) {
    while (body.size() < content_length)
      if (!ReadMore(fd, body, stopping_)) break;
    seen.body = body.substr(0, content_length);
  }
  // The request is recorded after the handler returns but before the reply is sent, so a client
  // that has its answer is sure to be counted in Hits.
  FakeReply reply = handler_(seen);
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
  }
  std::string out = fmt::format("HTTP/1.1 {} Fake\r\nConnection: close\r\n", reply.status);
  for (auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
  if (reply.stream_bytes) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (SendAll(fd, out, stopping_)) {
      std::string chunk(1 << 20, 'x');
      std::uint64_t left = reply.stream_bytes;
      while (left > 0) {
        // 2.5 MiB goes out as two chunks of size 100000 and one of 80000, in hex.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!SendAll(fd, fmt::format("{:x}\r\n", n), stopping_) || !SendAll(fd, std::string_view(chunk.data(), n), stopping_) ||
            !SendAll(fd, "\r\n", stopping_))
          break;
        left -= n;
      }
      if (left == 0) SendAll(fd, "0\r\n\r\n", stopping_);
    }
  } else {
    out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
    // Content-Length has already promised the whole body: with 10 bytes and stall_after 4 the
    // client gets 4, then waits until it gives up or the server is destroyed.
    if (reply.stall_after) {
      out += reply.body.substr(0, *reply.stall_after);
      SendAll(fd, out, stopping_);
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      out += reply.body;
      SendAll(fd, out, stopping_);
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace korvane::testing
