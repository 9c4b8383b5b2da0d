/*
 * Checks the carousel builders against a fake HeaderMedia that serves only registered addresses
 * and records each request. Table cases cover the buttons and the quote context, a golden text
 * covers the whole message, and the recorded attempts show which media the cards asked for. The
 * recipient tests need no media, since they only parse a number.
 */
#include "pkg/sendMessage/interactive/carousel.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/sendMessage/interactive/fake_media_fixture_test.h"

namespace meridian::sendmessage::interactive {
namespace {

// Each row differs in how Type is written or which field feeds the parameters. Fields a kind does
// not use are filled with "ignored", so a mix-up between Id and CopyCode would show in the JSON.
TEST(CarouselButton, TheUpperCaseTypePicksTheKind) {
  struct Case {
    const char* why;
    CarouselButtonStruct in;
    const char* name;
    const char* params;
  };
  const Case cases[] = {
      {"lower-case url is a link, its address from id",
       {"url", "Site", "https://x.test", "ignored"},
       "cta_url",
       R"({"display_text":"Site","url":"https://x.test"})"},
      {"a call takes its number from id",
       {"CALL", "Ligar", "+5511", ""},
       "cta_call",
       R"({"display_text":"Ligar","phone_number":"+5511"})"},
      {"a copy takes its code and ignores id",
       {"Copy", "Copiar", "ignored", "C0D3"},
       "cta_copy",
       R"({"display_text":"Copiar","copy_code":"C0D3"})"},
      {"an empty type is a reply", {"", "Sim", "yes", ""}, "quick_reply", R"({"display_text":"Sim","id":"yes"})"},
      {"any other type is a reply", {"link", "Ok", "ok", ""}, "quick_reply", R"({"display_text":"Ok","id":"ok"})"},
      {"a quote stays valid JSON",
       {"REPLY", "a \"b\"", "q", ""},
       "quick_reply",
       R"({"display_text":"a \"b\"","id":"q"})"},
  };
  for (const auto& c : cases) {
    auto b = CarouselButtonOf(c.in);
    EXPECT_EQ(b.name(), c.name) << c.why;
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(b.buttonparamsjson(), c.params) << c.why;
    // Boost.JSON throws on malformed input, so this catches broken escaping independently of the
    // expected string.
    EXPECT_NO_THROW(boost::json::parse(b.buttonparamsjson())) << c.why;
  }
}

// The three cards take the three media paths: an image that uploads, an image that fails, and a
// video. The whole message is then compared at once, which also catches fields that should not be
// there.
TEST(CarouselMessage, Golden) {
  CarouselStruct req;
  req.Number = "5511999990000";
  req.Body = "Ofertas";
  req.Quoted = {"QUOTED1", "5511888880000@s.whatsapp.net"};
  CarouselCardStruct withImage;
  // Both addresses are given and both are served, so the image in the golden comes from precedence
  // and not from a failed video.
  withImage.Header = {"Camisa", "R$ 10", "img", "vid"};
  withImage.Body.Text = "Algodão";
  withImage.Footer = "Frete grátis";
  withImage.Buttons = {{"url", "Ver", "https://x.test", ""}};
  CarouselCardStruct broken;
  // This address is never registered with the fake, so the fetch yields nothing; the card must
  // survive with its title and a false media flag.
  broken.Header = {"Calça", "", "broken", ""};
  CarouselCardStruct withVideo;
  withVideo.Header = {"", "", "", "vid"};
  req.Cards = {withImage, broken, withVideo};
  FakeHeaderMedia media;
  media.serve("img", 2048, parlo::util::toBytes("thumb"));
  // The fake drops the stored preview when asked for width 0. Should the builder request a width
  // for video, "never" would turn up in the golden as a thumbnail.
  media.serve("vid", 4096, parlo::util::toBytes("never"));

  auto built = BuildCarouselMessage(req, media);
  EXPECT_EQ(built.MessageType, "InteractiveMessage");
  EXPECT_TRUE(built.AdditionalNodes.empty());
  // Fields print in field-number order, not in the order the builder sets them. A field set to an
  // empty text still prints, as `subtitle: ""` does, while an unset footer or button list leaves
  // no trace.
  EXPECT_EQ(structureOf(built.Message), R"golden(messageContextInfo {
  deviceListMetadata {
  }
}
interactiveMessage {
  body {
    text: "Ofertas"
  }
  carouselMessage {
    cards {
      header {
        title: "Camisa"
        subtitle: "R$ 10"
        imageMessage {
          URL: "https://media.test/img"
          mimetype: "image/jpeg"
          fileSHA256: "sha:img"
          fileLength: 2048
          mediaKey: "key:img"
          fileEncSHA256: "enc:img"
          directPath: "/v/img"
          JPEGThumbnail: "thumb"
        }
        hasMediaAttachment: true
      }
      body {
        text: "Algodão"
      }
      footer {
        text: "Frete grátis"
      }
      nativeFlowMessage {
        buttons {
          name: "cta_url"
          buttonParamsJSON: "{\"display_text\":\"Ver\",\"url\":\"https://x.test\"}"
        }
      }
    }
    cards {
      header {
        title: "Calça"
        subtitle: ""
        hasMediaAttachment: false
      }
      body {
        text: ""
      }
    }
    cards {
      header {
        title: ""
        subtitle: ""
        hasMediaAttachment: true
        videoMessage {
          URL: "https://media.test/vid"
          mimetype: "video/mp4"
          fileSHA256: "sha:vid"
          fileLength: 4096
          mediaKey: "key:vid"
          fileEncSHA256: "enc:vid"
          directPath: "/v/vid"
        }
      }
      body {
        text: ""
      }
    }
    messageVersion: 1
  }
  contextInfo {
    stanzaID: "QUOTED1"
    participant: "5511888880000@s.whatsapp.net"
  }
}
)golden");
  // Each card tries one medium: the image when given, the video only without an image.
  ASSERT_EQ(media.attempts.size(), 3u);
  // Attempts are recorded in call order, so these indexes follow the cards. The first card's "vid"
  // is missing from the list because its image was taken.
  EXPECT_EQ(media.attempts[0].url, "img");
  EXPECT_EQ(media.attempts[0].thumbnailWidth, 72);
  EXPECT_EQ(media.attempts[1].url, "broken");
  EXPECT_EQ(media.attempts[2].url, "vid");
  EXPECT_EQ(media.attempts[2].type, parlo::MediaTypeVideo);
  // The width is checked here as well as through the golden, since 0 is what tells the fetcher to
  // skip the preview.
  EXPECT_EQ(media.attempts[2].thumbnailWidth, 0);
}

// The table varies only the quote; the request has no body, footer or buttons, so each round also
// checks that those parts stay absent.
TEST(CarouselMessage, TheQuoteContextIsAlwaysPresent) {
  CarouselStruct req;
  // One default card is enough: it has no media address, so nothing is fetched, and cards(0)
  // exists for the checks below.
  req.Cards.resize(1);
  FakeHeaderMedia media;
  struct Case {
    const char* why;
    QuotedStruct quoted;
    const char* stanza;
    const char* participant;
  };
  // A null expectation means the field must be unset. The first row gives a participant without a
  // message id, and the participant must then be ignored too.
  const Case cases[] = {
      {"no quote: an empty context", {"", "5511888880000"}, nullptr, nullptr},
      {"a quote without participant", {"Q1", ""}, "Q1", nullptr},
      {"a participant that does not parse is left out", {"Q2", "no digits"}, "Q2", nullptr},
      {"a participant address is kept", {"Q3", "5511888880000@s.whatsapp.net"}, "Q3", "5511888880000@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    req.Quoted = c.quoted;
    auto built = BuildCarouselMessage(req, media);
    const auto& m = built.Message.interactivemessage();
    ASSERT_TRUE(m.has_contextinfo()) << c.why;
    // Presence is compared before the value, because an unset string field reads as empty and
    // would look like one set to "".
    EXPECT_EQ(m.contextinfo().has_stanzaid(), c.stanza != nullptr) << c.why;
    if (c.stanza) {
      EXPECT_EQ(m.contextinfo().stanzaid(), c.stanza) << c.why;
    }
    EXPECT_EQ(m.contextinfo().has_participant(), c.participant != nullptr) << c.why;
    if (c.participant) {
      EXPECT_EQ(m.contextinfo().participant(), c.participant) << c.why;
    }
    EXPECT_FALSE(m.has_body()) << c.why;
    EXPECT_FALSE(m.has_footer()) << c.why;
    EXPECT_FALSE(m.carouselmessage().cards(0).has_nativeflowmessage()) << c.why;
    EXPECT_FALSE(m.carouselmessage().cards(0).has_footer()) << c.why;
  }
}

// The same unparsable number is tried under all three states of the flag, then a proper number
// with the flag absent.
TEST(CarouselRecipient, AnUnparsableNumberFailsUnlessFormatJidIsFalse) {
  CarouselStruct req;
  req.Number = "no digits";
  // Absent and true must behave alike, so both run through the same checks.
  for (std::optional<bool> formatJid : {std::optional<bool>{}, std::optional<bool>{true}}) {
    req.FormatJid = formatJid;
    auto r = CarouselRecipient(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalidPhoneNumber));
    EXPECT_EQ(r.error().message(), "invalid phone number");
  }
  // Only the flag changes here; the text must come back untouched as the user.
  req.FormatJid = false;
  auto r = CarouselRecipient(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->User, "no digits");
  EXPECT_EQ(r->Server, "s.whatsapp.net");
  req.Number = "5511999990000";
  // Clearing the flag matters: left at false, the fallback would give the same server even if
  // parsing had failed.
  req.FormatJid.reset();
  r = CarouselRecipient(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Server, "s.whatsapp.net");
}

}  // namespace
}  // namespace meridian::sendmessage::interactive
