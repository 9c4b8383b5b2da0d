#pragma once

#include <string>
#include <string_view>

// The JSON spelling of single values shared by every JSON text the gateway writes of
// protobuf payloads and of the generic values built from them.
namespace parlo::protojson {

// A JSON string. Besides the quote, the backslash and control characters, <, > and & and
// U+2028 and U+2029 are escaped (\u003c, \u003e, \u0026, \u2028, \u2029), so the text can sit
// inside HTML; each byte that is not part of valid UTF-8 becomes \ufffd.
void appendString(std::string& out, std::string_view s);

// A JSON number in the shortest decimal form that reads back to the same double, with an
// exponent only below 1e-6 or from 1e21 in magnitude (1e-7, 1e+21). NaN and infinities have
// no JSON form: they are written as null.
void appendDouble(std::string& out, double v);
// The same for a 32-bit float: the shortest form that reads back to the same float.
void appendFloat(std::string& out, float v);

// Standard Base64 with padding, as a JSON string.
void appendBase64(std::string& out, std::string_view bytes);
// The same Base64 digits without the quotes.
void appendBase64Digits(std::string& out, std::string_view bytes);

// The text a JSON reader gets back from appendString's form of `s`: `s` itself, with each byte
// that is not part of valid UTF-8 replaced by U+FFFD.
void appendReadText(std::string& out, std::string_view s);

}  // namespace parlo::protojson
