#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "parlo/util/clock.h"
#include "pkg/storage/interfaces/media_storage.h"
#include "pkg/storage/minio/sigv4.h"

namespace meridian::storage {

inline constexpr std::string_view kMediaPrefix = "meridian-medias/";
inline constexpr long kPresignSeconds = 7 * 24 * 3600;

// Received media in one bucket of an S3-compatible store, handed out as presigned links.
// The bucket must exist already. Objects are readable only through those links: the bucket
// gets no public-read policy.
class MinioMediaStorage final : public MediaStorage {
 public:
  MinioMediaStorage(std::string endpoint, SigV4Credentials creds, std::string bucket, bool useSSL,
                    parlo::util::Clock& clock);

  parlo::util::Result<void> Delete(const parlo::util::Context& ctx, std::string_view fileName) override;
  parlo::util::Result<std::string> GetURL(const parlo::util::Context& ctx, std::string_view fileName) override;
  parlo::util::Result<std::string> Store(const parlo::util::Context& ctx, std::string_view data,
                                         std::string_view fileName, std::string_view contentType) override;

  // A name holding "/" is a full object name; any other gets the media prefix.
  static std::string resolveFilePath(std::string_view fileName);

 private:
  std::string objectPath(const std::string& object) const;
  std::string presignedURL(const std::string& object) const;

  const std::string endpoint_;
  const SigV4Credentials creds_;
  const std::string bucket_;
  const bool useSSL_;
  parlo::util::Clock& clock_;
};

// endpoint is the store's host with its port where needed ("127.0.0.1:9000"); an empty
// region means us-east-1.
parlo::util::Result<std::unique_ptr<MediaStorage>> NewMinioMediaStorage(
    std::string_view endpoint, std::string_view accessKeyID, std::string_view secretAccessKey,
    std::string_view bucketName, std::string_view region, bool useSSL,
    parlo::util::Clock& clock = parlo::util::Clock::real());

}  // namespace meridian::storage
