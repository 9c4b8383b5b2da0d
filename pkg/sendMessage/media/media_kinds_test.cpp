/*
 * Checks the table of kinds, the preparation of media and the messages built from them. The
 * preparation tests feed generated images, audio and small byte strings through prepareMedia and
 * compare the announced type or the error text. The message tests skip that step: they assemble a
 * PreparedMedia by hand, pair it with a made-up upload answer and compare the message's JSON with
 * a golden text. Preparing audio runs the local converter, and the PDF preview needs its rendering
 * tool, so those tests depend on programs installed on the machine.
 */
#include "pkg/sendMessage/media/media_kinds.h"

#include <gtest/gtest.h>

#include "parlo/protojson/writer.h"
#include "pkg/sendMessage/media/sniff/sniff.h"
#include "testing/media/media_test_support.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage::media {
namespace {

using parlo::util::asBytes;
using parlo::util::Bytes;
using parlo::util::toBytes;
using namespace std::string_literals;

// The three byte fields are filled with different values so that the goldens show a swapped field:
// four bytes of 0x01 print as "AQEBAQ==", of 0x02 as "AgICAg==" and of 0x03 as "AwMDAw==".
parlo::UploadResponse encryptedUpload() {
  parlo::UploadResponse u;
  u.URL = "https://mmg.test/d/f/abc.enc";
  u.DirectPath = "/v/t62/abc.enc";
  u.Handle = "handle-1";
  u.MediaKey = Bytes(4, 0x01);
  u.FileEncSHA256 = Bytes(4, 0x02);
  u.FileSHA256 = Bytes(4, 0x03);
  return u;
}

// The same answer without the key and the encrypted hash, which is how buildMediaMessage
// recognises a plain upload. The file hash stays, as it is set for both.
parlo::UploadResponse channelUpload() {
  parlo::UploadResponse u = encryptedUpload();
  u.MediaKey.clear();
  u.FileEncSHA256.clear();
  return u;
}

// An MP4 file header: a "ftyp" box naming the mp42 brand.
std::string mp4Bytes() {
  // The first box is 0x18 = 24 bytes long: length, "ftyp", major brand, minor version and two
  // compatible brands, 4 bytes each. The literal is split after \x18 because the "f" of "ftyp"
  // would otherwise be read as another hex digit, and the "s" suffix keeps the zero bytes that
  // would end a C string.
  return "\0\0\0\x18"
         "ftypmp42\0\0\0\0isommp42\0\0\0\x08moov"s;
}

TEST(MediaKinds, TheTableOfKindsIsExactAboutNames) {
  struct Row {
    const char* type;
    parlo::MediaType upload;
    const char* field;
    const char* pipeline;
  } rows[] = {
      {"image", parlo::MediaTypeImage, "imageMessage", "ImageMessage"},
      {"video", parlo::MediaTypeVideo, "videoMessage", "VideoMessage"},
      {"ptv", parlo::MediaTypeVideo, "ptvMessage", "PtvMessage"},
      {"audio", parlo::MediaTypeAudio, "audioMessage", "AudioMessage"},
      {"document", parlo::MediaTypeDocument, "documentMessage", "DocumentMessage"},
  };
  for (const auto& r : rows) {
    const MediaKind* k = findMediaKind(r.type);
    ASSERT_NE(k, nullptr) << r.type;
    EXPECT_EQ(k->uploadType, r.upload) << r.type;
    EXPECT_EQ(k->messageField, r.field) << r.type;
    EXPECT_EQ(k->pipelineType, r.pipeline) << r.type;
  }
  // Names are neither folded nor trimmed, so other case, a trailing space and the empty text all
  // find nothing.
  for (const char* bad : {"Image", "IMAGE", "sticker", "", "audio "}) EXPECT_EQ(findMediaKind(bad), nullptr) << bad;
}

TEST(PrepareMedia, AllowListsAndRelabellingByKind) {
  const std::string png = testing::generatedImage(10, 10, ".png");
  const std::string webp = testing::generatedImage(10, 10, ".webp");
  const std::string gif = testing::generatedImage(10, 10, ".gif");
  // Stands for the error page a server may send in place of a picture.
  const std::string html = "<html><body>404</body></html>";
  // An empty error marks a case that must succeed; otherwise the whole text is compared, including
  // "is" for a file and "are" for a URL.
  struct Case {
    const char* why;
    std::string type;
    std::string data;
    std::string url;
    MediaOrigin origin;
    std::string mimetype;  // announced type on success
    std::string error;     // the whole error text on failure
  } cases[] = {
      {"a PNG image", "image", png, "", MediaOrigin::File, "image/png", ""},
      {"WebP keeps its bytes, announced as JPEG", "image", webp, "", MediaOrigin::File, "image/jpeg", ""},
      {"GIF is refused naming its type", "image", gif, "", MediaOrigin::File, "",
       "Invalid file format: 'image/gif'. Only 'image/jpeg', 'image/png' and 'image/webp' are accepted"},
      {"an error page as image names its type", "image", html, "http://h/x", MediaOrigin::Url, "",
       "Invalid file format: 'text/html'. Only 'image/jpeg', 'image/png' and 'image/webp' are accepted"},
      {"MP4 video", "video", mp4Bytes(), "", MediaOrigin::File, "video/mp4", ""},
      {"video refusal from a file", "video", png, "", MediaOrigin::File, "",
       "Invalid file format: 'image/png'. Only 'video/mp4' is accepted"},
      {"video refusal from a URL", "ptv", png, "http://h/a.png", MediaOrigin::Url, "",
       "Invalid file format: 'image/png'. Only 'video/mp4' are accepted"},
      {".MP4 URL counts as video/mp4 for every kind", "image", png, "http://h/clip.MP4", MediaOrigin::Url, "",
       "Invalid file format: 'video/mp4'. Only 'image/jpeg', 'image/png' and 'image/webp' are accepted"},
      {"a .mp4 URL document is announced as video", "document", html, "http://h/clip.mp4", MediaOrigin::Url,
       "video/mp4", ""},
      {"any document passes with its detected type", "document", html, "", MediaOrigin::File, "text/html", ""},
      {"unknown kind", "Image", png, "", MediaOrigin::File, "", "invalid media type"},
  };
  for (const auto& c : cases) {
    // The recipient is no channel, and the empty converter setting selects local conversion, which
    // no case here reaches because audio has a test of its own.
    auto got = prepareMedia(c.type, toBytes(c.data), c.url, c.origin, "5511999999999", {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.why << ": " << got.error().message();
      EXPECT_EQ(got->mimetype, c.mimetype) << c.why;
      // Holds even for WebP announced as JPEG: relabelling touches the type and not the data.
      EXPECT_EQ(got->data, toBytes(c.data)) << c.why << ": the bytes are sent unchanged";
    } else {
      ASSERT_FALSE(got) << c.why;
      EXPECT_EQ(got.error().message(), c.error) << c.why;
    }
  }
}

TEST(PrepareMedia, DocumentsToChannelsAreRefusedOtherKindsPass) {
  // A few header bytes are enough, since documents accept any content and no preview is made
  // during preparation.
  auto doc = prepareMedia("document", toBytes("%PDF-1.4"s), "", MediaOrigin::File, "1203630@newsletter", {});
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().is(ErrDocumentToChannel));
  EXPECT_EQ(doc.error().message(),
            "documentos não são suportados em canais do WhatsApp. Use imagem, vídeo, áudio ou enquete");
  // The recipient is the same channel, so the refusal above is due to the kind and not to the
  // number.
  auto image = prepareMedia("image", toBytes(testing::generatedImage(8, 8, ".png")), "", MediaOrigin::File,
                            "1203630@newsletter", {});
  EXPECT_TRUE(image);
}

TEST(PrepareMedia, AudioBecomesAVoiceNoteWhateverItWas) {
  const std::string wav = testing::generatedTone(2.0, "wav");
  // The converter setting is empty, so this runs ffmpeg on the machine.
  auto got = prepareMedia("audio", toBytes(wav), "", MediaOrigin::File, "5511999999999", {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->mimetype, "audio/ogg; codecs=opus");
  // The detected type still describes the input, while the announced type and the data describe
  // the result.
  EXPECT_EQ(got->detectedType, "audio/wave");
  EXPECT_EQ(detectContentType(got->data), "application/ogg");
  // The duration is read from the tool's progress text and cut to whole seconds, so anything from
  // 2.00 to 2.99 gives 2.
  EXPECT_EQ(got->seconds, 2);
  auto broken = prepareMedia("audio", toBytes("not audio"s), "", MediaOrigin::File, "5511999999999", {});
  ASSERT_FALSE(broken);
  // Only the prefix is compared, because what follows is the tool's own output and differs between
  // its versions.
  EXPECT_EQ(broken.error().message().rfind("error during conversion: ", 0), 0u);
}

// Assembles a prepared medium without prepareMedia, so the message tests can use arbitrary bytes
// and durations, such as 62 seconds for 5 bytes, and need no conversion.
PreparedMedia prepared(const std::string& type, Bytes data, std::string mimetype,
                       MediaOrigin origin = MediaOrigin::File, int64_t seconds = 0) {
  PreparedMedia p;
  // The type must be one of the table's names: an unknown one gives nullptr, which
  // buildMediaMessage would dereference.
  p.kind = findMediaKind(type);
  p.data = std::move(data);
  p.mimetype = std::move(mimetype);
  p.detectedType = p.mimetype;
  p.origin = origin;
  p.seconds = seconds;
  return p;
}

// The message's JSON with every JPEG preview replaced by its size, so goldens stay readable.
std::string jsonOf(WAWebProtobufsE2E::Message msg) {
  auto strip = [](auto* m) {
    // Setting the field only where it is present keeps a missing preview visible in the JSON.
    if (m->has_jpegthumbnail()) m->set_jpegthumbnail("thumb");
  };
  if (msg.has_imagemessage()) strip(msg.mutable_imagemessage());
  if (msg.has_documentmessage()) strip(msg.mutable_documentmessage());
  // The has_ check comes first because the mutable_ calls create what they return: without it,
  // each message would gain an empty wrapped document.
  if (msg.has_documentwithcaptionmessage()) {
    strip(msg.mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage());
  }
  return parlo::protojson::toJson(msg);
}

TEST(BuildMediaMessage, GoldensOfEachKind) {
  // Five bytes that are no image in any accepted format, so the image cases carry no
  // jpegThumbnail; they also explain the fileLength of 5 in each golden.
  const Bytes data = {1, 2, 3, 4, 5};
  struct Case {
    const char* why;
    PreparedMedia media;
    parlo::UploadResponse upload;
    std::string caption, filename;
    std::string json;
  } cases[] = {
      {"image: caption always present; no preview of undecodable bytes", prepared("image", data, "image/jpeg"),
       encryptedUpload(), "", "",
       R"({"imageMessage":{"URL":"https://mmg.test/d/f/abc.enc","mimetype":"image/jpeg","caption":"","fileSHA256":"AwMDAw==","fileLength":5,"mediaKey":"AQEBAQ==","fileEncSHA256":"AgICAg==","directPath":"/v/t62/abc.enc"}})"},
      {"image to a channel has no keys", prepared("image", data, "image/png"), channelUpload(), "look", "",
       R"({"imageMessage":{"URL":"https://mmg.test/d/f/abc.enc","mimetype":"image/png","caption":"look","fileSHA256":"AwMDAw==","fileLength":5,"directPath":"/v/t62/abc.enc"}})"},
      {"video with caption", prepared("video", data, "video/mp4"), encryptedUpload(), "clip", "",
       R"({"videoMessage":{"URL":"https://mmg.test/d/f/abc.enc","mimetype":"video/mp4","fileSHA256":"AwMDAw==","fileLength":5,"mediaKey":"AQEBAQ==","caption":"clip","fileEncSHA256":"AgICAg==","directPath":"/v/t62/abc.enc"}})"},
      {"ptv has no caption", prepared("ptv", data, "video/mp4"), encryptedUpload(), "ignored", "",
       R"({"ptvMessage":{"URL":"https://mmg.test/d/f/abc.enc","mimetype":"video/mp4","fileSHA256":"AwMDAw==","fileLength":5,"mediaKey":"AQEBAQ==","fileEncSHA256":"AgICAg==","directPath":"/v/t62/abc.enc"}})"},
      {"voice note from a file", prepared("audio", data, "audio/ogg; codecs=opus", MediaOrigin::File, 62),
       encryptedUpload(), "", "",
       R"({"audioMessage":{"URL":"https://mmg.test/d/f/abc.enc","mimetype":"audio/ogg; codecs=opus","fileSHA256":"AwMDAw==","fileLength":5,"seconds":62,"PTT":true,"mediaKey":"AQEBAQ==","fileEncSHA256":"AgICAg==","directPath":"/v/t62/abc.enc"}})"},
      {"voice note from a URL carries sidecar and waveform",
       prepared("audio", data, "audio/ogg; codecs=opus", MediaOrigin::Url, 3), encryptedUpload(), "", "",
       R"({"audioMessage":{"URL":"https://mmg.test/d/f/abc.enc","mimetype":"audio/ogg; codecs=opus","fileSHA256":"AwMDAw==","fileLength":5,"seconds":3,"PTT":true,"mediaKey":"AQEBAQ==","fileEncSHA256":"AgICAg==","directPath":"/v/t62/abc.enc","streamingSidecar":"YzJsa1pXTmhjbll4QUE9PQ==","waveform":"T2pBbkV4SVNEZ3NLQ0FrSkJ3Z2tIQVFFQkJFRkF3TU5BeEFjS0Nna0Z6TTBRVUU0Smg0ZUtBb0tDaGNMQ3drZUZna0pDUW8zSmlRbUlpSVJQejgvT3c9PQ=="}})"},
      {"uncaptioned document: empty caption present", prepared("document", data, "text/plain"), encryptedUpload(), "",
       "notes.txt",
       R"({"documentMessage":{"URL":"https://mmg.test/d/f/abc.enc","mimetype":"text/plain","fileSHA256":"AwMDAw==","fileLength":5,"mediaKey":"AQEBAQ==","fileName":"notes.txt","fileEncSHA256":"AgICAg==","directPath":"/v/t62/abc.enc","caption":""}})"},
      {"captioned document is wrapped", prepared("document", data, "text/plain"), encryptedUpload(), "read this", "",
       R"({"documentWithCaptionMessage":{"message":{"documentMessage":{"URL":"https://mmg.test/d/f/abc.enc","mimetype":"text/plain","fileSHA256":"AwMDAw==","fileLength":5,"mediaKey":"AQEBAQ==","fileName":"","fileEncSHA256":"AgICAg==","directPath":"/v/t62/abc.enc","caption":"read this"}}}})"},
  };
  // Byte fields are printed in Base64. The sidecar and waveform constants go out as the characters
  // of their texts, so the goldens show those texts encoded once more and differ from the
  // constants.
  for (const auto& c : cases) {
    auto msg = buildMediaMessage(c.media, c.upload, c.caption, c.filename);
    EXPECT_EQ(jsonOf(*msg), c.json) << c.why;
  }
}

TEST(BuildMediaMessage, ImagesAndPdfsGetPreviewsFromTheUploadedBytes) {
  // Real pictures and pages are needed here, because previews are decoded from the data itself.
  const std::string png = testing::generatedImage(300, 150, ".png");
  auto image = buildMediaMessage(prepared("image", toBytes(png), "image/png"), encryptedUpload(), "", "");
  ASSERT_TRUE(image->imagemessage().has_jpegthumbnail());
  // The source is a PNG, so this shows that the preview was encoded anew and not copied.
  EXPECT_EQ(detectContentType(image->imagemessage().jpegthumbnail()), "image/jpeg");

  const std::string pdf = testing::tinyPdf(600, 300);
  auto doc = buildMediaMessage(prepared("document", toBytes(pdf), "application/pdf"), encryptedUpload(), "", "a.pdf");
  ASSERT_TRUE(doc->documentmessage().has_jpegthumbnail());
  const std::string& thumb = doc->documentmessage().jpegthumbnail();
  // Decoding the preview proves that it is a readable picture and gives its true size.
  vips::VImage preview = vips::VImage::new_from_buffer(thumb.data(), thumb.size(), "");
  // The page is 600 by 300 and is rendered 200 wide with its proportions kept: 300 * 200 / 600 =
  // 100 lines.
  EXPECT_EQ(preview.width(), 200);
  EXPECT_EQ(preview.height(), 100);
  // Only an exact "application/pdf" gets a preview.
  auto other = buildMediaMessage(prepared("document", toBytes(pdf), "application/x-pdf"), encryptedUpload(), "", "");
  EXPECT_FALSE(other->documentmessage().has_jpegthumbnail());
}

}  // namespace
}  // namespace meridian::sendmessage::media
