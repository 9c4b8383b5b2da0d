#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/server/context.h"

namespace meridian::server {

class Engine;

// Routes that share a path prefix and the steps in front of their handlers. A group's steps
// are copied into a route's chain when the route is registered, so they must be attached
// before the group's first route. A group's steps run on the request line and headers
// alone, before the body is read (the body is empty for them): they authenticate, so a
// caller that is refused never has its body read.
class RouterGroup {
 public:
  RouterGroup group(std::string_view relativePath, std::vector<Handler> steps = {});
  void use(Handler step);

  // The chain is the group's steps followed by `handlers` (steps, then the handler).
  void handle(std::string_view method, std::string_view relativePath, std::vector<Handler> handlers);
  void GET(std::string_view p, std::vector<Handler> h) { handle("GET", p, std::move(h)); }
  void POST(std::string_view p, std::vector<Handler> h) { handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, std::vector<Handler> h) { handle("PUT", p, std::move(h)); }
  void PATCH(std::string_view p, std::vector<Handler> h) { handle("PATCH", p, std::move(h)); }
  void DELETE_(std::string_view p, std::vector<Handler> h) { handle("DELETE", p, std::move(h)); }
  void HEAD(std::string_view p, std::vector<Handler> h) { handle("HEAD", p, std::move(h)); }

  // For a chain that never waits (no database, network, file or long lock): it runs on the
  // I/O thread that read the request instead of being handed to the worker pool.
  void handleNonBlocking(std::string_view method, std::string_view relativePath, std::vector<Handler> handlers);

  // GET and HEAD of relativePath + "/*filepath": files below `folder`, never a folder listing
  // and never a path that leaves the folder.
  void staticDir(std::string_view relativePath, std::string folder);
  // GET and HEAD of relativePath: always the one file.
  void staticFile(std::string_view relativePath, std::string file);

  const std::string& basePath() const { return base_; }

 protected:
  RouterGroup(Engine* engine, std::string base, std::vector<Handler> steps)
      : engine_(engine), base_(std::move(base)), steps_(std::move(steps)) {}

  Engine* engine_;
  std::string base_;
  std::vector<Handler> steps_;
};

// The HTTP engine: the route trees and the engine-wide steps, which also run for requests
// that match no route. Registration happens before serving; serving only reads.
class Engine : public RouterGroup {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Engine-wide steps: put them in place before the first route.
  void use(Handler step);

  // Routes one request: a trailing-slash redirect, the matched route's chain, or the
  // engine-wide steps followed by the not-found answer. Runs on the caller's thread.
  void serve(Request& req, Response& res) const;

  // Like serve, for a request whose route's group steps already ran as `admission`.
  void serve(Request& req, Response& res, const Admission& admission) const;

  // True when the request's route has group steps to run before its body is read.
  bool admits(const Request& req) const;
  // Runs the group steps of the request's route on its line and headers.
  Admission admit(Request& req) const;

  // True when serving the request cannot wait: an OPTIONS request, one without a route, or a
  // route registered with handleNonBlocking. Engine-wide steps must never wait either.
  bool runsInline(const Request& req) const;

  // Every registered route as method and full path, in registration order.
  struct RouteEntry {
    std::string method;
    std::string path;
  };
  const std::vector<RouteEntry>& routeList() const { return routeList_; }

 private:
  friend class RouterGroup;
  struct Route;
  struct Node;
  void addRoute(const std::string& method, const std::string& path, std::vector<Handler> chain, bool nonBlocking,
                size_t groupSteps);
  const Route* find(const Request& req, std::vector<std::pair<std::string, std::string>>& params) const;
  void serve(Request& req, Response& res, const Admission* admission) const;

  std::map<std::string, std::unique_ptr<Node>> trees_;
  std::vector<Handler> noRoute_;
  std::vector<RouteEntry> routeList_;
};

// Joins a group prefix and a relative path the way routes are written ("/a" + "/b/").
std::string joinPaths(std::string_view base, std::string_view relative);

// The path below `folder` that a request path names, or nothing when it would leave the
// folder (a ".." segment, or a link that points outside).
std::optional<std::string> resolveInside(const std::string& folder, std::string_view relative);

}  // namespace meridian::server
