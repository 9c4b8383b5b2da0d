/*
 * Runs the shared handler steps against a request and response held in memory and reads back what
 * they wrote. A refusal is judged by the return value, the status and, where it is fixed, the
 * exact body, since callers see those texts. A step that succeeds must leave the response
 * unwritten, so that the handler can still give its own answer. The integer reader needs no
 * request and is tested on a parsed object alone.
 */
#include "pkg/feature/handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "parlo/store/store.h"

namespace meridian::feature {
namespace {

namespace json = boost::json;

struct Call {
  // `c` is built from `req` and `res`, and members are initialised in declaration order, so it has
  // to stay last.
  server::Request req;
  server::Response res;
  server::Context c{req, res};
};

TEST(FeatureHandler, TheCallerInstanceMustBeStoredByAuthentication) {
  Call missing;
  EXPECT_THROW(callerInstance(missing.c), std::logic_error);

  Call wrong;
  wrong.c.set("instance", std::string("not a record"));
  EXPECT_EQ(callerInstance(wrong.c), nullptr);
  EXPECT_EQ(wrong.res.status, 500);
  EXPECT_EQ(wrong.res.body, R"({"error":"instance not found"})");

  Call right;
  instance::Instance inst;
  inst.Id = "6f1c1d0e-0000-4000-8000-0000000000c2";
  right.c.set("instance", inst);
  ASSERT_NE(callerInstance(right.c), nullptr);
  EXPECT_EQ(callerInstance(right.c)->Id, inst.Id);
  EXPECT_FALSE(right.res.written);
}

// A failure of the device store is answered with a plain text of its kind; the engine's own
// text (hosts, ports, statements) stays in the log.
TEST(FeatureHandler, DeviceStoreFailuresAreAnsweredWithoutTheEnginesText) {
  const std::string engine = "postgres: connection to server at \"10.0.0.7\", port 5432 failed: Connection refused";
  const struct {
    parlo::util::Error err;
    int status;
    const char* body;
  } cases[] = {
      {parlo::util::Error::wrap("failed to get contacts",
                                parlo::util::Error(parlo::store::ErrStoreUnavailable, engine)),
       503, "service unavailable: the device store cannot be reached"},
      {parlo::util::Error::wrap("failed to get contacts", parlo::util::Error(parlo::store::ErrStoreRefused, engine)),
       500, R"({"error":"internal error: a device store statement failed"})"},
  };
  for (const auto& tc : cases) {
    Call call;
    ::testing::internal::CaptureStderr();
    answerError(call.c, tc.err);
    // Ends the capture begun in this round; GoogleTest allows one stderr capture at a time, so
    // each round must close its own.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(call.res.status, tc.status) << tc.err.message();
    EXPECT_EQ(call.res.body, tc.body);
    // This pair fixes where the detail goes: absent from the answer, present in the log.
    EXPECT_EQ(call.res.body.find("10.0.0.7"), std::string::npos);
    EXPECT_NE(logged.find("10.0.0.7"), std::string::npos) << logged;
  }
}

TEST(FeatureHandler, BodiesThatAreNoObjectAreRefusedWithTheDecodersText) {
  // A null second entry checks the status alone, leaving the decoder's wording for that body open.
  const std::pair<const char*, const char*> cases[] = {
      {"", R"({"error":"EOF"})"},
      {"null", R"({"error":"request body is required"})"},
      {"[1]", nullptr},
      {"{\"a\":", nullptr},
  };
  for (const auto& [body, answer] : cases) {
    Call call;
    call.req.body = body;
    json::object out;
    EXPECT_FALSE(bindBody(call.c, out)) << body;
    EXPECT_EQ(call.res.status, 400) << body;
    if (answer != nullptr) {
      EXPECT_EQ(call.res.body, answer) << body;
    }
  }
  Call ok;
  ok.req.body = R"({"chat":"1"})";
  json::object out;
  EXPECT_TRUE(bindBody(ok.c, out));
  EXPECT_EQ(json::value_to<std::string>(out.at("chat")), "1");
}

TEST(FeatureHandler, IntegersAreReadExactlyAndOtherNumbersRefused) {
  const auto o =
      json::parse(R"({"big":9223372036854775807,"neg":-5,"over":9223372036854775808,"frac":1.5,"text":"5","nil":null})")
          .as_object();
  std::int64_t v = 7;
  ASSERT_TRUE(readInt64(o, "big", v));
  EXPECT_EQ(v, INT64_MAX);
  ASSERT_TRUE(readInt64(o, "neg", v));
  EXPECT_EQ(v, -5);
  // 7 is a marker: after an absent key and a null it must still be there.
  v = 7;
  EXPECT_TRUE(readInt64(o, "absent", v));
  EXPECT_TRUE(readInt64(o, "nil", v));
  EXPECT_EQ(v, 7);
  // One past the signed 64-bit limit, a fraction, and digits inside a string: none is rounded or
  // converted.
  for (const char* key : {"over", "frac", "text"}) EXPECT_FALSE(readInt64(o, key, v)) << key;
}

TEST(FeatureHandler, RequiredFieldsAnswerTheFirstMissingInTheGivenOrder) {
  Call call;
  // Both b and c are missing, so answering b shows that the check stops at the first.
  EXPECT_FALSE(require(call.c, {{false, "a is required"}, {true, "b is required"}, {true, "c is required"}}));
  EXPECT_EQ(call.res.status, 400);
  EXPECT_EQ(call.res.body, R"({"error":"b is required"})");
  Call none;
  EXPECT_TRUE(require(none.c, {{false, "a is required"}}));
  EXPECT_FALSE(none.res.written);
}

}  // namespace
}  // namespace meridian::feature
