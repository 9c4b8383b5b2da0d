/*
 * Names the MIME type of a byte sequence by trying signature tests in a fixed order on at most its
 * first 512 bytes. HTML tags go first, then the masked byte tables for text, images, audio and
 * video, then parsers for MP4, WebM and MP3 headers, and last the archive table. The first hit
 * decides, and bytes that fit no signature are told apart as text or binary by their control
 * characters. The tables are constant and no function keeps state, so the answer depends on the
 * input alone.
 */
#include "pkg/sendMessage/media/sniff/sniff.h"

#include <array>
#include <cstdint>

namespace meridian::sendmessage::media {

using parlo::util::ByteView;

namespace {

// A byte pattern with its mask; leading bytes of the "ignored" set are skipped first when
// skipWhitespace is on.
struct Pattern {
  // The mask needs the length of the pattern, since matches() indexes both with one counter. Where
  // the mask is 00 the pattern byte must be 00 too: the masked input is 0 there, and any other
  // value could never match.
  std::string_view pattern;
  std::string_view mask;
  bool skipWhitespace;
  std::string_view type;
};

bool isWhitespace(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }
bool isTagTerminating(uint8_t b) { return b == 0x20 || b == 0x3E; }
// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as is everything from
// 0x20 up, so UTF-8 and other high bytes count as text.
bool isBinaryData(uint8_t b) { return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F); }

bool matches(ByteView in, const Pattern& p) {
  size_t s = 0;
  if (p.skipWhitespace) {
    while (s < in.size() && isWhitespace(in[s])) ++s;
  }
  // s stops at in.size() at the latest, so the subtraction cannot wrap. Input shorter than the
  // pattern fails even if the absent bytes would be masked out.
  if (in.size() - s < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    if ((in[s + i] & uint8_t(p.mask[i])) != uint8_t(p.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// An HTML tag opener: "<" and the name in either case, followed by a space or ">".
bool matchesHtmlTag(ByteView in, std::string_view upperName) {
  size_t s = 0;
  while (s < in.size() && isWhitespace(in[s])) ++s;
  // The extra byte is the terminator that the return statement reads after the name.
  if (in.size() - s < upperName.size() + 1) return false;
  for (size_t i = 0; i < upperName.size(); ++i) {
    uint8_t b = in[s + i];
    uint8_t want = uint8_t(upperName[i]);
    // Clearing bit 0x20 folds a letter to upper case: 'h' (0x68) becomes 0x48, 'H'. It is done
    // only where the name has a letter, so "<", "!", digits and the space must match exactly.
    if (want >= 'A' && want <= 'Z') b &= 0xDF;
    if (b != want) return false;
  }
  return isTagTerminating(in[s + upperName.size()]);
}

// Names must stay in upper case, because matchesHtmlTag folds the input and not the list. Their
// order is free: all give "text/html", and the terminator keeps "<B" from matching "<body>".
constexpr std::array<std::string_view, 17> HtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

// The sv suffix keeps the zero bytes inside a literal; a conversion from const char* would stop at
// the first one. The byte order marks must be found here, since the zero bytes common in UTF-16
// would otherwise make the text count as binary.
const std::array<Pattern, 6> ScriptableAndText = {{
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml"sv},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain"sv},
}};

const std::array<Pattern, 8> ImagePatterns = {{
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"sv},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"sv},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"sv},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"sv},
}};

// "AIFF" and "AVI " are separate literals because "A" is a hex digit: written directly after \x00
// it would be read as part of the escape.
const std::array<Pattern, 6> AudioVideoPatterns = {{
    {".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"sv},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"sv},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"sv},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"sv},
}};
const Pattern WavePattern{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
                          "audio/wave"sv};

const std::array<Pattern, 3> ArchivePatterns = {{
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"sv},
}};

// Testing `at` against the size first keeps the subtraction from wrapping, so callers may pass an
// offset past the end and get false.
bool bytesAre(ByteView in, size_t at, std::string_view want) {
  if (at > in.size() || in.size() - at < want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (in[at + i] != uint8_t(want[i])) return false;
  }
  return true;
}

// An ISO base media file whose "ftyp" box names the "mp4" brand, major or compatible.
bool matchesMp4(ByteView in) {
  if (in.size() < 12) return false;
  uint32_t boxSize = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
  // The whole box must lie within the bytes given, which from detectContentType are at most 512.
  if (in.size() < boxSize || boxSize % 4 != 0) return false;
  if (!bytesAre(in, 4, "ftyp")) return false;
  if (bytesAre(in, 8, "mp4")) return true;
  // Compatible brands are four bytes each from offset 16; bytes 12 to 15, between them and the
  // major brand, are not a brand and are skipped.
  for (size_t read = 16; read < boxSize; read += 4) {
    if (bytesAre(in, read, "mp4")) return true;
  }
  return false;
}

// The length in bytes of the EBML variable-size integer starting at `at`: one more than the
// leading zero bits of its first byte, at most 8.
size_t vintLength(ByteView in, size_t at) {
  // The first set bit from the top gives the length: 0x84 gives 1, 0x42 gives 2. The caller must
  // make sure that `at` is inside the input, as it is read unchecked.
  uint8_t mask = 0x80;
  size_t size = 1;
  while (size < 8 && (in[at] & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML document whose DocType element (0x4282), within its first 38 bytes, says "webm".
bool matchesWebm(ByteView in) {
  if (in.size() < 4 || !bytesAre(in, 0, "\x1A\x45\xDF\xA3")) return false;
  for (size_t iter = 4; iter < in.size() && iter < 38; ++iter) {
    if (iter + 1 < in.size() && in[iter] == 0x42 && in[iter + 1] == 0x82) {
      // Steps over the two ID bytes, then over the size field, whose value is not used. With 42 82
      // 84 "webm" starting at 9, iter goes to 11, then 12, where the text begins.
      iter += 2;
      if (iter >= in.size()) return false;
      iter += vintLength(in, iter);
      if (iter >= in.size()) return false;
      size_t s = iter;
      while (s < in.size() && in[s] == 0x00) ++s;
      if (bytesAre(in, s, "webm")) return true;
    }
  }
  return false;
}

struct Mp3Frame {
  int version;
  int bitrate;
  int freq;
  int pad;
};

// An MPEG audio layer III frame header at s.
bool mp3HeaderAt(ByteView in, size_t s) {
  if (s + 4 > in.size()) return false;
  if (in[s] != 0xFF || (in[s + 1] & 0xE0) != 0xE0) return false;
  int layer = (in[s + 1] & 0x06) >> 1;
  if (layer != 1) return false;
  int bitrateIndex = (in[s + 2] & 0xF0) >> 4;
  if (bitrateIndex == 15 || bitrateIndex == 0) return false;
  int sampleRate = (in[s + 2] & 0x0C) >> 2;
  return sampleRate != 3;
}

// Call only after mp3HeaderAt accepted the same offset: it rules out bitrate index 15 and sampling
// rate index 3, which would read past these tables, and guarantees the four bytes.
Mp3Frame parseMp3Frame(ByteView in, size_t s) {
  static constexpr int Mp3Rates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                     112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr int Mp25Rates[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                      64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr int SampleRates[] = {44100, 48000, 32000};
  Mp3Frame f{};
  f.version = (in[s + 1] & 0x18) >> 3;
  int bitrateIndex = (in[s + 2] & 0xF0) >> 4;
  f.bitrate = (f.version & 0x01) != 0 ? Mp3Rates[bitrateIndex] : Mp25Rates[bitrateIndex];
  int freq = SampleRates[(in[s + 2] & 0x0C) >> 2];
  // MPEG 2 halves the sampling rate of MPEG 1, MPEG 2.5 quarters it.
  if (f.version == 2) freq /= 2;
  if (f.version == 0) freq /= 4;
  f.freq = freq;
  f.pad = (in[s + 2] & 0x02) >> 1;
  return f;
}

size_t mp3FrameSize(const Mp3Frame& f) {
  // For version bits 3, 128000 * 144 / 44100 gives 417 after integer division; padding adds one
  // byte.
  int scale = f.version == 3 ? 144 : 72;
  size_t size = size_t(f.bitrate) * size_t(scale) / size_t(f.freq);
  if (f.pad != 0) ++size;
  return size;
}

// Two consecutive MPEG audio frames at the start, without an ID3 tag.
bool matchesMp3WithoutId3(ByteView in) {
  if (!mp3HeaderAt(in, 0)) return false;
  size_t skipped = mp3FrameSize(parseMp3Frame(in, 0));
  // The second header must also fit whole into the bytes given, which mp3HeaderAt checks.
  if (skipped < 4 || skipped > in.size()) return false;
  return mp3HeaderAt(in, skipped);
}

// Returns a pointer into the given table, so pass one that outlives the result; null means no
// match.
const Pattern* firstMatch(ByteView in, const auto& patterns) {
  for (const auto& p : patterns) {
    if (matches(in, p)) return &p;
  }
  return nullptr;
}

}  // namespace

std::string detectContentType(ByteView content) {
  ByteView in = content.first(std::min(content.size(), SniffLength));
  for (auto tag : HtmlTags) {
    if (matchesHtmlTag(in, tag)) return "text/html";
  }
  if (const Pattern* p = firstMatch(in, ScriptableAndText)) return std::string(p->type);
  if (const Pattern* p = firstMatch(in, ImagePatterns)) return std::string(p->type);
  if (const Pattern* p = firstMatch(in, AudioVideoPatterns)) return std::string(p->type);
  if (matches(in, WavePattern)) return std::string(WavePattern.type);
  if (matchesMp4(in)) return "video/mp4";
  if (matchesWebm(in)) return "video/webm";
  if (matchesMp3WithoutId3(in)) return "audio/mpeg";
  if (const Pattern* p = firstMatch(in, ArchivePatterns)) return std::string(p->type);
  // Runs only when no signature matched. Empty input skips the loop and is "text/plain".
  for (uint8_t b : in) {
    if (isBinaryData(b)) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace meridian::sendmessage::media
