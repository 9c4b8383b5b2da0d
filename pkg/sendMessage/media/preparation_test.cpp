/*
 * Exercises voice note conversion, image and PDF previews and sticker encoding through their
 * public functions, checking results by decoding them again and failures by their error texts.
 * Some tests need the real ffmpeg and pdftoppm; others put a scripted tool in their place with
 * FakeToolPath to fix its output, its arguments or its running time. Converter and image URLs
 * point at a ScriptedServer, which also records what it received. Size and time bounds are tested
 * by passing a PreparationLimits with small values, so a refusal comes quickly and from one known
 * bound. Inputs are generated for each test, so the expected sizes and colours follow from the
 * numbers given there.
 */
#include "pkg/sendMessage/media/preparation.h"

#include <gtest/gtest.h>

#include <thread>
#include <vips/vips8>

#include "parlo/util/base64.h"
#include "pkg/sendMessage/media/sniff/sniff.h"
#include "testing/media/media_test_support.h"

namespace meridian::sendmessage::media {
namespace {

using parlo::util::asBytes;
using parlo::util::Bytes;
using testing::ScriptedServer;

struct ImageInfo {
  int width = 0, height = 0;
  std::string type;
};

// An empty image gives a zeroed ImageInfo instead of a libvips exception, so a missing preview
// shows up as failed size and type expectations. The image object reads from the caller's buffer
// without copying it, which is fine here because only the size is taken before returning.
ImageInfo inspect(const Bytes& image) {
  if (image.empty()) return {};
  vips::VImage img = vips::VImage::new_from_buffer(image.data(), image.size(), "");
  // The type comes from the encoded bytes, while width and height come from libvips, so the two
  // check each other.
  return {img.width(), img.height(), detectContentType(image)};
}

// The colour of one pixel of a decoded image, as (r, g, b).
std::vector<double> pixel(const Bytes& image, int x, int y) {
  // Opens and decodes the image anew for each call; getpoint then gives one double per band, 0 to
  // 255 for the 8-bit previews examined here.
  vips::VImage img = vips::VImage::new_from_buffer(image.data(), image.size(), "");
  return img.getpoint(x, y);
}

// Each value is hours * 3600 + minutes * 60 + seconds with the fraction dropped: 00:01:02.50 is 60
// + 2.5 = 62.5, so 62. The messages separate entries by carriage return as well as newline, since
// ffmpeg rewrites its progress line in place.
TEST(DurationFromToolMessages, ReadsTheLastProgressEntryTruncatedToWholeSeconds) {
  struct Case {
    const char* why;
    std::string messages;
    int64_t seconds;
  } cases[] = {
      {"minutes and a fraction", "size=  10kB time=00:01:02.50 bitrate=", 62},
      {"truncated, not rounded", "time=00:00:09.99 bitrate=", 9},
      {"hours count", "time=01:00:00.00", 3600},
      {"the last entry counts", "time=00:00:01.00 x\rtime=00:00:05.00 x\ntime=00:00:07.40 end", 7},
  };
  for (const auto& c : cases) {
    auto got = durationFromToolMessages(c.messages);
    ASSERT_TRUE(got) << c.why << ": " << got.error().message();
    EXPECT_EQ(*got, c.seconds) << c.why;
  }
  // No "time=" at all and a last "time=" without a readable value have different error texts, so
  // callers can tell the two apart. The second case also shows that there is no falling back to an
  // earlier good entry.
  auto none = durationFromToolMessages("Output #0, ogg\nencoder: Lavf\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "duração não encontrada");
  // A value only before the last "time=" does not count.
  auto bad = durationFromToolMessages("time=00:00:03.00 x\ntime=N/A speed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "formato de duração não encontrado");
}

TEST(ConvertAudioToOpus, AToneBecomesMonoOggOpusWithItsLength) {
  const std::string wav = testing::generatedTone(3.0, "wav");
  ASSERT_FALSE(wav.empty());
  auto got = convertAudioToOpusWithDuration(asBytes(wav));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->seconds, 3);
  EXPECT_EQ(detectContentType(got->audio), "application/ogg");
  const std::string ogg(got->audio.begin(), got->audio.end());
  const size_t head = ogg.find("OpusHead");
  ASSERT_NE(head, std::string::npos);
  // The Opus identification header starts with the 8 bytes "OpusHead", then a version byte at
  // offset 8 and the channel count at offset 9.
  EXPECT_EQ(ogg[head + 9], 1) << "one channel";
  // No metadata of the input survives: the only comment is the encoder's own vendor text.
  EXPECT_EQ(ogg.find("ENCODER="), std::string::npos);
}

TEST(ConvertAudioToOpus, BrokenAudioFailsWithTheToolsMessages) {
  const std::string junk = "this is no audio file at all, just text and \x01\x02 bytes";
  auto got = convertAudioToOpusWithDuration(asBytes(junk));
  ASSERT_FALSE(got);
  const std::string& text = got.error().message();
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "begins
  // with". The same test is used below wherever the rest of a message comes from a tool or library
  // and is not fixed.
  EXPECT_EQ(text.rfind("error during conversion: exit status ", 0), 0u) << text;
  EXPECT_NE(text.find(", details: "), std::string::npos) << text;
  // pipe:0 is the input name passed to ffmpeg, so finding it shows that the tool's stderr reached
  // the error text.
  EXPECT_NE(text.find("pipe:0"), std::string::npos) << "ffmpeg's own message is kept: " << text;
}

TEST(ConvertAudioToOpus, AConverterThatHangsIsKilledAtItsLimit) {
  const std::string wav = testing::generatedTone(0.5, "wav");
  testing::FakeToolPath path;
  // exec replaces the shell with sleep, so the kill hits the process that is really waiting; a
  // sleep left behind as the shell's child could keep the output pipes open after the shell was
  // gone. The echo comes first so that there is something on stderr to keep.
  path.script("ffmpeg", "echo starting >&2; exec /bin/sleep 30");
  PreparationLimits limits;
  limits.ffmpegTimeLimit = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  auto got = convertAudioToOpusWithDuration(asBytes(wav), limits);
  ASSERT_FALSE(got);
  // Ten seconds lies far above the 400 ms limit, to allow for a slow machine, and far below the
  // 30-second sleep, so passing means the tool was stopped and did not end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(got.error().message().rfind("error during conversion: signal: killed", 0), 0u) << got.error().message();
  EXPECT_NE(got.error().message().find("details: starting"), std::string::npos);
}

TEST(ConvertAudioToOpus, AudioWithoutProgressMessagesIsRefused) {
  testing::FakeToolPath path;
  // The tool succeeds and writes audio, yet the result is still an error, because the length can
  // come only from the progress messages. cat reads stdin to its end first, so the side writing
  // the input does not meet a closed pipe.
  path.script("ffmpeg", "cat >/dev/null; printf 'OggS-audio'; echo 'no progress here' >&2");
  auto got = convertAudioToOpusWithDuration(asBytes(std::string("abc")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "duração não encontrada");
}

TEST(ConvertAudioToOpus, TheToolGetsExactlyTheVoiceNoteArguments) {
  testing::FakeToolPath path;
  // Prints its own arguments to stdout, one a line, so the argument list comes back as the
  // "audio". The time entry on stderr is needed too: without it the conversion would fail before
  // the list could be compared.
  path.script("ffmpeg", "cat >/dev/null; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo 'time=00:00:04.20' >&2");
  auto got = convertAudioToOpusWithDuration(asBytes(std::string("abc")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->seconds, 4);
  // Order is part of the check: ffmpeg applies options to the next file named, so those after "-i
  // pipe:0" belong to the output pipe:1, and moving one before -i would change its meaning.
  EXPECT_EQ(std::string(got->audio.begin(), got->audio.end()),
            "-i\npipe:0\n-f\nogg\n-vn\n-c:a\nlibopus\n-avoid_negative_ts\nmake_zero\n-b:a\n128k\n-ar\n48000\n-ac\n1\n"
            "-write_xing\n0\n-compression_level\n10\n-application\nvoip\n-fflags\n+bitexact\n-flags\n+bitexact\n"
            "-id3v2_version\n0\n-map_metadata\n-1\n-map_chapters\n-1\n-write_bext\n0\npipe:1\n");
}

TEST(ConvertAudioWithApi, SendsTheAudioAsAFormFieldWithTheKeyAndReadsTheAnswer) {
  ScriptedServer server;
  // Contains a zero byte, so audio handled as a C string anywhere on the way would come back cut
  // short.
  const Bytes converted = {'O', 'g', 'g', 'S', 0, 1, 2};
  server.answer("/convert", {200, "application/json",
                             R"({"duration": 7, "audio": ")" + parlo::util::Base64Encode(converted) + R"("})"});
  // A non-empty converter URL is what makes prepareVoiceNote use the service; the input here is
  // not real audio, so the local path could not have produced this answer.
  auto got = prepareVoiceNote(server.url("/convert"), "secret-key", asBytes(std::string("raw audio")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->seconds, 7);
  EXPECT_EQ(got->audio, converted);
  auto req = server.received();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "POST");
  EXPECT_EQ(req[0].apikey, "secret-key");
  ASSERT_EQ(req[0].contentType.rfind("multipart/form-data; boundary=", 0), 0u);
  auto form = server::parseMultipartForm(req[0].contentType, req[0].body);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->value("base64").value_or(""), parlo::util::Base64Encode(asBytes(std::string("raw audio"))));
  EXPECT_FALSE(form->value("url")) << "the sends fill the Base64 field only";
}

// Success needs status 200 exactly, a JSON body, a whole number as duration and valid Base64 as
// audio. A duration of 7.5 is refused here, unlike ffmpeg's times, which are truncated.
TEST(ConvertAudioWithApi, AnswersOtherThanAWellFormed200AreFailures) {
  ScriptedServer server;
  struct Case {
    const char* why;
    ScriptedServer::Answer answer;
    std::string error;  // exact, or the start of the text when it ends with ": "
  } cases[] = {
      {"created is not success", {201, "text/plain", "queued"}, "requisição falhou com status: 201, resposta: queued"},
      {"server error keeps the body", {500, "text/plain", "boom"}, "requisição falhou com status: 500, resposta: boom"},
      {"fractional duration",
       {200, "application/json", R"({"duration": 7.5, "audio": ""})"},
       "erro ao deserializar a resposta: "},
      {"no JSON at all", {200, "text/html", "<html>"}, "erro ao deserializar a resposta: "},
      {"audio not Base64",
       {200, "application/json", R"({"duration": 1, "audio": "***"})"},
       "erro ao decodificar o áudio: "},
  };
  for (const auto& c : cases) {
    // The path is scripted anew each round, so one server serves every case, and its record then
    // holds their requests in order.
    server.answer("/c", c.answer);
    ConvertAudio in;
    in.Base64 = "AAAA";
    auto got = convertAudioWithApi(server.url("/c"), "", in);
    ASSERT_FALSE(got) << c.why;
    const std::string& text = got.error().message();
    // Expected texts ending in ": " are compared as a prefix, because a parser's or decoder's own
    // message follows them; the others must match to the last character, response body included.
    if (c.error.size() >= 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.why << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.why;
    }
  }
  auto received = server.received();
  ASSERT_FALSE(received.empty());
  // hadApikey tells an empty header from an absent one, which the header's value alone could not.
  EXPECT_TRUE(received[0].hadApikey) << "the key header goes even when empty";
}

TEST(ConvertAudioWithApi, UnreachableOrMalformedConverterAddressesAreNamed) {
  ConvertAudio in;
  in.Base64 = "AAAA";
  // Fails while the request is being built, before any connection; the refused port below gets
  // past that step and fails on sending, so the two prefixes show which stage went wrong.
  auto malformed = convertAudioWithApi("not a url", "k", in);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message().rfind("erro ao criar a requisição: ", 0), 0u) << malformed.error().message();
  // A port nobody listens on.
  auto refused = convertAudioWithApi("http://127.0.0.1:9/convert", "k", in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("erro ao enviar a requisição: ", 0), 0u) << refused.error().message();
}

// Width is the smaller of the source's and the bound, and height follows as height * new width /
// width, truncated: 200 * 72 / 300 = 48. For 1000 x 10 that gives 0.72, which truncates to 0 and
// is raised to 1, since an image cannot have no lines.
TEST(MakeJPEGThumbnail, ScalesDownNeverUpAndKeepsProportions) {
  struct Case {
    const char* why;
    int width, height, largest;
    std::string suffix;
    int wantW, wantH;
  } cases[] = {
      {"a wide PNG", 300, 200, 72, ".png", 72, 48},
      {"never enlarged", 50, 40, 72, ".png", 50, 40},
      {"height truncates to 0, becomes 1", 1000, 10, 72, ".png", 72, 1},
      {"0 means 72", 144, 144, 0, ".jpg", 72, 72},
      {"WebP input", 400, 100, 72, ".webp", 72, 18},
      {"PDF width", 1000, 500, 200, ".jpg", 200, 100},
  };
  for (const auto& c : cases) {
    const std::string image = testing::generatedImage(c.width, c.height, c.suffix);
    Bytes thumb = makeJPEGThumbnail(asBytes(image), c.largest);
    ImageInfo got = inspect(thumb);
    EXPECT_EQ(got.type, "image/jpeg") << c.why;
    EXPECT_EQ(got.width, c.wantW) << c.why;
    EXPECT_EQ(got.height, c.wantH) << c.why;
  }
}

TEST(MakeJPEGThumbnail, SamplesTheNearestSourcePixel) {
  const std::string image = testing::generatedImage(200, 100, ".png");
  Bytes thumb = makeJPEGThumbnail(asBytes(image), 72);
  ASSERT_FALSE(thumb.empty());
  auto left = pixel(thumb, 10, 18);
  auto right = pixel(thumb, 60, 18);
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 60);
  EXPECT_LT(right[0], 60);
  EXPECT_GT(right[2], 200);
}

TEST(MakeJPEGThumbnail, GifsNonImagesAndHugeImagesGiveNoPreview) {
  // A GIF is a valid image and is still refused; the other inputs here fail because they cannot be
  // decoded or are past a bound.
  EXPECT_TRUE(makeJPEGThumbnail(asBytes(testing::generatedImage(20, 20, ".gif")), 72).empty());
  EXPECT_TRUE(makeJPEGThumbnail(asBytes(std::string("%PDF-1.4 not an image")), 72).empty());
  EXPECT_TRUE(makeJPEGThumbnail({}, 72).empty());
  // A truncated PNG header.
  const std::string png = testing::generatedImage(20, 20, ".png");
  // Twenty bytes hold the 8-byte signature, the chunk length, "IHDR" and the width, but not the
  // height, so the type is recognisable and the size is not.
  EXPECT_TRUE(makeJPEGThumbnail(asBytes(png.substr(0, 20)), 72).empty());
  PreparationLimits small;
  // maxPreviewPixels keeps its default of 50,000,000 here, so this refusal comes from the general
  // decode bound, which previews obey as well.
  small.maxImagePixels = 100;
  EXPECT_TRUE(makeJPEGThumbnail(asBytes(png), 72, small).empty()) << "400 pixels are past a 100-pixel bound";
}

// The preview as the whole decoded image gives it: every pixel in memory, then the
// nearest source pixel of each preview pixel, encoded as makeJPEGThumbnail encodes.
Bytes wholeImagePreview(const std::string& image, int largest) {
  vips::VImage img =
      vips::VImage::new_from_buffer(image.data(), image.size(), "").colourspace(VIPS_INTERPRETATION_sRGB);
  // Flattening onto black drops the alpha band and leaves three, which the fixed step of 3 bytes a
  // pixel in the copy below depends on. The background must be the one makeJPEGThumbnail uses, or
  // transparent areas would differ.
  if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{0, 0, 0}));
  img = img.cast(VIPS_FORMAT_UCHAR);
  size_t size = 0;
  // The buffer belongs to the caller and is freed with g_free once the canvas is filled.
  auto* mem = static_cast<uint8_t*>(img.write_to_memory(&size));
  const int w = img.width(), h = img.height();
  const int tw = std::min(largest, w);
  // Must round as the preview code does, or the two images differ in size: 997 x 601 at 72 gives
  // 601 * 72 / 997 = 43.4, so 43 lines.
  const int th = std::max(1, int(double(h) * double(tw) / double(w)));
  std::vector<uint8_t> canvas(size_t(tw) * th * 3);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x)
      for (int b = 0; b < 3; ++b)
        canvas[(size_t(y) * tw + x) * 3 + b] = mem[((int64_t(y) * h / th) * w + int64_t(x) * w / tw) * 3 + b];
  g_free(mem);
  void* buf = nullptr;
  size_t n = 0;
  // libvips reads the canvas in place, so the canvas has to live until the write is done. Q and
  // strip must equal the settings of makeJPEGThumbnail, because the results are compared byte for
  // byte.
  vips::VImage::new_from_memory(canvas.data(), canvas.size(), tw, th, 3, VIPS_FORMAT_UCHAR)
      .write_to_buffer(".jpg", &buf, &n, vips::VImage::option()->set("Q", 50)->set("strip", true));
  Bytes out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + n);
  g_free(buf);
  return out;
}

TEST(MakeJPEGThumbnail, ReadingTheSourceALineAtATimeGivesThePreviewOfTheWholeImage) {
  // This test builds its images with libvips directly, before any preparation function has run, so
  // it starts the library itself; a repeated VIPS_INIT does no harm.
  ASSERT_EQ(VIPS_INIT("media-test"), 0);
  // Makes noise with an independent random value in every band and pixel, so sampling a line or
  // column beside the right one changes the preview; flat colour areas would hide such a slip.
  auto noise = [](int w, int h, int bands) {
    std::vector<vips::VImage> more;
    auto band = [&] { return vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 60.0)); };
    for (int i = 1; i < bands; ++i) more.push_back(band());
    vips::VImage img = more.empty() ? band() : band().bandjoin(more);
    // The cast clips noise outside 0 to 255 to that range. The interpretation tells libvips that
    // three bands are colour, which makes a fourth one alpha, and that a single band is grey.
    return img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation",
                                          bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
  };
  auto saved = [](const vips::VImage& img, const char* suffix) { return testing::encodedImage(img, suffix); };
  struct Case {
    const char* why;
    std::string image;
    int largest;
  };
  // Sizes such as 997 x 601 and 803 x 1201 do not divide evenly by the preview's, so the rounding
  // of each position counts. The 40-pixel-wide image is under the 72 bound and keeps its size, so
  // each of its 900 lines is used.
  const Case cases[] = {
      {"a JPEG", saved(noise(997, 601, 3), ".jpg"), 72},
      {"a progressive JPEG", saved(noise(640, 480, 3), ".jpg[interlace]"), 72},
      {"a PNG with alpha", saved(noise(803, 1201, 4), ".png"), 200},
      {"an interlaced grey PNG", saved(noise(300, 299, 1), ".png[interlace]"), 72},
      {"a WebP", saved(noise(512, 256, 3), ".webp"), 72},
      {"a tall image whose preview is one line per source line", saved(noise(40, 900, 3), ".png"), 72},
  };
  for (const auto& c : cases) {
    Bytes got = makeJPEGThumbnail(asBytes(c.image), c.largest);
    ASSERT_FALSE(got.empty()) << c.why;
    // Equality of the encoded bytes is the strictest check: one differing sample, size or encoder
    // setting is likely to show.
    EXPECT_EQ(got, wholeImagePreview(c.image, c.largest)) << c.why;
  }
}

TEST(MakeJPEGThumbnail, APreviewHasAPixelBoundOfItsOwn) {
  const std::string png = testing::generatedImage(20, 20, ".png");
  PreparationLimits limits;
  // 20 x 20 is 400 pixels, so 399 refuses and 400 passes: the bound itself is still allowed.
  limits.maxPreviewPixels = 399;
  EXPECT_TRUE(makeJPEGThumbnail(asBytes(png), 72, limits).empty()) << "400 pixels are past a 399-pixel bound";
  limits.maxPreviewPixels = 400;
  EXPECT_FALSE(makeJPEGThumbnail(asBytes(png), 72, limits).empty());
  // 9000 x 9000 is 81,000,000 pixels and 8064 x 6048 is 48,771,072, on either side of the default
  // 50,000,000. Changing the default past either number fails here.
  EXPECT_LT(PreparationLimits{}.maxPreviewPixels, 9000u * 9000u) << "a 9000 x 9000 image gets no preview";
  EXPECT_GE(PreparationLimits{}.maxPreviewPixels, 8064u * 6048u) << "a 48-megapixel photograph gets one";
}

// Held bytes are counted at three a pixel for the interlaced PNG: 300 * 300 * 3 = 270,000. The
// default bound is 48 << 20 = 50,331,648, so the 4100 x 4100 case near the end exceeds it by
// 98,352 bytes; its 16,810,000 pixels are well within maxPreviewPixels, so it is the held bytes
// that refuse it.
TEST(MakeJPEGThumbnail, AFormatItsDecoderHoldsWholeIsPreviewedOnlyWithinItsBound) {
  PreparationLimits limits;
  limits.maxHeldBytes = 100'000;
  struct Case {
    const char* why;
    std::string image;
    bool preview;
    bool asTheRuleMakesIt;  // byte for byte the preview of the whole decoded image
  };
  const Case cases[] = {
      {"an interlaced PNG of 300 x 300 holds 270,000 bytes", testing::generatedImage(300, 300, ".png[interlace]"),
       false, false},
      {"the same without interlacing is read a line at a time", testing::generatedImage(300, 300, ".png"), true, true},
      {"a progressive JPEG of 400 x 400 holds 480,000 bytes of coefficients",
       testing::generatedImage(400, 400, ".jpg[interlace]"), false, false},
      {"a baseline JPEG is read a line at a time", testing::generatedImage(400, 400, ".jpg"), true, true},
      {"a small one within the bound", testing::generatedImage(100, 100, ".jpg[interlace]"), true, true},
      // Two colours pack eight pixels to each one the decoder keeps: 80,000 bytes scaled down,
      // but 720,000 with the frame at full size.
      {"a lossless WebP of two colours is decoded scaled down", testing::generatedImage(400, 400, ".webp[lossless]"),
       true, false},
  };
  for (const auto& c : cases) {
    Bytes got = makeJPEGThumbnail(asBytes(c.image), 72, limits);
    EXPECT_EQ(!got.empty(), c.preview) << c.why;
    // A refused image has no size to check; the line above has already compared the refusal with
    // what the case expects.
    if (got.empty()) continue;
    ImageInfo info = inspect(got);
    EXPECT_EQ(info.width, 72) << c.why;
    EXPECT_EQ(info.height, 72) << c.why;
    // Left out for the two-colour WebP, whose preview is sampled from a scaled-down decode and so
    // need not equal the one sampled at full size; its size and, further down, its colours are
    // checked instead.
    if (c.asTheRuleMakesIt) {
      EXPECT_EQ(got, wholeImagePreview(c.image, 72)) << c.why;
    }
  }
  // At the default bound: the 50,430,000 bytes of an interlaced PNG of 4100 x 4100 are past it.
  EXPECT_TRUE(makeJPEGThumbnail(asBytes(testing::generatedImage(4100, 4100, ".png[interlace]")), 72).empty());
  // Scaled down, the WebP's halves are still red and blue.
  Bytes webp = makeJPEGThumbnail(asBytes(testing::generatedImage(400, 400, ".webp[lossless]")), 72, limits);
  ASSERT_FALSE(webp.empty());
  // Preview column 10 stands for source column 55 and column 60 for 333, one in each half of the
  // 400-pixel width.
  EXPECT_GT(pixel(webp, 10, 36)[0], 200);
  EXPECT_GT(pixel(webp, 60, 36)[2], 200);
}

TEST(EncodeWebP, AnImageLargerThanTheStickerIsScaledDownIntoItsBox) {
  struct Case {
    const char* why;
    int w, h, wantW, wantH;
  };
  // The longer side becomes 512 and the other follows: 2000 x 1000 scales by 0.256 to 512 x 256,
  // and 600 x 1200 by 512 / 1200 to 256 x 512. An image already inside the box is not enlarged.
  const Case cases[] = {
      {"wide", 2000, 1000, 512, 256},
      {"tall", 600, 1200, 256, 512},
      {"within the box it keeps its size", 300, 200, 300, 200},
  };
  for (const auto& c : cases) {
    // Decoders differ in how far they can shrink while loading, and PNG cannot at all, so each
    // format has to reach the same final size by its own way.
    for (const char* format : {".png", ".jpg", ".webp"}) {
      auto got = encodeWebP(asBytes(testing::generatedImage(c.w, c.h, format)));
      ASSERT_TRUE(got) << c.why << format << ": " << got.error().message();
      ImageInfo info = inspect(*got);
      EXPECT_EQ(info.type, "image/webp") << c.why << format;
      EXPECT_EQ(info.width, c.wantW) << c.why << format;
      EXPECT_EQ(info.height, c.wantH) << c.why << format;
    }
  }
}

TEST(EncodeWebP, AnImageItsDecoderHoldsWholePastTheBoundIsRefused) {
  // What its decoder would hold whole even scaled is refused before any pixel is read.
  PreparationLimits limits;
  limits.maxHeldBytes = 100'000;
  auto held = encodeWebP(asBytes(testing::generatedImage(300, 300, ".png[interlace]")), limits);
  ASSERT_FALSE(held);
  // The whole text is compared, so the size, the 300 * 300 * 3 = 270,000 bytes and the limit all
  // have to be reported. Unlike a preview, which just comes back empty, a refused sticker says
  // why.
  EXPECT_EQ(held.error().message(),
            "failed to decode image: image: 300x300 pixels in this format hold 270000 bytes while they decode, past "
            "the limit of 100000");
  EXPECT_TRUE(encodeWebP(asBytes(testing::generatedImage(300, 300, ".png")), limits));
  // A progressive JPEG is not refused as such: at 800 x 800 it is far below the default bound of
  // 50,331,648 bytes.
  EXPECT_TRUE(encodeWebP(asBytes(testing::generatedImage(800, 800, ".jpg[interlace]")), PreparationLimits{}));
}

TEST(MakePDFThumbnail, APageTallerThanItsBoundGetsNoPreview) {
  // 100 x 14400 points at 200 pixels wide: 200 x 28800 pixels, past the default bound.
  EXPECT_TRUE(makePDFThumbnail(asBytes(testing::tinyPdf(100, 14400)), 200).empty());
  // The bounds are 20,000 and 19,999 pixels around a page of exactly 20,000, so a page at its
  // bound is rendered and one pixel less refuses it. The tall page above has 5,760,000 pixels
  // against the default 4,194,304.
  struct Case {
    uint64_t bound;
    bool preview;
  };
  // 400 x 200 points render as 200 x 100 pixels.
  for (const Case c : {Case{200 * 100, true}, Case{200 * 99 + 199, false}}) {
    PreparationLimits limits;
    limits.maxPageRenderPixels = c.bound;
    Bytes thumb = makePDFThumbnail(asBytes(testing::tinyPdf(400, 200)), 200, limits);
    EXPECT_EQ(!thumb.empty(), c.preview) << c.bound;
    if (c.preview) {
      EXPECT_EQ(inspect(thumb).height, 100);
    }
  }
}

TEST(ConversionSlots, ConversionsWaitTheirTurnWithinTheirOwnLimit) {
  // Declared before the slots taken from it and so destroyed after them, as a Slot points back to
  // its owner.
  ConversionSlots one(1);
  PreparationLimits limits;
  limits.slots = &one;
  // Image work waits for a slot at most slotWait, while pdftoppm and ffmpeg wait within their own
  // limits, so all three are shortened; with the defaults the refusals below would take from 30
  // seconds to two minutes each.
  limits.slotWait = std::chrono::milliseconds(50);
  limits.pdftoppmTimeLimit = std::chrono::milliseconds(50);
  limits.ffmpegTimeLimit = std::chrono::milliseconds(50);
  const std::string png = testing::generatedImage(20, 20, ".png");
  const std::string wav = testing::generatedTone(1.0, "wav");
  // Computes a new deadline at each call, since take wants a point in time and a stored one would
  // already have passed by the later calls.
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };

  auto held = one.take(soon());
  ASSERT_TRUE(held);
  EXPECT_FALSE(one.take(soon())) << "one slot only";
  EXPECT_TRUE(makeJPEGThumbnail(asBytes(png), 72, limits).empty());
  EXPECT_TRUE(makePDFThumbnail(asBytes(testing::tinyPdf(400, 200)), 200, limits).empty());
  auto webp = encodeWebP(asBytes(png), limits);
  ASSERT_FALSE(webp);
  // The error can still be recognised as ErrNoConversionSlot although "failed to decode image: "
  // was put before its text, so callers can tell a busy process from a bad image.
  EXPECT_TRUE(webp.error().is(ErrNoConversionSlot)) << webp.error().message();
  EXPECT_EQ(webp.error().message().rfind("failed to decode image: ", 0), 0u) << webp.error().message();
  auto audio = convertAudioToOpusWithDuration(asBytes(wav), limits);
  ASSERT_FALSE(audio);
  EXPECT_TRUE(audio.error().is(ErrNoConversionSlot)) << audio.error().message();

  // A slot given back while a conversion waits lets it go on.
  limits.slotWait = std::chrono::minutes(1);
  // Releases the held slot about 50 ms after the thread starts, while the preview below should be
  // waiting for it. This thread alone touches held until the join.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.release();
  });
  // EXPECT and not ASSERT, because a failed ASSERT would return before the join, and destroying a
  // thread that is still joinable ends the process.
  EXPECT_FALSE(makeJPEGThumbnail(asBytes(png), 72, limits).empty());
  other.join();
  // With a single slot, one conversion that kept it would make this take run into its deadline.
  EXPECT_TRUE(one.take(soon())) << "every conversion gave its slot back";
}

TEST(MakePDFThumbnail, RendersTheFirstPageAtMost200Wide) {
  // The 400 x 200 page is halved to 200 x 100, keeping its proportions.
  Bytes thumb = makePDFThumbnail(asBytes(testing::tinyPdf(400, 200)), 200);
  ImageInfo got = inspect(thumb);
  EXPECT_EQ(got.type, "image/jpeg");
  EXPECT_EQ(got.width, 200);
  EXPECT_EQ(got.height, 100);
  // Begins like a PDF but has no page to render, so the failure comes from the rendering and ends
  // as an empty preview, not as an error.
  EXPECT_TRUE(makePDFThumbnail(asBytes(std::string("%PDF-1.4 broken")), 200).empty());
}

TEST(MakePDFThumbnail, WithoutPdftoppmOrPastItsLimitThereIsNoPreview) {
  {
    // The inner block ends this FakeToolPath before the next one is made, so the two are never in
    // effect together.
    testing::FakeToolPath onlyThis(false);
    EXPECT_TRUE(makePDFThumbnail(asBytes(testing::tinyPdf(400, 200)), 200).empty());
  }
  testing::FakeToolPath path;
  path.script("pdftoppm", "exec /bin/sleep 30");
  PreparationLimits limits;
  limits.pdftoppmTimeLimit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(makePDFThumbnail(asBytes(testing::tinyPdf(400, 200)), 200, limits).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ConvertToWebP, AnImageAtAUrlBecomesLossyWebP) {
  ScriptedServer server;
  server.answer("/pic.png", {200, "image/png", testing::generatedImage(64, 32, ".png", true)});
  auto got = convertToWebP(server.url("/pic.png"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(detectContentType(*got), "image/webp");
  const std::string webp(got->begin(), got->end());
  // A WebP file opens with "RIFF", a 4-byte size and "WEBP", so the name of its first chunk is at
  // offset 12.
  EXPECT_EQ(webp.substr(12, 4), "VP8X") << "lossy with alpha is an extended file";
  // The lossy chunk's name is padded with a space to four characters; without that space the
  // search would also match "VP8X" and "VP8L".
  EXPECT_NE(webp.find("VP8 "), std::string::npos) << "lossy, not lossless (VP8L)";
  EXPECT_EQ(webp.find("VP8L"), std::string::npos);
  ImageInfo info = inspect(*got);
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 32);
}

TEST(ConvertToWebP, ErrorPagesAndOtherSchemesFailWithTheirTexts) {
  ScriptedServer server;
  server.answer("/page", {200, "text/html", "<html>an error page served as 200</html>"});
  auto notFound = convertToWebP(server.url("/missing.png"));
  ASSERT_FALSE(notFound);
  // A bad status and an undecodable body both carry the decode prefix, while an unsupported scheme
  // and a body past maxBytes carry the fetch prefix.
  EXPECT_EQ(notFound.error().message(), "failed to decode image: HTTP status 404");
  auto page = convertToWebP(server.url("/page"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message().rfind("failed to decode image: ", 0), 0u) << page.error().message();
  auto ftp = convertToWebP("ftp://127.0.0.1/pic.png");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message().rfind("failed to fetch image from URL: ", 0), 0u) << ftp.error().message();
  PreparationLimits tiny;
  // Ten bytes is less than any complete PNG, whose signature alone takes eight, so the fetch fails
  // on size before decoding is tried.
  tiny.maxBytes = 10;
  server.answer("/big.png", {200, "image/png", testing::generatedImage(64, 32, ".png")});
  auto big = convertToWebP(server.url("/big.png"), tiny);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message().rfind("failed to fetch image from URL: ", 0), 0u) << big.error().message();
}

}  // namespace
}  // namespace meridian::sendmessage::media
