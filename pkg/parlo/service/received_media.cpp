// Media of received messages: downloaded, stickers turned into PNG, and handed on with the
// event as a link of the media storage or as Base64.
#include <chrono>
#include <memory>
#include <vector>

#include <boost/json.hpp>

#include "parlo/client.h"
#include "pkg/parlo/service/event/sticker.h"
#include "pkg/parlo/service/event_cases.h"
#include "pkg/parlo/service/message_parts.h"
#include "pkg/parlo/service/myclient.h"
#include "pkg/storage/interfaces/media_storage.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::parlo_service {

namespace E2E = WAWebProtobufsE2E;

// Looks for an exact match in the table first, then falls back to the subtype: "application/pdf"
// gives ".pdf" and "text/plain" gives ".plain". A type without a slash, the empty string included,
// gives ".bin".
std::string getExtensionFromMimeType(std::string_view mimeType) {
  static const std::pair<std::string_view, std::string_view> known[] = {
      {"audio/ogg", ".ogg"},
      {"image/png", ".png"},
      {"video/mp4", ".mp4"},
      {"audio/mpeg", ".mp3"},
      {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"},
      {"application/pdf", ".pdf"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
  };
  for (const auto& [type, ext] : known)
    if (mimeType == type) return std::string(ext);
  const size_t slash = mimeType.find('/');
  if (slash == std::string_view::npos) return ".bin";
  std::string_view rest = mimeType.substr(slash + 1);
  // The subtype ends at a second slash if there is one, so "a/b/c" gives ".b"; without one, find
  // returns npos and substr keeps the whole rest.
  return "." + std::string(rest.substr(0, rest.find('/')));
}

namespace {

// Object names keep to letters, digits, ".", "-" and "_": a message id is outside text and
// must not reach another folder of the bucket.
std::string safeObjectName(std::string_view name) {
  // Works byte by byte and keeps the length: "../x.jpg" becomes ".._x.jpg", and a character of
  // several UTF-8 bytes becomes as many underscores.
  std::string out;
  for (char ch : name) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                       ch == '-' || ch == '_';
    out += plain ? ch : '_';
  }
  return out;
}

// Seconds with the six decimals std::to_string prints, for the log lines: 1.5 seconds reads
// "1.500000s".
std::string durationText(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration<double>(d).count()) + "s";
}

enum class Kind { Image, Audio, Document, Video, Sticker };

// What is needed to download one medium and name it afterwards. ext and mime start as those of the
// received format and change when a sticker is converted.
struct Candidate {
  Kind kind;
  // Not owned: points into the message given to candidateOf, which must outlive the candidate.
  const google::protobuf::Message* part = nullptr;
  bool child = false;
  std::string ext, mime;
  // The size the message declares, or 0 when there is none to compare with, which turns the
  // mismatch check off.
  uint64_t expected = 0;
};

// Picks the first part present, in the order image, audio, document, video, sticker. A document
// takes its type and extension from the message; the other kinds get fixed ones. Returns none for
// a message without media.
std::optional<Candidate> candidateOf(const E2E::Message& m, bool child) {
  // A child's declared size is left at 0, so its download is never reported as a mismatch.
  auto size = [child](const auto& p) -> uint64_t { return child ? 0 : p.filelength(); };
  if (m.has_imagemessage())
    return Candidate{Kind::Image, &m.imagemessage(), child, ".jpg", "image/jpeg", size(m.imagemessage())};
  if (m.has_audiomessage())
    return Candidate{Kind::Audio, &m.audiomessage(), child, ".ogg", "audio/ogg", size(m.audiomessage())};
  if (m.has_documentmessage()) {
    const auto& d = m.documentmessage();
    return Candidate{Kind::Document, &d, child, getExtensionFromMimeType(d.mimetype()), d.mimetype(), size(d)};
  }
  if (m.has_videomessage())
    return Candidate{Kind::Video, &m.videomessage(), child, ".mp4", "video/mp4", size(m.videomessage())};
  if (m.has_stickermessage())
    return Candidate{Kind::Sticker, &m.stickermessage(), child, ".webp", "image/webp", size(m.stickermessage())};
  return std::nullopt;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Image:
      return "image";
    case Kind::Audio:
      return "audio";
    case Kind::Document:
      return "document";
    case Kind::Video:
      return "video";
    case Kind::Sticker:
      return "sticker";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// m must be the message the candidate was taken from, since the file name and sizes are read from
// its parts and not from k.
void logBefore(EventCase& c, const Candidate& k, const E2E::Message& m, const std::string& id) {
  const std::string& u = c.m.userID;
  switch (k.kind) {
    case Kind::Image:
      c.log.LogInfo("[{}] Downloading image - ID: {}", u, id);
      break;
    case Kind::Audio:
      c.log.LogInfo("[{}] Downloading audio - ID: {}", u, id);
      break;
    case Kind::Document:
      c.log.LogInfo("[{}] Downloading document - ID: {}, FileName: {}, Size: {} bytes", u, id,
                    m.documentmessage().filename(), m.documentmessage().filelength());
      break;
    case Kind::Video:
      c.log.LogInfo("[{}] Downloading video - ID: {}, Size: {} bytes", u, id, m.videomessage().filelength());
      break;
    case Kind::Sticker:
      c.log.LogInfo("[{}] Downloading sticker - ID: {}", u, id);
      break;
  }
}

}  // namespace

// Downloads the message's medium, then adds either a storage link or the bytes for Base64 to the
// event's "Message" record. It reports nothing to the caller: failures are logged, and the record
// gets no medium.
void handleReceivedMedia(EventCase& c, const E2E::Message& msg, const std::string& id) {
  auto& m = c.m;
  const std::string& u = m.userID;
  const E2E::Message* holder = &msg;
  auto chosen = candidateOf(msg, false);
  // The associated child is looked at only when the message itself has no medium, and only one
  // level deep. holder follows the choice, so that it is the message k.part points into.
  if (!chosen && msg.has_associatedchildmessage() && msg.associatedchildmessage().has_message()) {
    holder = &msg.associatedchildmessage().message();
    chosen = candidateOf(*holder, true);
  }
  if (!chosen) return;
  Candidate k = *chosen;
  c.log.LogInfo("[{}] Processing media message - ID: {}", u, id);
  const auto start = std::chrono::steady_clock::now();
  if (!k.child) logBefore(c, k, *holder, id);

  parlo::util::Context ctx;
  parlo::util::CancelFunc cancel;
  // The five-minute limit covers a message's own medium; a child's download runs with the default
  // context.
  if (!k.child) std::tie(ctx, cancel) = parlo::util::withTimeout(parlo::util::Context(), std::chrono::minutes(5));
  auto got = m.WAClient->Download(ctx, *k.part);
  // Read before cancel(), which ends the context as well: afterwards an ordinary failure could not
  // be told from a timeout.
  const bool timedOut = !k.child && ctx.done();
  cancel();
  if (k.child) c.log.LogInfo("[{}] Processing associated child {} message", u, kindName(k.kind));

  // The one copy of the medium: the envelope writes its Base64 straight into the event's text.
  auto media = std::make_shared<std::vector<uint8_t>>();
  if (got) {
    *media = std::move(*got);
    const std::vector<uint8_t>& bytes = *media;
    // A converted sticker replaces the bytes in place, and its extension and type change with
    // them, so the stored name and mimetype agree with the content. If conversion fails, all three
    // stay WebP and the sticker is still delivered.
    if (k.kind == Kind::Sticker) {
      StickerLimits limits;
      limits.maxPixels = ReceivedStickerMaxPixels;
      auto png = stickerToPNG({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, limits);
      if (png.png) {
        media->assign(png.png->begin(), png.png->end());
        k.ext = ".png";
        k.mime = "image/png";
      } else if (!png.decodeError.empty()) {
        c.log.LogWarn("[{}] Failed to decode webp sticker, keeping raw webp: {}", u, png.decodeError);
      } else {
        if (k.child)
          c.log.LogWarn("[{}] Failed to encode png from associated sticker, keeping raw webp: {}", u, png.encodeError);
        else
          c.log.LogWarn("[{}] Failed to encode png from sticker, keeping raw webp: {}", u, png.encodeError);
      }
    }
  }
  const std::vector<uint8_t>& bytes = *media;
  // Taken after the conversion, so for a sticker the logged duration includes the time spent
  // making the PNG.
  const auto took = std::chrono::steady_clock::now() - start;
  if (!got) {
    c.log.LogError("[{}] Failed to download media - ID: {}, Size: {} bytes, Duration: {}, Error: {}", u, id, k.expected,
                   durationText(took), got.error().message());
    if (timedOut)
      c.log.LogError("[{}] Download timeout exceeded (5 minutes) for large file - ID: {}, Size: {} bytes", u, id,
                     k.expected);
    c.log.LogWarn("[{}] Continuing message processing without media download - ID: {}", u, id);
  } else {
    c.log.LogInfo("[{}] Media download successful - ID: {}, Expected: {} bytes, Actual: {} bytes, Duration: {}", u, id,
                  k.expected, bytes.size(), durationText(took));
    if (k.expected > 0 && k.expected != bytes.size())
      c.log.LogWarn("[{}] Size mismatch detected - ID: {}, Expected: {}, Got: {}", u, id, k.expected, bytes.size());
    // 13631488 is 13 * 1024 * 1024. Passing it adds a log line and changes nothing else.
    if (bytes.size() > 13631488)
      c.log.LogInfo("[{}] Processing large file (>13MB) - ID: {}, Size: {} bytes", u, id, bytes.size());
  }
  // An empty download ends here like a failed one. The envelope has not been touched yet.
  if (!got || bytes.empty()) {
    c.log.LogWarn("[{}] Skipping media storage due to download failure - ID: {}", u, id);
    return;
  }

  // Reuses the event's "Message" record when it has one, so that the medium is added to what is
  // already there.
  DataRecord* record = c.env.dataRecord("Message");
  if (record == nullptr) record = &c.env.setDataRecord("Message", nullptr);
  auto& target = record->added;
  auto* storage = m.context.stores.media;
  // Without a store, even with the setting on, the medium goes out as Base64.
  if (m.context.config.MinioEnabled && storage != nullptr) {
    // The extension is cleaned together with the id because a document's comes from the message
    // too: ".x y" becomes ".x_y".
    const std::string name = safeObjectName(id + k.ext);
    c.log.LogInfo("[{}] Uploading to S3/Minio - ID: {}, FileName: {}, Size: {} bytes", u, id, name, bytes.size());
    const auto storeStart = std::chrono::steady_clock::now();
    auto url = storage->Store(parlo::util::Context(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, name,
                              k.mime);
    const auto storeTook = std::chrono::steady_clock::now() - storeStart;
    // A failed upload does not fall back to Base64: the event goes on with neither link nor bytes.
    if (!url) {
      c.log.LogError("[{}] Failed to store media in S3/Minio - ID: {}, Size: {} bytes, Duration: {}, Error: {}", u, id,
                     bytes.size(), durationText(storeTook), url.error().message());
      c.log.LogWarn("[{}] Continuing message processing without S3 URL - ID: {}", u, id);
      return;
    }
    c.log.LogInfo("[{}] S3/Minio upload successful - ID: {}, Size: {} bytes, Duration: {}, URL: {}", u, id,
                  bytes.size(), durationText(storeTook), *url);
    target["mediaUrl"] = *url;
    target["mimetype"] = k.mime;
    return;
  }
  // The Base64 itself is written into the event's text when the envelope is encoded.
  c.log.LogInfo("[{}] Encoding to base64 - ID: {}, Size: {} bytes", u, id, bytes.size());
  // Each started group of 3 bytes becomes 4 characters: 10 bytes give 12 / 3 * 4 = 16. The
  // division must come first to round to whole groups. The figure is just for the log.
  const size_t encoded = (bytes.size() + 2) / 3 * 4;
  target.erase("base64");
  // The record now shares ownership and media is empty, so the size below is read through the
  // record.
  record->base64 = std::move(media);
  c.log.LogInfo("[{}] Base64 encoding completed - ID: {}, Original: {} bytes, Encoded: {} chars", u, id,
                record->base64->size(), encoded);
}

}  // namespace meridian::parlo_service
