/*
 * Runs button, list and carousel sends, and the HTTP handlers in front of them, against a fake
 * client and a page server that holds the header images. A test fills a request, sends it through
 * the fixture's service and then reads what the client recorded: sent messages, extra nodes and
 * the order of calls. The page server's list of requests shows whether a refused send had already
 * started a download. The fixture's options replace the real thumbnailer and shorten the timeouts.
 */
#include "pkg/sendMessage/service_interactive.h"

#include <boost/json.hpp>

#include "pkg/sendMessage/handler_interactive.h"
#include "pkg/sendMessage/interactive/buttons.h"
#include "testing/page_server.h"
#include "testing/sendmessage/send_fixture.h"

namespace meridian::sendmessage::testing {
namespace {

namespace json = boost::json;

// The fake client, with uploads that succeed and are recorded.
class LoggedUploadClient : public FakeClient {
 public:
  // Records the media type and the plaintext size as one string, so a nine-byte image appears as
  // "Upload WhatsApp Image Keys 9". The fixed URL and the size in the response let tests recognise
  // the upload inside the sent message.
  parlo::util::Result<parlo::UploadResponse> Upload(const parlo::util::Context&, parlo::util::ByteView plaintext,
                                                    const parlo::MediaType& type) override {
    record("Upload " + type + " " + std::to_string(plaintext.size()));
    parlo::UploadResponse r;
    r.URL = "https://mmg.test/up";
    r.DirectPath = "/v/up";
    r.MediaKey = parlo::util::toBytes("key");
    r.FileEncSHA256 = parlo::util::toBytes("enc");
    r.FileSHA256 = parlo::util::toBytes("sha");
    r.FileLength = plaintext.size();
    return r;
  }
};

// Each test gets its own client, options and page server, so recorded calls and page requests
// don't carry over from one test to the next.
class InteractiveSend : public SendServiceTest {
 protected:
  void SetUp() override {
    SendServiceTest::SetUp();
    client_ = std::make_shared<LoggedUploadClient>();
    // The default total limit for header media is 120000 ms; with 5000 ms a page that stalls ends
    // the fetch much sooner.
    options_.fetch.connectTimeout = std::chrono::milliseconds(2000);
    options_.fetch.totalTimeout = std::chrono::milliseconds(5000);
    // The preview text spells out its inputs, so an assertion can check both the byte count and
    // the width the thumbnailer was called with.
    options_.thumbnail = [](parlo::util::ByteView image, int width) -> std::optional<parlo::util::Bytes> {
      return parlo::util::toBytes("thumb " + std::to_string(image.size()) + " " + std::to_string(width));
    };
    // The body is nine bytes long, which is where the 9 in the upload, file length and preview
    // assertions comes from.
    pages_.page("/photo.jpg", "JPEGBYTES", 200, "image/jpeg");
    // The body isn't empty, so a fetch that ignored the 404 status would have something to upload.
    pages_.page("/gone.jpg", "not here", 404, "text/plain");
  }

  // The text follows from the id: "a" gives a button that reads "Option a".
  interactive::Button reply(const std::string& id) {
    interactive::Button b;
    b.Type = "reply";
    b.DisplayText = "Option " + id;
    b.Id = id;
    return b;
  }

  InteractiveOptions options_;
  meridian::testing::PageServer pages_;
};

TEST_F(InteractiveSend, QuickRepliesGoWithTheirHeaderImageAndBusinessNodes) {
  interactive::ButtonStruct req;
  req.Number = "5511988887777";
  req.Title = "t";
  req.Description = "Escolha";
  req.Footer = "f";
  req.Buttons = {reply("a"), reply("b")};
  req.ImageUrl = pages_.url("/photo.jpg");
  auto sent = SendButton(*service_, req, inst_, options_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Info.Type, "ButtonsMessage");
  ASSERT_EQ(client_->sent.size(), 1u);
  // The buttons message is nested inside a document-with-caption message, so it has to be read
  // through that wrapper; the message secret checked below sits on the outer message.
  const auto& m = client_->sent[0].documentwithcaptionmessage().message().buttonsmessage();
  EXPECT_EQ(m.headertype(), WAWebProtobufsE2E::ButtonsMessage::IMAGE);
  EXPECT_EQ(m.imagemessage().url(), "https://mmg.test/up");
  EXPECT_EQ(m.imagemessage().filelength(), 9u);
  EXPECT_FALSE(m.imagemessage().has_jpegthumbnail()) << "button headers carry no preview";
  EXPECT_EQ(m.buttons_size(), 2);
  EXPECT_EQ(client_->sent[0].messagecontextinfo().messagesecret().size(), 32u);
  // These assertions stop the test early, because the lines after them dereference the optional
  // and index into its nodes.
  ASSERT_TRUE(client_->extras[0].AdditionalNodes);
  ASSERT_EQ(client_->extras[0].AdditionalNodes->size(), 2u);
  EXPECT_EQ((*client_->extras[0].AdditionalNodes)[0].Tag, "biz");
  EXPECT_EQ((*client_->extras[0].AdditionalNodes)[1].Tag, "bot");
  // Being first in the record shows that the upload came before the send, as the message needs the
  // URL that the upload returns.
  EXPECT_EQ(client_->recorded().front(), "Upload WhatsApp Image Keys 9");
}

TEST_F(InteractiveSend, ARefusedCombinationFetchesAndSendsNothing) {
  interactive::ButtonStruct req;
  req.Number = "5511988887777";
  // Four reply buttons are enough to bring ErrTooManyReplyButtons. The image URL below points to a
  // page that would load, so an empty request list proves that the buttons were checked before the
  // download.
  req.Buttons = {reply("a"), reply("b"), reply("c"), reply("d")};
  req.ImageUrl = pages_.url("/photo.jpg");
  auto sent = SendButton(*service_, req, inst_, options_);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(interactive::ErrTooManyReplyButtons));
  EXPECT_TRUE(client_->sent.empty());
  EXPECT_TRUE(pages_.requested().empty());
}

TEST_F(InteractiveSend, AnErrorPageIsNoHeader) {
  interactive::ButtonStruct req;
  req.Number = "5511988887777";
  req.Buttons = {reply("a")};
  req.ImageUrl = pages_.url("/gone.jpg");
  // A header that can't be fetched doesn't fail the send: the message still goes out, with its
  // header type set to EMPTY.
  auto sent = SendButton(*service_, req, inst_, options_);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto& m = client_->sent.at(0).documentwithcaptionmessage().message().buttonsmessage();
  EXPECT_EQ(m.headertype(), WAWebProtobufsE2E::ButtonsMessage::EMPTY);
  EXPECT_FALSE(m.has_imagemessage());
  // rfind with position 0 can match only at the start of the string, so it returns 0 exactly when
  // the call begins with "Upload".
  for (const auto& call : client_->recorded()) EXPECT_NE(call.rfind("Upload", 0), 0u) << call;
}

TEST_F(InteractiveSend, AListGoesAsListMessageWithItsNodes) {
  interactive::ListStruct req;
  // The address is a group's, which matters for the node count below: the button test sends to a
  // plain number and sees a "bot" node after "biz".
  req.Number = "120363000000000000@g.us";
  req.Title = "Menu";
  req.Description = "d";
  req.ButtonText = "Abrir";
  req.FooterText = "f";
  // The row has a title but no id, so the builder makes one from the positions of section and row:
  // the first row of the first section becomes "row_0_0".
  req.Sections = {{"S", {{"Row", "", ""}}}};
  auto sent = SendList(*service_, req, inst_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Info.Type, "ListMessage");
  const auto& list = client_->sent.at(0).documentwithcaptionmessage().message().listmessage();
  EXPECT_EQ(list.sections(0).rows(0).rowid(), "row_0_0");
  ASSERT_TRUE(client_->extras[0].AdditionalNodes);
  ASSERT_EQ(client_->extras[0].AdditionalNodes->size(), 1u) << "a group gets the biz node alone";
  EXPECT_EQ((*client_->extras[0].AdditionalNodes)[0].GetChildren().at(0).Tag, "list");
}

TEST_F(InteractiveSend, CarouselCardsCarryUploadedMediaAndPreviews) {
  interactive::CarouselStruct req;
  req.Number = "5511988887777";
  req.Cards.resize(2);
  req.Cards[0].Header.ImageUrl = pages_.url("/photo.jpg");
  // The second card points to the 404 page. It must stay in the carousel without media, rather
  // than being dropped or failing the whole send.
  req.Cards[1].Header.ImageUrl = pages_.url("/gone.jpg");
  req.Quoted = {"3EB0QUOTED", ""};
  auto sent = SendCarousel(*service_, req, inst_, options_);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Info.Type, "InteractiveMessage");
  const auto& cards = client_->sent.at(0).interactivemessage().carouselmessage().cards();
  ASSERT_EQ(cards.size(), 2);
  EXPECT_TRUE(cards[0].header().hasmediaattachment());
  // The 9 is the size of the downloaded image and the 72 is the width the carousel builder asks
  // for.
  EXPECT_EQ(cards[0].header().imagemessage().jpegthumbnail(), "thumb 9 72");
  EXPECT_FALSE(cards[1].header().hasmediaattachment());
  EXPECT_FALSE(client_->extras[0].AdditionalNodes) << "a carousel has no extra nodes";
}

TEST_F(InteractiveSend, ACarouselToAnUnparsableNumberFailsBeforeAnyFetch) {
  interactive::CarouselStruct req;
  // FormatJid is left absent, which still has the number parsed, so this text is refused. The
  // image page exists, which makes the empty request list below meaningful.
  req.Number = "no digits";
  req.Cards.resize(1);
  req.Cards[0].Header.ImageUrl = pages_.url("/photo.jpg");
  auto sent = SendCarousel(*service_, req, inst_, options_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "invalid phone number");
  EXPECT_TRUE(pages_.requested().empty());
  EXPECT_TRUE(client_->sent.empty());
}

// A carousel goes where a list with the same number and flag goes: formatJid false keeps the
// address as written, without the country rules.
TEST_F(InteractiveSend, ACarouselHonoursFormatJidLikeAList) {
  struct Case {
    std::string number;
    std::optional<bool> formatJid;
    std::string to;
  };
  // With true, 5531988887777 loses the 9 after its area code and goes out as 553188887777; with
  // false the same address stays as it is. An absent flag applies the country rules too.
  const Case cases[] = {
      {"5531988887777@s.whatsapp.net", false, "SendMessage 5531988887777@s.whatsapp.net"},
      {"5215512345678@s.whatsapp.net", false, "SendMessage 5215512345678@s.whatsapp.net"},
      {"5531988887777@s.whatsapp.net", true, "SendMessage 553188887777@s.whatsapp.net"},
      {"5215512345678@s.whatsapp.net", std::nullopt, "SendMessage 52512345678@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number + " formatJid " + (c.formatJid ? (*c.formatJid ? "true" : "false") : "absent"));
    interactive::CarouselStruct carousel;
    carousel.Number = c.number;
    carousel.FormatJid = c.formatJid;
    carousel.Cards.resize(1);
    interactive::ListStruct list;
    list.Number = c.number;
    list.FormatJid = c.formatJid;
    list.Sections = {{"S", {{"Row", "", ""}}}};
    // The client is shared by all the cases and its whole record is compared below, so calls from
    // the previous case have to go first.
    client_->calls.clear();
    ASSERT_TRUE(SendCarousel(*service_, carousel, inst_, options_));
    ASSERT_TRUE(SendList(*service_, list, inst_));
    // One entry comes from the carousel and one from the list. The card has no header image, so no
    // upload appears between them.
    EXPECT_EQ(client_->recorded(), (std::vector<std::string>{c.to, c.to}));
  }
}

TEST_F(InteractiveSend, ADisconnectedClientIsTheAnswerOfEveryKind) {
  client_->connected = false;
  interactive::ButtonStruct button;
  button.Number = "5511988887777";
  interactive::ListStruct list;
  list.Number = button.Number;
  interactive::CarouselStruct carousel;
  carousel.Number = button.Number;
  // The braced list runs all three sends, from left to right, before the loop body starts. The
  // list has no sections and the carousel no cards, yet each answer is about the connection,
  // because that is checked first.
  for (const auto& r : {SendButton(*service_, button, inst_, options_), SendList(*service_, list, inst_),
                        SendCarousel(*service_, carousel, inst_, options_)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrClientDisconnected)) << r.error().message();
  }
  EXPECT_TRUE(client_->sent.empty());
}

// The handlers as the routes run them, after authentication stored the instance.
struct Answer {
  int status;
  json::value body;
};

TEST_F(InteractiveSend, HandlersCheckTheRequiredFieldsInOrder) {
  InteractiveHandler h(*service_, options_);
  // Builds a new request and response for each call and stores the instance under the key
  // "instance" before the handler runs. json::parse throws on a body that isn't JSON, which also
  // fails the test.
  auto call = [&](void (InteractiveHandler::*m)(server::Context&), const std::string& body) {
    server::Request req;
    req.method = "POST";
    req.body = body;
    server::Response res;
    server::Context c(req, res);
    c.set("instance", inst_);
    (h.*m)(c);
    return Answer{res.status, json::parse(res.body)};
  };
  using IH = InteractiveHandler;
  struct Case {
    void (IH::*route)(server::Context&);
    const char* body;
    int status;
    const char* error;
  };
  // The first SendButton bodies each add the field that the previous error asked for, which pins
  // the order of the checks. A wrongly typed field is reported ahead of a missing one: the list
  // body with a numeric row title also lacks its own title. Mixed button types give 500, where the
  // field errors give 400.
  const Case cases[] = {
      {&IH::SendButton, R"({})", 400, "phone number is required"},
      {&IH::SendButton, R"({"number":"1"})", 400, "title is required"},
      {&IH::SendButton, R"({"number":"1","title":"t"})", 400, "description is required"},
      {&IH::SendButton, R"({"number":"1","title":"t","description":"d"})", 400, "footer is required"},
      {&IH::SendButton, R"({"number":"1","title":"t","description":"d","footer":"f","buttons":"x"})", 400,
       "json: cannot unmarshal value into field buttons of type []Button"},
      {&IH::SendButton,
       R"({"number":"1","title":"t","description":"d","footer":"f","buttons":[{"type":"reply"},{"type":"url"}]})", 500,
       "botões do tipo 'reply' não podem ser misturados com outros tipos"},
      {&IH::SendList, R"({"number":"1","title":"t","description":"d"})", 400, "footer is required"},
      {&IH::SendList, R"({"number":"1","title":"t","description":"d","footerText":"f"})", 400,
       "button text is required"},
      {&IH::SendList, R"({"number":"1","sections":[{"rows":[{"title":5}]}]})", 400,
       "json: cannot unmarshal number into field title of type string"},
      {&IH::SendCarousel, R"({"cards":[{}]})", 400, "phone number is required"},
      {&IH::SendCarousel, R"({"number":"1","cards":[]})", 400, "at least one card is required"},
      {&IH::SendCarousel, R"({"number":"1","cards":[{"header":"x"}]})", 400,
       "json: cannot unmarshal value into field header of type CarouselCardHeaderStruct"},
  };
  for (const auto& c : cases) {
    auto a = call(c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, (json::value{{"error", c.error}})) << c.body;
  }
  // No case may have reached the client; this also makes the list sent below the first entry in
  // the record.
  EXPECT_TRUE(client_->sent.empty());

  auto ok = call(&IH::SendList,
                 R"({"number":"5511988887777","title":"t","description":"d","footerText":"f","buttonText":"b",)"
                 R"("sections":[{"title":"S","rows":[{"title":"r","rowId":"mine"}]}],"quoted":{"messageId":"Q"}})");
  EXPECT_EQ(ok.status, 200) << json::serialize(ok.body);
  EXPECT_EQ(ok.body.at("message"), "success");
  EXPECT_EQ(ok.body.at("data").at("Info").at("Type"), "ListMessage");
  // A rowId given in the request is kept; a generated one would read "row_0_0" here.
  EXPECT_EQ(client_->sent.at(0).documentwithcaptionmessage().message().listmessage().sections(0).rows(0).rowid(),
            "mine");
}

}  // namespace
}  // namespace meridian::sendmessage::testing
