/*
 * Finds a web address in a text, downloads the page behind it and pulls out what a link preview
 * shows. Both downloads share `fetch`, which applies the time limits and User-Agent from the
 * options and differs between page and image only in the size cap. A page body then goes to
 * `parseLinkMetadata`, which builds a libxml2 tree and lets `walk` copy the wanted strings out
 * before the tree is freed.
 */
#include "pkg/sendMessage/link_preview.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <memory>

#include "parlo/http/http_client.h"
#include "parlo/util/strconv.h"

namespace meridian::sendmessage {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// The range '$' to '_' covers digits, capitals and most URL punctuation, '<' and '>' included.
// '#', the double quote, '~' and the braces lie outside it, so they end an address.
bool urlChar(unsigned char c) { return (c >= '$' && c <= '_') || (c >= 'a' && c <= 'z') || c == '!'; }

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

std::string text(const xmlChar* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// libxml2 keeps an attribute's value as a list of child nodes, so the pieces are joined.
std::string attrValue(const xmlAttr* a) {
  std::string out;
  for (const xmlNode* c = a->children; c != nullptr; c = c->next) out += text(c->content);
  return out;
}

// Visits siblings in the loop and children by recursion, which is document order; that is why a
// later tag overwrites an earlier one. The HTML parser gives tag and attribute names in lower
// case, so plain comparisons are enough.
void walk(const xmlNode* n, LinkMetadata& out) {
  for (; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) {
      const std::string name = text(n->name);
      if (name == "title" && n->children != nullptr) {
        const xmlNode* first = n->children;
        out.title = first->type == XML_ELEMENT_NODE ? text(first->name) : text(first->content);
      } else if (name == "meta") {
        std::string key, content;
        for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
          const std::string an = text(a->name);
          if (an == "property" || an == "name") key = attrValue(a);
          if (an == "content") content = attrValue(a);
        }
        if ((key == "description" || key == "og:description") && !content.empty()) out.description = content;
        if (key == "og:image" && !content.empty()) out.image = content;
      }
    }
    walk(n->children, out);
  }
}

Result<parlo::http::Response> fetch(const std::string& url, const LinkPreviewOptions& opts, size_t maxBytes) {
  parlo::http::Request req;
  req.url = url;
  req.followRedirects = true;
  req.connectTimeout = opts.connectTimeout;
  req.totalTimeout = opts.totalTimeout;
  req.maxResponseBytes = maxBytes;
  if (!opts.userAgent.empty()) req.headers = {{"User-Agent", opts.userAgent}};
  auto resp = parlo::http::perform(parlo::util::Context(), req);
  if (!resp) return fail(resp.error());
  // An answer with a failing status arrives as a successful Result, so it is turned into an error
  // here.
  if (!resp->ok())
    return fail(Error("failed to fetch " + parlo::util::WithoutCredentials(url) + ": " + resp->statusLine));
  return resp;
}

}  // namespace

std::string findURL(std::string_view t) {
  for (size_t i = t.find("http"); i != std::string_view::npos; i = t.find("http", i + 1)) {
    size_t p = i + 4;
    if (p < t.size() && t[p] == 's') ++p;
    if (t.substr(p, 3) != "://") continue;
    size_t end = p + 3;
    while (end < t.size() && urlChar(static_cast<unsigned char>(t[end]))) ++end;
    if (end > p + 3) return std::string(t.substr(i, end - i));
  }
  return {};
}

LinkMetadata parseLinkMetadata(std::string_view html) {
  LinkMetadata out;
  if (html.empty()) return out;
  std::unique_ptr<xmlDoc, DocFree> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, nullptr,
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
  // Without a tree the fields stay empty; a page that cannot be parsed is not an error.
  if (!doc) return out;
  walk(xmlDocGetRootElement(doc.get()), out);
  return out;
}

Result<LinkMetadata> fetchLinkMetadata(const std::string& url, const LinkPreviewOptions& opts) {
  auto resp = fetch(url, opts, opts.maxPageBytes);
  if (!resp) return fail(resp.error());
  return parseLinkMetadata(resp->body);
}

Result<parlo::util::Bytes> fetchPreviewImage(const std::string& url, const LinkPreviewOptions& opts) {
  auto resp = fetch(url, opts, opts.maxImageBytes);
  if (!resp) return fail(resp.error());
  return parlo::util::Bytes(resp->body.begin(), resp->body.end());
}

}  // namespace meridian::sendmessage
