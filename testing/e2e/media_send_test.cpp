// Media and the simpler kinds sent through the gateway's /send routes: from one linked test
// instance to another through the peer program, where they arrive, are downloaded and decode.
#include "parlo/util/base64.h"
#include "pkg/sendMessage/media/sniff/sniff.h"
#include "testing/e2e/e2e_fixture.h"
#include "testing/eventually.h"
#include "testing/media/media_test_support.h"

using meridian::testing::eventually;

namespace meridian::testing::e2e {
namespace {

using sendmessage::media::detectContentType;
namespace mt = sendmessage::media::testing;

// Drives the send routes of one linked instance and checks the event that the other instance
// publishes. postJson or postForm makes the request; arrived then checks the answer, keeps it in
// lastSent_ and finds the receiver's event by the id in that answer; decoded turns the event's
// Base64 back into bytes to compare with the source. The test takes mark() before a send, so that
// the search starts at that point and cannot pick up an earlier event. Refused media are checked
// last, from a table of answers.
class MediaSend : public MessageEvents {
 protected:
  // A POST of a multipart form with the instance's token; fields named "file" are file parts.
  parlo::http::Response postForm(const std::string& path, const std::string& token,
                                 const std::vector<std::pair<std::string, std::string>>& fields) {
    // The form is written by hand. The pair type and audio becomes the line --formboundary, a
    // Content-Disposition line with name="type", a blank line, audio and a line end. Values go in
    // raw, so one that contained the boundary line would cut its own part short.
    std::string body;
    for (const auto& [k, v] : fields) {
      body += "--formboundary\r\nContent-Disposition: form-data; name=\"" + k + "\"";
      // The filename is what marks a part as a file. Its content type is the generic one, so it
      // tells the receiver nothing about the payload.
      if (k == "file") body += "; filename=\"upload.bin\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + v + "\r\n";
    }
    body += "--formboundary--\r\n";
    parlo::http::Request req;
    req.method = "POST";
    req.url = api(path);
    // The boundary named here must be the text used in the body above, or the parts cannot be told
    // apart.
    req.headers = {{"apikey", token}, {"Content-Type", "multipart/form-data; boundary=formboundary"}};
    req.body = std::move(body);
    req.totalTimeout = std::chrono::seconds(120);
    auto r = parlo::http::perform({}, req);
    if (r) return *r;
    // A transport error becomes a response with the error text as body, so the caller's status
    // check fails and prints the reason.
    parlo::http::Response failed;
    failed.body = r.error().message();
    return failed;
  }
  parlo::http::Response postJson(const std::string& path, const std::string& token, const json::object& body) {
    return httpCall("POST", api(path), token, json::serialize(body));
  }
  // The message as the receiving instance published it, by the id the send answered.
  std::optional<json::value> arrived(const Account& to, const parlo::http::Response& sent, size_t from) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
    // method must return one. After a failed send it still goes on to the lookup, and the caller's
    // ASSERT_TRUE ends the test if no event is found.
    EXPECT_EQ(sent.status, 200) << sent.body;
    lastSent_ = parsed(sent.body);
    const std::string id = text(parsed(sent.body), {"data", "Info", "ID"});
    EXPECT_FALSE(id.empty()) << sent.body;
    return messageEvent(to.id, id, from);
  }
  // The parsed answer of the latest send that went through arrived; the next such send overwrites
  // it, so read it before then.
  json::value lastSent_;
  static std::string decoded(const json::value& msg) {
    // Input that does not decode gives an empty string, which then fails the comparison with a
    // non-empty source.
    auto b = parlo::util::Base64Decode(text(msg, {"data", "Message", "base64"}));
    return b ? std::string(b->begin(), b->end()) : std::string();
  }
  static std::string b64(const std::string& s) {
    return parlo::util::Base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
};

TEST_F(MediaSend, EveryKindReachesTheOtherInstanceAndBadMediaAreRefused) {
  Peer& peer = startPeer();
  startMeridian(peer, {{"PARLO_MEDIA_CA_FILE", peer.mediaCAFile}, {"WEBHOOK_FILES", "true"}});
  // Gives eight digits whatever the process id, from 10000000 to 89999999: process 12345 gets
  // 10012345, and the first account the number 491510012345. The different prefixes keep the two
  // accounts apart.
  const std::string base = std::to_string(10000000 + ::getpid() % 80000000);
  const Account a = link(peer, "media-a", "4915" + base);
  const Account b = link(peer, "media-b", "4914" + base);
  ASSERT_FALSE(a.id.empty() || b.id.empty());
  const std::string tokA = "tok-" + a.name;

  // Serves the two images below. /missing is given no answer here, and the refusals at the end
  // count on a 404 for it.
  mt::ScriptedServer files;
  const std::string png = mt::generatedImage(320, 240, ".png");
  files.answer("/pic.png", {200, "image/png", png});
  files.answer("/sticker.jpg", {200, "image/jpeg", mt::generatedImage(128, 128, ".jpg")});

  // The second instance takes messages once its pre-keys are at the service.
  ASSERT_TRUE(eventually(
      [&] {
        // Tries are real sends, repeated until the first 200. The sends below are not retried, so
        // they depend on this wait having succeeded.
        return postJson("/send/text", tokA, {{"number", b.number}, {"text", "hello"}}).status == 200;
      },
      30s, 300ms));

  // An image from a URL, with its preview.
  size_t from = mark();
  // The send is an argument, so it has been answered before arrived starts to look, and the mark
  // was taken before both.
  auto msg = arrived(
      b,
      postJson("/send/media", tokA,
               {{"number", b.number}, {"type", "image"}, {"url", files.url("/pic.png")}, {"caption", "from a url"}}),
      from);
  ASSERT_TRUE(msg) << seen();
  EXPECT_EQ(text(*msg, {"data", "Message", "imageMessage", "caption"}), "from a url");
  EXPECT_EQ(text(*msg, {"data", "Message", "imageMessage", "mimetype"}), "image/png");
  // The thumbnail is read from the sender's answer, not from the event.
  EXPECT_FALSE(text(lastSent_, {"data", "Message", "imageMessage", "JPEGThumbnail"}).empty());
  // The full bytes are compared: a PNG sent as an image must arrive without being encoded again.
  EXPECT_EQ(decoded(*msg), png);

  // A voice note uploaded in a form, converted by ffmpeg.
  from = mark();
  // No URL is given here; the WAV bytes travel in the form's file part.
  msg = arrived(
      b,
      postForm("/send/media", tokA, {{"number", b.number}, {"type", "audio"}, {"file", mt::generatedTone(2.0, "wav")}}),
      from);
  ASSERT_TRUE(msg) << seen();
  EXPECT_EQ(text(*msg, {"data", "Message", "audioMessage", "mimetype"}), "audio/ogg; codecs=opus");
  EXPECT_EQ(text(*msg, {"data", "Message", "audioMessage", "PTT"}), "true");
  // The two seconds of the generated tone, which the text helper hands over as a string.
  EXPECT_EQ(text(*msg, {"data", "Message", "audioMessage", "seconds"}), "2");
  // The mimetype above is only a label. Sniffing the bytes shows that the WAV input really became
  // an Ogg file.
  EXPECT_EQ(detectContentType(decoded(*msg)), "application/ogg");

  // A PDF in Base64, with a preview of its first page.
  const std::string pdf = mt::tinyPdf(400, 300);
  from = mark();
  // The url field also takes the content itself in Base64, as it does here with the PDF.
  msg = arrived(b,
                postJson("/send/media", tokA,
                         {{"number", b.number}, {"type", "document"}, {"url", b64(pdf)}, {"filename", "page.pdf"}}),
                from);
  ASSERT_TRUE(msg) << seen();
  EXPECT_EQ(text(*msg, {"data", "Message", "documentMessage", "fileName"}), "page.pdf");
  EXPECT_EQ(text(*msg, {"data", "Message", "documentMessage", "mimetype"}), "application/pdf");
  auto thumb = parlo::util::Base64Decode(text(lastSent_, {"data", "Message", "documentMessage", "JPEGThumbnail"}));
  // Checks both that the Base64 decodes and that something is in it, before the bytes are sniffed.
  ASSERT_TRUE(thumb && !thumb->empty());
  EXPECT_EQ(detectContentType(*thumb), "image/jpeg");
  EXPECT_EQ(decoded(*msg), pdf);

  // A sticker made from an image URL.
  from = mark();
  msg =
      arrived(b, postJson("/send/sticker", tokA, {{"number", b.number}, {"sticker", files.url("/sticker.jpg")}}), from);
  ASSERT_TRUE(msg) << seen();
  // The source was a JPEG, so this type shows that a conversion took place.
  EXPECT_EQ(text(*msg, {"data", "Message", "stickerMessage", "mimetype"}), "image/webp");

  // A location on the equator, a contact card and a poll.
  from = mark();
  msg = arrived(
      b,
      postJson(
          "/send/location", tokA,
          {{"number", b.number}, {"latitude", 0}, {"longitude", -49.5}, {"name", "Marco"}, {"address", "Equador"}}),
      from);
  ASSERT_TRUE(msg) << seen();
  EXPECT_EQ(text(*msg, {"data", "Message", "locationMessage", "name"}), "Marco");
  // Zero is a valid latitude. Code that took 0 for a missing value would refuse the send or drop
  // the field.
  EXPECT_FALSE(text(*msg, {"data", "Message", "locationMessage", "degreesLatitude"}).empty()) << "0 is sent";
  from = mark();
  msg = arrived(
      b,
      postJson("/send/contact", tokA,
               {{"number", b.number},
                {"vcard", {{"fullName", "Ana Souza"}, {"organization", "Acme; Inc"}, {"phone", "5511977776666"}}}}),
      from);
  ASSERT_TRUE(msg) << seen();
  EXPECT_EQ(text(*msg, {"data", "Message", "contactMessage", "displayName"}), "Ana Souza");
  // A semicolon separates the components of a vCard ORG value, so the one inside the name must be
  // escaped: Acme; Inc becomes Acme\; Inc, and the last semicolon ends the component.
  EXPECT_NE(text(*msg, {"data", "Message", "contactMessage", "vcard"}).find("ORG:Acme\\; Inc;"), std::string::npos);
  from = mark();
  msg = arrived(b,
                postJson("/send/poll", tokA,
                         {{"number", b.number}, {"question", "Lunch?"}, {"options", {"yes", "no"}}, {"maxAnswer", 1}}),
                from);
  ASSERT_TRUE(msg) << seen();
  EXPECT_EQ(text(*msg, {"data", "Message", "pollCreationMessage", "name"}), "Lunch?");

  // Status posts reach the status audience and publish "SendStatus".
  auto audience = httpCall("POST", peer.control + "/accounts/" + a.number + "/status-audience", "",
                           json::serialize(json::object{{"numbers", {b.number}}}));
  // The audience must be in place before the posts below, because their requests name no
  // recipient.
  ASSERT_EQ(audience.status, 200) << audience.body;
  from = mark();
  auto posted = postJson("/send/status/text", tokA, {{"text", "bom dia"}});
  EXPECT_EQ(posted.status, 200) << posted.body;
  // The runtime takes the event in; the instance's subscription groups do not name it, so it
  // goes no further than that here.
  EXPECT_TRUE(logHas(a.id, "eventType SendStatus"));
  // Status posts do not pass through arrived, so the id is taken from the answer here and
  // lastSent_ keeps the poll's answer.
  auto seenByB = messageEvent(b.id, text(parsed(posted.body), {"data", "Info", "ID"}), from);
  ASSERT_TRUE(seenByB) << seen();
  EXPECT_EQ(text(*seenByB, {"data", "Info", "Chat"}), "status@broadcast");
  from = mark();
  auto postedImage = postForm("/send/status/media", tokA, {{"type", "image"}, {"caption", "sol"}, {"file", png}});
  EXPECT_EQ(postedImage.status, 200) << postedImage.body;
  auto image = messageEvent(b.id, text(parsed(postedImage.body), {"data", "Info", "ID"}), from);
  ASSERT_TRUE(image) << seen();
  EXPECT_EQ(text(*image, {"data", "Message", "imageMessage", "caption"}), "sol");
  EXPECT_EQ(decoded(*image), png);

  // Bad media.
  struct Bad {
    // Names the case in the failure output.
    const char* why;
    // Filled while the array is built, so the requests have all been made, in table order, before
    // the loop starts.
    parlo::http::Response answer;
    int status;
    // A part of the error text, not the whole: some entries stop at a colon, after which the
    // details of the failed decoding or conversion follow.
    std::string error;
  } bad[] = {
      {"a URL answering 404 with a page",
       postJson("/send/media", tokA, {{"number", b.number}, {"type", "document"}, {"url", files.url("/missing")}}), 500,
       "failed to download file: HTTP status 404"},
      {"a non-image as image",
       postJson("/send/media", tokA, {{"number", b.number}, {"type", "image"}, {"url", b64("just text")}}), 500,
       "Invalid file format: 'text/plain'"},
      {"a broken audio file",
       postForm("/send/media", tokA, {{"number", b.number}, {"type", "audio"}, {"file", "not audio"}}), 500,
       "error during conversion: "},
      {"a sticker page", postJson("/send/sticker", tokA, {{"number", b.number}, {"sticker", files.url("/missing")}}),
       500, "failed to convert image to WebP: failed to decode image: "},
      {"capital scheme",
       postJson("/send/media", tokA, {{"number", b.number}, {"type", "image"}, {"url", "HTTP://x/y.png"}}), 400,
       "invalid base64 encoding"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(c.answer.status, c.status) << c.why << ": " << c.answer.body;
    EXPECT_NE(text(parsed(c.answer.body), {"error"}).find(c.error), std::string::npos)
        << c.why << ": " << c.answer.body;
  }
}

}  // namespace
}  // namespace meridian::testing::e2e
