/*
 * Splits a multipart/form-data body into parts held in memory, each with its name, filename, type
 * and a copy of its data. The boundary comes from the Content-Type header, and a single forward
 * scan then goes from delimiter to delimiter. A framing error discards the whole form, while an
 * odd header line inside a part is merely passed over.
 */
#include "pkg/server/multipart.h"

#include "parlo/util/strconv.h"

namespace meridian::server {

namespace {

std::string_view trim(std::string_view s) { return parlo::util::Trim(s, " \t"); }

// The value of a header parameter such as boundary=... or name="...".
std::optional<std::string> param(std::string_view header, std::string_view key) {
  // Each turn starts after a ';', so the leading media type or disposition is never taken for a
  // parameter. Only the header's side is lower-cased, so key must be given in lower case.
  size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view rest = trim(header.substr(pos));
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (parlo::util::AsciiLower(trim(rest.substr(0, eq))) != key) continue;
    std::string_view v = rest.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
      std::string out;
      for (size_t i = 1; i < v.size(); ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A quote that is never closed gives nothing.
        if (v[i] == '\\' && i + 1 < v.size()) {
          out += v[++i];
        } else if (v[i] == '"') {
          return out;
        } else {
          out += v[i];
        }
      }
      return std::nullopt;
    }
    return std::string(trim(v.substr(0, v.find(';'))));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartForm::value(std::string_view name) const {
  // Parts without a usable name are stored with an empty one, so an empty name finds the first of
  // those.
  for (const auto& p : parts) {
    if (p.name == name) return p.data;
  }
  return std::nullopt;
}

std::optional<MultipartForm> parseMultipartForm(std::string_view contentType, std::string_view body) {
  auto boundary = param(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return std::nullopt;
  MultipartForm form;
  while (true) {
    // Here pos is at the start of a delimiter. With boundary b, the body
    // "--b\r\nH\r\n\r\nhi\r\n--b--" has its header at 5, data at 10 and the next delimiter's line
    // break at 12; pos becomes 14, and the "--" at 17 ends the form.
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return form;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const size_t headerEnd = body.find("\r\n\r\n", pos);
    if (headerEnd == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view headers = body.substr(pos, headerEnd - pos);
    while (!headers.empty()) {
      const size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      // The range stops before the blank line, so the last header has no line break after it and
      // empties the view.
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string key = parlo::util::AsciiLower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (key == "content-disposition") {
        part.name = param(value, "name").value_or("");
        part.filename = param(value, "filename").value_or("");
      } else if (key == "content-type") {
        part.contentType = std::string(value);
      }
    }
    const size_t dataStart = headerEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and left out of the data.
    const size_t next = body.find("\r\n" + delimiter, dataStart);
    if (next == std::string_view::npos) return std::nullopt;
    part.data = std::string(body.substr(dataStart, next - dataStart));
    form.parts.push_back(std::move(part));
    pos = next + 2;
  }
}

}  // namespace meridian::server
