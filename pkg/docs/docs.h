#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "parlo/util/error.h"
#include "pkg/server/context.h"

namespace meridian::docs {

// The values that fill the document's placeholders, registered with the document.
struct SwaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
  std::string LeftDelim;
  std::string RightDelim;
};

// The definition names of the gateway's own records start with the module's prefix; the
// free-form JSON object has the routing framework's name.
inline constexpr std::string_view kRecordPrefix = "github_com_MeridianAPI_meridian_pkg_";
inline constexpr std::string_view kFreeFormObject = "server.H";

inline const parlo::util::ErrorCode ErrNoDocument{"no API document registered"};

// The gateway's own registered values.
SwaggerInfo swaggerInfo();

// Places the document and its values in the document registry under their instance name.
// Runs once at start-up, before any request can ask for the document.
void Register(SwaggerInfo info);
// The document registered under `name`, its placeholders filled; ErrNoDocument when none is.
// Safe to call from any thread.
parlo::util::Result<std::string> ReadDoc(std::string_view name);

// The document text with its placeholders, built from the route table below, the record
// descriptions and the message schemas.
const std::string& docTemplate();

// One operation of the document: the method and the path as the router writes it
// (":name" for a parameter).
struct DocumentedRoute {
  std::string method;
  std::string path;
};
std::vector<DocumentedRoute> documentedRoutes();

// The definitions of the document: free-form object, the gateway's records, the client
// library's records and the message-schema messages and enumerations they reach.
boost::json::object definitions();

// GET /swagger/*any: "index.html" is the viewer page, "doc.json" the document; the viewer's
// style, script and icon files come from `uiFolder`; any other name is 404 "Not Found".
server::Handler viewer(std::string uiFolder);

}  // namespace meridian::docs
