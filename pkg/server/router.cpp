/*
 * Keeps one tree of path segments per HTTP method and runs the handler chain of the route a
 * request matches. Registration through a group copies its steps and the handlers into one flat
 * chain and records which stretch of it came from the group. A request may first go through admit,
 * which runs just that stretch, and then through serve, which gets the result along with the
 * route. Matching hands out pointers into the trees, so they must not change once serving has
 * begun.
 */
#include "pkg/server/router.h"

#include <filesystem>
#include <stdexcept>

namespace meridian::server {

namespace fs = std::filesystem;

// A registered chain in the order engine-wide steps, group steps, handlers. With two engine-wide
// steps, one group step and one handler, the group range is [2, 3) of four entries; a route
// registered on the engine itself has an empty range.
struct Engine::Route {
  std::vector<Handler> chain;
  bool nonBlocking = false;
  // The group steps: chain[groupFrom, groupTo), after the engine-wide ones.
  size_t groupFrom = 0;
  size_t groupTo = 0;
};

// One position in a path. Literal children are keyed by segment, and the transparent comparator
// lets a string_view be looked up without building a string. There is a single parameter child, so
// all routes through it share one parameter name. A catch-all has no child node: its route is
// stored on the node where it begins.
struct Engine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::string catchAllName;
  Route catchAll;
  bool hasCatchAll = false;
  Route route;
  bool hasRoute = false;
};

namespace {

// Splits after the leading slash and keeps empty segments, so "/a" gives one segment and "/a/"
// gives "a" and "", which makes them different routes. "/" gives one empty segment. The views
// point into path, whose text must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(path);
      return out;
    }
    out.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// Leaves exactly one slash at the seam when the relative part starts with at most one: "/" and
// "/v1" give "/v1", "/a/" and "b" give "/a/b". An empty relative part returns the base untouched,
// and a trailing slash on the relative part stays.
std::string joinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out += '/';
  out += relative;
  return out;
}

RouterGroup RouterGroup::group(std::string_view relativePath, std::vector<Handler> steps) {
  // The new group gets its own copy, so a step added to the parent later does not reach it.
  std::vector<Handler> all = steps_;
  all.insert(all.end(), steps.begin(), steps.end());
  return RouterGroup(engine_, joinPaths(base_, relativePath), std::move(all));
}

void RouterGroup::use(Handler step) { steps_.push_back(std::move(step)); }

void RouterGroup::handle(std::string_view method, std::string_view relativePath, std::vector<Handler> handlers) {
  std::vector<Handler> chain = steps_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  // steps_.size() marks where the group's part ends. Steps passed in handlers lie beyond it, so
  // admit does not run them.
  engine_->addRoute(std::string(method), joinPaths(base_, relativePath), std::move(chain), false, steps_.size());
}

void RouterGroup::handleNonBlocking(std::string_view method, std::string_view relativePath,
                                    std::vector<Handler> handlers) {
  std::vector<Handler> chain = steps_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  engine_->addRoute(std::string(method), joinPaths(base_, relativePath), std::move(chain), true, steps_.size());
}

std::optional<std::string> resolveInside(const std::string& folder, std::string_view relative) {
  const std::string rooted = "/" + std::string(relative);
  for (auto seg : segments(rooted)) {
    // Only a segment that is exactly ".." is refused; a name such as "a..b" passes.
    if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::nullopt;
  std::string rel(relative);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  fs::path target = fs::weakly_canonical(root / rel, ec);
  if (ec) return std::nullopt;
  // Links are followed first, so one that points outside the folder is refused too.
  auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (r != root.end()) return std::nullopt;
  return target.string();
}

void RouterGroup::staticDir(std::string_view relativePath, std::string folder) {
  Handler serveFile = [folder](Context& c) {
    // The catch-all value starts with a slash, such as "/css/a.css", which resolveInside strips. A
    // refused path gets a plain 404.
    auto path = resolveInside(folder, c.param("filepath"));
    if (!path) {
      c.string(404, "404 page not found");
      return;
    }
    c.file(*path);
  };
  std::string pattern = joinPaths(relativePath, "/*filepath");
  GET(pattern, {serveFile});
  // Trees are separate per method, so HEAD would find no route without its own registration.
  HEAD(pattern, {serveFile});
}

void RouterGroup::staticFile(std::string_view relativePath, std::string file) {
  Handler serveFile = [file](Context& c) { c.file(file); };
  GET(relativePath, {serveFile});
  HEAD(relativePath, {serveFile});
}

Engine::Engine() : RouterGroup(this, "/", {}) {}
// Defined here because destroying the trees needs the complete Node type, which the header only
// declares.
Engine::~Engine() = default;

// Stores the step twice: in steps_ for groups and routes made later, and in noRoute_ for unmatched
// requests. It hides RouterGroup::use, which is not virtual, so a call through a RouterGroup
// reference would fill steps_ alone. Add these steps before creating any group: an older group
// lacks the step, yet its routes would count it in groupFrom.
void Engine::use(Handler step) {
  steps_.push_back(step);
  noRoute_.push_back(std::move(step));
}

void Engine::addRoute(const std::string& method, const std::string& path, std::vector<Handler> chain, bool nonBlocking,
                      size_t groupSteps) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument("route path must begin with '/': " + path);
  // noRoute_ holds just the engine-wide steps, so its size is the index where the group's own
  // steps begin.
  Route made{std::move(chain), nonBlocking, noRoute_.size(), groupSteps};
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  auto segs = segments(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == '*') {
      if (i + 1 != segs.size()) throw std::invalid_argument("catch-all must end the path: " + path);
      if (n->hasCatchAll) throw std::invalid_argument("duplicate route: " + method + " " + path);
      n->hasCatchAll = true;
      n->catchAllName = std::string(s.substr(1));
      n->catchAll = std::move(made);
      routeList_.push_back({method, path});
      return;
    }
    if (!s.empty() && s.front() == ':') {
      std::string name(s.substr(1));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->paramName = name;
      } else if (n->paramName != name) {
        // For example "/u/:id" followed by "/u/:name/x" fails here, since both would use the same
        // child node.
        throw std::invalid_argument("conflicting parameter names at " + path);
      }
      n = n->param.get();
      continue;
    }
    auto& child = n->literals[std::string(s)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  if (n->hasRoute) throw std::invalid_argument("duplicate route: " + method + " " + path);
  n->hasRoute = true;
  n->route = std::move(made);
  routeList_.push_back({method, path});
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Literal children first; a parameter only where the literal branch leads to no route; the
// catch-all last.
template <class Node, class Route = decltype(Node::route)>
const Route* match(const Node* n, const std::vector<std::string_view>& segs, size_t i, Params& params) {
  // A template, because Node and Route are private to Engine and deduction avoids naming them.
  // With routes "/a/b" and "/:x/c", the request "/a/c" enters the literal "a", finds no "c", comes
  // back and matches through the parameter with x = "a".
  if (i == segs.size()) return n->hasRoute ? &n->route : nullptr;
  if (auto it = n->literals.find(segs[i]); it != n->literals.end()) {
    if (auto* h = match(it->second.get(), segs, i + 1, params)) return h;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/:id".
  if (n->param && !segs[i].empty()) {
    params.emplace_back(n->paramName, std::string(segs[i]));
    if (auto* h = match(n->param.get(), segs, i + 1, params)) return h;
    // Takes back the value of a failed branch, so params ends up with only those on the winning
    // path.
    params.pop_back();
  }
  if (n->hasCatchAll) {
    std::string rest;
    // Rebuilds the remainder with a slash before each segment: "css" and "a.css" become
    // "/css/a.css".
    for (size_t k = i; k < segs.size(); ++k) {
      rest += '/';
      rest += segs[k];
    }
    params.emplace_back(n->catchAllName, std::move(rest));
    return &n->catchAll;
  }
  return nullptr;
}

}  // namespace

const Engine::Route* Engine::find(const Request& req, Params& params) const {
  auto tree = trees_.find(req.method);
  if (tree == trees_.end()) return nullptr;
  return match(tree->second.get(), segments(req.path), 0, params);
}

bool Engine::runsInline(const Request& req) const {
  // Every OPTIONS request ends at the CORS step, and a request without a route only meets
  // the engine-wide steps: neither waits for anything.
  if (req.method == "OPTIONS") return true;
  Params params;
  const Route* route = find(req, params);
  return route == nullptr || route->nonBlocking;
}

bool Engine::admits(const Request& req) const {
  // OPTIONS requests are answered by the CORS step before any authentication.
  if (req.method == "OPTIONS") return false;
  Params params;
  const Route* route = find(req, params);
  // A route with an empty group range has nothing to run ahead of the body.
  return route != nullptr && route->groupFrom < route->groupTo;
}

Admission Engine::admit(Request& req) const {
  Admission out;
  Params params;
  const Route* route = find(req, params);
  // Without group steps the untouched Admission is returned. Unlike admits, this does not test for
  // OPTIONS, so ask admits first.
  if (route == nullptr || route->groupFrom >= route->groupTo) return out;
  const std::vector<Handler> steps(route->chain.begin() + static_cast<std::ptrdiff_t>(route->groupFrom),
                                   route->chain.begin() + static_cast<std::ptrdiff_t>(route->groupTo));
  // The context writes into out.answer, so a step that refuses leaves its reply there. The chain
  // is passed by pointer, which is why steps is a named local that lives until next() has
  // returned.
  Context c(req, out.answer);
  c.params() = std::move(params);
  c.setChain(&steps);
  c.next();
  out.refused = c.aborted() || out.answer.written;
  // Carries what the group steps stored in this context over to the one that serve creates.
  out.values = c.takeValues();
  return out;
}

void Engine::serve(Request& req, Response& res) const { serve(req, res, nullptr); }

void Engine::serve(Request& req, Response& res, const Admission& admission) const { serve(req, res, &admission); }

void Engine::serve(Request& req, Response& res, const Admission* admission) const {
  Context c(req, res);
  auto tree = trees_.find(req.method);
  if (tree != trees_.end()) {
    auto segs = segments(req.path);
    if (auto* route = match(tree->second.get(), segs, 0, c.params())) {
      c.setChain(&route->chain);
      // Tells the context which entries of the chain the admission already covers.
      if (admission != nullptr) c.setAdmission(admission, route->groupFrom, route->groupTo);
      c.next();
      return;
    }
    c.params().clear();
    // No match: try the path with its final slash added or removed. "/" is left out, since
    // removing its slash leaves no path.
    if (req.path != "/" && req.method != "CONNECT") {
      std::string other = req.path;
      // The match uses req.path, but the Location is built from req.target without its query. For
      // "/a/b?x=1" with only "/a/b/" registered, it becomes "/a/b/?x=1".
      std::string location = req.target.substr(0, req.target.find('?'));
      if (other.back() == '/') {
        other.pop_back();
        if (!location.empty() && location.back() == '/') location.pop_back();
      } else {
        other += '/';
        location += '/';
      }
      Params ignored;
      if (match(tree->second.get(), segments(other), 0, ignored)) {
        if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
        // 307 makes the client repeat the same method and body, which a 301 does not guarantee for
        // methods other than GET. No chain is run for a redirect.
        c.redirect(req.method == "GET" ? 301 : 307, location);
        return;
      }
    }
  }
  static const Handler notFound = [](Context& ctx) {
    if (!ctx.response().written) ctx.string(404, "404 page not found");
  };
  // A copy per request, because notFound goes last and the shared list must stay unchanged while
  // serving.
  std::vector<Handler> chain = noRoute_;
  chain.push_back(notFound);
  c.setChain(&chain);
  c.next();
  // Covers a chain that ended before notFound without writing an answer.
  if (!res.written) c.string(404, "404 page not found");
}

}  // namespace meridian::server
