// The journal the devices' pre-keys are kept in: what its changes add up to after a restart,
// and which damage refuses it; and the keys as the relay holds them meanwhile.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/peer/kept_state.h"

namespace meridian::testing::peer {
namespace {

Node preKey(uint8_t id) {
  return Node{"key",
              {},
              std::vector<Node>{{"id", {}, parlo::util::Bytes{0, 0, id}}, {"value", {}, parlo::util::Bytes(32, id)}}};
}

RelayKeys keysOf(const std::string& device, uint8_t identity, std::vector<uint8_t> ids) {
  RelayKeys k{*parlo::types::ParseJID(device), {0, 0, 0, identity}, parlo::util::Bytes(32, identity), preKey(200), {}};
  for (uint8_t id : ids) k.oneTime.push_back(preKey(id));
  return k;
}

// Keys come back whole and oldest first, across uploads and past the point where the handed
// out ones are dropped from the buffer; none once all are taken, and a key too large to hold
// is left out.
TEST(HeldKeys, TakesTheKeysInTheOrderTheyCame) {
  HeldKeys held;
  EXPECT_FALSE(held.take());
  held.add({preKey(1), preKey(2), preKey(3), preKey(4), preKey(5)});
  const Node tooLarge{"key", {}, parlo::util::Bytes(0x10000, 7)};
  held.add({tooLarge, preKey(6)});
  ASSERT_EQ(held.size(), 6u);
  std::vector<Node> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(*held.take());
  held.add({preKey(7)});
  while (auto k = held.take()) taken.push_back(*k);
  EXPECT_EQ(taken, (std::vector<Node>{preKey(1), preKey(2), preKey(3), preKey(4), preKey(5), preKey(6), preKey(7)}));
  EXPECT_EQ(held.size(), 0u);
}

void expectSame(const std::vector<RelayKeys>& got, const std::vector<RelayKeys>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].device.String());
    EXPECT_EQ(got[i].device, want[i].device);
    EXPECT_EQ(got[i].registration, want[i].registration);
    EXPECT_EQ(got[i].identity, want[i].identity);
    EXPECT_EQ(got[i].signedPreKey, want[i].signedPreKey);
    EXPECT_EQ(got[i].oneTime, want[i].oneTime);
  }
}

class KeyJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kept-state-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "keys.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_, file_;
};

// Uploads add to what a device holds (its other keys replaced), fetches take the oldest
// one-time keys, and a rewrite replaces what the state file held before the journal began.
TEST_F(KeyJournal, ItsChangesAddUpToTheKeysAsTheyWere) {
  const std::vector<RelayKeys> inStateFile{keysOf("1@s.whatsapp.net", 1, {1, 2, 3}),
                                           keysOf("2@s.whatsapp.net", 2, {9})};
  ASSERT_TRUE(
      RewriteKeyJournal(file_, {keysOf("1@s.whatsapp.net", 1, {2, 3}), keysOf("3@s.whatsapp.net", 3, {4, 5, 6})}));
  ASSERT_TRUE(AppendKeyJournal(file_, {{keysOf("1@s.whatsapp.net", 7, {10, 11})},
                                       {keysOf("3@s.whatsapp.net", 0, {}), 2},
                                       {keysOf("4@s.whatsapp.net", 4, {12})}}));
  ASSERT_TRUE(AppendKeyJournal(file_, {}));
  ASSERT_TRUE(
      AppendKeyJournal(file_, {{keysOf("1@s.whatsapp.net", 0, {}), 1}, {keysOf("4@s.whatsapp.net", 0, {}), 5}}));

  std::vector<RelayKeys> keys = inStateFile;
  auto applied = ApplyKeyJournal(file_, keys);
  ASSERT_TRUE(applied) << applied.error().message();
  expectSame(keys, {keysOf("1@s.whatsapp.net", 7, {3, 10, 11}), keysOf("2@s.whatsapp.net", 2, {9}),
                    keysOf("3@s.whatsapp.net", 3, {6}), keysOf("4@s.whatsapp.net", 4, {})});
  EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::vector<RelayKeys> none;
  ASSERT_TRUE(ApplyKeyJournal(dir_ / "no-such-journal", none));
  EXPECT_TRUE(none.empty());
}

TEST_F(KeyJournal, ALastLineCutShortIsLeftOutAndOtherDamageRefusesIt) {
  ASSERT_TRUE(RewriteKeyJournal(file_, {keysOf("1@s.whatsapp.net", 1, {1, 2})}));
  std::ifstream in(file_);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string taken = R"({"op":"taken","device":"1@s.whatsapp.net","taken":1})";
  struct Case {
    const char* why;
    std::string journal;
    std::string error;  // empty: accepted, with one key taken
  } cases[] = {
      {"a last line cut short", whole + taken + "\n" + taken.substr(0, 20), ""},
      {"a line that is no JSON", whole + "{\"op\":\n" + taken + "\n", "line 2: not JSON"},
      {"an unknown change", whole + R"({"op":"drop","device":"1@s.whatsapp.net"})" + "\n", "no such change \"drop\""},
      {"keys taken from an unknown device", whole + R"({"op":"taken","device":"9@s.whatsapp.net","taken":1})" + "\n",
       "keys taken from a device without keys"},
      {"an upload without its keys", whole + R"({"op":"upload","device":"1@s.whatsapp.net"})" + "\n",
       "missing \"registration\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::ofstream(file_, std::ios::trunc) << c.journal;
    std::vector<RelayKeys> keys;
    auto applied = ApplyKeyJournal(file_, keys);
    if (c.error.empty()) {
      ASSERT_TRUE(applied) << applied.error().message();
      expectSame(keys, {keysOf("1@s.whatsapp.net", 1, {2})});
    } else {
      ASSERT_FALSE(applied);
      EXPECT_NE(applied.error().message().find(c.error), std::string::npos) << applied.error().message();
    }
  }
}

}  // namespace
}  // namespace meridian::testing::peer
