/*
 * Drives the media, sticker, location, contact, poll and status sends, first by calling the
 * service directly and later by passing raw requests through the handler. The fixture puts a
 * client in place that keeps each upload, so one test can compare the bytes uploaded, the message
 * sent and the event published for the same send. Failures are scripted before the call, by
 * filling the client's error members or by leaving a path of the scripted HTTP server without an
 * answer. The waits the service asked for are read back through waits(), which is how the tests
 * tell a repeated attempt from a single one.
 */
#include <boost/json.hpp>

#include "parlo/util/base64.h"
#include "pkg/poll/service.h"
#include "pkg/sendMessage/handler.h"
#include "pkg/sendMessage/media/sniff/sniff.h"
#include "pkg/sendMessage/service.h"
#include "testing/fresh_database.h"
#include "testing/media/media_test_support.h"
#include "testing/sendmessage/send_fixture.h"
#include "testing/service_env.h"

namespace meridian::sendmessage::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace json = boost::json;
using media::testing::ScriptedServer;
using parlo::util::Bytes;
using parlo::util::toBytes;

// The fake client with uploads that keep what they were given.
class UploadingClient : public FakeClient {
 public:
  // One recorded call. The bytes are copied into a string because the caller's view need not live
  // beyond the call.
  struct Upload {
    std::string data;
    parlo::MediaType type;
    bool newsletter;
  };
  // Grows with each call, failed ones included, so its size counts upload attempts and not
  // successes.
  std::vector<Upload> uploads;
  // Stays in force once set: each later upload is still recorded and then answered with this
  // error, until a test clears it.
  std::optional<parlo::util::Error> uploadError;

  // The two overrides differ only in the flag they pass on, which lets a test see which of the two
  // routes the service chose for a recipient.
  parlo::util::Result<parlo::UploadResponse> Upload(const parlo::util::Context&, parlo::util::ByteView data,
                                                    const parlo::MediaType& type) override {
    return keep(data, type, false);
  }
  parlo::util::Result<parlo::UploadResponse> UploadNewsletter(const parlo::util::Context&, parlo::util::ByteView data,
                                                              const parlo::MediaType& type) override {
    return keep(data, type, true);
  }

 private:
  // Records first and answers afterwards, so the numbers in the answer start at 1: the first
  // upload gets "/v/u1", and if it went to a channel also "handle-1". The hashes and the key are
  // constant fill bytes that a test can look for in the sent message.
  parlo::util::Result<parlo::UploadResponse> keep(parlo::util::ByteView data, const parlo::MediaType& type,
                                                  bool newsletter) {
    // Held until the return, so the sizes read below still belong to the upload just pushed, even
    // with another thread uploading.
    std::lock_guard lk(mu);
    uploads.push_back({std::string(data.begin(), data.end()), type, newsletter});
    if (uploadError) return parlo::util::fail(*uploadError);
    parlo::UploadResponse r;
    r.URL = "https://mmg.test/u" + std::to_string(uploads.size());
    r.DirectPath = "/v/u" + std::to_string(uploads.size());
    r.Handle = newsletter ? "handle-" + std::to_string(uploads.size()) : "";
    // A channel answer has a handle but no key and no encrypted hash; the other kind has these and
    // an empty handle. The channel test depends on this when it expects a message without a media
    // key.
    if (!newsletter) {
      r.MediaKey = Bytes(32, 0x07);
      r.FileEncSHA256 = Bytes(32, 0x08);
    }
    r.FileSHA256 = Bytes(32, 0x09);
    r.FileLength = data.size();
    return r;
  }
};

// Gives the send fixture a client that can take uploads. uploader_ and client_ share one object:
// the first reaches the members added here, the second is the pointer the base fixture works with.
class MediaSendTest : public SendServiceTest {
 protected:
  // The base set-up has to run first, so that nothing it assigns can replace the client put in
  // place here.
  void SetUp() override {
    SendServiceTest::SetUp();
    uploader_ = std::make_shared<UploadingClient>();
    client_ = uploader_;
  }
  // Fills in the recipient and the kind only. The default is a phone number; a test for a channel
  // passes an address ending in @newsletter, and captions or URLs are added by the caller.
  MediaStruct media(const std::string& type, const std::string& number = "5511988887777") {
    MediaStruct m;
    m.Number = number;
    m.Type = type;
    return m;
  }
  std::shared_ptr<UploadingClient> uploader_;
};

// The picture must go up byte for byte while its preview is always made as JPEG here: a PNG of 300
// by 200 is sent with mimetype image/png, yet its thumbnail is detected as image/jpeg.
TEST_F(MediaSendTest, AnImageFromAFileIsUploadedWithItsPreviewAndSent) {
  const std::string png = media::testing::generatedImage(300, 200, ".png");
  auto m = media("image");
  m.Caption = "look";
  auto sent = service_->SendMediaFile(m, toBytes(png), inst_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Info.Type, "ImageMessage");
  // A fatal check, because the lines after it index the first element.
  ASSERT_EQ(uploader_->uploads.size(), 1u);
  EXPECT_EQ(uploader_->uploads[0].type, parlo::MediaTypeImage);
  EXPECT_EQ(uploader_->uploads[0].data, png);
  ASSERT_EQ(uploader_->sent.size(), 1u);
  const auto& img = uploader_->sent[0].imagemessage();
  EXPECT_EQ(img.caption(), "look");
  EXPECT_EQ(img.mimetype(), "image/png");
  EXPECT_EQ(img.filelength(), png.size());
  // 0x07 is the fill byte of the fake's key, so finding 32 of them shows that the key was copied
  // from the upload's answer into the message.
  EXPECT_EQ(img.mediakey(), std::string(32, '\x07'));
  EXPECT_EQ(media::detectContentType(img.jpegthumbnail()), "image/jpeg");
}

// An @newsletter recipient selects the channel upload. Its handle travels beside the message, in
// the extras of the send, and the message itself has no media key.
TEST_F(MediaSendTest, AnImageToAChannelGoesUnencryptedWithItsHandle) {
  auto sent = service_->SendMediaFile(media("image", "120363000000000001@newsletter"),
                                      toBytes(media::testing::generatedImage(20, 20, ".jpg")), inst_);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(uploader_->uploads.size(), 1u);
  EXPECT_TRUE(uploader_->uploads[0].newsletter);
  EXPECT_FALSE(uploader_->sent[0].imagemessage().has_mediakey());
  EXPECT_EQ(uploader_->extras[0].MediaHandle, "handle-1");
}

// These failures are found before the upload and are not disconnections, so each must end on its
// first attempt. The checks after the loop cover the cases together: one upload or one wait from
// any of them fails the test.
TEST_F(MediaSendTest, RefusalsComeBeforeAnyUploadAndAreNotRetried) {
  // error holds the start of the expected text; why names the case when a check fails.
  struct Case {
    const char* why;
    MediaStruct m;
    std::string data;
    std::string error;
  } cases[] = {
      {"a GIF as image", media("image"), media::testing::generatedImage(8, 8, ".gif"),
       "Invalid file format: 'image/gif'. Only 'image/jpeg', 'image/png' and 'image/webp' are accepted"},
      {"a document to a channel", media("document", "120363000000000001@newsletter"), "%PDF-1.4\n",
       "documentos não são suportados em canais do WhatsApp. Use imagem, vídeo, áudio ou enquete"},
      {"an unknown kind", media("sticker"), "x", "invalid media type"},
      {"a broken voice note", media("audio"), "no audio here", "error during conversion: "},
  };
  for (const auto& c : cases) {
    auto sent = service_->SendMediaFile(c.m, toBytes(c.data), inst_);
    ASSERT_FALSE(sent) << c.why;
    // Compares a prefix, since the conversion failure continues with details that the case does
    // not fix. If the message is shorter than the expected text, substr returns what there is and
    // the comparison fails.
    EXPECT_EQ(sent.error().message().substr(0, c.error.size()), c.error) << c.why;
  }
  EXPECT_TRUE(uploader_->uploads.empty());
  EXPECT_TRUE(waits().empty()) << "no attempt was repeated";
}

// Three scripted errors use up the three attempts. The pauses lie between attempts, 1 s after the
// first and 2 s after the second, with none after the last, and the last error is what the caller
// gets.
TEST_F(MediaSendTest, ADroppedConnectionRepeatsTheWholeAttemptAfterOneAndTwoSeconds) {
  uploader_->sendErrors = {parlo::util::Error("client disconnected"), parlo::util::Error("client disconnected"),
                           parlo::util::Error("client disconnected")};
  auto sent = service_->SendMediaFile(media("document"), toBytes("plain text"s), inst_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "client disconnected");
  EXPECT_EQ(uploader_->uploads.size(), 3u) << "every attempt uploads anew";
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
}

// Sends the same two-second tone by both routes. Either way it is a voice note, but the one from a
// file has no waveform, while the one from a URL carries a waveform and a streaming sidecar of
// fixed sizes.
TEST_F(MediaSendTest, VoiceNotesAreConvertedAndFromAUrlCarryTheWaveform) {
  const std::string wav = media::testing::generatedTone(2.0, "wav");
  auto fromFile = service_->SendMediaFile(media("audio"), toBytes(wav), inst_);
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  const auto& a = uploader_->sent.back().audiomessage();
  EXPECT_EQ(a.mimetype(), "audio/ogg; codecs=opus");
  EXPECT_TRUE(a.ptt());
  EXPECT_EQ(a.seconds(), 2u);
  EXPECT_FALSE(a.has_waveform());
  // The type is audio and the uploaded bytes are detected as Ogg, so what went up is the converted
  // sound and not the WAV that was handed in.
  EXPECT_EQ(uploader_->uploads.back().type, parlo::MediaTypeAudio);
  EXPECT_EQ(media::detectContentType(uploader_->uploads.back().data), "application/ogg");

  // Serving the very same WAV leaves the route as the only difference between the two sends.
  ScriptedServer server;
  server.answer("/note.wav", {200, "audio/wav", wav});
  auto m = media("audio");
  m.Url = server.url("/note.wav");
  auto fromUrl = service_->SendMediaUrl(m, inst_);
  ASSERT_TRUE(fromUrl) << fromUrl.error().message();
  const auto& u = uploader_->sent.back().audiomessage();
  EXPECT_EQ(u.waveform().size(), 88u);
  EXPECT_EQ(u.streamingsidecar().size(), 16u);
}

// Covers two ways a download can be useless: an error status, and a successful answer whose
// content is not an image. Neither may lead to an upload.
TEST_F(MediaSendTest, UrlMediaNeedAnAnswerThatIsNotAnError) {
  ScriptedServer server;
  auto m = media("image");
  // No answer is scripted for this path, and the server then replies with 404.
  m.Url = server.url("/gone.png");
  auto sent = service_->SendMediaUrl(m, inst_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "failed to download file: HTTP status 404");
  server.answer("/page", {200, "text/html", "<html><body>hi</body></html>"});
  m.Url = server.url("/page");
  auto page = service_->SendMediaUrl(m, inst_);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "Invalid file format: 'text/html'. Only 'image/jpeg', 'image/png' and 'image/webp' are accepted");
  EXPECT_TRUE(uploader_->uploads.empty());
}

// A sticker is uploaded under the image media type but sent as a StickerMessage with mimetype
// image/webp, here from a PNG. Each failing stage puts its own words in front of the cause.
TEST_F(MediaSendTest, StickersBecomeWebPAndNameTheirFailures) {
  ScriptedServer server;
  server.answer("/s.png", {200, "image/png", media::testing::generatedImage(64, 64, ".png", true)});
  StickerStruct s;
  s.Number = "5511988887777";
  s.Sticker = server.url("/s.png");
  auto sent = service_->SendSticker(s, inst_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Info.Type, "StickerMessage");
  EXPECT_EQ(uploader_->sent.back().stickermessage().mimetype(), "image/webp");
  EXPECT_EQ(uploader_->uploads.back().type, parlo::MediaTypeImage);
  struct Case {
    std::string sticker, error;
  } cases[] = {
      {"HTTP://host/s.png", "invalid sticker URL"},
      {"iVBORw0KGgo=", "invalid sticker URL"},
      {server.url("/missing.png"), "failed to convert image to WebP: failed to decode image: HTTP status 404"},
  };
  for (const auto& c : cases) {
    s.Sticker = c.sticker;
    auto r = service_->SendSticker(s, inst_);
    ASSERT_FALSE(r) << c.sticker;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Set last, because it would make the earlier successful send fail too. The good URL has to be
  // restored as well, since the loop left the sticker pointing at the missing file.
  uploader_->uploadError = parlo::util::Error("media host down");
  s.Sticker = server.url("/s.png");
  auto up = service_->SendSticker(s, inst_);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "failed to upload sticker: media host down");
}

// Three kinds without an upload, checked for values that are easily lost: zero coordinates, an
// empty contact field and an answer limit above the number of options.
TEST_F(MediaSendTest, LocationContactAndPollContent) {
  LocationStruct loc;
  loc.Number = "5511988887777";
  loc.Latitude = 0;
  loc.Longitude = 0;
  loc.Name = "Null Island";
  loc.Address = "Gulf of Guinea";
  auto l = service_->SendLocation(loc, inst_);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Info.Type, "LocationMessage");
  // Checks presence, not value: a latitude of 0 is a real place and must be set in the message,
  // although it equals the field's default.
  EXPECT_TRUE(uploader_->sent.back().locationmessage().has_degreeslatitude());

  ContactStruct ct;
  ct.Number = "5511988887777";
  ct.Vcard = {"Ana Souza", "", "5511977776666"};
  auto c = service_->SendContact(ct, inst_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(uploader_->sent.back().contactmessage().displayname(), "Ana Souza");
  // The contact's second value is empty, and the card still has its ORG line, with only the
  // separator in it.
  EXPECT_NE(uploader_->sent.back().contactmessage().vcard().find("\nORG:;\n"), std::string::npos);

  PollStruct p;
  p.Number = "5511988887777";
  p.Question = "Lunch?";
  p.Options = {"yes", "no", "later"};
  p.MaxAnswer = 5;
  // One error whose text counts as a disconnection: the first attempt of the poll fails, the
  // second succeeds after the 1 s wait checked below.
  uploader_->sendErrors = {parlo::util::Error("no active session for device")};
  auto poll = service_->SendPoll(p, inst_);
  ASSERT_TRUE(poll) << poll.error().message();
  EXPECT_EQ(poll->Info.Type, "PollCreationMessage");
  const auto& created = uploader_->sent.back().pollcreationmessage();
  EXPECT_EQ(created.selectableoptionscount(), 0u) << "5 of 3 options means any";
  EXPECT_EQ(created.options_size(), 3);
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s}));
  EXPECT_EQ(uploader_->polls, 3) << "each attempt builds the poll with a fresh secret";
}

// A sent poll keeps its options under its id, so that its votes count only those.
TEST_F(MediaSendTest, ASentPollKeepsItsOptionsForItsVotes) {
  // Without a value there is no database to use. If require recorded a failure the test has to end
  // as failed; otherwise it counts as skipped.
  auto url = meridian::testing::ServiceEnv::require("MERIDIAN_TEST_POSTGRES_URL");
  if (!url) {
    if (HasFailure()) FAIL();
    GTEST_SKIP();
  }
  meridian::testing::FreshDatabase db(*url, "meridian_sent_polls");
  auto pool = database::Pool::open(db.dsn());
  ASSERT_TRUE(pool) << pool.error().message();
  auto polls = poll::NewPollService(*pool, *loggers_);
  // polls_ is a plain pointer and the local variable remains the owner. The service is rebuilt
  // afterwards so that it is made with this poll service in place.
  polls_ = polls.get();
  service_ = makeService();
  PollStruct p;
  p.Number = "5511988887777";
  p.Question = "Lunch?";
  p.Options = {"yes", "no"};
  auto sent = service_->SendPoll(p, inst_);
  ASSERT_TRUE(sent) << sent.error().message();
  // The lookup uses the instance and the id from the send's result, and gives hashes of the
  // options and not their texts.
  auto kept = polls->GetPollOptions({}, inst_.Id, sent->Info.ID);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, poll::PollOptionHashes({"yes", "no"}));
  // The service goes first, while the poll service and the pool are still alive. The pool is
  // closed next, before db leaves scope at the end of the test.
  service_.reset();
  (*pool)->close();
}

// A status post takes no recipient: it goes to status@broadcast and is published as SendStatus.
// The text post brings its own id, which must be kept; the image post brings none and gets the
// generated one.
TEST_F(MediaSendTest, StatusPostsGoToTheBroadcastAndPublishSendStatus) {
  StatusTextStruct t{"bom dia", "3EB0STATUS"};
  auto sent = service_->SendStatusText(t, inst_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Info.Chat.String(), "status@broadcast");
  EXPECT_EQ(sent->Info.Type, "StatusTextMessage");
  EXPECT_EQ(sent->Info.ID, "3EB0STATUS");
  auto calls = uploader_->recorded();
  EXPECT_EQ(calls.back(), "SendMessage status@broadcast");
  ASSERT_EQ(runtime_.payloads.size(), 1u);
  // The queue name here is plain "sendstatus", while an ordinary send publishes under the instance
  // id followed by ".sendmessage".
  EXPECT_EQ(runtime_.calls.back(), "CallWebhook " + inst_.Id + " sendstatus");
  ASSERT_EQ(runtime_.events.size(), 1u);
  EXPECT_EQ(runtime_.events.back(), "SendStatus status@broadcast");
  json::value ev = json::parse(runtime_.payloads[0]);
  EXPECT_EQ(ev.at("event").as_string(), "SendStatus");
  EXPECT_EQ(ev.at("instanceToken").as_string(), "tok-alice");
  // The whole text is compared, so both the order of the members and the presence of the empty
  // ones are fixed for a post that quotes nothing.
  EXPECT_EQ(json::serialize(ev.at("data").at("MessageContextInfo")),
            R"({"stanzaID":"","participant":"","quotedMessage":{"conversation":""}})");
  EXPECT_EQ(json::serialize(ev.at("data").at("Message")), R"({"extendedTextMessage":{"text":"bom dia"}})");

  StatusMediaStruct m{"image", "", "", ""};
  auto image = service_->SendStatusMediaFile(m, toBytes(media::testing::generatedImage(90, 60, ".webp")), inst_);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->Info.Type, "ImageMessage");
  EXPECT_EQ(image->Info.ID, "3EB0GENERATED");
  // The picture handed in is WebP and is sent as JPEG. The caption was left empty, yet the field
  // has to be present in the message.
  EXPECT_EQ(uploader_->sent.back().imagemessage().mimetype(), "image/jpeg");
  EXPECT_TRUE(uploader_->sent.back().imagemessage().has_caption());
  json::value media = json::parse(runtime_.payloads.back()).at("data").at("Message").at("imageMessage");
  // Starts empty, which sorts before any non-empty name, so the first member passes; from then on
  // each name must be strictly greater than the one before.
  std::string previous;
  for (const auto& kv : media.as_object()) {
    EXPECT_LT(previous, std::string(kv.key())) << "members sorted by name";
    previous = std::string(kv.key());
  }
  // One webhook call for each of the two posts that succeeded; a call to the global queues would
  // be recorded here too and raise the count.
  EXPECT_EQ(runtime_.calls.size(), 2u) << "global queues are off";

  ScriptedServer server;
  StatusMediaStruct url{"video", server.url("/gone.mp4"), "", ""};
  auto gone = service_->SendStatusMediaUrl(url, inst_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "failed to download file: HTTP status 404");
  // The type is compared by case, and before the download: /x has no scripted answer, so fetching
  // it first would have produced a 404 message instead.
  StatusMediaStruct wrongType{"Image", server.url("/x"), "", ""};
  EXPECT_EQ(service_->SendStatusMediaUrl(wrongType, inst_).error().message(), "type must be 'image' or 'video'");
}

// A request through the handler: its answer status and body.
std::pair<int, std::string> call(SendHandler& h, void (SendHandler::*route)(server::Context&),
                                 const instance::Instance& inst, const std::string& contentType,
                                 const std::string& body, parlo::util::Context caller = {}) {
  // The request and the response are locals that the context works on, so the answer can be read
  // from res once the route has returned.
  server::Request req;
  req.caller = std::move(caller);
  req.method = "POST";
  req.headers.set("Content-Type", contentType);
  req.body = body;
  server::Response res;
  server::Context c(req, res);
  // The handler gets its instance through the context under this key, so it must be set before the
  // route is called.
  c.set("instance", inst);
  (h.*route)(c);
  return {res.status, res.body};
}

// A form whose "file" is an upload, or (plainFile) a plain field of that name.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields, bool plainFile = false) {
  // The boundary is fixed to B, so the request's Content-Type has to name the same one. Values are
  // inserted unescaped and must not contain a boundary line themselves.
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--B\r\nContent-Disposition: form-data; name=\"" + k + "\"";
    // The filename attribute is what makes a part an upload. Without it, a part named "file" is an
    // ordinary text field, which the plainFile cases rely on.
    if (k == "file" && !plainFile) body += "; filename=\"f.bin\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + v + "\r\n";
  }
  // With no fields the body is just this closing line.
  return body + "--B--\r\n";
}

// Runs the delayed routes with a caller that has already gone. The delay of 60000 ms should then
// end at once, the answer is a 500 with the text of ErrCallerGone, and no message reaches the
// client.
TEST_F(MediaSendTest, ASendWhoseCallerWentAwayDuringItsDelayIsNotSent) {
  auto h = NewSendHandler(*service_);
  auto [caller, gone] = parlo::util::withCancel(parlo::util::Context());
  // Cancelled before the first request, so the outcome does not depend on timing.
  gone();
  const std::string png = parlo::util::Base64Encode(toBytes(media::testing::generatedImage(20, 20, ".png")));
  struct Case {
    const char* why;
    void (SendHandler::*route)(server::Context&);
    std::string contentType, body;
  } cases[] = {
      {"text", &SendHandler::SendText, "application/json", R"({"number":"1","text":"hi","delay":60000})"},
      {"link", &SendHandler::SendLink, "application/json", R"({"number":"1","text":"hi","title":"t","delay":60000})"},
      {"media from Base64", &SendHandler::SendMedia, "application/json",
       R"({"number":"1","type":"image","url":")" + png + R"(","delay":60000})"},
      {"media from a form", &SendHandler::SendMedia, "multipart/form-data; boundary=B",
       form({{"number", "1"}, {"type", "document"}, {"delay", "60000"}, {"file", "abc"}})},
      {"location", &SendHandler::SendLocation, "application/json",
       R"({"number":"1","latitude":1,"longitude":2,"address":"a","name":"n","delay":60000})"},
      {"contact", &SendHandler::SendContact, "application/json",
       R"({"number":"1","vcard":{"fullName":"A","phone":"2"},"delay":60000})"},
      {"poll", &SendHandler::SendPoll, "application/json",
       R"({"number":"1","question":"q","options":["a","b"],"delay":60000})"},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(*h, c.route, inst_, c.contentType, c.body, caller);
    EXPECT_EQ(status, 500) << c.why << ": " << body;
    EXPECT_NE(body.find(ErrCallerGone.text), std::string::npos) << c.why << ": " << body;
  }
  EXPECT_TRUE(uploader_->sent.empty());
}

// Shows which check answers first. A body may have several things wrong, and the error must name
// the earliest: the first case lacks its number and has "x" as its URL, and the number is
// reported. Field errors give 400; the GIF passes the handler's checks and is refused further on,
// which gives 500.
TEST_F(MediaSendTest, HandlersCheckTheirFieldsInOrder) {
  auto h = NewSendHandler(*service_);
  const std::string j = "application/json";
  const std::string mp = "multipart/form-data; boundary=B";
  // The delay case uses 2147483648, one more than the largest signed 32-bit value. In the
  // capital-scheme case the text is not taken as a URL, so it is decoded as Base64 and fails
  // there.
  struct Case {
    const char* why;
    void (SendHandler::*route)(server::Context&);
    std::string contentType, body;
    int status;
    std::string error;  // contained in the answer
  } cases[] = {
      {"media: number first", &SendHandler::SendMedia, j, R"({"url":"x","type":"image"})", 400,
       "phone number is required"},
      {"media: url", &SendHandler::SendMedia, j, R"({"number":"1","type":"image"})", 400, "URL is required"},
      {"media: capital scheme is Base64", &SendHandler::SendMedia, j,
       R"({"number":"1","type":"image","url":"HTTPS://h/x.png"})", 400, "invalid base64 encoding"},
      {"media: a data URL is no Base64", &SendHandler::SendMedia, j,
       R"({"number":"1","type":"image","url":"data:image/png;base64,AAAA"})", 400, "invalid base64 encoding"},
      {"media: null body binds as empty", &SendHandler::SendMedia, j, "null", 400, "phone number is required"},
      {"form: type", &SendHandler::SendMedia, mp, form({{"number", "1"}}), 400, "media type is required"},
      {"form: delay past 32 bits", &SendHandler::SendMedia, mp,
       form({{"number", "1"}, {"type", "image"}, {"delay", "2147483648"}}), 400, "invalid delay"},
      {"form: file", &SendHandler::SendMedia, mp, form({{"number", "1"}, {"type", "image"}}), 400, "file is required"},
      {"form: a GIF", &SendHandler::SendMedia, mp,
       form({{"number", "1"}, {"type", "image"}, {"file", media::testing::generatedImage(4, 4, ".gif")}}), 500,
       "Invalid file format: 'image/gif'"},
      {"sticker", &SendHandler::SendSticker, j, R"({"number":"1"})", 400, "sticker is required"},
      {"location: a missing latitude", &SendHandler::SendLocation, j,
       R"({"number":"1","longitude":2,"address":"a","name":"n"})", 400, "latitude is required"},
      {"location: address", &SendHandler::SendLocation, j, R"({"number":"1","latitude":0,"longitude":0})", 400,
       "address is required"},
      {"contact", &SendHandler::SendContact, j, R"({"number":"1","vcard":{"phone":"5511"}})", 400,
       "contact full name is required"},
      {"poll", &SendHandler::SendPoll, j, R"({"number":"1","question":"q","options":["a"]})", 400,
       "minimum 2 options are required"},
      {"status text", &SendHandler::SendStatusText, j, R"({"id":"x"})", 400, "text is required"},
      {"status media url", &SendHandler::SendStatusMedia, j, R"({"type":"image"})", 400, "url is required"},
      {"status media type", &SendHandler::SendStatusMedia, mp, form({{"type", "Image"}}), 400,
       "type must be 'image' or 'video'"},
      {"form: a body that is no form has no number", &SendHandler::SendMedia, mp, "not a form", 400,
       "phone number is required"},
      {"status form: a body that is no form has no type", &SendHandler::SendStatusMedia, mp, "not a form", 400,
       "media type is required"},
      {"form: a plain field named file is no file", &SendHandler::SendMedia, mp,
       form({{"number", "1"}, {"type", "image"}, {"file", media::testing::generatedImage(4, 4, ".png")}}, true), 400,
       "file is required"},
      {"status form: a plain field named file is no file", &SendHandler::SendStatusMedia, mp,
       form({{"type", "image"}, {"file", media::testing::generatedImage(4, 4, ".png")}}, true), 400,
       "file is required"},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(*h, c.route, inst_, c.contentType, c.body);
    EXPECT_EQ(status, c.status) << c.why << ": " << body;
    EXPECT_NE(body.find(c.error), std::string::npos) << c.why << ": " << body;
  }
  // A location at 0, 0 is sent.
  auto [status, body] = call(*h, &SendHandler::SendLocation, inst_, j,
                             R"({"number":"5511988887777","latitude":0,"longitude":0,"address":"a","name":"n"})");
  // Together with the missing-latitude case this shows that coordinates are tested for presence: 0
  // is accepted, an absent field is not.
  EXPECT_EQ(status, 200) << body;
}

// The empty delay must count as no delay and not as an invalid one, and repeated mention fields
// with spaces or trailing commas must not make the request fail. The file and the caption have to
// arrive unchanged.
TEST_F(MediaSendTest, FormFieldsReachTheService) {
  auto h = NewSendHandler(*service_);
  const std::string png = media::testing::generatedImage(10, 10, ".png");
  auto [status, body] = call(*h, &SendHandler::SendMedia, inst_, "multipart/form-data; boundary=B",
                             form({{"number", "5511988887777"},
                                   {"type", "image"},
                                   {"caption", "hi"},
                                   {"delay", ""},
                                   {"mentionedJid", "a@s.whatsapp.net, b@s.whatsapp.net"},
                                   {"mentionedJid", "c@s.whatsapp.net,,"},
                                   {"file", png}}));
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(uploader_->uploads.back().data, png);
  EXPECT_EQ(uploader_->sent.back().imagemessage().caption(), "hi");
}

}  // namespace
}  // namespace meridian::sendmessage::testing
