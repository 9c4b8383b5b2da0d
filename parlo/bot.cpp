// Bots: the list the service offers the account, and their profiles through user sync.
#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/answer_reading.h"

namespace parlo {

// The bots offered to the account, and the profiles of some of them (each asked under the
// persona id of its last entry with the same user).
Result<std::vector<types::BotListInfo>> Client::GetBotListV2(const Context& ctx) {
  auto resp = sendIQ(ctx, serverQuery("bot", InfoQueryType::Get, binary::Node{"bot", {{"v", std::string("2")}}, {}}));
  if (!resp) return util::fail(resp.error());
  auto bot = (*resp)->GetOptionalChildByTag({"bot"});
  // A response without the bot element is an error, whereas a bot element without sections gives
  // an empty list.
  if (!bot.found) return util::fail(MakeElementMissingError("bot", "response to bot list query"));
  std::vector<types::BotListInfo> out;
  for (const auto& section : bot.node.GetChildrenByTag("section")) {
    // Only sections of type "all" count; bots listed solely under another section type are left
    // out of the result.
    if (section.AttrGetter().OptionalString("type") != "all") continue;
    for (const auto& b : section.GetChildrenByTag("bot")) {
      auto ag = b.AttrGetter();
      out.push_back({ag.OptionalJIDOrEmpty("jid"), ag.OptionalString("persona_id")});
    }
  }
  return out;
}

// Sends one user sync query for all the given bots and builds one profile from each child of the
// returned list. Results follow the order of the response, not of botInfo, so callers should match
// them by JID rather than by position. If the query fails, the whole call fails and no partial
// list is returned.
Result<std::vector<types::BotProfileInfo>> Client::GetBotProfiles(const Context& ctx,
                                                                  const std::vector<types::BotListInfo>& botInfo) {
  std::vector<types::JID> jids;
  jids.reserve(botInfo.size());
  for (const auto& b : botInfo) jids.push_back(b.BotJID);
  AccountQueries::UsyncQueryExtras extras;
  // The addresses in jids don't carry the persona ids, so the full entries travel along as an
  // extra for the query builder.
  extras.BotListInfo = botInfo;
  auto list = queries_->usync(
      ctx, jids, "query", "interactive",
      {binary::Node{"bot", {}, std::vector<binary::Node>{{"profile", {{"v", std::string("1")}}, {}}}}}, {extras});
  if (!list) return util::fail(list.error());
  std::vector<types::BotProfileInfo> out;
  for (const auto& user : (*list)->GetChildren()) {
    // A missing child leaves each lookup on the element where it stopped.
    const binary::Node& profile = user.GetChildByTag({"bot", "profile"});
    types::BotProfileInfo info;
    info.JID = user.AttrGetter().OptionalJIDOrEmpty("jid");
    info.Name = contentText(profile.GetChildByTag({"name"}));
    info.Attributes = contentText(profile.GetChildByTag({"attributes"}));
    info.Description = contentText(profile.GetChildByTag({"description"}));
    info.Category = contentText(profile.GetChildByTag({"category"}));
    // The presence of the element alone sets the flag; its content is not read.
    info.IsDefault = profile.GetOptionalChildByTag({"default"}).found;
    info.PersonaID = profile.AttrGetter().OptionalString("persona_id");
    const binary::Node& commands = profile.GetChildByTag({"commands"});
    info.CommandsDescription = contentText(commands.GetChildByTag({"description"}));
    for (const auto& cmd : commands.GetChildrenByTag("command")) {
      // Name and description are taken from the command's own children, and commands keep the
      // order in which the response lists them.
      info.Commands.push_back(
          {contentText(cmd.GetChildByTag({"name"})), contentText(cmd.GetChildByTag({"description"}))});
    }
    // Each prompt becomes one string, emoji first, then a space and the text. The space is added
    // even when one of the two is empty, so a prompt without an emoji text starts with a blank.
    for (const auto& prompt : profile.GetChildByTag({"prompts"}).GetChildrenByTag("prompt")) {
      info.Prompts.push_back(contentText(prompt.GetChildByTag({"emoji"})) + " " +
                             contentText(prompt.GetChildByTag({"text"})));
    }
    // info is created afresh for each user, so moving it out leaves nothing behind for the next
    // round.
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace parlo
