/*
 * Keeps media objects in an S3-compatible bucket by sending signed HTTP requests and handing out
 * presigned links. A factory checks the endpoint and builds the storage; no request goes out until
 * a method is called. Store, GetURL and Delete then share one path: the name is cleaned into an
 * object key, a request is signed for that key, it is performed, and a transport error or a bad
 * HTTP status becomes an error with a fixed prefix. Links are computed locally from the same
 * credentials and clock, so Store and GetURL make one after the store has answered successfully.
 */
#include "pkg/storage/minio/minio_media_storage.h"

#include <cctype>
#include <chrono>

#include "parlo/http/http_client.h"
#include "parlo/util/strconv.h"

namespace meridian::storage {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// Object names come from message ids and file names that other people choose: keep them
// to a plain character set, and refuse dot segments, which stores backed by a file system
// or a path-normalising proxy could resolve outside the media folder.
Result<std::string> safeObjectName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t segmentStart = 0;
  // The loop runs one step past the last byte, so the final segment is checked by the same branch
  // as those that end in a slash.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      std::string_view seg = name.substr(segmentStart, i - segmentStart);
      // An empty segment covers an empty name, a leading or trailing slash and a double one:
      // "a//b" fails at the second slash, where segmentStart equals i.
      if (seg.empty() || seg == "." || seg == "..") return fail(Error("invalid object name"));
      segmentStart = i + 1;
      if (i < name.size()) out.push_back('/');
      continue;
    }
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Replacement works byte by byte, so a two-byte UTF-8 letter becomes "__". Cleaning a cleaned
    // name changes nothing, and the same raw name gives the same key on each call, which is how
    // GetURL and Delete find what Store wrote.
    out.push_back(std::isalnum(c) || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '_');
  }
  return out;
}

// The store's own explanation, from an S3 error document.
std::string s3Message(const parlo::http::Response& r) {
  auto b = r.body.find("<Message>");
  auto e = r.body.find("</Message>");
  // The 9 is the length of "<Message>", so the text starts right after the opening tag. XML
  // entities in it stay as they are.
  if (b != std::string::npos && e != std::string::npos && e > b) return r.body.substr(b + 9, e - b - 9);
  // An answer to HEAD has no body, so a missing object seen by GetURL gets its explanation here.
  if (r.status == 404) return "The specified key does not exist.";
  return "unexpected HTTP status " + std::to_string(r.status);
}

// Returns success only for a non-empty endpoint made of host and port characters. It checks the
// character set, not whether the host exists or the port is a number.
Result<void> checkEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return fail(Error("endpoint is empty"));
  // The scheme is a setting of its own; the address itself is not echoed, as a URL may carry
  // credentials.
  if (endpoint.find("://") != std::string_view::npos)
    return fail(
        Error("endpoint must be host:port without \"http://\" or \"https://\" (MINIO_USE_SSL=true selects https)"));
  // Brackets and colons are let through for IPv6 literals such as "[::1]:9000". A slash, a space
  // or an "@" ends the check with an error, which keeps paths and user info out of the URLs built
  // from this value.
  for (unsigned char c : endpoint) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) {
      return fail(Error("endpoint \"" + parlo::util::WithoutCredentials(endpoint) + "\" is not a valid host"));
    }
  }
  return {};
}

}  // namespace

// The endpoint is taken unchecked here; NewMinioMediaStorage checks it first. The clock is held by
// reference and must outlive the storage.
MinioMediaStorage::MinioMediaStorage(std::string endpoint, SigV4Credentials creds, std::string bucket, bool useSSL,
                                     parlo::util::Clock& clock)
    : endpoint_(std::move(endpoint)),
      creds_(std::move(creds)),
      bucket_(std::move(bucket)),
      useSSL_(useSSL),
      clock_(clock) {}

std::string MinioMediaStorage::resolveFilePath(std::string_view fileName) {
  if (fileName.find('/') != std::string_view::npos) return std::string(fileName);
  return std::string(kMediaPrefix) + std::string(fileName);
}

// The path is left unencoded on purpose: the URL and the signature each encode it once, and
// encoding it here would turn "%" into "%25" in both.
std::string MinioMediaStorage::objectPath(const std::string& object) const { return "/" + bucket_ + "/" + object; }

// Works without any request, so it would give a link for a missing object too. The signed host is
// endpoint_ itself, so a link rewritten to another host or port no longer matches its signature.
std::string MinioMediaStorage::presignedURL(const std::string& object) const {
  long long now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
  std::string path = objectPath(object);
  return std::string(useSSL_ ? "https://" : "http://") + endpoint_ + uriEncode(path, true) + "?" +
         presignedQuery(creds_, endpoint_, path, amzDate(now), kPresignSeconds);
}

namespace {

// Builds two views of one call: sr is what gets signed, req is what gets sent. Method, path, body
// hash and headers must agree between them, or the store rejects the signature.
parlo::http::Request signedRequest(const SigV4Credentials& creds, parlo::util::Clock& clock, const std::string& scheme,
                                   const std::string& endpoint, std::string method, const std::string& path,
                                   std::string_view body, std::string_view contentType) {
  // The clock is read once, so the x-amz-date header and the date inside the signature cannot
  // differ.
  long long now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  SigV4Request sr;
  sr.method = method;
  sr.path = path;
  sr.amzDate = amzDate(now);
  sr.payloadHash = sha256Hex(body);
  sr.headers = {{"host", endpoint}, {"x-amz-content-sha256", sr.payloadHash}, {"x-amz-date", sr.amzDate}};
  // The content type is signed when present, so it has to reach the store unchanged.
  if (!contentType.empty()) sr.headers.emplace_back("content-type", std::string(contentType));

  parlo::http::Request req;
  req.method = std::move(method);
  req.url = scheme + "://" + endpoint + uriEncode(path, true);
  req.body = std::string(body);
  for (const auto& [k, v] : sr.headers) {
    // Host is signed but not copied, since the URL already carries the same endpoint.
    if (k != "host") req.headers.emplace_back(k, v);
  }
  req.headers.emplace_back("Authorization", authorizationHeader(creds, sr));
  req.maxResponseBytes = 1 << 20;  // S3 answers here are small XML documents
  return req;
}

}  // namespace

Result<std::string> MinioMediaStorage::Store(const parlo::util::Context& ctx, std::string_view data,
                                             std::string_view fileName, std::string_view contentType) {
  // The prefix is added even to a name with a slash: "sub/a.pdf" is stored as
  // "meridian-medias/sub/a.pdf", and GetURL or Delete then need that full name.
  auto name = safeObjectName(std::string(kMediaPrefix) + std::string(fileName));
  if (!name) return fail(Error::wrap("failed to store object", name.error()));
  auto req =
      signedRequest(creds_, clock_, useSSL_ ? "https" : "http", endpoint_, "PUT", objectPath(*name), data, contentType);
  // Uploads carry the whole media body, so they get ten minutes in total; the other calls keep the
  // request's default.
  req.totalTimeout = std::chrono::minutes(10);
  auto resp = parlo::http::perform(ctx, req);
  if (!resp) return fail(Error::wrap("failed to store object", resp.error()));
  if (!resp->ok()) return fail(Error::wrap("failed to store object", Error(s3Message(*resp))));
  return presignedURL(*name);
}

Result<std::string> MinioMediaStorage::GetURL(const parlo::util::Context& ctx, std::string_view fileName) {
  auto name = safeObjectName(resolveFilePath(fileName));
  if (!name) return fail(Error::wrap("failed to get object stats", name.error()));
  // HEAD proves that the object exists before a link is made, because signing alone cannot tell.
  auto req = signedRequest(creds_, clock_, useSSL_ ? "https" : "http", endpoint_, "HEAD", objectPath(*name), "", "");
  auto resp = parlo::http::perform(ctx, req);
  if (!resp) return fail(Error::wrap("failed to get object stats", resp.error()));
  if (!resp->ok()) return fail(Error::wrap("failed to get object stats", Error(s3Message(*resp))));
  return presignedURL(*name);
}

Result<void> MinioMediaStorage::Delete(const parlo::util::Context& ctx, std::string_view fileName) {
  auto name = safeObjectName(resolveFilePath(fileName));
  if (!name) return fail(Error::wrap("failed to delete object", name.error()));
  // S3 itself also answers success when the key does not exist, so success here means the object
  // is gone, not that it was there.
  auto req = signedRequest(creds_, clock_, useSSL_ ? "https" : "http", endpoint_, "DELETE", objectPath(*name), "", "");
  auto resp = parlo::http::perform(ctx, req);
  if (!resp) return fail(Error::wrap("failed to delete object", resp.error()));
  if (!resp->ok()) return fail(Error::wrap("failed to delete object", Error(s3Message(*resp))));
  return {};
}

Result<std::unique_ptr<MediaStorage>> NewMinioMediaStorage(std::string_view endpoint, std::string_view accessKeyID,
                                                           std::string_view secretAccessKey,
                                                           std::string_view bucketName, std::string_view region,
                                                           bool useSSL, parlo::util::Clock& clock) {
  if (auto ok = checkEndpoint(endpoint); !ok) return fail(Error::wrap("failed to create MinIO client", ok.error()));
  SigV4Credentials creds;
  creds.accessKeyId = std::string(accessKeyID);
  creds.secretAccessKey = std::string(secretAccessKey);
  // An empty region leaves the default of SigV4Credentials in place.
  if (!region.empty()) creds.region = std::string(region);
  return std::unique_ptr<MediaStorage>(std::make_unique<MinioMediaStorage>(std::string(endpoint), std::move(creds),
                                                                           std::string(bucketName), useSSL, clock));
}

}  // namespace meridian::storage
