#include "pkg/sendMessage/link_preview.h"

#include "parlo/http/http_client.h"
#include "pkg/sendMessage/send_fixture_test.h"
#include "testing/page_server.h"

namespace meridian::sendmessage::testing {
namespace {

TEST(FindURL, TakesTheFirstAddressUpToTheFirstCharacterOutsideTheSet) {
  struct Case {
    const char* why;
    std::string text, want;
  };
  const Case cases[] = {
      {"a fragment is not part of the address", "see https://example.com/a?b=1#frag now", "https://example.com/a?b=1"},
      {"the first of two", "http://one.test and https://two.test", "http://one.test"},
      {"no address", "just words, no link", ""},
      {"a scheme with nothing after it is no address", "http:// nothing", ""},
      {"a space ends it", "go to https://x.test/path more", "https://x.test/path"},
      {"a quote ends it", "\"https://q.test/\"", "https://q.test/"},
      {"braces, bar, tilde and backquote end it", "https://a.test/b{c https://d.test/~e", "https://a.test/b"},
      {"non-ASCII ends it", "https://caf\xc3\xa9.test", "https://caf"},
      {"parentheses, stars, commas and percent escapes stay", "(https://w.test/a_(b)*,%20c)",
       "https://w.test/a_(b)*,%20c)"},
      {"upper-case scheme is not matched", "HTTPS://up.test", ""},
      {"ftp is not a web address", "ftp://files.test then http://web.test", "http://web.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(findURL(c.text), c.want) << c.why;
}

TEST(ParseLinkMetadata, ReadsTitleDescriptionAndImageAsThePageGivesThem) {
  struct Case {
    const char* why;
    std::string html;
    LinkMetadata want;
  };
  const Case cases[] = {
      {"the usual tags",
       R"(<html><head><title>Hello</title><meta property="og:description" content="Desc">
        <meta property="og:image" content="http://img.test/a.jpg"></head></html>)",
       {"Hello", "Desc", "http://img.test/a.jpg"}},
      {"a name description is used", R"(<meta name="description" content="By name">)", {"", "By name", ""}},
      {"meta never sets the title", R"(<meta property="og:title" content="T"><p>x</p>)", {"", "", ""}},
      {"later tags replace earlier ones, empty contents do not",
       R"(<title>A</title><title>B</title><meta name="description" content="one">
        <meta name="description" content="two"><meta name="description" content="">)",
       {"B", "two", ""}},
      {"an empty page", "", {"", "", ""}},
      {"the title's first child only", "<title>Caf&eacute; <b>x</b></title>", {"Caf\xc3\xa9 ", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = parseLinkMetadata(c.html);
    EXPECT_EQ(got.title, c.want.title) << c.why;
    EXPECT_EQ(got.description, c.want.description) << c.why;
    EXPECT_EQ(got.image, c.want.image) << c.why;
  }
}

class SendLinkTest : public SendServiceTest {
 protected:
  LinkStruct link(const std::string& text) {
    LinkStruct l;
    l.Number = "5511988887777";
    l.Text = text;
    return l;
  }
  meridian::testing::PageServer pages_;
};

TEST_F(SendLinkTest, ThePagesPreviewFillsTheMessage) {
  pages_.page("/img.jpg", "IMAGEBYTES", 200, "image/jpeg");
  pages_.page("/article",
              "<title>Article</title><meta property=\"og:description\" content=\"About it\">"
              "<meta property=\"og:image\" content=\"" +
                  pages_.url("/img.jpg") + "\">");
  auto l = link("read " + pages_.url("/article") + "#part2 please");
  l.Title = "ignored";
  l.Url = "http://never.fetched.test/";
  auto sent = service_->SendLink(l, inst_);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto& ext = client_->sent.at(0).extendedtextmessage();
  EXPECT_EQ(ext.text(), l.Text);
  EXPECT_EQ(ext.matchedtext(), pages_.url("/article"));
  EXPECT_EQ(ext.title(), "Article");
  EXPECT_EQ(ext.description(), "About it");
  EXPECT_EQ(ext.jpegthumbnail(), "IMAGEBYTES");
  EXPECT_EQ(ext.previewtype(), WAWebProtobufsE2E::ExtendedTextMessage::VIDEO);
  EXPECT_EQ(pages_.requested(), (std::vector<std::string>{"/article", "/img.jpg"}));
}

TEST_F(SendLinkTest, WithoutAnAddressTheRequestsOwnFieldsAreUsed) {
  pages_.page("/own.jpg", "OWN", 200, "image/jpeg");
  auto l = link("no link here");
  l.Title = "My title";
  l.Description = "My description";
  l.ImgUrl = pages_.url("/own.jpg");
  ASSERT_TRUE(service_->SendLink(l, inst_));
  const auto& ext = client_->sent.at(0).extendedtextmessage();
  EXPECT_EQ(ext.title(), "My title");
  EXPECT_EQ(ext.description(), "My description");
  EXPECT_TRUE(ext.has_matchedtext());
  EXPECT_EQ(ext.matchedtext(), "");
  EXPECT_EQ(ext.jpegthumbnail(), "OWN");
}

TEST_F(SendLinkTest, APageWithoutImageDropsTheRequestsImage) {
  pages_.page("/plain", "<title>Plain</title>");
  auto l = link(pages_.url("/plain"));
  l.ImgUrl = pages_.url("/never.jpg");
  ASSERT_TRUE(service_->SendLink(l, inst_));
  const auto& ext = client_->sent.at(0).extendedtextmessage();
  EXPECT_FALSE(ext.has_jpegthumbnail());
  EXPECT_TRUE(ext.has_description());
  EXPECT_EQ(pages_.requested(), std::vector<std::string>{"/plain"});
}

TEST_F(SendLinkTest, AFailedFetchIsTriedOnEveryAttemptAndSendsNothing) {
  pages_.page("/gone", "<title>Not here</title>", 404);
  auto r = service_->SendLink(link(pages_.url("/gone")), inst_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("404"), std::string::npos) << r.error().message();
  EXPECT_TRUE(client_->sent.empty());
  EXPECT_EQ(pages_.requested().size(), 3u);
  EXPECT_TRUE(waits().empty()) << "a failed fetch moves on at once";

  pages_.page("/page", "<meta property=\"og:image\" content=\"" + pages_.url("/img-gone") + "\">");
  r = service_->SendLink(link(pages_.url("/page")), inst_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(client_->sent.empty()) << "an image that is not served is not sent as a thumbnail";

  pages_.page("/ftp", "<meta property=\"og:image\" content=\"ftp://files.test/a.jpg\">");
  r = service_->SendLink(link(pages_.url("/ftp")), inst_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(parlo::http::ErrSchemeNotAllowed)) << r.error().message();
}

TEST_F(SendLinkTest, APageBeyondTheSizeCapIsRefused) {
  pages_.page("/big", "<title>" + std::string(4096, 'x') + "</title>");
  LinkPreviewOptions small;
  small.maxPageBytes = 1024;
  auto r = fetchLinkMetadata(pages_.url("/big"), small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(parlo::http::ErrResponseTooLarge)) << r.error().message();
}

}  // namespace
}  // namespace meridian::sendmessage::testing
