// Control routes of groups, pictures and the accounts' privacy.
#include "testing/peer/control_service.h"

namespace meridian::testing::peer::control {

// The one answer form for groups: creating, showing and changing a group all return it, so an edit
// here changes each of those routes.
json::object Service::describeGroup(const Group& g) {
  json::array members;
  for (const auto& m : g.members) members.push_back(json::object{{"jid", m.jid.String()}, {"type", m.type}});
  return json::object{{"jid", g.jid.String()},
                      {"subject", g.subject},
                      {"creator", g.creator.String()},
                      {"participants", std::move(members)}};
}

// Every field is checked before CreateGroup runs, so a refused request leaves no group behind.
void Service::createGroup(Context& ctx) {
  auto v = body(ctx);
  if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
  auto creator = userOf(memberText(*v, "creator"));
  if (!creator) return ctx.json(400, json::object{{"error", "creator must name a test account"}});
  auto others = usersOf(*v, "participants");
  if (!others) return ctx.json(400, json::object{{"error", "participants must be a list of numbers or addresses"}});
  std::string subject = memberText(*v, "subject");
  if (subject.empty()) return ctx.json(400, json::object{{"error", "subject is required"}});
  JID jid = groups_->CreateGroup(subject, *creator, *others);
  // Find is dereferenced without a check because the group was created on the line before.
  ctx.json(200, describeGroup(*groups_->Find(jid)));
}

// An address that does not parse and one that is not on the group server both give nullopt, and
// the callers answer both with 404, as for an unknown group.
std::optional<JID> Service::groupOf(Context& ctx) {
  auto jid = parlo::types::ParseJID(ctx.param("jid"));
  if (!jid || jid->Server != parlo::types::GroupServer) return std::nullopt;
  return *jid;
}

void Service::showGroup(Context& ctx) {
  auto jid = groupOf(ctx);
  auto g = jid ? groups_->Find(*jid) : std::nullopt;
  if (!g) return ctx.json(404, json::object{{"error", "no such group"}});
  ctx.json(200, describeGroup(*g));
}

// The address is not limited to one server, so both users and groups can be asked about.
void Service::showPicture(Context& ctx) {
  auto jid = parlo::types::ParseJID(ctx.param("jid"));
  auto p = jid ? pictures_->Find(*jid) : std::nullopt;
  if (!p) return ctx.json(404, json::object{{"error", "no such picture"}});
  ctx.json(200, json::object{{"id", p->id}, {"hash", p->hash}, {"size", p->size}});
}

// Answers with the group as it stands after the change, read afresh with Find, and not with the
// list that was sent in.
void Service::changeParticipants(Context& ctx) {
  auto v = body(ctx);
  if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
  auto jid = groupOf(ctx);
  // The group is looked up before the other fields are checked, so an unknown group gives 404 even
  // when "participants" or "by" is wrong too.
  if (!jid || !groups_->Find(*jid)) return ctx.json(404, json::object{{"error", "no such group"}});
  auto users = usersOf(*v, "participants");
  // An empty list is refused here, while createGroup accepts one and passes it on.
  if (!users || users->empty()) {
    return ctx.json(400, json::object{{"error", "participants must be a non-empty list of numbers or addresses"}});
  }
  auto by = userOf(memberText(*v, "by"));
  if (!by) return ctx.json(400, json::object{{"error", "by must name the member who makes the change"}});
  const std::string action = memberText(*v, "action");
  bool done = false;
  if (action == "add") {
    done = groups_->AddParticipants(*jid, *users, *by);
  } else if (action == "remove") {
    done = groups_->RemoveParticipants(*jid, *users, *by);
  } else {
    return ctx.json(400, json::object{{"error", "action must be add or remove"}});
  }
  // The group was found above, but the change itself may still report failure; that too is
  // answered with 404.
  if (!done) return ctx.json(404, json::object{{"error", "no such group"}});
  ctx.json(200, describeGroup(*groups_->Find(*jid)));
}

// The texts are checked before the group, the other way round from changeParticipants: an empty
// subject for an unknown group gives 400, not 404.
void Service::setSubject(Context& ctx) {
  auto v = body(ctx);
  if (!v) return ctx.json(400, json::object{{"error", v.error().message()}});
  auto jid = groupOf(ctx);
  const std::string subject = memberText(*v, "subject");
  if (subject.empty()) return ctx.json(400, json::object{{"error", "subject is required"}});
  auto by = userOf(memberText(*v, "by"));
  if (!by) return ctx.json(400, json::object{{"error", "by must name the member who makes the change"}});
  // The change is made inside this condition. Without a valid group address the test stops early
  // and SetSubject is not called.
  if (!jid || !groups_->SetSubject(*jid, subject, *by)) return ctx.json(404, json::object{{"error", "no such group"}});
  ctx.json(200, describeGroup(*groups_->Find(*jid)));
}

// Needs no body; the account is named by the path alone, and the answer is ok whether or not such
// an account was seen before.
void Service::refuseGroupAdds(Context& ctx) {
  groups_->RefuseAdds(parlo::types::NewJID(digitsOf(ctx.param("number")), parlo::types::DefaultUserServer));
  ctx.json(200, json::object{{"ok", true}});
}

// The whole list is built before it is handed over, so one entry that is not a text leaves the
// earlier audience in place. Unlike saveContacts, an empty list is accepted and passed on.
void Service::setStatusAudience(Context& ctx) {
  auto v = body(ctx);
  const auto* numbers = v && v->is_object() ? v->as_object().if_contains("numbers") : nullptr;
  if (numbers == nullptr || !numbers->is_array()) return ctx.json(400, json::object{{"error", "numbers are required"}});
  std::vector<JID> audience;
  for (const auto& n : numbers->as_array()) {
    if (!n.is_string()) return ctx.json(400, json::object{{"error", "numbers are texts"}});
    audience.push_back(parlo::types::NewJID(digitsOf(n.as_string()), parlo::types::DefaultUserServer));
  }
  privacy_->SetStatusAudience(parlo::types::NewJID(digitsOf(ctx.param("number")), parlo::types::DefaultUserServer),
                              std::move(audience));
  ctx.json(200, json::object{{"ok", true}});
}

// Reads the blocked addresses from links_ and gives them as texts; with none, "blocked" is an
// empty list.
void Service::blocklistOfAccount(Context& ctx) {
  json::array out;
  for (const auto& jid :
       links_->Blocked(parlo::types::NewJID(digitsOf(ctx.param("number")), parlo::types::DefaultUserServer))) {
    out.push_back(json::value(jid.String()));
  }
  ctx.json(200, json::object{{"blocked", std::move(out)}});
}

}  // namespace meridian::testing::peer::control
