#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/router/http_context.hpp"
#include "internal/router/route_doc.hpp"

namespace korvane::router {

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct RouteOptions {
  std::size_t body_limit = kDefaultBodyLimit;
  // Cheap routes that never wait on the database run on the I/O threads, so they answer even when
  // every worker is stuck.
  bool run_inline = false;
  // The error text of the 413 given to a body past the limit, before the body is read.
  std::string_view too_large_error = "request body too large";
  // The route's chain begins with the sign-in check of the bearer token: the server checks the token's
  // signature and expiry at the head, before any of a body is read or memory reserved for it.
  bool needs_sign_in = false;
};

class Engine;

// Routes under a common prefix sharing group middleware (which runs after the global chain).
class RouterGroup {
 public:
  RouterGroup Group(std::string_view prefix, HandlersChain middleware = {}) const;
  // The same group, its routes (and those of its subgroups) marked as needing sign-in.
  RouterGroup SignedIn() const;
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions options = {}) const;
  void GET(std::string_view path, HandlerFunc h, RouteOptions o = {}) const { Handle("GET", path, {std::move(h)}, o); }
  void POST(std::string_view path, HandlerFunc h, RouteOptions o = {}) const { Handle("POST", path, {std::move(h)}, o); }
  void PUT(std::string_view path, HandlerFunc h, RouteOptions o = {}) const { Handle("PUT", path, {std::move(h)}, o); }
  void DELETE(std::string_view path, HandlerFunc h, RouteOptions o = {}) const {
    Handle("DELETE", path, {std::move(h)}, o);
  }
  // The route's description for the API document; its path is relative to the group, like Handle's.
  void Describe(RouteDoc doc) const;
  const std::string& prefix() const noexcept { return prefix_; }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string prefix, HandlersChain middleware, bool signed_in = false)
      : engine_(engine), prefix_(std::move(prefix)), middleware_(std::move(middleware)), signed_in_(signed_in) {}
  Engine* engine_;
  std::string prefix_;
  HandlersChain middleware_;
  bool signed_in_ = false;
};

// What the engine decided for one request, before anything runs.
struct Dispatch {
  enum class Kind { kRoute, kRedirect, kNoRoute, kBadRequest };
  Kind kind = Kind::kNoRoute;
  const HandlersChain* chain = nullptr;  // global chain + group middleware + handler, or global chain only
  std::vector<std::pair<std::string, std::string>> params;
  std::string location;  // for redirects
  RouteOptions options;
  int route = -1;  // the route's row in Engine::Routes(); -1 without a route
};

// A registered route as metrics name it: its method and its pattern (never a raw path).
struct RouteLabel {
  std::string method;
  std::string pattern;
};

// A segment trie per method: static segments win over ":param" segments; a path that differs from a
// registered one only by a trailing slash is redirected (301 for GET, 307 otherwise) without the chain;
// no route runs the global chain and answers the plain-text 404.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Use(HandlerFunc middleware);  // global, before any route is registered
  RouterGroup Root() { return RouterGroup(this, "", {}); }
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions options);

  Dispatch Resolve(HttpRequest& request) const;
  void Execute(const Dispatch& dispatch, HttpRequest& request, HttpResponse& response) const;
  // Resolve and execute in one go.
  void Serve(HttpRequest& request, HttpResponse& response) const;

  // A request the server refuses before its route runs (its body is over the route's limit, the workers'
  // queue is full, ...): the global chain runs as for a request without a route, then, unless a step
  // answered, the frame's error {"error": text, "message": "", "code": status} with that status.
  void Refuse(HttpRequest& request, HttpResponse& response, int status, std::string_view error) const;
  // The same answer without any chain, for bytes that never became a request (malformed HTTP).
  static void Error(HttpResponse& response, int status, std::string_view error);

  // The answer to a fault that escaped the chain (thrown before the Recover guard ran, or by the chain's
  // own steps): whatever was begun is dropped and the fault's 500 envelope (code "900") takes its place.
  static void Fault(HttpResponse& response, std::string_view what);

  std::size_t RouteCount() const noexcept { return route_count_; }
  // Every route in the order registered; a Dispatch's `route` indexes it.
  const std::vector<RouteLabel>& Routes() const noexcept { return routes_; }

  // Every route as "METHOD /pattern", in the order registered, and the descriptions given for them.
  const std::vector<std::string>& RouteKeys() const noexcept { return route_keys_; }
  void Describe(RouteDoc doc) { docs_.push_back(std::move(doc)); }
  const std::vector<RouteDoc>& Docs() const noexcept { return docs_; }
  // The routes registered without a description ("METHOD /pattern").
  std::vector<std::string> Undescribed() const;

 private:
  struct Node;
  const Node* Match(const Node* node, const std::vector<std::string_view>& segments, std::size_t at,
                    std::vector<std::pair<std::string, std::string>>& params) const;
  const Node* Lookup(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>& params) const;

  HandlersChain global_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::size_t route_count_ = 0;
  std::vector<RouteLabel> routes_;
  std::vector<std::string> route_keys_;
  std::vector<RouteDoc> docs_;
};

}  // namespace korvane::router
