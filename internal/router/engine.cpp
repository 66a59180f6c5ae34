/*
 * Registers routes in one segment tree per HTTP method and answers requests from them. RouterGroup
 * joins prefixes and middleware, then hands the finished route to Engine::Handle, which stores the
 * full chain in the tree's node. For a request, Resolve decodes the path and picks a Dispatch, and
 * Execute runs its chain or writes the fixed answer. Global middleware has to be installed before
 * the first route, since each route copies it. The const request methods change just the request
 * and response they are given.
 */
#include "internal/router/engine.hpp"

#include <cctype>
#include <stdexcept>

#include "internal/constants/http_error_map.hpp"
#include "internal/router/answer.hpp"

namespace korvane::router {

// One path segment's place in the tree. A node can be a mere step on the way to longer routes;
// then has_route is false and id stays -1.
struct Engine::Node {
  // The transparent comparator lets Match look up a string_view without building a string for each
  // segment.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  bool has_route = false;
  int id = -1;
  HandlersChain chain;
  RouteOptions options;
};

namespace {

// Cuts at every slash and keeps empty pieces, so a trailing slash counts: "/a/b" gives "a", "b",
// while "/a/b/" gives "a", "b", "" and "/" gives one empty piece. A path without a leading slash
// gives none. The pieces point into `path`, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The path as a URL again: bytes outside the characters a path segment may hold are percent-encoded, so a
// decoded "?", blank or line break can neither change the URL's meaning nor reach a header.
std::string EscapePath(std::string_view path) {
  // The slash is kept so separators survive. The percent sign is left out on purpose: the input is
  // already decoded, so a literal one has to become "%25".
  static constexpr std::string_view kPathChars = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, because isalnum is undefined for negative values and the shift below must give 0 to
  // 15. A blank is 0x20, so it becomes "%20".
  for (unsigned char c : path) {
    if (std::isalnum(c) || kPathChars.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Leaves one slash at the seam: "/api" with "users" and "/api/" with "/users" both give
// "/api/users". An empty path adds nothing, and two empty parts give "/".
std::string Join(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!path.empty() && path.front() != '/' && (out.empty() || out.back() != '/')) out += '/';
  if (!out.empty() && out.back() == '/' && !path.empty() && path.front() == '/') out.pop_back();
  out += path;
  return out.empty() ? "/" : out;
}

}  // namespace

// Works on a copy of the parent's middleware, so sibling groups don't affect each other. Parent
// steps run before the new ones, and the sign-in mark is inherited.
RouterGroup RouterGroup::Group(std::string_view prefix, HandlersChain middleware) const {
  HandlersChain all = middleware_;
  for (auto& m : middleware) all.push_back(std::move(m));
  return RouterGroup(engine_, Join(prefix_, prefix), std::move(all), signed_in_);
}

// Returns a marked copy; the group it is called on stays unmarked. The mark adds no step to the
// chain, so the middleware must bring the check itself.
RouterGroup RouterGroup::SignedIn() const { return RouterGroup(engine_, prefix_, middleware_, true); }

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers,
                         RouteOptions options) const {
  HandlersChain all = middleware_;
  for (auto& h : handlers) all.push_back(std::move(h));
  // A group can add the sign-in requirement to a route but cannot lift one the route set itself.
  options.needs_sign_in = options.needs_sign_in || signed_in_;
  engine_->Handle(method, Join(prefix_, path), std::move(all), options);
}

void RouterGroup::Describe(RouteDoc doc) const {
  // Joined the same way as in Handle, because Undescribed matches descriptions to routes by
  // comparing the full text.
  doc.path = Join(prefix_, doc.path);
  doc.signed_in = doc.signed_in || signed_in_;
  // The group's sign-in guard refuses a request without a valid token, and answers 503 when the
  // database cannot say whether the caller may still sign in.
  if (signed_in_) {
    doc.AddAnswer(401, "the sign-in guard: no bearer token, or an invalid or expired one",
                  schema::RefTo<contract::ErrorResponse>());
    doc.AddAnswer(503, "service unavailable", schema::RefTo<contract::ErrorResponse>());
  }
  engine_->Describe(std::move(doc));
}

// Defaulted here and not in the header, where Node is still incomplete and the unique_ptr members
// could not be destroyed.
Engine::Engine() = default;
Engine::~Engine() = default;

void Engine::Use(HandlerFunc middleware) {
  // Routes copy the global chain when they are registered, so a step added later would be missing
  // from the earlier ones.
  if (route_count_ != 0) throw std::logic_error("global middleware must be installed before the routes");
  global_.push_back(std::move(middleware));
}

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions options) {
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (std::string_view segment : Split(path)) {
    if (!segment.empty() && segment.front() == ':') {
      std::string name(segment.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param->param_name = name;
      } else if (node->param->param_name != name) {
        // A position has one parameter node with one name, so "/a/:id" and "/a/:key/x" cannot both
        // exist under the same method.
        throw std::logic_error("conflicting parameter names at " + std::string(path));
      }
      node = node->param.get();
    } else {
      auto& child = node->statics[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->has_route) throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(path));
  node->has_route = true;
  // Fixes the running order: global steps, then group middleware, then the handler.
  node->chain = global_;
  for (auto& h : handlers) node->chain.push_back(std::move(h));
  node->options = options;
  // Taken before the push, so the id equals the route's index in routes_; the first route gets 0.
  node->id = static_cast<int>(routes_.size());
  routes_.push_back(RouteLabel{std::string(method), std::string(path)});
  ++route_count_;
  route_keys_.push_back(std::string(method) + " " + std::string(path));
}

// Depth-first search that backs out of dead ends. With "/a/b/c" and "/a/:x/d" registered, "/a/b/d"
// first follows the static "b", finds no "d" there, returns, and then matches through ":x" with x
// = "b".
const Engine::Node* Engine::Match(const Node* node, const std::vector<std::string_view>& segments, std::size_t at,
                                  std::vector<std::pair<std::string, std::string>>& params) const {
  if (at == segments.size()) return node->has_route ? node : nullptr;
  std::string_view segment = segments[at];
  if (auto it = node->statics.find(segment); it != node->statics.end())
    if (const Node* found = Match(it->second.get(), segments, at + 1, params)) return found;
  // An empty segment does not fill a parameter, so "/users/" does not match "/users/:id".
  if (node->param && !segment.empty()) {
    params.emplace_back(node->param->param_name, std::string(segment));
    if (const Node* found = Match(node->param.get(), segments, at + 1, params)) return found;
    // Undoes the capture of a failed branch; otherwise the caller would see parameters of a route
    // that was not chosen.
    params.pop_back();
  }
  return nullptr;
}

const Engine::Node* Engine::Lookup(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>& params) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return nullptr;
  auto segments = Split(path);
  if (segments.empty()) return nullptr;
  return Match(tree->second.get(), segments, 0, params);
}

Dispatch Engine::Resolve(HttpRequest& request) const {
  Dispatch d;
  // Decoding comes before splitting, so an encoded slash separates segments: "/a%2Fb" is looked up
  // as "/a/b". A plus sign stays as it is.
  auto decoded = PercentDecode(request.raw_path, false);
  if (!decoded) {
    d.kind = Dispatch::Kind::kBadRequest;
    d.options.run_inline = true;
    return d;
  }
  request.path = std::move(*decoded);
  if (const Node* node = Lookup(request.method, request.path, d.params)) {
    d.kind = Dispatch::Kind::kRoute;
    // Points into the engine's tree, so a Dispatch must not outlive the engine.
    d.chain = &node->chain;
    d.options = node->options;
    d.route = node->id;
    return d;
  }
  d.params.clear();
  d.options.run_inline = true;
  const std::string& path = request.path;
  // "/" is left out because it has no other spelling: dropping its slash would leave an empty
  // path.
  if (path.size() > 1) {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    std::vector<std::pair<std::string, std::string>> ignored;
    if (Lookup(request.method, other, ignored)) {
      d.kind = Dispatch::Kind::kRedirect;
      // The path was decoded above and needs escaping again; the query was left raw and is
      // appended unchanged.
      d.location = EscapePath(other);
      if (!request.raw_query.empty()) d.location += "?" + request.raw_query;
      return d;
    }
  }
  d.kind = Dispatch::Kind::kNoRoute;
  d.chain = &global_;
  return d;
}

void Engine::Execute(const Dispatch& d, HttpRequest& request, HttpResponse& response) const {
  switch (d.kind) {
    case Dispatch::Kind::kBadRequest:
      response.status = 400;
      response.headers.Set("Content-Type", "text/plain; charset=utf-8");
      response.body = "400 Bad Request";
      return;
    case Dispatch::Kind::kRedirect:
      // 307 obliges the client to repeat the method and body, which a 301 does not guarantee for a
      // POST.
      response.status = request.method == "GET" ? 301 : 307;
      response.headers.Set("Location", d.location);
      if (request.method == "GET") {
        response.headers.Set("Content-Type", "text/html; charset=utf-8");
        response.body = "<a href=\"" + d.location + "\">Moved Permanently</a>.\n\n";
      }
      return;
    case Dispatch::Kind::kRoute: {
      HttpContext c(request, response, d.chain, d.params, d.options.body_limit);
      c.Next();
      return;
    }
    case Dispatch::Kind::kNoRoute: {
      // The global chain still runs (correlation id, CORS, the completion line) with 404 already set;
      // if nothing in it answered, the plain-text page follows.
      response.status = 404;
      HttpContext c(request, response, d.chain, {}, d.options.body_limit);
      c.Next();
      // A step that wrote something or changed the status, such as a CORS preflight answer, keeps
      // its result.
      if (!response.written && response.status == 404) {
        response.headers.Set("Content-Type", "text/plain");
        response.body = "404 page not found";
      }
      return;
    }
  }
}

std::vector<std::string> Engine::Undescribed() const {
  std::vector<std::string> out;
  for (const auto& key : route_keys_) {
    bool found = false;
    for (const auto& d : docs_) found = found || key == d.method + " " + d.path;
    if (!found) out.push_back(key);
  }
  return out;
}

// Runs on the calling thread and ignores run_inline; acting on that option is left to callers that
// use Resolve and Execute separately.
void Engine::Serve(HttpRequest& request, HttpResponse& response) const { Execute(Resolve(request), request, response); }

void Engine::Refuse(HttpRequest& request, HttpResponse& response, int status, std::string_view error) const {
  // A refusal can come before Resolve has filled in the path, so the raw one stands in for global
  // steps that read it.
  if (request.path.empty()) request.path = request.raw_path;
  response.status = status;
  HttpContext c(request, response, &global_, {}, 0);
  c.Next();
  if (!response.written && response.status == status) Error(response, status, error);
}

void Engine::Error(HttpResponse& response, int status, std::string_view error) {
  response.status = status;
  response.headers.Set("Content-Type", "application/json");
  response.body = Json(contract::ErrorResponse{std::string(error), "", nullptr, status})
                      .dump(-1, ' ', false, Json::error_handler_t::replace);
  response.written = true;
}

void Engine::Fault(HttpResponse& response, std::string_view what) {
  // Starting from a fresh response also drops headers, cookies and any stream set before the
  // fault, so nothing half-built is mixed into the 500.
  response = HttpResponse{};
  response.status = 500;
  response.headers.Set("Content-Type", "application/json");
  auto envelope = router::BuildErrorResponse({router::NewResponseError(std::string(constants::kCodePanic), "", std::string(what))});
  response.body = Json(envelope).dump(-1, ' ', false, Json::error_handler_t::replace);
  response.written = true;
}

}  // namespace korvane::router
