/*
 * Turns a history record into a zlib stream, encrypts that stream as history media, puts the
 * sealed bytes on the media server and returns a notification with the path, key, hashes and
 * length.
 */
#include "testing/peer/phone_history.h"

#include <zlib.h>

#include "parlo/media_types.h"

namespace meridian::testing::peer {

namespace util = parlo::util;

util::Bytes ZlibCompress(util::ByteView data) {
  // compressBound gives the worst-case size, so the buffer cannot be too small; compress2 then
  // overwrites size with the real length. Even empty input yields a non-empty stream, so an empty
  // result means failure.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  util::Bytes out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_BEST_SPEED) != Z_OK) return {};
  out.resize(size);
  return out;
}

util::Result<WAWebProtobufsE2E::HistorySyncNotification> UploadHistoryChunk(MediaServer& media, util::ByteView record) {
  const util::Bytes compressed = ZlibCompress(record);
  if (compressed.empty()) return util::fail(util::Error("history chunk could not be compressed"));
  auto sealed = parlo::encryptMedia(compressed, parlo::MediaTypeHistory);
  if (!sealed) return util::fail(sealed.error());
  WAWebProtobufsE2E::HistorySyncNotification notif;
  notif.set_directpath(media.Put(sealed->data));
  notif.set_mediakey(std::string(sealed->mediaKey.begin(), sealed->mediaKey.end()));
  notif.set_filesha256(std::string(sealed->fileSHA256.begin(), sealed->fileSHA256.end()));
  notif.set_fileencsha256(std::string(sealed->fileEncSHA256.begin(), sealed->fileEncSHA256.end()));
  // Counts the compressed bytes before encryption, not the record's own size.
  notif.set_filelength(compressed.size());
  return notif;
}

}  // namespace meridian::testing::peer
