/*
 * Turns loosely written phone numbers and ids into full address text, and parses such text into
 * JIDs. CreateJID does the text work, with formatBRNumber as its last rewrite of a phone number.
 * ParseJID hands CreateJID's result to ParseAddress, while PrepareNumbersForWhatsAppCheck runs
 * CreateJID over a list and takes the user server off again. Failures come back as an error, a
 * false flag or the unchanged input, depending on the function.
 */
#include <cctype>

#include "pkg/console/console.h"
#include "pkg/utils/utils.h"

namespace meridian::utils {

using parlo::util::Error;
using parlo::util::fail;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// substr clamps to the end of the text, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isKnownAddress(std::string_view text) {
  for (std::string_view server : {parlo::types::GroupServer, parlo::types::DefaultUserServer}) {
    if (text.find("@" + std::string(server)) != std::string_view::npos) return true;
  }
  for (std::string_view marker : {"@lid", "@broadcast", "@newsletter"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string formatBRNumber(std::string_view digits) {
  if (digits.size() != 13 || !startsWith(digits, "55")) return std::string(digits);
  if (!isDigit(digits[2]) || !isDigit(digits[3]) || !isDigit(digits[4])) return std::string(digits);
  const int area = (digits[2] - '0') * 10 + (digits[3] - '0');
  const char fifth = digits[4];
  // "5531988888888" has area 31 and fifth digit 9, so dropping index 4 gives "553188888888".
  if (area >= 31 && (fifth == '7' || fifth == '8' || fifth == '9')) {
    std::string out(digits);
    out.erase(4, 1);
    return out;
  }
  return std::string(digits);
}

parlo::util::Result<std::string> CreateJID(std::string_view number) {
  if (number.empty()) return fail(Error(ErrNumberEmpty));
  if (isKnownAddress(number)) return std::string(number);

  std::string cleaned;
  for (char c : number) {
    if (c == ' ' || c == '+' || c == '(' || c == ')') continue;
    cleaned += c;
  }
  // Cut before the digits are gathered, or "5511999999999:7" would become a 14-digit number.
  if (size_t colon = cleaned.find(':'); colon != std::string::npos) cleaned.resize(colon);

  // The length counts every byte left after cleaning, not just digits: "5511999999999@abcd" is 18
  // bytes and becomes a group. Hyphens stay in the id, and a long text without digits or hyphens
  // yields a bare "@g.us".
  if (cleaned.size() >= 18) {
    std::string id;
    for (char c : cleaned) {
      if (isDigit(c) || c == '-') id += c;
    }
    return id + "@" + std::string(parlo::types::GroupServer);
  }

  std::string digits;
  for (char c : cleaned) {
    if (isDigit(c)) digits += c;
  }
  if (digits.empty()) return fail(Error(ErrInvalidNumberFormat));

  // Mexico loses indexes 2 and 3, Argentina only index 2: "5215599999999" becomes "52599999999".
  if (digits.size() == 13 && startsWith(digits, "52")) {
    digits = digits.substr(0, 2) + digits.substr(4);
  } else if (digits.size() == 13 && startsWith(digits, "54")) {
    digits = digits.substr(0, 2) + digits.substr(3);
  }
  digits = formatBRNumber(digits);
  return "+" + digits + "@" + std::string(parlo::types::DefaultUserServer);
}

std::pair<parlo::types::JID, bool> ParseJID(std::string_view text) {
  const parlo::types::JID empty = parlo::types::NewJID("", parlo::types::DefaultUserServer);
  if (text.empty()) return {empty, false};
  auto address = CreateJID(text);
  if (!address) {
    console::Log(console::LevelWarn, "Failed to create JID: {}", address.error().message());
    return {empty, false};
  }
  return ParseAddress(*address);
}

std::pair<parlo::types::JID, bool> ParseAddress(std::string_view address) {
  const parlo::types::JID empty = parlo::types::NewJID("", parlo::types::DefaultUserServer);
  auto jid = parlo::types::ParseJID(address);
  if (!jid) {
    console::Log(console::LevelWarn, "Invalid JID: {}", jid.error().message());
    return {empty, false};
  }
  if (!jid->User.empty()) return {*jid, true};
  if (address.find("@broadcast") != std::string_view::npos) return {*jid, true};
  console::Log(console::LevelErr, "Invalid JID. No user specified: {}", address);
  // The parsed JID is returned even here, so callers must go by the flag.
  return {*jid, false};
}

parlo::util::Result<std::vector<std::string>> PrepareNumbersForWhatsAppCheck(const std::vector<std::string>& numbers,
                                                                             std::optional<bool> formatJid) {
  if (formatJid.has_value() && !*formatJid) return numbers;
  const std::string userServer = "@" + std::string(parlo::types::DefaultUserServer);
  std::vector<std::string> out;
  out.reserve(numbers.size());
  for (const std::string& number : numbers) {
    std::string_view part = number;
    // CreateJID returns full addresses untouched, so the server is cut off first to let the
    // country rules apply to the number.
    if (number.find(userServer) != std::string::npos) part = part.substr(0, part.find('@'));
    auto address = CreateJID(part);
    if (!address) {
      // A number that cannot be converted keeps its place, so the output matches the input entry
      // for entry.
      out.push_back(number);
      continue;
    }
    const size_t at = address->find('@');
    if (at != std::string::npos && address->substr(at) == userServer) {
      out.push_back(address->substr(0, at));
    } else {
      out.push_back(*address);
    }
  }
  return out;
}

}  // namespace meridian::utils
