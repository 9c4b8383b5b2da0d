/*
 * Checks the message-info decoder with one object that must decode and several bodies that must be
 * refused.
 */
#include "pkg/chat/model.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace meridian::chat {
namespace {

TEST(MessageInfoFromJson, KeysMatchWithoutRegardToCaseAndOnlyTheRequestsFieldsAreKept) {
  auto v = boost::json::parse(R"({"chat":"4915123456789@s.whatsapp.net","ISFROMME":true,"IsGroup":false,"id":"3EB0AB",)"
                              R"("timestamp":"2026-01-02T03:04:05Z","PushName":"ignored","Unknown":[1]})");
  auto info = messageInfoFromJson(v);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Chat.String(), "4915123456789@s.whatsapp.net");
  EXPECT_TRUE(info->IsFromMe);
  EXPECT_FALSE(info->IsGroup);
  EXPECT_EQ(info->ID, "3EB0AB");
  // Midnight UTC of 2 January 2026 is 1767312000; 03:04:05 adds 11045 seconds.
  EXPECT_EQ(info->Timestamp.Unix(), 1767323045);
  // MessageInfo has a PushName, but the decoder's known fields do not, so the value is dropped.
  EXPECT_EQ(info->PushName, "");
}

TEST(MessageInfoFromJson, RefusesWhatDoesNotDecode) {
  // The last body is a JSON string and fails the object check; the others fail on a field's value.
  for (const char* body : {R"({"Chat":"a.b.c@s.whatsapp.net"})", R"({"Chat":5})", R"({"Timestamp":"yesterday"})",
                           R"({"IsFromMe":"yes"})", R"("text")"}) {
    EXPECT_FALSE(messageInfoFromJson(boost::json::parse(body))) << body;
  }
}

}  // namespace
}  // namespace meridian::chat
