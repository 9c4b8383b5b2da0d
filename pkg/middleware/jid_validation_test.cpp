/*
 * Drives the validation steps through an engine and compares the status and body that come back.
 * SetUp puts each step on two routes, one echoing the body text that reaches the handler and one
 * under "/tree" that tests the decoded tree left beside it. JsonCases posts each body to both
 * routes; MediaTypes uses the echo routes only, to show which content types a step reads. A
 * refused request shows up as a 400 with the step's error text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "pkg/middleware/middleware.h"
#include "pkg/server/engine.h"

namespace meridian::middleware {
namespace {

using server::Context;

// Each route runs one validation step and then echoes the body its handler receives.
class ValidationTest : public ::testing::Test {
 protected:
  // GoogleTest makes a fresh fixture for each test and runs this first, so no test sees another's
  // engine.
  void SetUp() override {
    engine_ = server::newEngine([](std::string_view) {});
    // The handlers hold their own copies of the field names and nothing of `v`, so they may
    // outlive it.
    JIDValidationMiddleware v;
    auto echo = [](Context& c) { c.string(200, c.request().body); };
    // The same steps before a handler that binds the body (under "/tree"): it gets the step's
    // tree, equal to the body it would decode, and a second bind decodes the body itself.
    auto tree = [](Context& c) {
      // Read before the binds, so that it tells what the step left and not what a bind did to it.
      const bool left = c.request().decodedBody.has_value();
      auto first = c.bindJson();
      auto again = c.bindJson();
      // Object equality in Boost.JSON ignores key order, so this proves equal content only; the
      // sorted order is checked through the echoed text in JsonCases. `first` and `again` are
      // tested before anything else, since both are dereferenced after that.
      const bool same = first && again && *first == *again && *first == boost::json::parse(c.request().body);
      c.string(200, fmt::format("left={} same={}", left, same));
    };
    const std::pair<std::string, server::Handler> steps[] = {
        {"/number", v.ValidateNumberField()},
        {"/format", v.ValidateNumberFieldWithFormatJid()},
        {"/newsletter", v.ValidateJIDFields({"newsletterId"})},
        {"/community", v.ValidateJIDFields({"number", "communityId"})},
        {"/participants", v.ValidateMultipleNumbers("participants")},
        {"/contact", v.ValidateContactFields()},
    };
    for (const auto& [path, step] : steps) {
      engine_->POST(path, {step, echo});
      engine_->POST("/tree" + path, {step, tree});
    }
  }

  server::Response post(const std::string& path, const std::string& body,
                        const std::string& type = "application/json") {
    server::Request req;
    req.method = "POST";
    req.target = req.path = path;
    req.headers.set("Content-Type", type);
    req.body = body;
    server::Response res;
    engine_->serve(req, res);
    return res;
  }

  std::unique_ptr<server::Engine> engine_;
};

// The text goes in without escaping, so it may hold no quote, backslash or control character.
std::string err(const std::string& text) { return "{\"error\":\"" + text + "\"}"; }

TEST_F(ValidationTest, JsonCases) {
  struct Case {
    std::string path, body;
    int status;
    std::string want;
  };
  const std::string u = "@s.whatsapp.net";
  // The body with big, huge and neg holds 2^53 + 1, 2^64 - 1 and -2^63. Its number "1" is
  // rewritten, which forces the whole body through decoding and encoding, and a detour through
  // double would lose 9007199254740993. In the "/format" case 5531988888888 comes out as
  // +553188888888, 13 digits to 12, so conversion can change the digits as well as add the suffix.
  const Case cases[] = {
      // Unchanged bodies pass as the bytes received; rewritten ones are re-encoded sorted.
      {"/number", "{\"z\": 1, \"number\": \"5511999999999" + u + "\"}", 200,
       "{\"z\": 1, \"number\": \"5511999999999" + u + "\"}"},
      {"/number", "{\"z\":1,\"number\":\"+1 (202) 555-0123\",\"a\":[{\"y\":2,\"b\":true}]}", 200,
       "{\"a\":[{\"b\":true,\"y\":2}],\"number\":\"+12025550123" + u + "\",\"z\":1}"},
      {"/number",
       "{\"number\":\"1\",\"big\":9007199254740993,\"huge\":18446744073709551615,\"neg\":-9223372036854775808}", 200,
       "{\"big\":9007199254740993,\"huge\":18446744073709551615,\"neg\":-9223372036854775808,\"number\":\"+1" + u +
           "\"}"},
      {"/number", "{\"number\":[\"5511999999999\",\"120363099999999999@g.us\"]}", 200,
       "{\"number\":[\"+5511999999999" + u + "\",\"120363099999999999@g.us\"]}"},
      {"/number", "{}", 200, "{}"},
      {"/number", "null", 200, "null"},
      {"/number", "", 400, err("Invalid JSON format")},
      {"/number", "[1]", 400, err("Invalid JSON format")},
      {"/number", "{\"number\":[]}", 400, err("number array cannot be empty")},
      {"/number", "{\"number\":[\"5511999999999\",\"\"]}", 400, err("number[1] cannot be empty")},
      {"/number", "{\"number\":[\"abc\"]}", 400, err("Invalid number[0] format: invalid number format")},
      {"/number", "{\"number\":[7]}", 400, err("number[0] cannot be empty")},
      {"/number", "{\"number\":\"\"}", 400, err("number is required and cannot be empty")},
      {"/number", "{\"number\":\"abc\"}", 400, err("Invalid number format: invalid number format")},
      {"/number", "{\"number\":12}", 400, err("number must be a string or array of strings")},
      {"/number", "{\"number\":null}", 400, err("number must be a string or array of strings")},
      {"/format", "{\"formatJid\":false,\"number\":\"abc\"}", 200, "{\"formatJid\":false,\"number\":\"abc\"}"},
      {"/format", "{\"formatJid\":\"false\",\"number\":\"abc\"}", 400,
       err("Invalid number format: invalid number format")},
      {"/format", "{\"formatJid\":false,\"number\":\"\"}", 400, err("number is required and cannot be empty")},
      {"/format", "{\"formatJid\":false,\"number\":[]}", 400, err("number array cannot be empty")},
      {"/format", "{\"number\":\"5531988888888\"}", 200, "{\"number\":\"+553188888888" + u + "\"}"},
      {"/newsletter", "{}", 200, "{}"},
      {"/newsletter", "{\"newsletterId\":\"\"}", 400, err("newsletterId is required and cannot be empty")},
      {"/newsletter", "{\"newsletterId\":[\"1\"]}", 400, err("newsletterId is required and cannot be empty")},
      {"/newsletter", "{\"newsletterId\":\"120363@newsletter\"}", 200, "{\"newsletterId\":\"120363@newsletter\"}"},
      {"/community", "{\"number\":\"1\",\"communityId\":\"x\"}", 400,
       err("Invalid communityId format: invalid number format")},
      {"/participants", "{\"participants\":[\"1 202 555 0123\",42,\"\"]}", 200,
       "{\"participants\":[\"+12025550123" + u + "\",42,\"\"]}"},
      {"/participants", "{\"participants\":[\"abc\"]}", 400,
       err("Invalid participants[0] format: invalid number format")},
      {"/participants", "{\"participants\":[]}", 200, "{\"participants\":[]}"},
      {"/participants", "{\"participants\":\"abc\"}", 200, "{\"participants\":\"abc\"}"},
      {"/contact", "{\"number\":5,\"vcard\":{\"phone\":\"5511999999999\"}}", 200,
       "{\"number\":5,\"vcard\":{\"phone\":\"5511999999999\"}}"},
      {"/contact", "{\"vcard\":{\"phone\":\"abc\"}}", 400, err("Invalid vcard phone format: invalid number format")},
      {"/contact", "{\"number\":\"abc\"}", 400, err("Invalid number format: invalid number format")},
  };
  for (const auto& tc : cases) {
    auto res = post(tc.path, tc.body);
    EXPECT_EQ(res.status, tc.status) << tc.path << " " << tc.body;
    EXPECT_EQ(res.body, tc.want) << tc.path << " " << tc.body;
    auto bound = post("/tree" + tc.path, tc.body);
    EXPECT_EQ(bound.status, tc.status) << tc.path << " " << tc.body;
    // The tree handler's answer exists only for accepted bodies; for a refused one the status
    // alone is compared. "null" counts as accepted with left=true, as the step leaves a JSON null
    // and not an empty optional.
    if (tc.status == 200) {
      EXPECT_EQ(bound.body, "left=true same=true") << tc.path << " " << tc.body;
    }
  }
}

TEST_F(ValidationTest, MediaTypes) {
  const std::string bad = "{\"number\":\"abc\"}";
  // The charset parameter is cut off before the type is compared, so the number is still checked.
  EXPECT_EQ(post("/number", bad, "application/json; charset=utf-8").status, 400);
  EXPECT_EQ(post("/number", bad, "Application/JSON").status, 200);
  // Neither branch of the step takes this type, so the bad number is echoed back with 200.
  EXPECT_EQ(post("/number", bad, "application/x-www-form-urlencoded").status, 200);

  // Builds a form with one part. The delimiter is two hyphens and the boundary, with two more
  // hyphens after the closing one, so XyZ here has to match the boundary in `multipart`.
  auto form = [](const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--XyZ--\r\n";
  };
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  struct Case {
    std::string path, body;
    int status;
    std::string want;
  };
  // A form is not rewritten: "+55 11 99999-9999" is accepted and comes back with its spaces and
  // hyphen. "/format" and "/participants" read JSON only, so "abc" passes there, while "not a
  // form" fails on "/number" for lack of a value.
  const Case cases[] = {
      {"/number", form("other", "1"), 400, err("number is required and cannot be empty")},
      {"/number", form("number", "abc"), 400, err("Invalid number format: invalid number format")},
      {"/number", form("number", "+55 11 99999-9999"), 200, form("number", "+55 11 99999-9999")},
      {"/number", "not a form", 400, err("number is required and cannot be empty")},
      {"/format", form("number", "abc"), 200, form("number", "abc")},
      {"/newsletter", form("other", "1"), 200, form("other", "1")},
      {"/newsletter", form("newsletterId", "zz"), 400, err("Invalid newsletterId format: invalid number format")},
      {"/participants", form("participants", "abc"), 200, form("participants", "abc")},
  };
  for (const auto& tc : cases) {
    auto res = post(tc.path, tc.body, multipart);
    EXPECT_EQ(res.status, tc.status) << tc.path << " " << tc.body;
    EXPECT_EQ(res.body, tc.want) << tc.path << " " << tc.body;
  }
}

}  // namespace
}  // namespace meridian::middleware
