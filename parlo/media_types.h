#pragma once

// Media files: their classes and keys, the encrypted file layout and its checks, the media
// connection, and what an upload answers. The transfers are Client's operations, their private
// steps MediaTransfers' (media.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/util/bytes.h"
#include "parlo/util/cbcutil.h"
#include "parlo/util/clock.h"
#include "parlo/util/digest.h"
#include "parlo/util/error.h"

namespace google::protobuf {
class Message;
}
namespace parlo::types {
struct StickerPackItem;
}

namespace parlo {

// A media class. The value is also the HKDF info text of the key expansion, so it is
// protocol data; the empty value means unknown.
using MediaType = std::string;
inline const MediaType MediaTypeImage = "WhatsApp Image Keys";
inline const MediaType MediaTypeVideo = "WhatsApp Video Keys";
inline const MediaType MediaTypeAudio = "WhatsApp Audio Keys";
inline const MediaType MediaTypeDocument = "WhatsApp Document Keys";
inline const MediaType MediaTypeHistory = "WhatsApp History Keys";
inline const MediaType MediaTypeAppState = "WhatsApp App State Keys";
inline const MediaType MediaTypeStickerPack = "WhatsApp Sticker Pack Keys";
inline const MediaType MediaTypeLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// The word by which the media servers name a media class in URLs; empty for an unknown type.
std::string mediaTypeToMMSType(std::string_view type);
// The class of a schema message by its short message name; empty when it is not media.
MediaType classToMediaType(std::string_view messageName);
// The class of the thumbnail a schema message carries; empty when it carries none.
MediaType classToThumbnailMediaType(std::string_view messageName);

// What a download reads of a downloadable value. Absent fields are nullopt.
class DownloadableMessage {
 public:
  virtual ~DownloadableMessage() = default;
  virtual std::string GetDirectPath() const = 0;
  virtual std::optional<util::Bytes> GetFileEncSHA256() const = 0;
  virtual std::optional<util::Bytes> GetFileSHA256() const = 0;
  virtual std::optional<util::Bytes> GetMediaKey() const = 0;
  // The value's class (empty: unknown).
  virtual MediaType GetMediaType() const = 0;
  // The name of the value's concrete type, for error texts.
  virtual std::string TypeName() const = 0;
};

// A schema message read through its fields "directPath", "fileEncSHA256", "fileSHA256" and
// "mediaKey", classified by its message name. The message must outlive the view.
class ProtoDownloadable final : public DownloadableMessage {
 public:
  explicit ProtoDownloadable(const google::protobuf::Message& msg) : msg_(msg) {}
  std::string GetDirectPath() const override;
  std::optional<util::Bytes> GetFileEncSHA256() const override;
  std::optional<util::Bytes> GetFileSHA256() const override;
  std::optional<util::Bytes> GetMediaKey() const override;
  MediaType GetMediaType() const override;
  std::string TypeName() const override;

  // A field of the message by name: nullopt when unset or not there.
  std::optional<std::string> field(std::string_view name) const;

 private:
  const google::protobuf::Message& msg_;
};

// One sticker of a pack: always an image.
class StickerPackItemDownloadable final : public DownloadableMessage {
 public:
  explicit StickerPackItemDownloadable(const types::StickerPackItem& item) : item_(item) {}
  std::string GetDirectPath() const override;
  std::optional<util::Bytes> GetFileEncSHA256() const override;
  std::optional<util::Bytes> GetFileSHA256() const override;
  std::optional<util::Bytes> GetMediaKey() const override;
  MediaType GetMediaType() const override { return MediaTypeImage; }
  std::string TypeName() const override { return "*types.StickerPackItem"; }

 private:
  const types::StickerPackItem& item_;
};

MediaType GetMediaType(const DownloadableMessage* msg);

// A value escaped for a form-encoded query.
std::string formQueryValue(std::string_view v);

// A file hash as media URLs carry it: URL-safe Base64 with "=" padding.
std::string base64URLPadded(util::ByteView data);

// The 112 bytes of HKDF-SHA256 over a media key, cut into its four uses.
struct MediaKeys {
  util::Bytes iv;         // 16
  util::Bytes cipherKey;  // 32
  util::Bytes macKey;     // 32
  util::Bytes refKey;     // 32
};
MediaKeys getMediaKeys(util::ByteView mediaKey, std::string_view type);

inline constexpr size_t kMediaMACLength = 10;

// Checks the 10-byte MAC of a file: HMAC-SHA256 under macKey of iv then ciphertext, first
// 10 bytes, compared in constant time. ErrInvalidMediaHMAC for any other length or byte.
util::Result<void> validateMedia(util::ByteView iv, util::ByteView ciphertext, util::ByteView macKey,
                                 util::ByteView mac);

// A file encrypted for upload: the stored bytes (ciphertext and MAC) and its sums.
struct EncryptedMedia {
  util::Bytes mediaKey;
  util::Bytes data;
  util::Bytes fileSHA256;
  util::Bytes fileEncSHA256;
};
// Encrypts a plaintext under a fresh media key.
util::Result<EncryptedMedia> encryptMedia(util::ByteView plaintext, std::string_view type);

// The checks of a received file after its hashes passed: MAC, decryption in the body's own
// buffer, plaintext hash. body holds the ciphertext followed by the MAC when withMAC; on
// success (and beside ErrInvalidMediaSHA256) body is cut to the plaintext at its front.
util::Result<void> decryptMediaInPlace(util::Bytes& body, bool withMAC, util::ByteView mediaKey, std::string_view type,
                                       util::ByteView fileSHA256);

// An encrypted file (ciphertext, then the 10-byte MAC) taken in as it arrives: its hash, its
// MAC and, in the same buffer, its decryption and the plaintext's hash are all worked out on the
// way, so that little is left when the last byte is in. Nothing of it is handed out before every
// check has passed. Not safe for concurrent use.
class IncomingMedia {
 public:
  explicit IncomingMedia(const MediaKeys& keys);
  ~IncomingMedia();
  IncomingMedia(IncomingMedia&&) noexcept;
  IncomingMedia& operator=(IncomingMedia&&) noexcept;

  // Room for a file of this size, so that it is not moved while it grows.
  void reserve(size_t size);
  void append(util::ByteView piece);
  size_t size() const;
  // The file as it arrived: ErrTooShortFile when it has no byte besides the MAC,
  // ErrInvalidMediaEncSHA256 when its hash is not encFileHash.
  util::Result<void> checkFile(util::ByteView encFileHash);
  // After checkFile: the MAC (ErrInvalidMediaHMAC), the padding and the plaintext's hash
  // (ErrInvalidMediaSHA256), in that order; the plaintext when all hold.
  util::Result<util::Bytes> open(util::ByteView fileSHA256) &&;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The bytes of an upload: read them in pieces (0 at the end), or start over.
struct MediaSource {
  std::function<util::Result<size_t>(char* out, size_t room)> read;
  std::function<bool()> rewind;
};

// The media connection named no host to send to or fetch from.
inline const util::ErrorCode ErrNoMediaHosts{"media connection has no hosts"};
// The upload server accepted a file without saying where it can be downloaded.
inline const util::ErrorCode ErrUploadNoDirectPath{"upload response has no direct path"};

// One media host of the media connection.
struct MediaConnHost {
  std::string Hostname;
};

// The media hosts and upload token, as one media connection query answered them. Never
// changed once made.
struct MediaConn {
  std::string Auth;
  int64_t AuthTTL = 0;
  int64_t TTL = 0;
  int64_t MaxBuckets = 0;
  util::TimePoint FetchedAt{};
  std::vector<MediaConnHost> Hosts;

  util::TimePoint Expiry() const { return FetchedAt + std::chrono::seconds(TTL); }
};

// What an upload gives a sender to put into the media message.
struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string Handle;
  std::string ObjectID;
  util::Bytes MediaKey;
  util::Bytes FileEncSHA256;
  util::Bytes FileSHA256;
  uint64_t FileLength = 0;
};

// Bounds and hosts of media transfers. The defaults suit the real service; downloads past a
// bound fail with http::ErrResponseTooLarge instead of filling memory or disk.
struct MediaSettings {
  // Largest file a download into memory accepts.
  size_t MaxDownloadBytes = size_t(256) << 20;
  // Largest file a download into a file accepts.
  uint64_t MaxFileDownloadBytes = uint64_t(4) << 30;
  std::chrono::milliseconds ConnectTimeout{20000};
  // Bound on one whole transfer; the caller's context may end it earlier.
  std::chrono::milliseconds TransferTimeout{std::chrono::minutes(30)};
  // Where sticker-pack metadata is read.
  std::string StickerPackHost = "static.whatsapp.net";
};

// The destination of a download into a file: an open, empty file positioned at its start,
// owned by the caller (never closed here). After a failed download its content is to be
// discarded.
class DownloadFile : public util::cbcutil::File {
 public:
  // Writes all of data at the current position.
  virtual util::Result<void> Write(util::ByteView data) = 0;
  virtual util::Result<size_t> ReadAt(util::MutableByteView out, uint64_t offset) = 0;
  virtual util::Result<void> SeekStart() = 0;
  // Reserves size bytes from offset 0 (extending the file); false when this kind of file
  // cannot, which is no error.
  virtual util::Result<bool> Preallocate(uint64_t size) = 0;
};

// A DownloadFile over an operating-system file, also used as the temporary file of uploads.
class OSFile final : public DownloadFile {
 public:
  // Creates (or empties) the file at path for reading and writing.
  static util::Result<OSFile> Create(const std::string& path);
  // A new file in the system's temporary folder, removed from the folder at once so it
  // vanishes with its descriptor.
  static util::Result<OSFile> Temporary(std::string_view pattern);
  OSFile(OSFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OSFile& operator=(OSFile&&) = delete;
  ~OSFile() override;

  util::Result<size_t> Read(util::MutableByteView out) override;
  util::Result<size_t> WriteAt(util::ByteView data, uint64_t offset) override;
  util::Result<uint64_t> Size() override;
  util::Result<void> Truncate(uint64_t size) override;
  util::Result<void> Write(util::ByteView data) override;
  util::Result<size_t> ReadAt(util::MutableByteView out, uint64_t offset) override;
  util::Result<void> SeekStart() override;
  util::Result<bool> Preallocate(uint64_t size) override;

 private:
  explicit OSFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace parlo
