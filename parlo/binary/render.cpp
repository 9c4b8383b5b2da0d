// The one-line text rendering of nodes.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "parlo/binary/node.h"

namespace parlo::binary {

namespace {

// Decodes one UTF-8 character at s[i], advancing i; -1 for an invalid sequence.
std::int32_t decodeUTF8(std::span<const std::uint8_t> s, std::size_t& i) {
  // The caller guarantees i < s.size(). On failure i stays where it was.
  const std::uint8_t c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  std::int32_t cp = 0;
  // The smallest code point that needs this many bytes. It rejects overlong forms: c0 80 would
  // decode to 0, which is below 0x80.
  std::int32_t min = 0;
  if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the data is invalid: a lone c3 needs two bytes and has one.
  if (i + static_cast<std::size_t>(len) > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    const std::uint8_t b = s[i + static_cast<std::size_t>(k)];
    if ((b & 0xc0) != 0x80) return -1;
    // Each following byte adds six bits. For c3 a9 that is 0x03 shifted by six, or 0x29, which
    // gives 0xe9.
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  i += static_cast<std::size_t>(len);
  return cp;
}

// Characters that the C library may count as printable but that are spaces, separators,
// format characters or private use in the Unicode sense.
bool notGraphic(std::int32_t cp) {
  // Both ends of each range are included.
  static constexpr std::pair<std::int32_t, std::int32_t> ranges[] = {
      {0x00a0, 0x00a0},    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
      {0x070f, 0x070f},    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x1680, 0x1680},   {0x180e, 0x180e},
      {0x2000, 0x200f},    {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
      {0xe000, 0xf8ff},    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
      {0x13430, 0x1343f},  {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
      {0xf0000, 0x10ffff},
  };
  for (const auto& [lo, hi] : ranges) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

bool isPrintable(std::int32_t cp) {
  if (cp == ' ') return true;
  // ASCII is settled without the C library. Tab and line feed fail here, so the bytes of "a\t" are
  // shown as 6109.
  if (cp < 0x80) return cp > 0x20 && cp < 0x7f;
  if (notGraphic(cp)) return false;
  // Created once, on first use, and kept for the life of the process, so the answer does not
  // depend on the program's current locale. If it cannot be created, characters beyond ASCII count
  // as unprintable and their bytes are shown in hexadecimal or as a length.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  const auto wc = static_cast<wint_t>(cp);
  return iswprint_l(wc, utf8) != 0 && iswspace_l(wc, utf8) == 0;
}

bool isPrintableText(const Bytes& b) {
  if (b.empty()) return false;
  const std::span<const std::uint8_t> s(b);
  for (std::size_t i = 0; i < s.size();) {
    const std::int32_t cp = decodeUTF8(s, i);
    if (cp < 0 || !isPrintable(cp)) return false;
  }
  return true;
}

// Keeps a text content on one line by writing a line feed as a backslash and an n. Backslashes
// already present are not doubled, so the result cannot be reversed with certainty.
std::string escapeLines(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string bytesComment(std::size_t n) { return "<!-- " + std::to_string(n) + " bytes -->"; }

struct PlainText {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(const types::JID& j) const { return j.String(); }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(const RawJSON& v) const { return v.text; }
};

// Values are inserted as they are, without escaping quotes or line breaks.
std::string attributePart(const AttrMap& attrs) {
  if (attrs.empty()) return {};
  std::vector<std::string> entries;
  entries.reserve(attrs.size());
  for (const auto& [name, value] : attrs) entries.push_back(name + "=\"" + std::visit(PlainText{}, value) + "\"");
  // Sorting makes the result independent of insertion order, which matters because the rendering
  // is used to compare nodes. Whole entries are sorted, not names: id2="y" comes before id="x"
  // because '2' is less than '='.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) {
    out += ' ';
    out += e;
  }
  return out;
}

// Declared early because render and contentLines call each other, one level of the tree at a time.
void render(const Node& n, bool forLog, std::string& out);

// The content lines concatenated; false when there are none.
bool contentLines(const Node& n, bool forLog, std::string& out) {
  struct Visitor {
    bool forLog;
    std::string& out;
    bool operator()(std::monostate) const { return false; }
    bool operator()(const std::vector<Node>& children) const {
      // A child's rendering holds line breaks only inside its own attribute values, and the
      // lines are joined with nothing between them: dropping the breaks is the same thing.
      bool any = false;
      for (const auto& c : children) {
        std::string child;
        render(c, forLog, child);
        child.erase(std::remove(child.begin(), child.end(), '\n'), child.end());
        any = any || !child.empty();
        out += child;
      }
      // False for an empty list, so such a node closes itself as <a/>, while empty bytes return
      // true and give <a></a>.
      return any;
    }
    bool operator()(const Bytes& b) const {
      // Must come first: the later branches copy the bytes into the output.
      if (forLog) {
        out += bytesComment(b.size());
      } else if (isPrintableText(b)) {
        out.append(b.begin(), b.end());
      } else if (b.size() > MaxBytesToPrintAsHex) {
        out += bytesComment(b.size());
      } else {
        out += hex(b);
      }
      return true;
    }
    bool operator()(const std::string& s) const { return line(s); }
    bool operator()(const types::JID& j) const { return line(j.String()); }
    bool operator()(std::int64_t v) const { return line(std::to_string(v)); }
    bool operator()(std::uint64_t v) const { return line(std::to_string(v)); }
    bool operator()(bool v) const { return line(v ? "true" : "false"); }
    bool line(std::string s) const {
      out += escapeLines(std::move(s));
      return true;
    }
  };
  return std::visit(Visitor{forLog, out}, n.Content);
}

void render(const Node& n, bool forLog, std::string& out) {
  out += '<';
  out += n.Tag;
  out += attributePart(n.Attrs);
  std::string content;
  // The content is collected apart from out because the form of the opening tag depends on whether
  // there is any.
  if (!contentLines(n, forLog, content)) {
    out += "/>";
    return;
  }
  out += '>';
  out += content;
  out += "</";
  out += n.Tag;
  out += '>';
}

}  // namespace

std::string Node::String() const {
  std::string out;
  render(*this, false, out);
  return out;
}

std::string Node::LogString() const {
  std::string out;
  // The flag changes byte contents only; tags, attributes, texts and addresses read as in
  // String().
  render(*this, true, out);
  return out;
}

}  // namespace parlo::binary
