/*
 * Checks how a send's input is read: which texts count as addresses, how Base64 text, form delays
 * and mention lists are parsed, and how the two download functions report failure. The parsing
 * tests need no network; the download tests ask a scripted server that lives as long as its test.
 * Several error texts are compared word for word, so rewording one in the code breaks a test here.
 */
#include "pkg/sendMessage/media/input.h"

#include <gtest/gtest.h>

#include "testing/media/media_test_support.h"

namespace meridian::sendmessage::media {
namespace {

using parlo::util::toBytes;

TEST(MediaInput, OnlyLowerCaseHttpSchemesAreAddresses) {
  EXPECT_TRUE(isHttpUrl("http://h/x"));
  EXPECT_TRUE(isHttpUrl("https://h/x"));
  // The scheme is compared with its case, so this is no address, and the Base64 test below shows
  // the same text failing there too.
  EXPECT_FALSE(isHttpUrl("HTTPS://h/x"));
  EXPECT_FALSE(isHttpUrl("data:image/png;base64,AAAA"));
  EXPECT_FALSE(isHttpUrl("ftp://h/x"));
}

TEST(MediaInput, Base64MustBeStandardWithPadding) {
  auto ok = decodeBase64Media("aGVsbG8=");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, toBytes(std::string("hello")));
  auto wrapped = decodeBase64Media("aGVs\r\nbG8=");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, toBytes(std::string("hello")));
  // Each text breaks a rule: a data URL prefix, an address, missing padding, a space (only line
  // breaks are skipped), and "-" from the URL alphabet.
  for (const char* bad : {"data:image/png;base64,aGVsbG8=", "HTTPS://h/x", "aGVsbG8", "aGVs bG8=", "aGVsbG8-"}) {
    auto got = decodeBase64Media(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid base64 encoding") << bad;
    EXPECT_TRUE(got.error().is(ErrInvalidBase64));
  }
}

TEST(MediaInput, DownloadsNeedA2xxAnswerAndStayWithinTheirBounds) {
  testing::ScriptedServer server;
  server.answer("/a.bin", {200, "application/octet-stream", "payload"});
  server.answer("/empty", {204, "text/plain", ""});
  FetchLimits limits;
  auto ok = downloadMedia(server.url("/a.bin"), limits);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, toBytes(std::string("payload")));
  auto notFound = downloadMedia(server.url("/missing"), limits);
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().message(), "failed to download file: HTTP status 404");
  // A 204 without a body succeeds with zero bytes, so callers must expect an empty medium.
  auto empty = downloadMedia(server.url("/empty"), limits);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  FetchLimits small;
  // The body "payload" has 7 bytes, past this bound of 3.
  small.maxBytes = 3;
  auto big = downloadMedia(server.url("/a.bin"), small);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(parlo::http::ErrResponseTooLarge));
  auto scheme = downloadMedia("file:///etc/passwd", limits);
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(scheme.error().is(parlo::http::ErrSchemeNotAllowed));
}

TEST(MediaInput, StatusDownloadsNameTheirFailures) {
  testing::ScriptedServer server;
  FetchLimits limits;
  auto notFound = downloadStatusMedia(server.url("/missing"), limits);
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().message(), "failed to download file: HTTP status 404");
  // The connection is expected to fail before any status arrives; only the prefix is compared, as
  // the rest comes from the transport.
  auto refused = downloadStatusMedia("http://127.0.0.1:9/x", limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("failed to download file from URL: ", 0), 0u);
}

TEST(MediaInput, FormDelayIsASigned32BitNumber) {
  // 2147483647 is the largest int32_t and passes, while one more is refused instead of wrapping.
  struct Case {
    std::optional<std::string> value;
    bool ok;
    int32_t want;
  } cases[] = {
      {std::nullopt, true, 0},  {"", true, 0},      {"1500", true, 1500},
      {"-20", true, -20},       {"+7", true, 7},    {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"12ms", false, 0}, {" 5", false, 0},
      {"+-5", false, 0},
  };
  for (const auto& c : cases) {
    auto got = parseFormDelay(c.value);
    ASSERT_EQ(got.has_value(), c.ok) << c.value.value_or("<absent>");
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), "invalid delay");
    }
  }
}

TEST(MediaInput, MentionedJidsSplitTrimAndKeepOrder) {
  EXPECT_EQ(splitMentionedJids({"a@s.whatsapp.net, b@s.whatsapp.net", "c@s.whatsapp.net,,"}),
            (std::vector<std::string>{"a@s.whatsapp.net", "b@s.whatsapp.net", "c@s.whatsapp.net"}));
  EXPECT_TRUE(splitMentionedJids({"", " , "}).empty());
}

}  // namespace
}  // namespace meridian::sendmessage::media
