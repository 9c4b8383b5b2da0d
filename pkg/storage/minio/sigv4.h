#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace meridian::storage {

// AWS Signature Version 4 for S3 requests: the Authorization header of a request and the
// query string of a presigned link.
struct SigV4Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string region = "us-east-1";
  std::string service = "s3";
};

struct SigV4Request {
  std::string method;
  // The path as it is, not yet percent-encoded ("/bucket/a b.jpg").
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign; names in any case. Must include "host".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;
  // Time of the request, "YYYYMMDDTHHMMSSZ".
  std::string amzDate;
};

// Percent-encoding of S3 canonical requests: everything but A-Z a-z 0-9 - . _ ~ is
// encoded, and '/' too unless keepSlash.
std::string uriEncode(std::string_view s, bool keepSlash);

std::string sha256Hex(std::string_view data);

// The hex signature of a request.
std::string signSigV4(const SigV4Credentials& creds, const SigV4Request& req);

// "AWS4-HMAC-SHA256 Credential=…, SignedHeaders=…, Signature=…" for the request.
std::string authorizationHeader(const SigV4Credentials& creds, const SigV4Request& req);

// The query string (without '?') of a presigned GET of `path` on `host`, valid for
// expiresSeconds from amzDate.
std::string presignedQuery(const SigV4Credentials& creds, std::string_view host, std::string_view path,
                           std::string_view amzDate, long expiresSeconds);

// The "YYYYMMDDTHHMMSSZ" form of a Unix time.
std::string amzDate(long long unixSeconds);

}  // namespace meridian::storage
