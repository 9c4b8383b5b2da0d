/*
 * Computes AWS Signature Version 4 for S3 requests. A request is first flattened into one
 * canonical text, that text is hashed into a string to sign, and a key derived from the secret,
 * day, region and service signs it. The Authorization header and the presigned query both go
 * through these same steps and differ in where the signature is placed. The functions share no
 * state and read no clock, so equal input gives equal output.
 */
#include "pkg/storage/minio/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "parlo/util/bytes.h"
#include "parlo/util/strconv.h"

namespace meridian::storage {

namespace {

std::string hex(const unsigned char* p, size_t n) { return parlo::util::hexEncode(parlo::util::ByteView(p, n)); }

// Returns the raw 32 bytes, not hex, because each result serves as the key of the next step. They
// may contain zero bytes, so the length is always passed along.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string trimmed(std::string_view v) {
  // Canonical headers drop the blanks at the ends and fold inner runs of them into one space.
  std::string out;
  bool space = false;
  // Trimming first guarantees that a remembered blank is followed by another character, so no
  // space is left at the end. For example, "a \t b" becomes "a b".
  for (char c : parlo::util::Trim(v, " \t")) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

struct Canonical {
  std::string request;
  std::string signedHeaders;
};

Canonical canonicalRequest(const SigV4Request& req) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Names are lowercased before sorting, since the signature is defined over the order of the
  // lowercase names.
  for (const auto& [k, v] : req.headers) headers.emplace_back(parlo::util::AsciiLower(k), trimmed(v));
  std::sort(headers.begin(), headers.end());
  std::vector<std::pair<std::string, std::string>> query;
  // Pairs are encoded before sorting, because the order must be that of the encoded text.
  for (const auto& [k, v] : req.query) query.emplace_back(uriEncode(k, false), uriEncode(v, false));
  std::sort(query.begin(), query.end());

  Canonical c;
  std::string& r = c.request;
  r.append(req.method).append("\n");
  // The path is encoded here, so callers must pass it raw; an already encoded "%20" would be
  // signed as "%2520".
  r.append(uriEncode(req.path.empty() ? "/" : req.path, true)).append("\n");
  for (size_t i = 0; i < query.size(); ++i) {
    if (i > 0) r.push_back('&');
    r.append(query[i].first).append("=").append(query[i].second);
  }
  r.append("\n");
  for (const auto& [k, v] : headers) r.append(k).append(":").append(v).append("\n");
  // This blank line closes the header block, whose lines each end in a newline of their own.
  r.append("\n");
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) c.signedHeaders.push_back(';');
    c.signedHeaders.append(headers[i].first);
  }
  // No newline follows the payload hash; an extra one would change the signature.
  r.append(c.signedHeaders).append("\n").append(req.payloadHash);
  return c;
}

// The first 8 characters of the time are the day: "20261215T101112Z" gives
// "20261215/eu-west-2/s3/aws4_request" for that region. amzDate must be at least in that form.
std::string scope(const SigV4Credentials& creds, std::string_view amzDate) {
  return std::string(amzDate.substr(0, 8)) + "/" + creds.region + "/" + creds.service + "/aws4_request";
}

std::string signCanonical(const SigV4Credentials& creds, std::string_view amzDate, const std::string& canonical) {
  std::string toSign =
      "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope(creds, amzDate) + "\n" + sha256Hex(canonical);
  // The order of this chain is fixed by the standard. It ties the key to one day, region and
  // service, so the scope in the signed text must name the same three.
  std::string key = hmac("AWS4" + creds.secretAccessKey, amzDate.substr(0, 8));
  key = hmac(key, creds.region);
  key = hmac(key, creds.service);
  key = hmac(key, "aws4_request");
  std::string sig = hmac(key, toSign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

}  // namespace

std::string uriEncode(std::string_view s, bool keepSlash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are taken as unsigned, so that one above 127 gives valid digit indexes: 0xC3 splits into
  // 12 and 3 and becomes "%C3". The digits must be uppercase to match what the store computes.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex(out, sizeof out);
}

std::string signSigV4(const SigV4Credentials& creds, const SigV4Request& req) {
  return signCanonical(creds, req.amzDate, canonicalRequest(req).request);
}

std::string authorizationHeader(const SigV4Credentials& creds, const SigV4Request& req) {
  // The canonical form is built once and supplies both the signed text and the header list, so the
  // two cannot disagree.
  Canonical c = canonicalRequest(req);
  return "AWS4-HMAC-SHA256 Credential=" + creds.accessKeyId + "/" + scope(creds, req.amzDate) +
         ", SignedHeaders=" + c.signedHeaders + ", Signature=" + signCanonical(creds, req.amzDate, c.request);
}

std::string presignedQuery(const SigV4Credentials& creds, std::string_view host, std::string_view path,
                           std::string_view date, long expiresSeconds) {
  SigV4Request req;
  req.method = "GET";
  req.path = std::string(path);
  req.amzDate = std::string(date);
  // Whoever opens the link sends the request later, so this fixed word stands in for a body hash.
  req.payloadHash = "UNSIGNED-PAYLOAD";
  req.headers = {{"host", std::string(host)}};
  req.query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
               {"X-Amz-Credential", creds.accessKeyId + "/" + scope(creds, date)},
               {"X-Amz-Date", std::string(date)},
               {"X-Amz-Expires", std::to_string(expiresSeconds)},
               {"X-Amz-SignedHeaders", "host"}};
  // The signature covers the five parameters above and cannot cover itself, so it is appended
  // last. The loop below keeps their listed order, while the signer sorts its own copy.
  std::string sig = signSigV4(creds, req);
  std::string q;
  for (const auto& [k, v] : req.query) {
    if (!q.empty()) q.push_back('&');
    q.append(uriEncode(k, false)).append("=").append(uriEncode(v, false));
  }
  return q + "&X-Amz-Signature=" + sig;
}

std::string amzDate(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // UTC is required whatever the machine's time zone; 1369353600 gives "20130524T000000Z".
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace meridian::storage
