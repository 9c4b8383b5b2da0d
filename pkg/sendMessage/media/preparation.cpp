/*
 * Turns media into the forms a send needs: voice notes in Ogg/Opus, JPEG previews of images and of
 * a PDF's first page, and WebP pictures. Voice notes go to a converter service when one is
 * configured and to a local ffmpeg otherwise. Local decoding and conversion first take a slot from
 * a shared, counted pool; the exported functions take it and the helpers below them do not, so one
 * job holds a single slot. Image sizes are checked from the header before pixels are decoded. A
 * failed preview is an empty result the send can do without, while failed conversions return
 * errors.
 */
#include "pkg/sendMessage/media/preparation.h"

#include <webp/encode.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vips/vips8>

#include "parlo/http/http_client.h"
#include "parlo/util/base64.h"
#include "parlo/util/mutex.h"
#include "parlo/util/random.h"
#include "parlo/util/strconv.h"
#include "pkg/sendMessage/media/child_process.h"
#include "pkg/sendMessage/media/fetch.h"
#include "pkg/sendMessage/media/held_whole.h"
#include "pkg/sendMessage/media/sniff/sniff.h"

namespace meridian::sendmessage::media {

using parlo::util::Bytes;
using parlo::util::ByteView;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// The ffmpeg arguments of a voice note: mono Ogg/Opus at 128 kbit/s and 48 kHz tuned for
// speech, without metadata or chapters, from standard input to standard output.
const std::vector<std::string> OpusArguments = {"-i",        "pipe:0",
                                                "-f",        "ogg",
                                                "-vn",       "-c:a",
                                                "libopus",   "-avoid_negative_ts",
                                                "make_zero", "-b:a",
                                                "128k",      "-ar",
                                                "48000",     "-ac",
                                                "1",         "-write_xing",
                                                "0",         "-compression_level",
                                                "10",        "-application",
                                                "voip",      "-fflags",
                                                "+bitexact", "-flags",
                                                "+bitexact", "-id3v2_version",
                                                "0",         "-map_metadata",
                                                "-1",        "-map_chapters",
                                                "-1",        "-write_bext",
                                                "0",         "pipe:1"};

// Starts libvips on first use, once, however many threads arrive together. If it cannot start,
// vips_error_exit ends the whole process.
void initVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("meridian") != 0) vips_error_exit(nullptr);
    // Previews are one-off: caching decoded images would only hold memory.
    vips_cache_set_max(0);
  });
}

// Never less than 1 ms, even when the deadline has passed, so a tool run is not given a zero or
// negative limit.
std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

Error noSlot(std::chrono::milliseconds waited) {
  return Error(ErrNoConversionSlot, "no conversion slot came free within " + std::to_string(waited.count()) + "ms");
}

// Rows lie from top to bottom without padding, width * 4 bytes each; encodeWebP relies on that
// when it passes the stride.
struct DecodedImage {
  int width = 0;
  int height = 0;
  int bands = 0;  // 4: RGBA, straight alpha
  std::vector<uint8_t> pixels;
};

std::string sizeText(const vips::VImage& img) {
  return std::to_string(img.width()) + "x" + std::to_string(img.height());
}

// Decodes a JPEG, PNG or WebP image (recognised by content) to 8-bit sRGB pixels with alpha,
// scaled down as it is read to fit the sticker's box. Images past the pixel bound, or whose
// decoder would hold more than the bound even scaled, are refused before their pixels are read.
Result<DecodedImage> decodeImage(ByteView data, const PreparationLimits& limits) {
  // Checked before libvips sees the data, so its loaders for other formats are not reached from
  // here.
  const std::string type = detectContentType(data);
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp") {
    return fail(Error("image: unknown format"));
  }
  initVips();
  try {
    // Only the header is read here.
    vips::VImage head = vips::VImage::new_from_buffer(data.data(), data.size(), "");
    if (head.width() <= 0 || head.height() <= 0) return fail(Error("image: empty bounds"));
    // Widened before multiplying: 70000 by 70000 is 4.9 billion, more than 32 bits hold.
    const uint64_t pixels = uint64_t(head.width()) * uint64_t(head.height());
    if (pixels > limits.maxImagePixels) {
      return fail(
          Error("image: " + sizeText(head) + " pixels exceed the limit of " + std::to_string(limits.maxImagePixels)));
    }
    const auto held = heldWhole(data, uint64_t(head.width()), uint64_t(head.height()));
    if (!held) return fail(Error("image: unreadable header"));
    // The shrunk figure is the one that matters here, because the decoding below always goes
    // through the scaling loader.
    if (held->shrunk > limits.maxHeldBytes) {
      return fail(Error("image: " + sizeText(head) + " pixels in this format hold " + std::to_string(held->shrunk) +
                        " bytes while they decode, past the limit of " + std::to_string(limits.maxHeldBytes)));
    }
    // The decoder scales down as it reads where it can (JPEG, WebP); only what the sticker
    // keeps is ever held.
    VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
    // The blob refers to the caller's bytes without copying or owning them, so the data must
    // outlive the decoding; this guard drops only the blob itself, also when a call throws.
    std::unique_ptr<VipsArea, void (*)(VipsArea*)> blobRef(VIPS_AREA(blob), vips_area_unref);
    // Width and height together form a box that the picture fits into with its proportions kept.
    // VIPS_SIZE_DOWN leaves smaller pictures at their size, and no_rotate ignores an orientation
    // stored in the file.
    vips::VImage img = vips::VImage::thumbnail_buffer(
        blob, StickerSide,
        vips::VImage::option()->set("height", StickerSide)->set("size", VIPS_SIZE_DOWN)->set("no_rotate", true));
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    // Pictures without alpha get an opaque fourth band, so one RGBA layout serves every input.
    if (!img.has_alpha()) img = img.bandjoin_const({255});
    img = img.cast(VIPS_FORMAT_UCHAR);
    DecodedImage out;
    out.width = img.width();
    out.height = img.height();
    out.bands = img.bands();
    size_t size = 0;
    // libvips works lazily, so damaged pixel data may only show up here, as an exception the
    // handler below turns into an error. The buffer comes from GLib and must be released with
    // g_free.
    void* mem = img.write_to_memory(&size);
    out.pixels.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    // Guards the encoder, which reads width * 4 bytes for each row without knowing the vector's
    // size.
    if (out.bands != 4 || size != size_t(out.width) * size_t(out.height) * size_t(out.bands)) {
      return fail(Error("image: unexpected pixel layout"));
    }
    return out;
  } catch (const vips::VError& e) {
    // The message has been copied into the exception; clearing libvips' error buffer keeps it from
    // being added to a later failure's text.
    vips_error_clear();
    return fail(Error(std::string("image: ") + e.what()));
  }
}

// The preview of an image, its source sampled a line at a time in order: the decoder reads
// on demand (access "sequential") and only the lines the preview needs are taken from it.
// A format whose decoder holds the image whole is sampled so only within maxHeldBytes; past
// it a WebP is decoded scaled down to about the preview's size (its decoder's
// shrink-on-load), and the others get no preview.
Bytes previewOf(ByteView data, int largestWidth, const PreparationLimits& limits) {
  const std::string type = detectContentType(data);
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp") return {};
  initVips();
  try {
    auto sequential = [] { return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL); };
    vips::VImage img = vips::VImage::new_from_buffer(data.data(), data.size(), "", sequential());
    const int srcW = img.width();
    const int srcH = img.height();
    if (srcW <= 0 || srcH <= 0) return {};
    // The smaller of the two bounds applies. The loader has only read the header so far, so
    // refusing here costs no decoding.
    if (uint64_t(srcW) * uint64_t(srcH) > std::min(limits.maxImagePixels, limits.maxPreviewPixels)) return {};
    // Small pictures are not enlarged. With a width of 200, a 600 by 300 source gives 200 by 100,
    // while 5000 by 10 gives 10 * 200 / 5000 = 0.4, which is cut to 0 and raised to 1 line.
    const int thumbW = std::min(largestWidth, srcW);
    int thumbH = static_cast<int>(double(srcH) * double(thumbW) / double(srcW));
    if (thumbH <= 0) thumbH = 1;

    const auto held = heldWhole(data, uint64_t(srcW), uint64_t(srcH));
    if (!held) return {};
    if (held->atFullSize > limits.maxHeldBytes) {
      if (type != "image/webp" || held->shrunk > limits.maxHeldBytes) return {};
      // Never below the preview's own size, so every preview pixel still has a source pixel.
      const double scale = std::min(1.0, std::max(double(thumbW) / srcW, double(thumbH) / srcH));
      img = vips::VImage::new_from_buffer(data.data(), data.size(), "", sequential()->set("scale", scale));
    }
    // Read again because the scaled decoding may have replaced the image; the sampling below must
    // use these sizes and not the header's.
    const int decW = img.width();
    const int decH = img.height();
    if (decW <= 0 || decH <= 0) return {};

    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    // Drawn on black, as a premultiplied canvas without alpha shows it.
    if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{0, 0, 0}));
    img = img.cast(VIPS_FORMAT_UCHAR);
    // The copying loop takes exactly three bytes per pixel and indexes by decW and decH, so any
    // other layout is given up.
    if (img.bands() != 3 || img.width() != decW || img.height() != decH) return {};

    // Nearest-neighbour sampling without filtering: one source read per preview pixel.
    std::vector<uint8_t> canvas(size_t(thumbW) * size_t(thumbH) * 3);
    // One region is reused for all lines, and the guard releases it on the early returns as well.
    std::unique_ptr<VipsRegion, void (*)(gpointer)> line(vips_region_new(img.get_image()), g_object_unref);
    for (int y = 0; y < thumbH; ++y) {
      const int sy = int(int64_t(y) * decH / thumbH);
      VipsRect row{0, sy, decW, 1};
      if (vips_region_prepare(line.get(), &row) != 0) {
        vips_error_clear();
        return {};
      }
      const auto* from = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(line.get(), 0, sy));
      uint8_t* to = &canvas[size_t(y) * size_t(thumbW) * 3];
      for (int x = 0; x < thumbW; ++x) {
        const size_t sx = size_t(int64_t(x) * decW / thumbW);
        to[x * 3] = from[sx * 3];
        to[x * 3 + 1] = from[sx * 3 + 1];
        to[x * 3 + 2] = from[sx * 3 + 2];
      }
    }
    // The canvas now holds all the encoder needs, so the region goes before the encoding starts.
    line.reset();
    // The image refers to the canvas without copying it, so the canvas must live until
    // write_to_buffer has returned.
    vips::VImage thumb =
        vips::VImage::new_from_memory(canvas.data(), canvas.size(), thumbW, thumbH, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t size = 0;
    // Stripping leaves out metadata, and quality 50 keeps the preview small, as it travels inside
    // the message.
    thumb.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("Q", 50)->set("strip", true));
    Bytes out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size);
    g_free(buf);
    return out;
  } catch (const vips::VError&) {
    vips_error_clear();
    return {};
  }
}

// The height of a PNG picture from its header; 0 when the bytes are no PNG.
uint32_t pngHeight(std::string_view png) {
  static constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";
  // The fixed layout is 8 bytes of signature, 4 of chunk length, 4 of "IHDR", 4 of width and 4 of
  // height, so 24 bytes are enough.
  if (png.size() < 24 || png.substr(0, 8) != signature || png.substr(12, 4) != "IHDR") return 0;
  uint32_t h = 0;
  // Big-endian: the bytes 00 00 01 2C give 1 * 256 + 44 = 300.
  for (size_t i = 20; i < 24; ++i) h = (h << 8) | uint8_t(png[i]);
  return h;
}

// Each part starts with its delimiter and ends with a line break, so parts can simply be joined;
// the caller adds the closing delimiter.
std::string multipartField(const std::string& boundary, std::string_view name, std::string_view value) {
  std::string part = "--" + boundary + "\r\n";
  part += "Content-Disposition: form-data; name=\"";
  part += name;
  part += "\"\r\n\r\n";
  part += value;
  part += "\r\n";
  return part;
}

}  // namespace

ConversionSlots& ConversionSlots::shared() {
  // Half the hardware threads but at least two: 8 threads give 4 slots, and a count reported as 0,
  // meaning unknown, gives 2. The pool is created on first use and shared by the whole process.
  static ConversionSlots slots(std::max(2, int(std::thread::hardware_concurrency() / 2)));
  return slots;
}

// Waits until a slot is free or the deadline passes; in the latter case the returned slot is
// empty, and callers must test it before working.
ConversionSlots::Slot ConversionSlots::take(std::chrono::steady_clock::time_point deadline) {
  parlo::util::MutexLock lk(mu_);
  if (!freed_.wait_until(lk, deadline, [this]() REQUIRES(mu_) { return free_ > 0; })) return Slot();
  // Done under the same lock as the check, so two waiters cannot both take the last slot.
  --free_;
  return Slot(this);
}

ConversionSlots::Slot& ConversionSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    // Gives back the slot held so far before taking over the other one, and leaves the source
    // empty so that each slot is returned once. The self-check keeps an object from releasing what
    // it is about to keep.
    release();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

void ConversionSlots::Slot::release() {
  // An empty slot has nothing to return, so releasing twice or after a move does nothing.
  if (owner_ == nullptr) return;
  {
    parlo::util::MutexLock lk(owner_->mu_);
    ++owner_->free_;
  }
  // One freed slot can serve one waiter. Waking it after the lock is dropped lets it take the
  // mutex at once.
  owner_->freed_.notify_one();
  owner_ = nullptr;
}

// Posts the audio as a multipart form and reads a JSON answer with "audio" in Base64 and
// "duration" in whole seconds. No conversion slot is taken, since the work happens elsewhere.
Result<ConvertedAudio> convertAudioWithApi(const std::string& converterUrl, const std::string& key,
                                           const ConvertAudio& audio, const PreparationLimits& limits) {
  // 30 random bytes give 60 hex digits, within the 70 characters a multipart boundary may have,
  // and too many to turn up in the content by chance.
  const std::string boundary = parlo::util::hexEncode(parlo::util::randomBytes(30));
  std::string body;
  if (!audio.Url.empty()) body += multipartField(boundary, "url", audio.Url);
  if (!audio.Base64.empty()) body += multipartField(boundary, "base64", audio.Base64);
  body += "--" + boundary + "--\r\n";

  // Parsed only to refuse a malformed address with its own error before anything is sent; the
  // request uses the original text. Credentials are taken out of the address that the message
  // shows.
  auto parsed = boost::urls::parse_absolute_uri(converterUrl);
  if (!parsed)
    return fail(Error("erro ao criar a requisição: parse \"" + parlo::util::WithoutCredentials(converterUrl) +
                      "\": " + parsed.error().message()));

  parlo::http::Request req;
  req.method = "POST";
  req.url = converterUrl;
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"apikey", key}};
  req.body = std::move(body);
  req.connectTimeout = limits.connectTimeout;
  req.totalTimeout = limits.totalTimeout;
  req.maxResponseBytes = limits.maxBytes;
  auto resp = parlo::http::perform(parlo::util::Context::background(), req);
  if (!resp) {
    // An answer past maxBytes arrived but could not be read whole, so it is reported as a reading
    // failure and not as a sending one.
    if (resp.error().is(parlo::http::ErrResponseTooLarge)) return wrapped(resp, "erro ao ler a resposta");
    return wrapped(resp, "erro ao enviar a requisição");
  }
  // Only 200 counts, not the rest of 2xx, because the body is needed.
  if (resp->status != 200) {
    return fail(Error("requisição falhou com status: " + std::to_string(resp->status) + ", resposta: " + resp->body));
  }

  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(resp->body, ec);
  if (ec) return fail(Error("erro ao deserializar a resposta: " + ec.message()));
  ConvertedAudio out;
  std::string audioText;
  if (!doc.is_null()) {
    if (!doc.is_object()) return fail(Error("erro ao deserializar a resposta: the answer is not a JSON object"));
    const auto& obj = doc.as_object();
    if (const auto* d = obj.if_contains("duration"); d != nullptr && !d->is_null()) {
      // 62 is accepted, while 62.0 is parsed as a double and refused. A missing or null duration
      // leaves the seconds at 0.
      if (d->is_int64()) {
        out.seconds = d->as_int64();
      } else {
        return fail(
            Error("erro ao deserializar a resposta: \"duration\" is not an integer: " + boost::json::serialize(*d)));
      }
    }
    if (const auto* a = obj.if_contains("audio"); a != nullptr && !a->is_null()) {
      if (!a->is_string()) return fail(Error("erro ao deserializar a resposta: \"audio\" is not a text"));
      audioText = std::string(a->as_string());
    }
  }
  auto decoded = parlo::util::Base64Decode(audioText);
  if (!decoded) return wrapped(decoded, "erro ao decodificar o áudio");
  out.audio = std::move(*decoded);
  return out;
}

// Takes the duration from the progress text the tool prints. The last "time=" counts, as earlier
// ones are intermediate states: "time=00:00:30.00" followed by "time=00:01:02.50" gives 60 + 2.5 =
// 62.5, returned as 62.
Result<int64_t> durationFromToolMessages(const std::string& messages) {
  static const std::string marker = "time=";
  const size_t last = messages.rfind(marker);
  if (last == std::string::npos) return fail(Error("duração não encontrada"));
  // The fraction is required, and a value without digits, such as "N/A", ends in the format error.
  static const std::regex timePattern(R"((\d+):(\d+):(\d+\.\d+))");
  std::smatch m;
  const std::string tail = messages.substr(last + marker.size());
  if (!std::regex_search(tail, m, timePattern)) return fail(Error("formato de duração não encontrado"));
  const double total = std::stod(m[1].str()) * 3600 + std::stod(m[2].str()) * 60 + std::stod(m[3].str());
  return static_cast<int64_t>(total);
}

// The slot is held until the function returns, so the number of ffmpeg processes started here
// stays within the pool's size.
Result<ConvertedAudio> convertAudioToOpusWithDuration(ByteView input, const PreparationLimits& limits) {
  // The wait for a slot counts against the conversion's own time limit.
  const auto deadline = std::chrono::steady_clock::now() + limits.ffmpegTimeLimit;
  auto slot = limits.slots->take(deadline);
  if (!slot) {
    Error waited = noSlot(limits.ffmpegTimeLimit);
    return fail(Error::withCause("error during conversion: " + waited.message() + ", details: ", waited));
  }
  ToolRun run;
  run.program = "ffmpeg";
  run.args = OpusArguments;
  run.input.assign(reinterpret_cast<const char*>(input.data()), input.size());
  // If the limit is 60 seconds and the slot took 20, the tool gets the remaining 40.
  run.timeLimit = leftUntil(deadline);
  run.maxOutputBytes = limits.maxBytes;
  ToolOutput partial;
  // On failure the result holds only the error, so what the tool printed is collected separately
  // in partial for the details.
  auto out = runTool(run, &partial);
  if (!out)
    return fail(Error::withCause("error during conversion: " + out.error().message() + ", details: " + partial.err,
                                 out.error()));
  // The audio arrives on standard output and the progress on standard error. Without a readable
  // duration the conversion counts as failed, even though audio was produced.
  auto seconds = durationFromToolMessages(out->err);
  if (!seconds) return fail(seconds.error());
  ConvertedAudio result;
  result.audio.assign(out->out.begin(), out->out.end());
  result.seconds = *seconds;
  return result;
}

Result<ConvertedAudio> prepareVoiceNote(const std::string& converterUrl, const std::string& key, ByteView audio,
                                        const PreparationLimits& limits) {
  if (!converterUrl.empty()) {
    ConvertAudio request;
    // The bytes are already at hand, so only the Base64 field is filled and the form carries no
    // "url" part.
    request.Base64 = parlo::util::Base64Encode(audio);
    return convertAudioWithApi(converterUrl, key, request, limits);
  }
  return convertAudioToOpusWithDuration(audio, limits);
}

Bytes makeJPEGThumbnail(ByteView image, int largestWidth, const PreparationLimits& limits) {
  if (largestWidth <= 0) largestWidth = ImageThumbnailWidth;
  auto slot = limits.slots->take(std::chrono::steady_clock::now() + limits.slotWait);
  // Under load the preview is given up after slotWait, so a send is not held back for longer by
  // waiting.
  if (!slot) return {};
  return previewOf(image, largestWidth, limits);
}

Bytes makePDFThumbnail(ByteView pdf, int largestWidth, const PreparationLimits& limits) {
  // Checked before waiting, so a machine without the tool neither queues for nor occupies a slot.
  if (!toolOnPath("pdftoppm")) return {};
  const int width = largestWidth <= 0 ? ImageThumbnailWidth : largestWidth;
  const auto deadline = std::chrono::steady_clock::now() + limits.pdftoppmTimeLimit;
  auto slot = limits.slots->take(deadline);
  if (!slot) return {};
  // A page's height follows its box, which its sender chose: the tool renders no more than
  // one line past the bound (its crop area), and a page that reaches past it gets no preview.
  const uint64_t maxHeight = std::max<uint64_t>(1, limits.maxPageRenderPixels / uint64_t(width));
  ToolRun run;
  run.program = "pdftoppm";
  run.args = {"-png",        "-f",
              "1",           "-l",
              "1",           "-singlefile",
              "-scale-to-x", std::to_string(width),
              "-scale-to-y", "-1",
              "-W",          std::to_string(width),
              "-H",          std::to_string(maxHeight + 1)};
  run.input.assign(reinterpret_cast<const char*>(pdf.data()), pdf.size());
  run.timeLimit = leftUntil(deadline);
  run.maxOutputBytes = limits.maxBytes;
  auto out = runTool(run);
  // A height of 0 means the output is no PNG; it passes this test and is left to previewOf, which
  // checks the format itself.
  if (!out || out->out.empty() || pngHeight(out->out) > maxHeight) return {};
  // Calls previewOf and not makeJPEGThumbnail, which would wait for a second slot while this one
  // is still held; with all slots taken that way, jobs would wait for each other.
  return previewOf(parlo::util::asBytes(out->out), width, limits);
}

Result<Bytes> encodeWebP(ByteView image, const PreparationLimits& limits) {
  // Covers decoding and encoding together, so the decoded pixels of waiting jobs do not pile up in
  // memory.
  auto slot = limits.slots->take(std::chrono::steady_clock::now() + limits.slotWait);
  if (!slot) return fail(Error::wrap("failed to decode image", noSlot(limits.slotWait)));
  auto decoded = decodeImage(image, limits);
  if (!decoded) return fail(Error::wrap("failed to decode image", decoded.error()));
  WebPConfig config;
  // Initialisation fails when the libwebp headers and library do not match; returning is fine at
  // this point, as nothing needs freeing yet.
  if (WebPConfigInit(&config) == 0) return fail(Error("failed to encode image to WebP: libwebp version mismatch"));
  config.lossless = 0;
  config.quality = 80;
  // Lets the encoder change the colours under fully transparent pixels, which cannot be seen, to
  // save space.
  config.exact = 0;
  WebPPicture pic;
  if (WebPPictureInit(&pic) == 0) return fail(Error("failed to encode image to WebP: libwebp version mismatch"));
  // Makes the import keep the pixels as ARGB; without it they would be converted to YUV right
  // away.
  pic.use_argb = 1;
  pic.width = decoded->width;
  pic.height = decoded->height;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  // The writer function receives its target through this pointer, so the writer must stay in place
  // until encoding ends.
  pic.custom_ptr = &writer;
  // Starts as a failure and is replaced in each branch below, so all outcomes reach the shared
  // clean-up.
  Result<Bytes> result = fail(Error("failed to encode image to WebP: unknown failure"));
  if (WebPPictureImportRGBA(&pic, decoded->pixels.data(), decoded->width * 4) == 0) {
    result = fail(
        Error("failed to encode image to WebP: cannot import pixels (error " + std::to_string(pic.error_code) + ")"));
  } else if (WebPEncode(&config, &pic) == 0) {
    result = fail(Error("failed to encode image to WebP: encoding error " + std::to_string(pic.error_code)));
  } else {
    // Copies the bytes out before the writer's memory is released below.
    result = Bytes(writer.mem, writer.mem + writer.size);
  }
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return result;
}

// Downloads first and takes a slot only inside encodeWebP, so a slow server does not block other
// conversions.
Result<Bytes> convertToWebP(const std::string& imageUrl, const PreparationLimits& limits) {
  FetchLimits fetchLimits{limits.connectTimeout, limits.totalTimeout, limits.maxBytes};
  auto body = fetchMedia(imageUrl, fetchLimits);
  if (!body) {
    // An error page is no image: it is reported as the decoding failure it would have been.
    if (body.error().is(ErrHTTPStatus)) return wrapped(body, "failed to decode image");
    return wrapped(body, "failed to fetch image from URL");
  }
  return encodeWebP(parlo::util::asBytes(*body), limits);
}

}  // namespace meridian::sendmessage::media
