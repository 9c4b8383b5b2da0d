/*
 * Runs the ceremony store through token creation, stage changes, expiry and its JSON form, without
 * a server. The expiry test drives a FakeClock by hand; the other stores use the real clock and
 * are done far inside the five-minute lifetime.
 */
#include "pkg/passkey/ceremony/store.h"

#include <gtest/gtest.h>

#include "parlo/util/fake_clock.h"

namespace meridian::passkey::ceremony {
namespace {

TEST(CeremonyStore, TokensAreRandomHexAndOnePerInstance) {
  Store store;
  auto first = store.Start("inst", "{}");
  auto second = store.Start("inst", R"({"challenge":"AA"})");
  for (const auto& t : {first, second}) {
    // Two hex digits for each of the 32 random bytes.
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_NE(first, second);
  // The second Start ended the first ceremony, so its token is unknown although its time is not
  // up.
  EXPECT_FALSE(store.Lookup(first));
  EXPECT_FALSE(store.InstanceForToken(first));
  auto live = store.StateByInstance("inst");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->token, second);
  EXPECT_EQ(live->state.Stage, "challenge");
  EXPECT_EQ(live->state.PublicKey, R"({"challenge":"AA"})");
  EXPECT_FALSE(store.StateByInstance("other"));
}

TEST(CeremonyStore, StageChanges) {
  Store store;
  auto token = store.Start("inst", R"({"challenge":"AA"})");
  store.SetError("inst", "boom");
  EXPECT_FALSE(store.HasActiveByInstance("inst"));
  EXPECT_EQ(store.StateByInstance("inst")->state.Error, "boom");  // still readable
  store.SetAwaitingConfirmation("inst");
  auto s = store.Lookup(token)->state;
  EXPECT_EQ(s.Stage, "awaiting_confirmation");
  // This stage clears both the request options and the error set above.
  EXPECT_TRUE(s.PublicKey.empty());
  EXPECT_TRUE(s.Error.empty());
  EXPECT_TRUE(store.HasActiveByInstance("inst"));
  store.SetConfirmation("inst", "AB12-CD34", true);
  s = store.Lookup(token)->state;
  EXPECT_EQ(s.Stage, "confirmation");
  EXPECT_EQ(s.Code, "AB12-CD34");
  EXPECT_TRUE(s.SkipHandoffUX);
  store.SetConfirmed("inst");
  EXPECT_EQ(store.Lookup(token)->state.Stage, "confirmed");
  store.Clear("inst");
  EXPECT_FALSE(store.Lookup(token));
  store.SetError("inst", "late");  // nothing to change
  EXPECT_FALSE(store.StateByInstance("inst"));
}

TEST(CeremonyStore, IdleCeremoniesExpire) {
  parlo::util::FakeClock clock;
  Store store(clock);
  auto token = store.Start("inst", "{}");
  clock.advance(std::chrono::minutes(4));
  // The change at minute 4 moves the expiry from 5 to 9, so the token is live at 8 and gone at 10.
  store.SetAwaitingConfirmation("inst");
  clock.advance(std::chrono::minutes(4));
  EXPECT_TRUE(store.InstanceForToken(token));
  clock.advance(std::chrono::minutes(2));
  EXPECT_FALSE(store.InstanceForToken(token));
  EXPECT_FALSE(store.StateByInstance("inst"));
  EXPECT_FALSE(store.HasActiveByInstance("inst"));
  // Not pruned yet, so a change revives it; a lookup after expiry removes it for good.
  store.SetError("inst", "late");
  EXPECT_TRUE(store.InstanceForToken(token));
  // Revived at minute 10, the entry lasts until 15; at 16 Lookup prunes it from both maps, so the
  // next SetError finds nothing to revive.
  clock.advance(std::chrono::minutes(6));
  EXPECT_FALSE(store.Lookup(token));
  store.SetError("inst", "later");
  EXPECT_FALSE(store.InstanceForToken(token));
}

TEST(CeremonyStore, StateJsonLeavesOutEmptyMembers) {
  // State's values stand in the order Stage, PublicKey, Code, SkipHandoffUX, Error.
  EXPECT_EQ(stateJson(State{"challenge", R"({"a":1})", "", false, ""}),
            R"({"publicKey":{"a":1},"skipHandoffUX":false,"stage":"challenge"})");
  EXPECT_EQ(stateJson(State{"error", "", "C\"D", true, "x<y"}),
            R"({"code":"C\"D","error":"x\u003cy","skipHandoffUX":true,"stage":"error"})");
}

}  // namespace
}  // namespace meridian::passkey::ceremony
