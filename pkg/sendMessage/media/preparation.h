#pragma once

// Media preparation before a send: voice notes become mono Ogg/Opus with their length in whole
// seconds (locally through ffmpeg, or through the external converter service when one is
// configured), images and PDF documents get small JPEG previews, and sticker images become
// WebP. The functions keep no state, hold every file whole in memory and block the calling
// task; every outside step (child process, fetch, converter request) has a time limit and a
// bound on what it reads.
#include <chrono>
#include <cstdint>
#include <string>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace meridian::sendmessage::media {

// Bounds of the preparation steps; the defaults are generous.
struct PreparationLimits {
  std::chrono::milliseconds ffmpegTimeLimit{std::chrono::minutes(2)};
  std::chrono::milliseconds pdftoppmTimeLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // Whole exchange with the converter service, or one image fetch.
  std::chrono::milliseconds totalTimeout{std::chrono::minutes(2)};
  // Largest converted audio, rendered page, converter answer or fetched image.
  size_t maxBytes = size_t(64) << 20;
  // Largest image, in pixels, that is decoded at all.
  uint64_t maxImagePixels = uint64_t(100) << 20;
};

// What is handed to the converter service; the sends fill Base64 only.
struct ConvertAudio {
  std::string Url;
  std::string Base64;
};

struct ConvertedAudio {
  parlo::util::Bytes audio;
  int64_t seconds = 0;
};

// The width the callers ask previews for.
inline constexpr int ImageThumbnailWidth = 72;
inline constexpr int PdfThumbnailWidth = 200;
// The media type every prepared voice note is sent with.
inline constexpr std::string_view VoiceNoteMimeType = "audio/ogg; codecs=opus";

parlo::util::Result<ConvertedAudio> convertAudioWithApi(const std::string& converterUrl, const std::string& key,
                                                        const ConvertAudio& audio,
                                                        const PreparationLimits& limits = {});

parlo::util::Result<ConvertedAudio> convertAudioToOpusWithDuration(parlo::util::ByteView input,
                                                                   const PreparationLimits& limits = {});

// The length of the converted audio read from ffmpeg's messages: the value after the last
// "time=", truncated to whole seconds.
parlo::util::Result<int64_t> durationFromToolMessages(const std::string& messages);

// Through the converter service when converterUrl is not empty, locally otherwise.
parlo::util::Result<ConvertedAudio> prepareVoiceNote(const std::string& converterUrl, const std::string& key,
                                                     parlo::util::ByteView audio, const PreparationLimits& limits = {});

// Empty on any failure: the message then goes without a preview.
parlo::util::Bytes makeJPEGThumbnail(parlo::util::ByteView image, int largestWidth,
                                     const PreparationLimits& limits = {});
parlo::util::Bytes makePDFThumbnail(parlo::util::ByteView pdf, int largestWidth, const PreparationLimits& limits = {});

parlo::util::Result<parlo::util::Bytes> convertToWebP(const std::string& imageUrl,
                                                      const PreparationLimits& limits = {});
// The encoding step of convertToWebP, for images already at hand.
parlo::util::Result<parlo::util::Bytes> encodeWebP(parlo::util::ByteView image, const PreparationLimits& limits = {});

}  // namespace meridian::sendmessage::media
