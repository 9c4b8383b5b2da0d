/*
 * Checks how channel, GraphQL, sticker pack and passkey records are read from JSON and, for all
 * but the sticker packs, written back. The tests parse literal texts through one helper, look at
 * single fields, and compare serialized output with an exact text. They pin down the forms that
 * are easy to break: numbers held in strings, folded enum case, null against empty, and the two
 * base64 alphabets. Several cases also fix which inputs must be refused.
 */
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "parlo/types/graphql.h"
#include "parlo/types/json.h"
#include "parlo/types/newsletter.h"
#include "parlo/types/passkey.h"
#include "parlo/types/sticker_pack.h"

namespace parlo::types {
namespace {

namespace json = boost::json;

// Boost.JSON writes no spaces and keeps keys in insertion order, so comparing with these texts
// also fixes the order of the fields.
std::string channelJSON(const json::value& v) { return json::serialize(v); }

// Text that is not JSON at all makes json::parse throw, so a failed result from here always
// concerns the kind or form of a value.
template <class T>
util::Result<T> read(std::string_view text) {
  return FromJSON<T>(json::parse(text));
}

// A channel's metadata as the service answers a metadata query: mixed-case enums, the
// follower count inside a string, times as Unix texts and a key this record does not know.
constexpr std::string_view kNewsletterAnswer = R"({
  "id": "120363144038483540@newsletter",
  "state": {"type": "ACTIVE"},
  "thread_metadata": {
    "creation_time": "1688746895",
    "invite": "0029Va4K0PZ5a245NkngBA2M",
    "name": {"text": "Meridian News", "id": "1", "update_time": "1688746895012345"},
    "description": {"text": "", "id": "", "update_time": "0"},
    "subscribers_count": "1234",
    "verification": "Verified",
    "picture": {"url": "", "id": "7", "type": "IMAGE", "direct_path": "/v/t61.24694-24/1", "hash": "AQID"},
    "preview": {"id": "8", "type": "PREVIEW", "direct_path": "/v/t61.24694-24/2"},
    "settings": {"reaction_codes": {"value": "ALL"}},
    "unknown_key": [1, 2]
  },
  "viewer_metadata": {"mute": "ON", "role": "Subscriber"}
})";

// The written text differs from the answer on purpose: enums come back in lower case, unknown_key
// is gone, and the preview gains an empty url and a null hash that the answer did not have.
TEST(NewsletterRecordsTest, ReadsTheServiceAnswerAndWritesItBack) {
  auto m = read<NewsletterMetadata>(kNewsletterAnswer);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->ID.String(), "120363144038483540@newsletter");
  EXPECT_EQ(m->State.Type, "active");
  ASSERT_TRUE(m->ViewerMeta.has_value());
  EXPECT_EQ(m->ViewerMeta->Mute, "on");
  EXPECT_EQ(m->ViewerMeta->Role, "subscriber");
  EXPECT_EQ(m->ThreadMeta.VerificationState, "verified");
  // Only the four channel enums fold case; other texts stay as sent.
  EXPECT_EQ(m->ThreadMeta.Settings.ReactionCodes.Value, "ALL");
  EXPECT_EQ(m->ThreadMeta.Picture->Type, "IMAGE");
  EXPECT_EQ(m->ThreadMeta.SubscriberCount, 1234);
  EXPECT_EQ(m->ThreadMeta.CreationTime.Unix(), 1688746895);
  // The update time is in microseconds: 1688746895012345 is 1688746895 s and 012345 us, hence
  // 12345000 ns. The creation time above is in whole seconds.
  EXPECT_EQ(m->ThreadMeta.Name.UpdateTime.Nanosecond(), 12345000);
  // The text "0" stands for no time and must give the zero Time, which is written as "0" again.
  EXPECT_TRUE(m->ThreadMeta.Description.UpdateTime.IsZero());
  EXPECT_EQ(channelJSON(ToJSON(*m)),
            R"({"id":"120363144038483540@newsletter","state":{"type":"active"},"thread_metadata":{)"
            R"("creation_time":"1688746895","invite":"0029Va4K0PZ5a245NkngBA2M",)"
            R"("name":{"text":"Meridian News","id":"1","update_time":"1688746895012345"},)"
            R"("description":{"text":"","id":"","update_time":"0"},"subscribers_count":"1234",)"
            R"("verification":"verified",)"
            R"("picture":{"url":"","id":"7","type":"IMAGE","direct_path":"/v/t61.24694-24/1","hash":"AQID"},)"
            R"("preview":{"url":"","id":"8","type":"PREVIEW","direct_path":"/v/t61.24694-24/2","hash":null},)"
            R"("settings":{"reaction_codes":{"value":"ALL"}}},"viewer_metadata":{"mute":"on","role":"subscriber"}})");
  // Reading the normalized text must give an equal record, so folding the case a second time
  // changes nothing.
  auto again = read<NewsletterMetadata>(channelJSON(ToJSON(*m)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *m);
}

// Each case holds a single key, so absent keys are shown to be accepted as well. A bare number,
// trailing characters or a sign without digits must fail, while null is allowed for the optional
// viewer_metadata.
TEST(NewsletterRecordsTest, FieldFormsRefuseOtherKinds) {
  struct Case {
    std::string_view json;
    bool ok;
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"({"thread_metadata":{"subscribers_count":"12"}})", true},
           {R"({"thread_metadata":{"subscribers_count":12}})", false},
           {R"({"thread_metadata":{"subscribers_count":"12x"}})", false},
           {R"({"thread_metadata":{"creation_time":1688746895}})", false},
           {R"({"thread_metadata":{"creation_time":"-"}})", false},
           {R"({"id":5})", false},
           {R"({"state":"ACTIVE"})", false},
           {R"({"viewer_metadata":null})", true},
       }) {
    auto m = read<NewsletterMetadata>(c.json);
    EXPECT_EQ(m.has_value(), c.ok) << c.json << (m ? "" : ": " + m.error().message());
  }
  auto bad = read<NewsletterMetadata>(R"({"thread_metadata":{"subscribers_count":12}})");
  ASSERT_FALSE(bad.has_value());
  // Each level puts its own key in front of the inner error, so the message reads from the
  // outermost key to the cause.
  EXPECT_EQ(bad.error().message(),
            "failed to read \"thread_metadata\": failed to read \"subscribers_count\": "
            "JSON value is not a number inside a string");
  // A default record writes its zero time and count as the text "0", and a missing picture as null
  // instead of leaving the key out.
  NewsletterThreadMetadata zero;
  const auto v = ToJSON(zero);
  EXPECT_EQ(channelJSON(v.at("creation_time")), R"("0")");
  EXPECT_EQ(channelJSON(v.at("subscribers_count")), R"("0")");
  EXPECT_EQ(channelJSON(v.at("picture")), "null");
  // One second before the epoch is a real time and must not be mixed up with the zero Time, which
  // is written as "0".
  zero.CreationTime = Time::Unix(-1);
  EXPECT_EQ(channelJSON(ToJSON(zero).at("creation_time")), R"("-1")");
  auto back = read<NewsletterText>(R"({"update_time":"-1"})");
  ASSERT_TRUE(back.has_value());
  // Minus one microsecond is held as second -1 plus 999999000 ns, since the nanosecond part counts
  // upwards from the lower second.
  EXPECT_EQ(back->UpdateTime, Time::Unix(-1, 999999000));
}

TEST(GraphQLRecordsTest, ErrorTextsAndUnwrap) {
  auto resp = read<GraphQLResponse>(R"({"data":{"xwa2_newsletter":null},"errors":[
      {"message":"Rate limited","path":["xwa2_newsletter"],
       "extensions":{"error_code":429,"is_retryable":true,"severity":"CRITICAL"}},
      {"message":"Not found","extensions":{"error_code":404,"severity":"WARNING"}}]})");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // The data part stays plain JSON, and a null inside it is kept even when errors come with it.
  EXPECT_EQ(channelJSON(resp->Data), R"({"xwa2_newsletter":null})");
  ASSERT_EQ(resp->Errors.size(), 2u);
  EXPECT_EQ(resp->Errors[0].Path, std::vector<std::string>{"xwa2_newsletter"});
  EXPECT_TRUE(resp->Errors[0].Extensions.IsRetryable);
  EXPECT_EQ(resp->Errors[0].Error(), "429 Rate limited (CRITICAL)");
  // The list's text is that of its first error plus the number of the rest: two errors give "1
  // other". A single error gets no suffix, and an empty list gives an empty text.
  EXPECT_EQ(resp->Errors.Error(), "429 Rate limited (CRITICAL) (and 1 other errors)");
  EXPECT_EQ(GraphQLErrors{}.Error(), "");
  EXPECT_EQ(GraphQLErrors{resp->Errors[1]}.Error(), "404 Not found (WARNING)");

  const auto all = resp->Errors.AsError();
  EXPECT_EQ(all.message(), resp->Errors.Error());
  // The combined error carries the whole list as a typed detail, so a caller can get at the codes
  // without parsing the message. Unwrap below does the same for each error by itself.
  ASSERT_NE(all.as<GraphQLErrorsDetail>(), nullptr);
  EXPECT_EQ(all.as<GraphQLErrorsDetail>()->errors, resp->Errors);
  const auto each = resp->Errors.Unwrap();
  ASSERT_EQ(each.size(), 2u);
  EXPECT_EQ(each[1].message(), "404 Not found (WARNING)");
  ASSERT_NE(each[1].as<GraphQLErrorDetail>(), nullptr);
  EXPECT_EQ(each[1].as<GraphQLErrorDetail>()->error.Extensions.ErrorCode, 404);
  // The second error came without path and is_retryable; they are written as null and false.
  EXPECT_EQ(channelJSON(ToJSON(resp->Errors[1])),
            R"({"extensions":{"error_code":404,"is_retryable":false,"severity":"WARNING"},)"
            R"("message":"Not found","path":null})");
}

TEST(StickerPackRecordsTest, ReadsTheMetadataAnswer) {
  auto packs = read<std::vector<StickerPack>>(R"([{
      "sticker-pack-id": "4d1f", "name": "Cats", "publisher": "Meridian", "file-size": "104857",
      "stickers": [{"media-key": "AAEC", "enc-file-hash": "AwQ=", "file-hash": "BQY=",
                    "direct-path": "/v/t62.15575-24/1", "file-size": 20480, "mimetype": "image/webp",
                    "height": 512, "width": 512, "emojis": ["😺"], "sticker-hash-without-meta": "Bw=="},
                   null],
      "animated": 1, "lottie": 0, "preview-image-ids": ["a", "b"], "tray-image-id": "t"}])");
  ASSERT_TRUE(packs.has_value()) << packs.error().message();
  ASSERT_EQ(packs->size(), 1u);
  const StickerPack& pack = packs->front();
  EXPECT_EQ(pack.FileSize, "104857");
  EXPECT_EQ(pack.Animated, 1);
  // The null entry keeps its place as an empty optional, so positions in the list match the
  // answer.
  ASSERT_EQ(pack.Stickers.size(), 2u);
  EXPECT_FALSE(pack.Stickers[1].has_value());
  const StickerPackItem& item = *pack.Stickers[0];
  EXPECT_EQ(item.GetDirectPath(), "/v/t62.15575-24/1");
  // These are padded standard base64: "AAEC" is 0, 1, 2 and "AwQ=" is 3, 4. Each field has
  // different bytes, so mixing up the encrypted and the plain hash would show.
  EXPECT_EQ(item.GetMediaKey(), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(item.GetFileEncSHA256(), (std::vector<std::uint8_t>{3, 4}));
  EXPECT_EQ(item.GetFileSHA256(), (std::vector<std::uint8_t>{5, 6}));
  EXPECT_EQ(item.GetFileSizeBytes(), 20480);
  EXPECT_EQ(item.Emojis, std::vector<std::string>{"😺"});
  // The pack's size is a text and a sticker's a number: each refuses the other's form.
  EXPECT_FALSE(read<StickerPack>(R"({"file-size": 104857})").has_value());
  EXPECT_FALSE(read<StickerPackItem>(R"({"file-size": "20480"})").has_value());
  EXPECT_FALSE(read<StickerPackItem>(R"({"media-key": "AAEC!"})").has_value());
}

TEST(PasskeyRecordsTest, UnpaddedURLBytesBothWays) {
  auto key = read<WebAuthnPublicKey>(R"({"challenge":"-_8A","timeout":60000,"rpId":"web.whatsapp.com",
      "allowCredentials":[{"id":"AQ","type":"public-key","transports":["internal","hybrid"]}],
      "userVerification":"required","extensions":{"appid":"https://x","largeBlob":{"read":true}}})");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // In the URL alphabet - is 62 and _ is 63, so "-_8A" gives the bits of fb ff 00. The same bytes
  // in the standard alphabet, "+/8A", are refused below.
  EXPECT_EQ(key->Challenge, (URLBytes{0xfb, 0xff, 0x00}));
  EXPECT_EQ(key->Timeout, 60000);
  EXPECT_EQ(key->RelyingPartID, "web.whatsapp.com");
  ASSERT_EQ(key->AllowCredentials.size(), 1u);
  EXPECT_EQ(key->AllowCredentials[0].ID, URLBytes{1});
  // Extensions are kept as JSON, so nested objects come back out unchanged.
  EXPECT_EQ(channelJSON(key->Extensions.at("largeBlob")), R"({"read":true})");
  EXPECT_EQ(channelJSON(ToJSON(*key)),
            R"({"challenge":"-_8A","timeout":60000,"rpId":"web.whatsapp.com","allowCredentials":)"
            R"([{"id":"AQ","type":"public-key","transports":["internal","hybrid"]}],"userVerification":"required",)"
            R"("extensions":{"appid":"https://x","largeBlob":{"read":true}}})");
  // Refused in turn: the standard alphabet, padding, padding after a complete group, a lone
  // character that holds only 6 bits, and a space.
  for (std::string_view challenge : {"+/8A", "-_8=", "-_8A====", "A", "-_ 8"}) {
    const std::string text = R"({"challenge":")" + std::string(challenge) + R"("})";
    EXPECT_FALSE(read<WebAuthnPublicKey>(text).has_value()) << challenge;
  }

  // The empty authenticatorData must be written as "" and the unset user handle as null; the two
  // are not the same. The byte fe becomes "_g", without padding.
  WebAuthnResponse resp{
      "AQID", URLBytes{1, 2, 3}, "public-key", {URLBytes{0xfe}, URLBytes{}, URLBytes{0xff, 0xee}, {}}};
  EXPECT_EQ(channelJSON(ToJSON(resp)),
            R"({"id":"AQID","rawId":"AQID","type":"public-key","response":{"clientDataJSON":"_g",)"
            R"("authenticatorData":"","signature":"_-4","userHandle":null}})");
  // Once set, the handle is written like the other byte fields: 00 10 becomes "ABA".
  resp.Response.UserHandle = URLBytes{0x00, 0x10};
  auto back = read<WebAuthnResponse>(channelJSON(ToJSON(resp)));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, resp);
  EXPECT_EQ(channelJSON(ToJSON(resp).at("response").at("userHandle")), R"("ABA")");
}

}  // namespace
}  // namespace parlo::types
