#pragma once

// The media transfers of one client: the cached media connection, the connection pool of the
// media hosts and the private steps of downloads and uploads. The public transfer operations
// are Client's; the files' classes, keys and layout are in media_types.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "parlo/client.h"
#include "parlo/http/http_client.h"
#include "parlo/internal/client_core.h"
#include "parlo/media_types.h"
#include "parlo/util/mutex.h"

namespace parlo {

class MediaTransfers {
 public:
  explicit MediaTransfers(ClientCore& core) : core_(core) {}
  MediaTransfers(const MediaTransfers&) = delete;
  MediaTransfers& operator=(const MediaTransfers&) = delete;

  // The cached media connection, queried anew when absent, expired or forced.
  Result<std::shared_ptr<const MediaConn>> refreshMediaConn(const Context& ctx, bool force);
  // Sends size bytes read from data (an upload's stored form) to the upload host.
  Result<void> rawUpload(const Context& ctx, const MediaSource& data, uint64_t size, util::ByteView fileHash,
                         const MediaType& mediaType, bool newsletter, UploadResponse& resp);
  // The body of Client::DeleteMedia.
  Result<void> deleteMedia(const Context& ctx, const MediaType& mediaType, const std::string& directPath,
                           util::ByteView encFileHash, const std::string& encHandle);
  Result<util::Bytes> downloadMedia(const Context& ctx, const std::string& url, size_t limit);
  Result<util::Bytes> downloadAndDecrypt(const Context& ctx, const std::string& url,
                                         const std::optional<util::Bytes>& mediaKey, const MediaType& mediaType,
                                         const std::optional<util::Bytes>& encFileHash,
                                         const std::optional<util::Bytes>& fileHash);
  Result<void> downloadAndDecryptToFile(const Context& ctx, const std::string& url,
                                        const std::optional<util::Bytes>& mediaKey, const MediaType& mediaType,
                                        const std::optional<util::Bytes>& encFileHash,
                                        const std::optional<util::Bytes>& fileHash, DownloadFile& file);

 private:
  friend class DangerousInternalClient;
  Result<std::shared_ptr<const MediaConn>> queryMediaConn(const Context& ctx);
  // A request to a media host under the client's media HTTP settings.
  http::Request mediaRequest(std::string method, std::string url) const;
  // One GET of a media URL; the body of a 200 answer goes to the sink piece by piece, any
  // other answer is a DownloadHTTPError.
  Result<http::Response> doMediaDownloadRequest(
      const Context& ctx, const std::string& url, size_t limit,
      const std::function<Result<void>(const http::Response&, std::string_view)>& sink);
  Result<void> downloadMediaToFile(const Context& ctx, const std::string& url, DownloadFile& file,
                                   util::SHA256Stream& sum, uint64_t& written);
  // The encrypted file with its trailing MAC, checked against its 32-byte hash.
  Result<util::Bytes> downloadEncryptedMedia(const Context& ctx, const std::string& url,
                                             const util::Bytes& encFileHash);
  // The same into `into`, which checks and decrypts it while it arrives.
  Result<void> downloadEncryptedMediaInto(const Context& ctx, const std::string& url, const util::Bytes& encFileHash,
                                          IncomingMedia& into);
  // The MAC, cut from the end of the file.
  Result<util::Bytes> downloadEncryptedMediaToFile(const Context& ctx, const std::string& url,
                                                   const util::Bytes& encFileHash, DownloadFile& file);
  // The retry loop around one of the two above (the encrypted one when a hash is given).
  Result<util::Bytes> downloadPossiblyEncryptedMediaWithRetries(const Context& ctx, const std::string& url,
                                                                const std::optional<util::Bytes>& encFileHash);
  Result<util::Bytes> downloadPossiblyEncryptedMediaWithRetriesToFile(const Context& ctx, const std::string& url,
                                                                      const std::optional<util::Bytes>& encFileHash,
                                                                      DownloadFile& file);
  // Runs attempt up to five times while its failures look transient; rewind (when set) runs
  // before each new attempt.
  Result<void> withMediaRetries(const Context& ctx, const std::function<Result<void>()>& attempt,
                                const std::function<Result<void>()>& rewind);
  ClientCore& core_;
  // mediaConnLock_ guards mediaConnCache_ and is held across the query that refreshes it.
  util::Mutex mediaConnLock_;
  std::shared_ptr<const MediaConn> mediaConnCache_ GUARDED_BY(mediaConnLock_);
  // The kept connections to the media hosts; safe for concurrent transfers.
  http::Pool mediaPool_;
};

}  // namespace parlo
