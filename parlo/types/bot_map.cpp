#include "parlo/types/jid.h"

namespace parlo::types {

namespace {

struct BotPair {
  std::string_view bot;
  std::string_view phone;
};

// Bot ids and the phone numbers that stand for them in acknowledgements. Only pairs known
// to be real belong here: a made-up pair would send acknowledgements to a wrong number,
// while a bot the table lacks is passed on unchanged.
constexpr BotPair kBotPairs[] = {
    {"867051314767696", "13135550002"},
    {"1061492271844689", "13135550005"},
    {"245886058483988", "13135550009"},
    {"491811473512352", "13165550064"},
};

}  // namespace

const std::unordered_map<JID, JID>& BotJIDMap() {
  static const std::unordered_map<JID, JID> map = [] {
    std::unordered_map<JID, JID> m(std::size(kBotPairs));
    for (const auto& p : kBotPairs)
      m.emplace(NewJID(std::string(p.bot), BotServer), NewJID(std::string(p.phone), DefaultUserServer));
    return m;
  }();
  return map;
}

}  // namespace parlo::types
