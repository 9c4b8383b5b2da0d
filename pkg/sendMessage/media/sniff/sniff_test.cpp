/*
 * Checks the sniffer through its public function, with tables of literal bytes grouped by kind of
 * signature and a few generated media files. Each group also holds near misses, which show where a
 * signature stops matching and which fallback then applies. That fallback depends on the other
 * bytes: a near miss with a zero byte ends as "application/octet-stream", one of printable
 * characters as "text/plain".
 */
#include "pkg/sendMessage/media/sniff/sniff.h"

#include <gtest/gtest.h>

#include "testing/media/media_test_support.h"

namespace meridian::sendmessage::media {
namespace {

using namespace std::string_literals;

// Content with a zero byte needs the s suffix in the tables below; without it the std::string
// would end before that byte and the case would test less than it shows.
struct Case {
  const char* why;
  std::string content;
  std::string type;
};

// A failure prints `why`, the only thing that tells the rows apart, as they share one line of
// code.
void expectTypes(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.content), c.type) << c.why;
}

// A "ftyp" box of the given size naming the major brand, then the compatible brands.
std::string ftyp(uint32_t size, const std::string& major, const std::string& compatible) {
  // The size is written big-endian and may be wrong on purpose. The resize below pads up to it but
  // never shortens: size 24 with one compatible brand makes 20 bytes, padded to 24 before "moov"
  // is added.
  std::string box = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  box += "ftyp" + major + "\0\0\0\0"s + compatible;
  box.resize(std::max<size_t>(box.size(), size), '\0');
  return box + "moov";
}

// "<bodyx>" fails both "<BODY" and "<B", as neither is followed by a space or ">". The UTF-16 rows
// hold zero bytes, so only their byte order mark patterns keep them from being binary.
TEST(DetectContentType, HtmlAndScriptablePatterns) {
  expectTypes({
      {"doctype any case", "<!doctype html><p>x", "text/html"},
      {"leading blanks skipped", " \t\r\n<HTML>", "text/html"},
      {"tag ended by a space", "<body class=x>", "text/html"},
      {"one-letter tag", "<p>hello", "text/html"},
      {"comment", "<!-- c -->", "text/html"},
      {"a tag name must end", "<bodyx>", "text/plain"},
      {"an error page", "<html><body><h1>404 Not Found</h1></body></html>", "text/html"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
      {"pdf needs its first byte", " %PDF-1.7", "text/plain"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"UTF-16BE mark", "\xFE\xFF\0h\0i"s, "text/plain"},
      {"UTF-16LE mark", "\xFF\xFEh\0i\0"s, "text/plain"},
      {"UTF-8 mark", "\xEF\xBB\xBFhi", "text/plain"},
  });
}

// The "WEBQ" row differs from the WebP pattern in one letter, misses the AVI and WAVE patterns as
// well, and is binary through its zero size bytes.
TEST(DetectContentType, ImagePatterns) {
  expectTypes({
      {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a\1\0"s, "image/gif"},
      {"gif89a", "GIF89a\1\0"s, "image/gif"},
      {"webp, size bytes ignored", "RIFF\x12\x34\x56\x78WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"RIFF that is not WEBP", "RIFF\0\0\0\0WEBQVP8 "s, "application/octet-stream"},
  });
  // Complete encoded images, to check the signatures against more than handwritten headers.
  EXPECT_EQ(detectContentType(testing::generatedImage(8, 8, ".png")), "image/png");
  EXPECT_EQ(detectContentType(testing::generatedImage(8, 8, ".jpg")), "image/jpeg");
  EXPECT_EQ(detectContentType(testing::generatedImage(8, 8, ".webp")), "image/webp");
  EXPECT_EQ(detectContentType(testing::generatedImage(8, 8, ".gif")), "image/gif");
}

// In the compatible brand row "avc1" stands at offset 16 and "mp41" at 20, so the match needs a
// second step of the loop. Size 23 fails on the remainder of 3, and the cut box fails because it
// claims 24 bytes of 20.
TEST(DetectContentType, AudioAndVideoPatterns) {
  expectTypes({
      {"au", ".snd\0\0\0\x18"s, "audio/basic"},
      {"aiff", "FORM\0\0\0\0AIFFCOMM"s, "audio/aiff"},
      {"mp3 with ID3", "ID3\x04\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\1"s, "audio/midi"},
      {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", ftyp(24, "mp42", "isom"), "video/mp4"},
      {"mp4 compatible brand", ftyp(28, "isom", "avc1mp41"), "video/mp4"},
      {"ftyp without mp4 brand", ftyp(24, "M4A ", "isom"), "application/octet-stream"},
      {"box size not a multiple of 4", ftyp(23, "mp42", "isom"), "application/octet-stream"},
      {"box larger than the content", ftyp(24, "mp42", "isom").substr(0, 20), "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "application/octet-stream"},
  });
  EXPECT_EQ(detectContentType(testing::generatedTone(0.3, "wav")), "audio/wave");
  EXPECT_EQ(detectContentType(testing::generatedTone(0.3, "ogg")), "application/ogg");
}

TEST(DetectContentType, Mp3WithoutId3NeedsTwoFrameHeaders) {
  // MPEG-1 layer III, 128 kbit/s, 44100 Hz, no padding: 417-byte frames.
  const std::string header = "\xFF\xFB\x90\x00"s;
  // 4 header bytes and 413 filler bytes put the second header at offset 417, exactly where the
  // computed frame size points.
  std::string twoFrames = header + std::string(413, '\x55') + header + std::string(20, '\x55');
  EXPECT_EQ(detectContentType(twoFrames), "audio/mpeg");
  // Offset 417 holds 0x55 here, not 0xFF, so one header is not enough; the zero byte in that
  // header then makes the content binary.
  std::string oneFrame = header + std::string(500, '\x55');
  EXPECT_EQ(detectContentType(oneFrame), "application/octet-stream");
  // A reserved sampling rate is no frame.
  std::string reserved = "\xFF\xFB\x9C\x00"s + std::string(413, '\x55') + header;
  // 0x9C has sampling rate bits 3, so the first header is refused although a valid one follows at
  // 417.
  EXPECT_EQ(detectContentType(reserved), "application/octet-stream");
}

// The gzip, zip and RAR rows contain zero bytes, so they also show that archives are tested before
// the binary check.
TEST(DetectContentType, ArchivesThenTextOrBinary) {
  expectTypes({
      {"gzip", "\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"zip (also docx, xlsx)", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"plain text", "hello, world\nline two\t\x1B[0m", "text/plain"},
      {"empty content is text", "", "text/plain"},
      {"a NUL byte is binary", "abc\0def"s, "application/octet-stream"},
      {"form feed and escape are text", "a\x0C\x1B", "text/plain"},
      {"vertical tab is binary", "a\x0B", "application/octet-stream"},
      {"high bytes are text", "ol\xC3\xA1 \xFF\xFE\xFD", "text/plain"},
  });
}

TEST(DetectContentType, OnlyTheFirst512BytesAreRead) {
  // The zero byte lands at index 512, just outside the prefix, in the first check, and at 511, its
  // last byte, in the second.
  std::string text(SniffLength, 'a');
  EXPECT_EQ(detectContentType(text + "\0"s), "text/plain");
  EXPECT_EQ(detectContentType(text.substr(1) + "\0"s), "application/octet-stream");
}

}  // namespace
}  // namespace meridian::sendmessage::media
