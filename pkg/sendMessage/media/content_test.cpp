/*
 * Checks the message builders by their JSON text, which shows both the values and which fields are
 * present, and the sticker, vCard and status checks by their results and exact error texts. One
 * made-up upload answer serves the media tests, so its address, key and hashes recur in the
 * expected JSON. Where real image bytes matter they are generated for the test, and their length
 * is taken from the generated string.
 */
#include "pkg/sendMessage/media/content.h"

#include <gtest/gtest.h>

#include "parlo/protojson/writer.h"
#include "pkg/sendMessage/media/media_kinds.h"
#include "testing/media/media_test_support.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage::media {
namespace {

using parlo::util::asBytes;
using parlo::util::Bytes;
using namespace std::string_literals;

// The three byte fields differ so that a swap would show: two bytes of 0x01 print as "AQE=", of
// 0x02 as "AgI=" and of 0x03 as "AwM=" in base64.
parlo::UploadResponse upload() {
  parlo::UploadResponse u;
  u.URL = "https://mmg.test/s.enc";
  u.DirectPath = "/v/s.enc";
  u.MediaKey = Bytes(2, 0x01);
  u.FileEncSHA256 = Bytes(2, 0x02);
  u.FileSHA256 = Bytes(2, 0x03);
  return u;
}

// The check is a prefix test and not a URL parse, which is why "http" and "httpx" are expected to
// pass while an upper-case scheme and base64 text are refused.
TEST(StickerContent, OnlyHttpTextsAreStickerAddresses) {
  struct Case {
    std::string sticker;
    bool ok;
  } cases[] = {{"http://h/a.png", true},
               {"https://h/a.png", true},
               {"HTTP://h/a.png", false},
               {"iVBORw0KGgo=", false},
               {"htt", false},
               {"http", true},
               {"httpx", true}};
  for (const auto& c : cases) {
    auto got = checkStickerUrl(c.sticker);
    EXPECT_EQ(got.has_value(), c.ok) << c.sticker;
    if (!got) {
      EXPECT_EQ(got.error().message(), "invalid sticker URL");
    }
  }
}

TEST(StickerContent, CarriesTheUploadAndTheSniffedWebPType) {
  const std::string webp = testing::generatedImage(16, 16, ".webp");
  auto msg = buildStickerMessage(asBytes(webp), upload());
  EXPECT_EQ(
      parlo::protojson::toJson(*msg),
      R"({"stickerMessage":{"URL":"https://mmg.test/s.enc","fileSHA256":"AwM=","fileEncSHA256":"AgI=","mediaKey":"AQE=","mimetype":"image/webp","directPath":"/v/s.enc","fileLength":)" +
          std::to_string(webp.size()) + "}}");
}

// A latitude of 0 is a real place on the equator, so it has to appear in the JSON and not be
// dropped as a default value.
TEST(LocationContent, ZeroCoordinatesAreKept) {
  auto msg = buildLocationMessage(0, -46.63, "Marco zero", "Praça da Sé");
  EXPECT_EQ(
      parlo::protojson::toJson(*msg),
      R"({"locationMessage":{"degreesLatitude":0,"degreesLongitude":-46.63,"name":"Marco zero","address":"Praça da Sé"}})");
}

TEST(ContactContent, TheVCardTextAndItsEscaping) {
  EXPECT_EQ(buildVCard("Ana Souza", "", "5511999999999"),
            "\nBEGIN:VCARD\nVERSION:3.0\nFN:Ana Souza\nORG:;\nTEL;type=CELL;type=VOICE;waid=5511999999999:5511999999999"
            "\nEND:VCARD");
  EXPECT_EQ(buildVCard("Ana", "Acme", "+55 11 9999"),
            "\nBEGIN:VCARD\nVERSION:3.0\nFN:Ana\nORG:Acme;\nTEL;type=CELL;type=VOICE;waid=+55 11 9999:+55 11 "
            "9999\nEND:VCARD");
  // A value cannot end the card early or add a field of its own.
  const std::string injected = buildVCard("Eve\nEMAIL:eve@x", "A;B,C\\D", "1\r\nNOTE:x");
  // The line breaks inside the values come out as a backslash and an n, so EMAIL and NOTE stay
  // within FN and TEL. The bare semicolon at the end of the ORG line is the card's own; the one
  // inside the value is escaped.
  EXPECT_EQ(injected,
            "\nBEGIN:VCARD\nVERSION:3.0\nFN:Eve\\nEMAIL:eve@x\nORG:A\\;B\\,C\\\\D;\nTEL;type=CELL;type=VOICE;"
            "waid=1\\nNOTE:x:1\\nNOTE:x\nEND:VCARD");
  auto msg = buildContactMessage("Ana Souza", "card");
  EXPECT_EQ(parlo::protojson::toJson(*msg), R"({"contactMessage":{"displayName":"Ana Souza","vcard":"card"}})");
}

TEST(StatusContent, TextHasOnlyItsText) {
  EXPECT_EQ(parlo::protojson::toJson(*buildStatusTextMessage("bom dia")),
            R"({"extendedTextMessage":{"text":"bom dia"}})");
}

TEST(StatusContent, MediaChecksAndContent) {
  const std::string webp = testing::generatedImage(100, 50, ".webp");
  const std::string png = testing::generatedImage(100, 50, ".png");
  // The WebP is accepted but announced as JPEG, while the PNG below keeps its own type.
  auto w = checkStatusMedia("image", asBytes(webp));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->mimetype, "image/jpeg");
  EXPECT_EQ(w->uploadType, parlo::MediaTypeImage);
  auto p = checkStatusMedia("image", asBytes(png));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mimetype, "image/png");
  auto gif = checkStatusMedia("image", asBytes(testing::generatedImage(4, 4, ".gif")));
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().message(),
            "invalid file format: 'image/gif'. Only 'image/jpeg', 'image/png' and 'image/webp' are accepted");
  // No bytes at all are sniffed as text/plain, so empty input fails as a wrong format and needs no
  // check of its own.
  auto empty = checkStatusMedia("video", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid file format: 'text/plain'. Only 'video/mp4' is accepted");
  EXPECT_EQ(checkStatusMedia("Image", asBytes(png)).error().message(), "invalid media type");

  // Uses the checked WebP from above: the announced type stays image/jpeg, and the length is that
  // of the WebP bytes. An empty caption must still be present.
  auto msg = buildStatusMediaMessage(*w, asBytes(webp), "", upload());
  ASSERT_TRUE(msg->has_imagemessage());
  EXPECT_TRUE(msg->imagemessage().has_caption());
  EXPECT_EQ(msg->imagemessage().mimetype(), "image/jpeg");
  EXPECT_EQ(msg->imagemessage().filelength(), webp.size());
  EXPECT_FALSE(msg->imagemessage().jpegthumbnail().empty());
  StatusMedia video{parlo::MediaTypeVideo, "video/mp4", "VideoMessage"};
  // Ten letters are no MP4, yet the builder takes them: it relies on the StatusMedia it is given
  // and does not sniff again. The expected JSON has no thumbnail, since that is made for images
  // only.
  auto v = buildStatusMediaMessage(video, asBytes(std::string(10, 'x')), "clip", upload());
  EXPECT_EQ(
      parlo::protojson::toJson(*v),
      R"({"videoMessage":{"URL":"https://mmg.test/s.enc","mimetype":"video/mp4","fileSHA256":"AwM=","fileLength":10,"mediaKey":"AQE=","caption":"clip","fileEncSHA256":"AgI=","directPath":"/v/s.enc"}})");
}

}  // namespace
}  // namespace meridian::sendmessage::media
