/*
 * Checks the request signer in three ways: against example requests with known signatures from a
 * JSON file, against fixed encoding and date values, and against botocore run as a separate
 * process. The examples pin the algorithm itself, while the botocore comparison covers object
 * names with characters that need encoding. Times are fixed in all of them, so results do not
 * depend on the clock.
 */
#include "pkg/storage/minio/sigv4.h"

#include <array>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/testdata.h"

namespace meridian::storage {
namespace {

namespace json = boost::json;

// An empty text is recorded as a failure first, so the reason is in the output before the parser
// throws on it.
json::value examples() {
  std::string text = meridian::testing::readFile(meridian::testing::testdataPath("sigv4/aws-s3-examples.json"));
  EXPECT_FALSE(text.empty()) << "missing sigv4 test vectors";
  return json::parse(text);
}

// Region and service are read from the document too, so the defaults of SigV4Credentials play no
// part in the examples.
SigV4Credentials credsOf(const json::value& doc) {
  const auto& c = doc.at("credentials");
  SigV4Credentials creds;
  creds.accessKeyId = json::value_to<std::string>(c.at("access_key_id"));
  creds.secretAccessKey = json::value_to<std::string>(c.at("secret_access_key"));
  creds.region = json::value_to<std::string>(c.at("region"));
  creds.service = json::value_to<std::string>(c.at("service"));
  return creds;
}

TEST(SigV4, MatchesTheDocumentedHeaderExample) {
  auto doc = examples();
  // Cases are picked by position: the first is the header example, the second the presigned one.
  // Reordering the file would break both tests.
  const auto& c = doc.at("cases").at(0);
  SigV4Request req;
  req.method = json::value_to<std::string>(c.at("method"));
  req.path = json::value_to<std::string>(c.at("path"));
  for (const auto& [k, v] : c.at("headers").as_object()) req.headers.emplace_back(k, json::value_to<std::string>(v));
  req.payloadHash = json::value_to<std::string>(c.at("payload_hash"));
  // The time is taken from the x-amz-date header, because the signed header and the signed time
  // have to be the same.
  req.amzDate = json::value_to<std::string>(c.at("headers").at("x-amz-date"));
  EXPECT_EQ(signSigV4(credsOf(doc), req), json::value_to<std::string>(c.at("expected_signature")));
  EXPECT_NE(authorizationHeader(credsOf(doc), req)
                .find("SignedHeaders=" + json::value_to<std::string>(c.at("signed_headers"))),
            std::string::npos);
}

TEST(SigV4, MatchesTheDocumentedPresignedExample) {
  auto doc = examples();
  const auto& c = doc.at("cases").at(1);
  std::string q =
      presignedQuery(credsOf(doc), json::value_to<std::string>(c.at("host")), json::value_to<std::string>(c.at("path")),
                     json::value_to<std::string>(c.at("amz_date")), c.at("expires_seconds").as_int64());
  EXPECT_NE(q.find("X-Amz-Signature=" + json::value_to<std::string>(c.at("expected_signature"))), std::string::npos)
      << q;
}

TEST(SigV4, EncodesLikeS3) {
  // The letter ç is two bytes in UTF-8, C3 and A7, and each is encoded by itself. The slash stays
  // because keepSlash is true, and "~" is never encoded.
  EXPECT_EQ(uriEncode("a b/ç+*~", true), "a%20b/%C3%A7%2B%2A~");
  EXPECT_EQ(uriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(amzDate(1369353600), "20130524T000000Z");
}

// Returns the command's standard output without trailing line breaks, so that it can be compared
// directly. The exit status is not looked at; a command that cannot start or prints nothing gives
// an empty string. The smart pointer calls pclose on return.
std::string run(const std::string& cmd) {
  std::array<char, 4096> buf{};
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  while (fgets(buf.data(), buf.size(), p.get())) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// botocore is an independent implementation: links and headers for awkward object names
// must come out the same.
TEST(SigV4, AgreesWithBotocore) {
  const std::string script = std::string(MERIDIAN_MINIO_TESTDATA) + "/botocore_sign.py";
  SigV4Credentials creds{"AKIDEXAMPLE", "secret/with+chars", "eu-west-2", "s3"};
  const std::string host = "127.0.0.1:9000";
  // The names cover plain characters, then a space with parentheses, then letters outside ASCII.
  for (std::string key :
       {"meridian-medias/3EB0A1B2C3.jpg", "meridian-medias/with space (1).pdf", "meridian-medias/unicode-ção.ogg"}) {
    std::string path = "/bucket/" + key;
    std::string url = "http://" + host + uriEncode(path, true);
    std::string ours = url + "?" + presignedQuery(creds, host, path, "20261215T101112Z", 604800);
    // The secret and the URL are put in single quotes because they contain characters the shell
    // could act on; neither may contain a single quote.
    std::string theirs = run("/usr/bin/python3 '" + script + "' presign " + creds.accessKeyId + " '" +
                             creds.secretAccessKey + "' " + creds.region + " '" + url + "' 20261215T101112Z 604800");
    ASSERT_FALSE(theirs.empty()) << "botocore (python3-botocore) did not answer";
    // Comparing from the signature onward leaves the order of the other parameters out of it. A
    // difference in their values would still show, as the signature covers them.
    auto sig = [](const std::string& u) { return u.substr(u.find("X-Amz-Signature=")); };
    EXPECT_EQ(sig(ours), sig(theirs)) << key;

    SigV4Request req;
    req.method = "PUT";
    req.path = path;
    req.amzDate = "20261215T101112Z";
    // The hash is of the same "hello" that the script receives as its last argument.
    req.payloadHash = sha256Hex("hello");
    req.headers = {{"host", host}, {"x-amz-content-sha256", req.payloadHash}, {"x-amz-date", req.amzDate}};
    std::string header = run("/usr/bin/python3 '" + script + "' header " + creds.accessKeyId + " '" +
                             creds.secretAccessKey + "' " + creds.region + " PUT '" + url + "' 20261215T101112Z hello");
    // The whole header is compared here, so the scope and the order of the signed header names
    // must match as well as the signature.
    EXPECT_EQ(authorizationHeader(creds, req), header) << key;
  }
}

}  // namespace
}  // namespace meridian::storage
