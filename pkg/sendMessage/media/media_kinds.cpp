/*
 * Decides what a send's medium is and builds the message that carries it. A table of kinds drives
 * both halves: prepareMedia looks the requested type up, detects the content type, applies the
 * kind's allow-list and converts audio to a voice note. After the caller has uploaded the prepared
 * bytes, buildMediaMessage reads the same kind to choose the message field to fill. The two share
 * no state beyond the constant table, so the PreparedMedia must be passed on unchanged between
 * them.
 */
#include "pkg/sendMessage/media/media_kinds.h"

#include <algorithm>
#include <array>

#include "parlo/util/strconv.h"
#include "pkg/sendMessage/media/sniff/sniff.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage::media {

using parlo::util::Bytes;
using parlo::util::ByteView;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// The table is built once and lives until the program ends, so pointers into it stay valid. An
// empty accepted list lets any content through, and "ptv" shares the video upload type while
// filling its own message field.
const std::array<MediaKind, 5>& kinds() {
  static const std::array<MediaKind, 5> table = {{
      {"image", {"image/jpeg", "image/png", "image/webp"}, parlo::MediaTypeImage, "imageMessage", "ImageMessage"},
      {"video", {"video/mp4"}, parlo::MediaTypeVideo, "videoMessage", "VideoMessage"},
      {"ptv", {"video/mp4"}, parlo::MediaTypeVideo, "ptvMessage", "PtvMessage"},
      {"audio", {}, parlo::MediaTypeAudio, "audioMessage", "AudioMessage"},
      {"document", {}, parlo::MediaTypeDocument, "documentMessage", "DocumentMessage"},
  }};
  return table;
}

// Compares just the last four characters, ignoring case: "clip.MP4" matches, but "clip.mp4?x=1"
// does not, because the query comes last.
bool endsWithMp4(std::string_view url) {
  if (url.size() < 4) return false;
  return parlo::util::AsciiEqualFold(url.substr(url.size() - 4), ".mp4");
}

}  // namespace

const MediaKind* findMediaKind(std::string_view type) {
  for (const auto& k : kinds()) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

// A substring search, so the marker counts wherever it stands in the recipient.
bool isChannel(std::string_view number) { return number.find("@newsletter") != std::string_view::npos; }

std::string mediaMimeType(ByteView data, std::string_view url) {
  // The address wins before the content is looked at, so a PNG served as "clip.mp4" counts as
  // "video/mp4" and is then refused as an image.
  if (endsWithMp4(url)) return "video/mp4";
  return detectContentType(data);
}

Result<PreparedMedia> prepareMedia(std::string_view type, Bytes data, std::string_view url, MediaOrigin origin,
                                   std::string_view number, const AudioConverter& converter,
                                   const PreparationLimits& limits) {
  const MediaKind* kind = findMediaKind(type);
  if (kind == nullptr) return fail(ErrInvalidMediaType);
  PreparedMedia out;
  out.kind = kind;
  out.origin = origin;
  // The address only matters for a fetched medium; with origin File a URL passed along is ignored.
  out.detectedType = origin == MediaOrigin::Url ? mediaMimeType(data, url) : detectContentType(data);
  out.mimetype = out.detectedType;
  // The detected type must equal an accepted entry as a whole text, so a type with parameters
  // appended would not match.
  if (!kind->accepted.empty() &&
      std::find(kind->accepted.begin(), kind->accepted.end(), out.detectedType) == kind->accepted.end()) {
    if (kind->type == "image") {
      return fail(Error(ErrInvalidFileFormat, "Invalid file format: '" + out.detectedType +
                                                  "'. Only 'image/jpeg', 'image/png' and 'image/webp' are accepted"));
    }
    return fail(Error(ErrInvalidFileFormat, "Invalid file format: '" + out.detectedType + "'. Only 'video/mp4' " +
                                                (origin == MediaOrigin::Url ? "are" : "is") + " accepted"));
  }
  // Only the announced type changes: the bytes stay WebP and detectedType still says so. This must
  // follow the allow-list check, which reads the detected type.
  if (kind->type == "image" && out.detectedType == "image/webp") out.mimetype = "image/jpeg";
  if (kind->type == "audio") {
    auto converted = prepareVoiceNote(converter.url, converter.key, data, limits);
    if (!converted) return fail(converted.error());
    // From here on the data is the converted audio, so the upload, the file length and the message
    // all describe the voice note and not the input.
    data = std::move(converted->audio);
    out.seconds = converted->seconds;
    out.mimetype = std::string(VoiceNoteMimeType);
  }
  if (kind->type == "document" && isChannel(number)) return fail(ErrDocumentToChannel);
  out.data = std::move(data);
  return out;
}

// The media must come from a successful prepareMedia, since its kind is dereferenced without a
// check. A type that matches no branch would leave the message empty.
std::shared_ptr<WAWebProtobufsE2E::Message> buildMediaMessage(const PreparedMedia& media,
                                                              const parlo::UploadResponse& upload,
                                                              const std::string& caption, const std::string& filename,
                                                              const PreparationLimits& limits) {
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  const std::string_view type = media.kind->type;
  // Keys exist only for encrypted uploads; a channel's plain upload carries none.
  auto keys = [&](auto* m) {
    if (!upload.MediaKey.empty()) m->set_mediakey(bytesText(upload.MediaKey));
    if (!upload.FileEncSHA256.empty()) m->set_fileencsha256(bytesText(upload.FileEncSHA256));
  };
  auto common = [&](auto* m) {
    m->set_url(upload.URL);
    m->set_directpath(upload.DirectPath);
    m->set_mimetype(media.mimetype);
    m->set_filesha256(bytesText(upload.FileSHA256));
    // The length of the prepared bytes, which for encrypted uploads is the plain size and not that
    // of the encrypted file.
    m->set_filelength(media.data.size());
    keys(m);
  };
  if (type == "image") {
    auto* m = msg->mutable_imagemessage();
    m->set_caption(caption);
    common(m);
    Bytes thumb = makeJPEGThumbnail(media.data, ImageThumbnailWidth, limits);
    // An empty preview means none could be made; the field is then left out and the send goes on
    // without it.
    if (!thumb.empty()) m->set_jpegthumbnail(bytesText(thumb));
  } else if (type == "video") {
    auto* m = msg->mutable_videomessage();
    m->set_caption(caption);
    common(m);
  } else if (type == "ptv") {
    common(msg->mutable_ptvmessage());
  } else if (type == "audio") {
    auto* m = msg->mutable_audiomessage();
    common(m);
    // Clamping before the cast keeps a negative duration from wrapping: -1 becomes 0 and not
    // 4294967295.
    m->set_seconds(uint32_t(std::clamp<int64_t>(media.seconds, 0, UINT32_MAX)));
    m->set_ptt(true);
    if (media.origin == MediaOrigin::Url) {
      m->set_streamingsidecar(std::string(UrlVoiceNoteStreamingSidecar));
      m->set_waveform(std::string(UrlVoiceNoteWaveform));
    }
  } else if (type == "document") {
    // Built on its own first because the caption decides where it is placed; it is then moved into
    // the message without copying its preview.
    WAWebProtobufsE2E::DocumentMessage doc;
    doc.set_filename(filename);
    doc.set_caption(caption);
    common(&doc);
    if (media.mimetype == "application/pdf") {
      Bytes thumb = makePDFThumbnail(media.data, PdfThumbnailWidth, limits);
      if (!thumb.empty()) doc.set_jpegthumbnail(bytesText(thumb));
    }
    if (caption.empty()) {
      *msg->mutable_documentmessage() = std::move(doc);
    } else {
      *msg->mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage() = std::move(doc);
    }
  }
  return msg;
}

}  // namespace meridian::sendmessage::media
