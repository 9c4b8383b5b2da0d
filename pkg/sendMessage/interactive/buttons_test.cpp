/*
 * Pins the button rules, the JSON parameters and the finished messages for the three shapes. The
 * clock is the fixed kNow and media comes from a fake that serves registered URLs and records
 * attempts, so a test can tell a header that failed from one that was never requested. Whole
 * messages are compared as golden text, with the random secret and pix reference replaced by
 * placeholders. Some smaller tests check single fields, mainly to tell an unset field from an
 * empty one.
 */
#include "pkg/sendMessage/interactive/buttons.h"

#include <regex>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/sendMessage/interactive/fake_media_fixture_test.h"

namespace meridian::sendmessage::interactive {
namespace {

using parlo::util::WallTime;

// 2026-12-16T10:00:00.123456789Z
const WallTime kNow{std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(1797415200123456789))};

// Fills the three fields most cases share; a test sets URL, phone number, copy code or pix data
// afterwards where its button type needs them.
Button button(std::string type, std::string display = "", std::string id = "") {
  Button b;
  b.Type = std::move(type);
  b.DisplayText = std::move(display);
  b.Id = std::move(id);
  return b;
}

// Runs a table of button types through the check alone, and the refused rows through the message
// builder as well.
TEST(ButtonCombination, TheFirstBrokenRuleIsTheError) {
  // A null error in a row means the combination is accepted.
  const parlo::util::ErrorCode* none = nullptr;
  struct Case {
    const char* why;
    std::vector<std::string> types;
    const parlo::util::ErrorCode* error;
  };
  // The rows sit on the edges of the rules: three against four replies, lists that break two rules
  // at once, and spellings that differ in case alone. Four replies with a link would break the
  // mixing rule too, so that row proves the count comes first.
  const Case cases[] = {
      {"three quick replies are the most", {"reply", "reply", "reply"}, none},
      {"a fourth quick reply is refused", {"reply", "reply", "reply", "reply"}, &ErrTooManyReplyButtons},
      {"the count is checked before mixing", {"reply", "reply", "reply", "reply", "url"}, &ErrTooManyReplyButtons},
      {"quick replies do not mix with links", {"reply", "url"}, &ErrReplyMixedWithOthers},
      {"a capitalised reply is of no known type", {"Reply", "reply"}, &ErrReplyMixedWithOthers},
      {"an upper-case url is of no known type", {"reply", "URL"}, &ErrReplyMixedWithOthers},
      {"pix is not an other type, so the pix rule answers", {"reply", "pix"}, &ErrPixNotAlone},
      {"two pix buttons", {"pix", "pix"}, &ErrPixNotAlone},
      {"pix with a link", {"url", "pix"}, &ErrPixNotAlone},
      {"pix alone", {"pix"}, none},
      {"links, calls, copies and unknown types mix freely", {"url", "call", "copy", "Reply", ""}, none},
      {"no buttons at all", {}, none},
  };
  for (const auto& c : cases) {
    std::vector<Button> buttons;
    for (const auto& t : c.types) buttons.push_back(button(t));
    auto r = CheckButtonCombination(buttons);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(r) << c.why << ": " << r.error().message();
      continue;
    }
    // ASSERT leaves the test here, because the lines below read an error that must exist.
    ASSERT_FALSE(r) << c.why;
    // Both the identity and the text are compared, so another error with the same words would not
    // pass.
    EXPECT_TRUE(r.error().is(*c.error)) << c.why;
    EXPECT_EQ(r.error().message(), c.error->text) << c.why;
    // The builder refuses the request with the same error before building anything.
    ButtonStruct req;
    // Nothing but the buttons is set: the refusal must not depend on the number, title or media.
    req.Buttons = buttons;
    FakeHeaderMedia media;
    auto built = BuildButtonMessage(req, media, kNow);
    ASSERT_FALSE(built) << c.why;
    EXPECT_TRUE(built.error().is(*c.error)) << c.why;
  }
  // The table compares against the constants themselves and would not notice a changed text. These
  // lines spell the texts out, since they can reach the client.
  EXPECT_EQ(std::string(ErrTooManyReplyButtons.text), "máximo de 3 botões do tipo 'reply' permitidos");
  EXPECT_EQ(std::string(ErrReplyMixedWithOthers.text),
            "botões do tipo 'reply' não podem ser misturados com outros tipos");
  EXPECT_EQ(std::string(ErrPixNotAlone.text), "botão do tipo 'pix' não pode ser combinado com outros botões");
}

// Compares the parameter strings character by character, so key order, missing spaces and escaping
// all count, not just the JSON value.
TEST(NativeFlowButton, ParametersAreCompactJsonInKeyOrder) {
  Button url = button("url", "Site");
  url.URL = "https://example.test/a?b=1";
  Button call = button("call", "Ligar");
  call.PhoneNumber = "+5511999990000";
  Button copy = button("copy", "Copiar", "c1");
  copy.CopyCode = "CODE-9";
  // Three copy buttons cover the fallbacks: copy has an id and a code, copyNoCode has an id that
  // also serves as its code, and copyBare has neither and gets a stamped id with an empty code.
  Button copyNoCode = button("copy", "Copiar", "c2");
  Button copyBare = button("copy", "Copiar");
  struct Case {
    const char* why;
    Button in;
    const char* name;
    const char* params;
  };
  // The stamped id ends in the full nanosecond value of kNow, which shows that the time comes from
  // the argument and not from the system clock.
  const Case cases[] = {
      {"reply", button("reply", "Sim", "yes"), "quick_reply", R"({"display_text":"Sim","id":"yes"})"},
      {"a link repeats its address", url, "cta_url",
       R"({"display_text":"Site","merchant_url":"https://example.test/a?b=1","url":"https://example.test/a?b=1"})"},
      {"call", call, "cta_call", R"({"display_text":"Ligar","phone_number":"+5511999990000"})"},
      {"copy with its code", copy, "cta_copy", R"({"copy_code":"CODE-9","display_text":"Copiar","id":"c1"})"},
      {"copy without a code copies its id", copyNoCode, "cta_copy",
       R"({"copy_code":"c2","display_text":"Copiar","id":"c2"})"},
      {"copy without id or code: a stamped id, an empty code", copyBare, "cta_copy",
       R"({"copy_code":"","display_text":"Copiar","id":"copy_1797415200123456789"})"},
      {"a quote in the text stays valid JSON", button("reply", "say \"hi\"", "q"), "quick_reply",
       R"({"display_text":"say \"hi\"","id":"q"})"},
  };
  for (const auto& c : cases) {
    auto b = NativeFlowButtonOf(c.in, kNow);
    EXPECT_EQ(b.name(), c.name) << c.why;
    EXPECT_EQ(b.buttonparamsjson(), c.params) << c.why;
    // Guards the quoted-text row in particular: a badly escaped quote would make the string
    // unparsable.
    EXPECT_NO_THROW(boost::json::parse(b.buttonparamsjson())) << c.why;
  }
  // Checks presence, not emptiness: for an unknown type the fields must never be set, even though
  // the button has a display text and an id.
  for (const char* unknown : {"Reply", "URL", "", "link"}) {
    auto b = NativeFlowButtonOf(button(unknown, "x", "y"), kNow);
    EXPECT_FALSE(b.has_name()) << unknown;
    EXPECT_FALSE(b.has_buttonparamsjson()) << unknown;
  }
}

// The title is filled in so that its absence from the golden text proves that this shape drops it.
TEST(ButtonMessage, ReplyButtonsAloneGoAsQuickRepliesWithoutTheTitle) {
  ButtonStruct req;
  req.Number = "5511999990000@s.whatsapp.net";
  req.Title = "Not carried";
  req.Description = "Escolha";
  req.Footer = "Rodape";
  req.Buttons = {button("reply", "Sim", "y"), button("reply", "Não", "n"), button("reply", "Talvez", "m")};
  req.ImageUrl = "img";
  req.VideoUrl = "vid";
  FakeHeaderMedia media;
  // Both URLs can be served, so a missing video is due to the choice of the image and not to a
  // failed fetch.
  media.serve("img", 1234);
  media.serve("vid", 999);
  auto built = BuildButtonMessage(req, media, kNow);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->MessageType, "ButtonsMessage");
  // The secret is random, so it appears as a placeholder. The buttons keep the order of the
  // request, and the image fields come from what the fake returned for "img".
  EXPECT_EQ(structureOf(built->Message), R"golden(messageContextInfo {
  messageSecret: "<secret>"
}
documentWithCaptionMessage {
  message {
    buttonsMessage {
      imageMessage {
        URL: "https://media.test/img"
        mimetype: "image/jpeg"
        fileSHA256: "sha:img"
        fileLength: 1234
        mediaKey: "key:img"
        fileEncSHA256: "enc:img"
        directPath: "/v/img"
      }
      contentText: "Escolha"
      footerText: "Rodape"
      buttons {
        buttonID: "y"
        buttonText {
          displayText: "Sim"
        }
        type: RESPONSE
      }
      buttons {
        buttonID: "n"
        buttonText {
          displayText: "Não"
        }
        type: RESPONSE
      }
      buttons {
        buttonID: "m"
        buttonText {
          displayText: "Talvez"
        }
        type: RESPONSE
      }
      headerType: IMAGE
    }
  }
}
)golden");
  // The recipient is a single user, so the bot node follows the business node.
  EXPECT_EQ(nodesOf(built->AdditionalNodes),
            "<biz><interactive type=\"native_flow\" v=\"1\"><native_flow name=\"quick_reply\"/></interactive></biz>\n"
            "<bot biz_bot=\"1\"/>\n");
  ASSERT_EQ(media.attempts.size(), 1u);  // the image wins; the video is not fetched
  EXPECT_EQ(media.attempts[0].type, parlo::MediaTypeImage);
}

// Covers the two paths the golden test above leaves out: an image that cannot be fetched, and a
// video used because no image was given.
TEST(ButtonMessage, QuickReplyHeaderMediaFailsSilently) {
  ButtonStruct req;
  req.Number = "5511999990000";
  req.Description = "d";
  req.Footer = "f";
  req.Buttons = {button("reply", "Sim", "y")};
  {
    // A failed image sends no header, and the video is not tried in its place.
    req.ImageUrl = "broken";
    // The fake can serve the video but not "broken", so a fallback to the video would show up as a
    // header and as a second attempt.
    req.VideoUrl = "vid";
    FakeHeaderMedia media;
    media.serve("vid", 10);
    auto built = BuildButtonMessage(req, media, kNow);
    ASSERT_TRUE(built);
    const auto& m = built->Message.documentwithcaptionmessage().message().buttonsmessage();
    // Header type and header media are set separately in the builder, so both must be seen to stay
    // empty.
    EXPECT_EQ(m.headertype(), WAWebProtobufsE2E::ButtonsMessage::EMPTY);
    EXPECT_EQ(m.header_case(), WAWebProtobufsE2E::ButtonsMessage::HEADER_NOT_SET);
    EXPECT_EQ(media.attempts.size(), 1u);
  }
  {
    // With the image URL empty the builder takes the video branch; the rest of the request is
    // reused from the block above.
    req.ImageUrl.clear();
    // A new fake starts with no recorded attempts, so at(0) below is the video's attempt.
    FakeHeaderMedia media;
    media.serve("vid", 10);
    auto built = BuildButtonMessage(req, media, kNow);
    ASSERT_TRUE(built);
    const auto& m = built->Message.documentwithcaptionmessage().message().buttonsmessage();
    EXPECT_EQ(m.headertype(), WAWebProtobufsE2E::ButtonsMessage::VIDEO);
    EXPECT_EQ(m.videomessage().mimetype(), "video/mp4");
    EXPECT_EQ(m.videomessage().filelength(), 10u);
    EXPECT_EQ(media.attempts.at(0).type, parlo::MediaTypeVideo);
  }
}

// A group recipient, mixed buttons and a header URL in one request: the group gets no bot node,
// and the header URL must be ignored.
TEST(ButtonMessage, OtherButtonsGoAsANativeFlowWithoutHeader) {
  ButtonStruct req;
  req.Number = "120363000000000000@g.us";
  req.Title = "Loja";
  req.Description = "Veja";
  req.Footer = "Rodape";
  Button url = button("url", "Site");
  url.URL = "https://example.test";
  Button call = button("call", "Ligar");
  call.PhoneNumber = "+5511";
  // "Reply" with a capital is an unknown type, so it does not break the mixing rule, and it yields
  // the empty buttons entry in the golden text.
  req.Buttons = {url, call, button("Reply", "odd", "o")};
  req.ImageUrl = "img";
  FakeHeaderMedia media;
  media.serve("img", 1);
  auto built = BuildButtonMessage(req, media, kNow);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->MessageType, "InteractiveMessage");
  // The body joins title and description, with the title between asterisks, and templateId is kNow
  // cut down to milliseconds: 1797415200123.
  EXPECT_EQ(structureOf(built->Message), R"golden(messageContextInfo {
  messageSecret: "<secret>"
}
documentWithCaptionMessage {
  message {
    interactiveMessage {
      body {
        text: "*Loja*\n\nVeja\n"
      }
      footer {
        text: "Rodape"
      }
      nativeFlowMessage {
        buttons {
          name: "cta_url"
          buttonParamsJSON: "{\"display_text\":\"Site\",\"merchant_url\":\"https://example.test\",\"url\":\"https://example.test\"}"
        }
        buttons {
          name: "cta_call"
          buttonParamsJSON: "{\"display_text\":\"Ligar\",\"phone_number\":\"+5511\"}"
        }
        buttons {
        }
        messageParamsJSON: "{\"from\":\"api\",\"templateId\":1797415200123}"
        messageVersion: 1
      }
    }
  }
}
)golden");
  // A group recipient gets the biz node alone.
  EXPECT_EQ(nodesOf(built->AdditionalNodes),
            "<biz><interactive type=\"native_flow\" v=\"1\"><native_flow name=\"mixed\"/></interactive></biz>\n");
  // The fake could have served "img", so an empty list of attempts proves that this shape never
  // asks for it.
  EXPECT_TRUE(media.attempts.empty());
}

// An empty list passes the combination check and matches neither replies nor pix, so it ends in
// the native-flow shape.
TEST(ButtonMessage, AnEmptyListIsAMixedNativeFlowAndAnEmptyDescriptionLeavesTheTitleAlone) {
  ButtonStruct req;
  req.Number = "5511999990000";
  req.Title = "Só título";
  req.Footer = "f";
  FakeHeaderMedia media;
  auto built = BuildButtonMessage(req, media, kNow);
  ASSERT_TRUE(built);
  const auto& m = built->Message.documentwithcaptionmessage().message().interactivemessage();
  // Without a description the body ends at the closing asterisk; the two line breaks belong to the
  // description.
  EXPECT_EQ(m.body().text(), "*Só título*");
  EXPECT_EQ(m.nativeflowmessage().buttons_size(), 0);
  // The bare number, without a server part, is also treated as a single user, hence a second node.
  EXPECT_EQ(built->AdditionalNodes.size(), 2u);
  EXPECT_EQ(built->AdditionalNodes[0].GetChildByTag({"interactive", "native_flow"}).AttrGetter().String("name"),
            "mixed");
  EXPECT_EQ(built->AdditionalNodes[1].Tag, "bot");
}

// The payload with its random reference taken out, after checking the reference's form.
std::string withoutReference(const std::string& params) {
  // The custom delimiter is needed because the pattern itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. The pattern demands exactly 11
  // upper-case letters or digits.
  static const std::regex reference(R"re("reference_id":"([A-Z0-9]{11})")re");
  std::smatch m;
  // A reference of another form is reported here with the whole payload; the text then goes back
  // unchanged and the golden comparison fails too.
  EXPECT_TRUE(std::regex_search(params, m, reference)) << params;
  return std::regex_replace(params, reference, R"("reference_id":"<ref>")");
}

// Covers the full payload, the changing reference and the key type mapping. The button's display
// text and id are both "ignored", and neither may turn up in the result.
TEST(PixButton, PaymentPayloadGolden) {
  Button pix = button("pix", "ignored", "ignored");
  pix.Currency = "BRL";
  // The quotes in the name check that it is escaped inside the nested object.
  pix.Name = "Loja \"Boa\"";
  pix.KeyType = "random";
  pix.Key = "123e4567-e89b-12d3-a456-426614174000";
  const std::string params = PixPaymentParamsJSON(pix);
  // The adjacent literals join into one line of JSON. Every amount has the value 0, and the key
  // type "random" comes out as "EVP".
  EXPECT_EQ(withoutReference(params),
            R"({"currency":"BRL","order":{"items":[{"amount":{"offset":100,"value":0},"name":"","quantity":0,)"
            R"("sale_amount":{"offset":100,"value":0}}],"order_type":"ORDER","status":"pending",)"
            R"("subtotal":{"offset":100,"value":0}},"payment_settings":[{"pix_static_code":)"
            R"({"key":"123e4567-e89b-12d3-a456-426614174000","key_type":"EVP","merchant_name":"Loja \"Boa\""},)"
            R"("type":"pix_static_code"}],"reference_id":"<ref>","share_payment_status":false,)"
            R"("total_amount":{"offset":100,"value":0},"type":"physical-goods"})");
  // The same button is built twice and must get two different references.
  EXPECT_NE(boost::json::parse(params).at("reference_id"),
            boost::json::parse(PixPaymentParamsJSON(pix)).at("reference_id"));

  // The first row holds the known names; the second holds values that must pass unchanged, among
  // them other spellings and an empty one.
  const std::pair<const char*, const char*> keyTypes[] = {
      {"cpf", "CPF"}, {"cnpj", "CNPJ"},   {"email", "EMAIL"},   {"phone", "PHONE"}, {"random", "EVP"},
      {"CPF", "CPF"}, {"Email", "Email"}, {"RANDOM", "RANDOM"}, {"", ""},           {"chave", "chave"},
  };
  for (const auto& [in, out] : keyTypes) {
    pix.KeyType = in;
    auto v = boost::json::parse(PixPaymentParamsJSON(pix));
    EXPECT_EQ(v.at("payment_settings").at(0).at("pix_static_code").at("key_type"), out) << in;
  }
}

// Description, footer and image are set so that their absence from the golden text and from the
// fetch attempts can be checked.
TEST(PixButton, PaymentShapeCarriesTheTitleAloneAndTheOrderDetailsFlow) {
  ButtonStruct req;
  req.Number = "5511999990000";
  req.Title = "Pague aqui";
  req.Description = "not carried";
  req.Footer = "not carried";
  req.ImageUrl = "img";
  Button pix = button("pix");
  pix.Currency = "BRL";
  pix.Name = "Loja";
  pix.KeyType = "cpf";
  pix.Key = "12345678900";
  req.Buttons = {pix};
  FakeHeaderMedia media;
  media.serve("img", 1);
  auto built = BuildButtonMessage(req, media, kNow);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->MessageType, "InteractiveMessage");
  // A copy to edit: the random reference sits inside a JSON string in the button, so it has to be
  // replaced there before the message is compared as text.
  auto message = built->Message;
  auto* flow = message.mutable_documentwithcaptionmessage()
                   ->mutable_message()
                   ->mutable_interactivemessage()
                   ->mutable_nativeflowmessage();
  // Must hold before buttons(0) is read on the next line.
  ASSERT_EQ(flow->buttons_size(), 1);
  flow->mutable_buttons(0)->set_buttonparamsjson(withoutReference(flow->buttons(0).buttonparamsjson()));
  EXPECT_EQ(structureOf(message), R"golden(messageContextInfo {
  messageSecret: "<secret>"
}
documentWithCaptionMessage {
  message {
    interactiveMessage {
      body {
        text: "Pague aqui"
      }
      nativeFlowMessage {
        buttons {
          name: "payment_info"
          buttonParamsJSON: "{\"currency\":\"BRL\",\"order\":{\"items\":[{\"amount\":{\"offset\":100,\"value\":0},\"name\":\"\",\"quantity\":0,\"sale_amount\":{\"offset\":100,\"value\":0}}],\"order_type\":\"ORDER\",\"status\":\"pending\",\"subtotal\":{\"offset\":100,\"value\":0}},\"payment_settings\":[{\"pix_static_code\":{\"key\":\"12345678900\",\"key_type\":\"CPF\",\"merchant_name\":\"Loja\"},\"type\":\"pix_static_code\"}],\"reference_id\":\"<ref>\",\"share_payment_status\":false,\"total_amount\":{\"offset\":100,\"value\":0},\"type\":\"physical-goods\"}"
        }
        messageParamsJSON: "{\"native_flow_name\":\"order_details\",\"version\":1}"
        messageVersion: 1
      }
    }
  }
}
)golden");
  EXPECT_EQ(nodesOf(built->AdditionalNodes),
            "<biz><interactive type=\"native_flow\" v=\"1\"><native_flow name=\"payment_info\"/></interactive></biz>\n"
            "<bot biz_bot=\"1\"/>\n");
  EXPECT_TRUE(media.attempts.empty());

  // Builds the same request again without a title: the body must be missing altogether, not
  // present with an empty text.
  req.Title.clear();
  built = BuildButtonMessage(req, media, kNow);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->Message.documentwithcaptionmessage().message().interactivemessage().has_body());
}

// Request and time are the same for both messages, so a difference can only come from the secret
// being drawn anew for each build.
TEST(ButtonMessage, EveryMessageHasAFreshSecret) {
  ButtonStruct req;
  req.Buttons = {button("reply", "a", "b")};
  FakeHeaderMedia media;
  auto a = BuildButtonMessage(req, media, kNow);
  auto b = BuildButtonMessage(req, media, kNow);
  // Both results must be successful before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Message.messagecontextinfo().messagesecret(), b->Message.messagecontextinfo().messagesecret());
}

}  // namespace
}  // namespace meridian::sendmessage::interactive
