#pragma once

// The primary phone's side of history sync: a chunk of history compressed, encrypted as
// history media and uploaded to the media hosts, with the notification that names it.
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "testing/peer/media_server.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::testing::peer {

// record: an encoded history-sync record, compressed here as the phone sends it.
parlo::util::Result<WAWebProtobufsE2E::HistorySyncNotification> UploadHistoryChunk(MediaServer& media,
                                                                                   parlo::util::ByteView record);

// The zlib stream (RFC 1950) of data.
parlo::util::Bytes ZlibCompress(parlo::util::ByteView data);

}  // namespace meridian::testing::peer
