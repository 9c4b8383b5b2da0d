/*
 * Builds the HTTP handler behind the API documentation page. The wildcard part of the request path
 * picks the answer: the generated API document, the built-in HTML page, or a listed asset from the
 * UI folder. The page then fetches the document and assets by relative URL, so its requests come
 * back to this same handler.
 */
#include <array>
#include <string>
#include <string_view>

#include "pkg/docs/docs.h"

namespace meridian::docs {

namespace {

// The viewer's own files, the only names served from its folder: a fixed list, so that no
// request name ever becomes a path.
constexpr std::array<std::string_view, 6> kViewerFiles = {
    "swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
    "index.css",      "favicon-32x32.png",    "favicon-16x16.png",
};

// The page with our own initializer: it loads the document from beside the page.
constexpr std::string_view kIndexPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>Meridian API</title>
<link rel="stylesheet" type="text/css" href="./swagger-ui.css">
<link rel="stylesheet" type="text/css" href="./index.css">
<link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
<link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "./doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
</script>
</body>
</html>
)";

}  // namespace

server::Handler viewer(std::string uiFolder) {
  // The folder is captured by value because the handler runs long after viewer has returned.
  return [folder = std::move(uiFolder)](server::Context& c) {
    std::string name = c.param("any");
    // Only one leading slash goes: "/index.css" becomes "index.css", while an empty name matches
    // nothing below and ends in the 404.
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name == "doc.json") {
      auto doc = ReadDoc(swaggerInfo().InfoInstanceName);
      if (!doc) {
        c.string(500, doc.error().message());
        return;
      }
      c.jsonText(200, std::move(*doc));
      return;
    }
    if (name == "index.html") {
      c.string(200, kIndexPage);
      // Set after c.string, so that HTML replaces any type that call chose for plain text.
      c.response().headers.set("Content-Type", "text/html; charset=utf-8");
      return;
    }
    for (std::string_view file : kViewerFiles) {
      if (name == file) {
        // The path is joined from the list entry, not from the request text.
        c.file(folder + "/" + std::string(file));
        return;
      }
    }
    c.string(404, "Not Found");
  };
}

}  // namespace meridian::docs
