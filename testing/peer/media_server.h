#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "testing/peer/test_ca.h"

namespace meridian::testing::peer {

// The service's media servers on loopback: one or more HTTPS hosts sharing one store of
// files. Uploads ("POST /<prefix>/<mms type>/<token>?auth=&token=") are kept in memory under a
// new direct path, downloads ("GET <direct path>&hash=...") are served from memory (files
// placed by PutFile: from disk in pieces), and deletions
// ("DELETE /mms/<mms type>/<token>?auth=&d_md=&token=") remove the file. Each host can be told
// to fail its next requests. Thread-safe; each connection is served on a thread of its own.
class MediaServer {
 public:
  // A scripted answer in place of the real one.
  struct Failure {
    Failure(int s = 500, std::string ra = {}) : status(s), retryAfter(std::move(ra)) {}  // NOLINT
    int status;
    std::string retryAfter;  // sent as Retry-After when not empty
  };
  // One request as a host saw it; header names in lower case.
  struct Request {
    size_t host = 0;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(std::string_view name) const;
  };

  // certificates: kept from an earlier run (new ones when unset).
  static parlo::util::Result<std::unique_ptr<MediaServer>> Start(size_t hosts = 1,
                                                                 std::optional<TestCertificates> certificates = {});
  virtual ~MediaServer() = default;

  // "127.0.0.1:<port>" of each host, in order.
  virtual std::vector<std::string> Hosts() const = 0;
  // The CA to trust for the hosts' TLS certificates (PEM).
  virtual const std::string& TrustedCAs() const = 0;
  virtual const TestCertificates& Certificates() const = 0;
  // The token uploads and deletions must carry as "auth".
  virtual const std::string& Auth() const = 0;
  // The answer to a media connection query ("iq" of namespace "w:m").
  virtual parlo::binary::Node MediaConnAnswer(const parlo::binary::Node& iq, int64_t ttl = 300) const = 0;

  // Places a file as if uploaded (kept in memory) and returns its direct path.
  virtual std::string Put(parlo::util::ByteView data) = 0;
  // Places a file from disk without reading it into memory: it is served from disk.
  virtual parlo::util::Result<std::string> PutFile(const std::string& path) = 0;
  // The stored bytes of a direct path (with or without its query); nullopt when absent.
  virtual std::optional<parlo::util::Bytes> Get(const std::string& directPath) const = 0;
  // The host answers its next requests with these, in order, before serving again.
  virtual void FailNext(size_t host, std::vector<Failure> failures) = 0;
  // Upload answers leave out "direct_path".
  virtual void OmitDirectPath(bool omit) = 0;
  // The JSON array "GET /sticker?...&id=<id>&..." answers (unknown ids: an empty array).
  virtual void SetStickerPack(const std::string& id, std::string json) = 0;
  // The requests so far, in arrival order.
  virtual std::vector<Request> Requests() const = 0;
};

}  // namespace meridian::testing::peer
