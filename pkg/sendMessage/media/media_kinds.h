#pragma once

// The kinds of media a send can carry, one attempt's preparation of a medium of each kind,
// and the message content built from the prepared medium and its upload. The send service
// runs these per attempt; the uploads and the send itself stay with it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/media_types.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "pkg/sendMessage/media/preparation.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace meridian::sendmessage::media {

inline const parlo::util::ErrorCode ErrInvalidMediaType{"invalid media type"};
inline const parlo::util::ErrorCode ErrInvalidFileFormat{"invalid file format"};
inline const parlo::util::ErrorCode ErrDocumentToChannel{
    "documentos não são suportados em canais do WhatsApp. Use imagem, vídeo, áudio ou enquete"};

struct MediaKind {
  std::string_view type;  // the request's "type"
  // MIME types accepted as whole texts; empty accepts any.
  std::vector<std::string_view> accepted;
  parlo::MediaType uploadType;
  std::string_view messageField;  // the field of Message that carries it
  std::string_view pipelineType;  // the message type the send pipeline is told
};

// The kind of a request's "type", compared exactly ("Image" is no kind); nullptr for none.
const MediaKind* findMediaKind(std::string_view type);

// Where a medium came from: some details differ between bytes at hand and a fetched URL.
enum class MediaOrigin { File, Url };

// The converter service setting: empty URL means local conversion.
struct AudioConverter {
  std::string url;
  std::string key;
};

struct PreparedMedia {
  const MediaKind* kind = nullptr;
  parlo::util::Bytes data;   // what is uploaded (converted for voice notes)
  std::string detectedType;  // the sniffed type, before any relabelling
  std::string mimetype;      // what the message announces
  int64_t seconds = 0;       // voice notes
  MediaOrigin origin = MediaOrigin::File;
};

// The MIME type the media sends go by: sniffed from the content, except that a URL ending
// in ".mp4" (any case) is taken to be "video/mp4" whatever it holds.
std::string mediaMimeType(parlo::util::ByteView data, std::string_view url);

// One attempt's preparation of a medium: detection, the kind's allow-list, voice-note
// conversion, and the refusal of documents to channels (recipient ending in "@newsletter").
parlo::util::Result<PreparedMedia> prepareMedia(std::string_view type, parlo::util::Bytes data, std::string_view url,
                                                MediaOrigin origin, std::string_view number,
                                                const AudioConverter& converter, const PreparationLimits& limits = {});

// Whether the recipient is a channel.
bool isChannel(std::string_view number);

// Bytes as the string a protobuf bytes field holds.
inline std::string bytesText(const parlo::util::Bytes& b) { return std::string(b.begin(), b.end()); }

// The content of a prepared medium after its upload; previews are made from the uploaded
// bytes. A captioned document travels inside documentWithCaptionMessage.
std::shared_ptr<WAWebProtobufsE2E::Message> buildMediaMessage(const PreparedMedia& media,
                                                              const parlo::UploadResponse& upload,
                                                              const std::string& caption, const std::string& filename,
                                                              const PreparationLimits& limits = {});

// The two fixed values of voice notes sent from a URL, used as the ASCII bytes of their texts.
inline constexpr std::string_view UrlVoiceNoteWaveform =
    "OjAnExISDgsKCAkJBwgkHAQEBBEFAwMNAxAcKCgkFzM0QUE4Jh4eKAoKChcLCwkeFgkJCQo3JiQmIiIRPz8/Ow==";
inline constexpr std::string_view UrlVoiceNoteStreamingSidecar = "c2lkZWNhcnYxAA==";

}  // namespace meridian::sendmessage::media
