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
#include <utility>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace meridian::sendmessage::media {

// How many conversions (tool runs, image decodes and encodes) run at once: each costs what its
// sender chose, so the rest wait their turn. Safe to use from any number of threads.
class ConversionSlots {
 public:
  explicit ConversionSlots(int count) : free_(count) {}
  ConversionSlots(const ConversionSlots&) = delete;
  ConversionSlots& operator=(const ConversionSlots&) = delete;
  // The process's own: half the cores, at least two.
  static ConversionSlots& shared();

  // A slot held until it goes away; empty when none came free before the deadline.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    friend class ConversionSlots;
    explicit Slot(ConversionSlots* owner) : owner_(owner) {}
    ConversionSlots* owner_ = nullptr;
  };
  Slot take(std::chrono::steady_clock::time_point deadline);

 private:
  parlo::util::Mutex mu_;
  parlo::util::CondVar freed_;
  int free_ GUARDED_BY(mu_);
};

// No slot came free within the conversion's time limit.
inline const parlo::util::ErrorCode ErrNoConversionSlot{"no conversion slot came free in time"};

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
  // Largest image, in pixels, that a preview is made of (a 48-megapixel photograph passes).
  // Previews read their source a line at a time, yet some formats (progressive JPEG,
  // interlaced PNG, WebP) are held whole while they decode: maxHeldBytes bounds those.
  uint64_t maxPreviewPixels = 50'000'000;
  // Most that a decoder may hold whole of one image (see heldWhole): with what a decode costs
  // besides, one preview or sticker stays under 64 MiB (libvips' own start, once a process,
  // aside). Past it a WebP preview is decoded scaled down by the decoder, when that holds
  // little enough; otherwise there is no preview and no sticker.
  uint64_t maxHeldBytes = uint64_t(48) << 20;
  // Largest first page of a PDF, in pixels at the preview's width; a taller page gets no
  // preview and is never rendered past this.
  uint64_t maxPageRenderPixels = uint64_t(4) << 20;
  // Where conversions wait their turn; a tool waits within its own time limit, an image
  // decode or encode at most slotWait.
  ConversionSlots* slots = &ConversionSlots::shared();
  std::chrono::milliseconds slotWait{std::chrono::seconds(30)};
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

// The box a sticker fits in: larger images are scaled down into it as they are decoded.
inline constexpr int StickerSide = 512;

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

// Empty on any failure: the message then goes without a preview. The source is sampled a
// line at a time, so a preview holds little more than one line of it and what its decoder
// holds whole (maxHeldBytes); a WebP past that bound is sampled from its scaled-down decode.
parlo::util::Bytes makeJPEGThumbnail(parlo::util::ByteView image, int largestWidth,
                                     const PreparationLimits& limits = {});
parlo::util::Bytes makePDFThumbnail(parlo::util::ByteView pdf, int largestWidth, const PreparationLimits& limits = {});

parlo::util::Result<parlo::util::Bytes> convertToWebP(const std::string& imageUrl,
                                                      const PreparationLimits& limits = {});
// The encoding step of convertToWebP, for images already at hand: an image larger than the
// sticker's box is scaled down into it as it is decoded (shrink-on-load where the decoder has
// it), so what a conversion holds follows the sticker, not the image.
parlo::util::Result<parlo::util::Bytes> encodeWebP(parlo::util::ByteView image, const PreparationLimits& limits = {});

}  // namespace meridian::sendmessage::media
