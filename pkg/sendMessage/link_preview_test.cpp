/*
 * Checks link previews at three levels: the address search and the page parser by tables of
 * inputs, the whole path through SendLink, and the two fetch functions called directly. The
 * SendLink tests serve pages from a local server, send one request through the service and then
 * look at the message the client was given and at the paths the server was asked for, in order.
 * The fixture is built anew for each test, so the pages and the request log start afresh.
 */
#include "pkg/sendMessage/link_preview.h"

#include "parlo/http/http_client.h"
#include "testing/page_server.h"
#include "testing/sendmessage/send_fixture.h"

namespace meridian::sendmessage::testing {
namespace {

TEST(FindURL, TakesTheFirstAddressUpToTheFirstCharacterOutsideTheSet) {
  struct Case {
    const char* why;
    std::string text, want;
  };
  // Several cases hold a second candidate or trailing text, so they show where the search stops as
  // well as where it starts. In the ftp case the scheme is passed over only because the search
  // looks for "http".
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
  // The last case relies on the parser making the b tag a child of its own, so the title's first
  // text ends at the space before it.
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

// Builds on the service fixture with a page server and a request that has only a number and a
// text; each test adds the fields it is about.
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
  // The address ends before '#', so "/article" is fetched and matched, while the sent text keeps
  // the fragment.
  auto l = link("read " + pages_.url("/article") + "#part2 please");
  // Title and Url are set to values that must lose: the title comes from the page, and the matched
  // address from the text.
  l.Title = "ignored";
  l.Url = "http://never.fetched.test/";
  auto sent = service_->SendLink(l, inst_);
  // Stops the test here on failure, because reading the first sent message below needs one to
  // exist.
  ASSERT_TRUE(sent) << sent.error().message();
  const auto& ext = client_->sent.at(0).extendedtextmessage();
  EXPECT_EQ(ext.text(), l.Text);
  EXPECT_EQ(ext.matchedtext(), pages_.url("/article"));
  EXPECT_EQ(ext.title(), "Article");
  EXPECT_EQ(ext.description(), "About it");
  EXPECT_EQ(ext.jpegthumbnail(), "IMAGEBYTES");
  EXPECT_EQ(ext.previewtype(), WAWebProtobufsE2E::ExtendedTextMessage::VIDEO);
  // The page has to come first, since the image's address is known only once the page has been
  // read.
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
  // The field is present yet empty, which is a different message from one where it was left unset;
  // hence the two checks.
  EXPECT_TRUE(ext.has_matchedtext());
  EXPECT_EQ(ext.matchedtext(), "");
  EXPECT_EQ(ext.jpegthumbnail(), "OWN");
}

TEST_F(SendLinkTest, APageWithoutImageDropsTheRequestsImage) {
  pages_.page("/plain", "<title>Plain</title>");
  auto l = link(pages_.url("/plain"));
  // This address is given no page. The request log below shows that it was not even asked for, so
  // the request's image is no fallback once a page was read.
  l.ImgUrl = pages_.url("/never.jpg");
  ASSERT_TRUE(service_->SendLink(l, inst_));
  const auto& ext = client_->sent.at(0).extendedtextmessage();
  EXPECT_FALSE(ext.has_jpegthumbnail());
  // The page has no description, yet the field is expected to be set.
  EXPECT_TRUE(ext.has_description());
  EXPECT_EQ(pages_.requested(), std::vector<std::string>{"/plain"});
}

TEST_F(SendLinkTest, APreviewThatCannotBeHadLeavesTheTextToGoWithoutIt) {
  pages_.page("/gone", "<title>Not here</title>", 404);
  // 6 << 20 is 6291456 bytes, which the cases below expect to be beyond the service's caps for
  // pages and for images alike.
  pages_.page("/big", "<title>" + std::string(6 << 20, 'x') + "</title>");
  // The request's own image can really be served, so a wrong fallback to it would show up as a
  // thumbnail as well as in the request log.
  pages_.page("/img.jpg", "IMAGEBYTES", 200, "image/jpeg");
  pages_.page("/big.jpg", std::string(6 << 20, 'j'), 200, "image/jpeg");
  auto withImage = [&](const std::string& image) {
    return "<title>Page</title><meta name=\"description\" content=\"About\"><meta property=\"og:image\" content=\"" +
           image + "\">";
  };
  pages_.page("/image-gone", withImage(pages_.url("/img-gone")));
  pages_.page("/image-big", withImage(pages_.url("/big.jpg")));
  pages_.page("/image-ftp", withImage("ftp://files.test/a.jpg"));
  struct Case {
    const char* why;
    std::string path;
    std::string title, description;  // what the message carries
    std::vector<std::string> requested;
  };
  // Two outcomes are told apart. When the page fails, title and description stay those of the
  // request; when only the image fails, the page's own are used. Neither case carries a thumbnail.
  const Case cases[] = {
      {"a page answering 404 keeps the request's own fields", "/gone", "Mine", "My words", {"/gone"}},
      {"a page past the size cap keeps the request's own fields", "/big", "Mine", "My words", {"/big"}},
      {"an image not served keeps the page's fields", "/image-gone", "Page", "About", {"/image-gone", "/img-gone"}},
      {"an image past the size cap keeps the page's fields", "/image-big", "Page", "About", {"/image-big", "/big.jpg"}},
      {"an image of a refused scheme keeps the page's fields", "/image-ftp", "Page", "About", {"/image-ftp"}},
  };
  for (const auto& c : cases) {
    // The client and the server live through all cases: the sent list is emptied so that the first
    // message is this case's, and the log is compared only from its length before the send. After
    // the first case it holds one path, so the second starts at index 1.
    client_->sent.clear();
    const size_t before = pages_.requested().size();
    auto l = link("see " + pages_.url(c.path));
    l.Title = "Mine";
    l.Description = "My words";
    l.ImgUrl = pages_.url("/img.jpg");
    auto r = service_->SendLink(l, inst_);
    ASSERT_TRUE(r) << c.why << ": " << r.error().message();
    ASSERT_EQ(client_->sent.size(), 1u) << c.why;
    const auto& ext = client_->sent.at(0).extendedtextmessage();
    EXPECT_EQ(ext.text(), l.Text) << c.why;
    EXPECT_EQ(ext.matchedtext(), pages_.url(c.path)) << c.why;
    EXPECT_EQ(ext.title(), c.title) << c.why;
    EXPECT_EQ(ext.description(), c.description) << c.why;
    EXPECT_FALSE(ext.has_jpegthumbnail()) << c.why;
    // Kept in one variable so that both iterators below belong to the same vector.
    auto requested = pages_.requested();
    EXPECT_EQ(std::vector<std::string>(requested.begin() + before, requested.end()), c.requested)
        << c.why << ": fetched once, not again for a retry";
  }
  EXPECT_TRUE(waits().empty());
}

TEST_F(SendLinkTest, BothFetchesNameTheUserAgent) {
  pages_.page("/img.jpg", "IMAGEBYTES", 200, "image/jpeg");
  pages_.page("/article", "<meta property=\"og:image\" content=\"" + pages_.url("/img.jpg") + "\">");
  LinkPreviewOptions opts;
  opts.userAgent = "Meridian/9.8.7";
  // Calls the fetch functions without the service, so the User-Agent can come only from opts. The
  // image address is the one read from the page, as in a real preview.
  auto meta = fetchLinkMetadata(pages_.url("/article"), opts);
  ASSERT_TRUE(meta) << meta.error().message();
  ASSERT_TRUE(fetchPreviewImage(meta->image, opts));
  EXPECT_EQ(pages_.userAgents(), (std::vector<std::string>{"Meridian/9.8.7", "Meridian/9.8.7"}));
}

TEST_F(SendLinkTest, APageBeyondTheSizeCapIsRefused) {
  pages_.page("/big", "<title>" + std::string(4096, 'x') + "</title>");
  LinkPreviewOptions small;
  // The page is 4111 bytes, 4096 of title text and 15 of tags, well past this cap of 1024.
  small.maxPageBytes = 1024;
  auto r = fetchLinkMetadata(pages_.url("/big"), small);
  ASSERT_FALSE(r);
  // Compares the kind of error, not its text, so `fetchLinkMetadata` has to hand the HTTP client's
  // error on unchanged.
  EXPECT_TRUE(r.error().is(parlo::http::ErrResponseTooLarge)) << r.error().message();
}

}  // namespace
}  // namespace meridian::sendmessage::testing
