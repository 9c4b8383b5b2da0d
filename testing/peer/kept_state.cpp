/*
 * Keeps a peer's state on disk in two forms: a JSON file replaced whole at each save, and a
 * journal of pre-key changes that grows line by line. Loading goes through a Reader, which notes
 * the first problem and puts defaults in place of what it cannot read, so callers check for a
 * problem once before using the values. The journal is replayed onto a list of keys the caller
 * has, such as the one loaded from the state file. Both forms write keys with keysObject and read
 * them with Reader::keys, so those two must change together.
 */
#include "testing/peer/kept_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "parlo/util/base64.h"

namespace meridian::testing::peer {

namespace {

namespace json = boost::json;
namespace keys = parlo::util::keys;
using parlo::types::JID;
using parlo::util::Bytes;
using parlo::util::Error;
using parlo::util::Result;

std::string b64(const Bytes& b) { return parlo::util::Base64Encode(b); }

json::value pemsOf(const TestCertificates& c) {
  return json::object{{"ca", c.caPem}, {"cert", c.serverCertPem}, {"key", c.serverKeyPem}};
}

// Only the private half is written, as hex; Reader::keyPair derives the public half from it again.
json::value privateKey(const keys::KeyPair& k) { return json::value(parlo::util::hexEncode(k.Priv)); }

// One write may take only part of the text, so the loop goes on from done until all of it is out.
// On false, part of the text may already be in the file, which the callers must deal with.
bool writeAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

json::array numbers(const auto& list) {
  json::array out;
  for (auto n : list) out.emplace_back(n);
  return out;
}

// Reading: every member is checked, so a damaged file is refused as a whole instead of being
// taken in half.
struct Reader {
  // The first problem found stays, because each check sets it only while it is empty. Later ones
  // may just follow from it: a missing key is also no valid private key.
  std::string problem;

  const json::value* member(const json::value& v, const char* name) {
    const auto* o = v.if_object();
    const auto* m = o != nullptr ? o->if_contains(name) : nullptr;
    if (m == nullptr && problem.empty()) problem = std::string("missing \"") + name + "\"";
    return m;
  }
  std::string text(const json::value& v, const char* name) {
    const auto* m = member(v, name);
    if (m != nullptr && m->is_string()) return std::string(m->get_string());
    if (m != nullptr && problem.empty()) problem = std::string("\"") + name + "\" is no text";
    return {};
  }
  int64_t number(const json::value& v, const char* name) {
    const auto* m = member(v, name);
    if (m != nullptr && m->is_int64()) return m->get_int64();
    if (m != nullptr && m->is_uint64()) return static_cast<int64_t>(m->get_uint64());
    if (m != nullptr && problem.empty()) problem = std::string("\"") + name + "\" is no number";
    return 0;
  }
  // A port or a device number.
  uint16_t small(const json::value& v, const char* name) {
    int64_t n = number(v, name);
    // The cast below cuts 65536 down to 0; the problem noted here is what keeps that value from
    // being used.
    if ((n < 0 || n > 0xffff) && problem.empty()) problem = std::string("\"") + name + "\" is not from 0 to 65535";
    return static_cast<uint16_t>(n);
  }
  const json::array& list(const json::value& v, const char* name) {
    // The result is a reference, so the empty list for the failure case has to outlive the call; a
    // caller's loop then runs zero times.
    static const json::array none;
    const auto* m = member(v, name);
    if (m != nullptr && m->is_array()) return m->get_array();
    if (m != nullptr && problem.empty()) problem = std::string("\"") + name + "\" is no list";
    return none;
  }
  Bytes bytes(const json::value& v, const char* name) {
    auto decoded = parlo::util::Base64Decode(text(v, name));
    if (!decoded && problem.empty()) problem = std::string("\"") + name + "\" is no Base64";
    return decoded ? *decoded : Bytes{};
  }
  JID jid(const json::value& v, const char* name) {
    const std::string t = text(v, name);
    // Empty text gives an empty JID and is no problem in itself; for a missing member, text has
    // noted the problem by now.
    if (t.empty()) return {};
    auto parsed = parlo::types::ParseJID(t);
    if (!parsed && problem.empty()) problem = std::string("\"") + name + "\" is no address";
    return parsed ? *parsed : JID{};
  }
  keys::KeyPair keyPair(const json::value& v, const char* name) {
    Bytes priv;
    if (!parlo::util::hexDecode(text(v, name), priv) || priv.size() != 32) {
      if (problem.empty()) problem = std::string("\"") + name + "\" is no private key";
      return {};
    }
    keys::Key32 k{};
    std::copy(priv.begin(), priv.end(), k.begin());
    return keys::NewKeyPairFromPrivateKey(k);
  }
  std::optional<TestCertificates> pems(const json::value& v, const char* name) {
    const auto* m = member(v, name);
    if (m == nullptr) return std::nullopt;
    return TestCertificates{text(*m, "ca"), text(*m, "cert"), text(*m, "key")};
  }
  Node node(const json::value& v) {
    Node n;
    if (auto r = n.UnmarshalJSON(json::serialize(v)); !r && problem.empty()) problem = "a key is no node";
    return n;
  }
  RelayKeys keys(const json::value& v) {
    RelayKeys k{jid(v, "device"), bytes(v, "registration"), bytes(v, "identity"), std::nullopt, {}};
    // The member must be there but may be null: keysObject writes null for a device without a
    // signed pre-key, so absence still counts as damage.
    if (const auto* signed_ = member(v, "signedPreKey"); signed_ != nullptr && !signed_->is_null())
      k.signedPreKey = node(*signed_);
    for (const auto& n : list(v, "oneTime")) k.oneTime.push_back(node(n));
    return k;
  }
};

// Lays out the members Reader::keys expects; the journal adds op to the object. oneTime keeps its
// order, which counts because fetches are replayed from the front.
json::object keysObject(const RelayKeys& k) {
  json::array oneTime;
  for (const auto& n : k.oneTime) oneTime.push_back(json::value_from(n));
  return json::object{{"device", k.device.String()},
                      {"registration", b64(k.registration)},
                      {"identity", b64(k.identity)},
                      {"signedPreKey", k.signedPreKey ? json::value_from(*k.signedPreKey) : json::value()},
                      {"oneTime", std::move(oneTime)}};
}

// Writes text into a new file, readable by its owner only, and puts it in place of file once
// it is on disk, so that a reader finds the old text or the new one whole.
Result<void> replaceFile(const std::filesystem::path& file, const std::string& text) {
  // The new file lies in the same folder, as a rename can replace a file in one step only within
  // one file system. One left by a write that broke off is emptied by O_TRUNC and used again.
  const std::filesystem::path fresh = file.string() + ".new";
  {
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return parlo::util::fail(Error("cannot write " + fresh.string()));
    // The text must be on disk before the rename, or a crash could leave the new file in place
    // without its content. When either step fails, the old file has not been touched.
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) return parlo::util::fail(Error("cannot write " + fresh.string()));
  }
  std::error_code ec;
  std::filesystem::rename(fresh, file, ec);
  if (ec) return parlo::util::fail(Error("cannot replace " + file.string() + ": " + ec.message()));
  return parlo::util::ok();
}

}  // namespace

Result<KeptState> LoadKeptState(const std::filesystem::path& file) {
  KeptState s;
  std::ifstream in(file, std::ios::binary);
  if (!in) return s;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(text.str(), ec);
  if (ec) return parlo::util::fail(Error(file.string() + " is not JSON: " + ec.message()));
  // From here on nothing returns early: members that cannot be read leave defaults in s, and the
  // check of r.problem at the end discards s.
  Reader r;
  s.port = r.small(v, "port");
  // The two keys and both certificate sets are optional in KeptState but required here, so a state
  // must have all four set when it is saved if it is to load again.
  s.rootKey = r.keyPair(v, "rootKey");
  s.staticKey = r.keyPair(v, "staticKey");
  s.certificates = r.pems(v, "certificates");
  s.mediaCertificates = r.pems(v, "mediaCertificates");
  for (const auto& p : r.list(v, "phones")) {
    s.phones.push_back({r.text(p, "number"), r.keyPair(p, "key"), r.small(p, "nextDevice"), r.small(p, "phoneDevice")});
  }
  for (const auto& d : r.list(v, "devices")) s.devices.push_back({r.jid(d, "jid"), r.jid(d, "lid")});
  for (const auto& a : r.list(v, "accounts")) {
    Account account;
    account.PN = r.jid(a, "pn");
    account.LID = r.jid(a, "lid");
    for (const auto& d : r.list(a, "devices"))
      account.Devices.push_back(d.is_int64() ? static_cast<uint16_t>(d.get_int64()) : 0);
    for (const auto& d : r.list(a, "hosted"))
      if (d.is_int64()) account.HostedDevices.insert(static_cast<uint16_t>(d.get_int64()));
    account.PushName = r.text(a, "pushName");
    account.Status = r.text(a, "status");
    account.PictureID = r.text(a, "pictureId");
    s.accounts.push_back(std::move(account));
  }
  for (const auto& k : r.list(v, "keys")) s.keys.push_back(r.keys(k));
  for (const auto& k : r.list(v, "appStateKeys")) {
    s.appStateKeys.push_back({r.text(k, "number"), r.bytes(k, "id"), r.bytes(k, "data"), r.number(k, "timestamp")});
  }
  for (const auto& c : r.list(v, "appState")) {
    KeptState::Collection collection{r.text(c, "user"), r.text(c, "name"), {}};
    for (const auto& p : r.list(c, "patches")) {
      auto decoded = parlo::util::Base64Decode(p.is_string() ? std::string_view(p.get_string()) : "");
      if ((!p.is_string() || !decoded) && r.problem.empty()) r.problem = "a patch is no Base64";
      collection.patches.push_back(decoded ? *decoded : Bytes{});
    }
    s.appState.push_back(std::move(collection));
  }
  if (!r.problem.empty()) return parlo::util::fail(Error(file.string() + " is damaged: " + r.problem));
  return s;
}

Result<void> SaveKeptState(const std::filesystem::path& file, const KeptState& s) {
  json::object v{{"port", s.port}};
  if (s.rootKey) v["rootKey"] = privateKey(*s.rootKey);
  if (s.staticKey) v["staticKey"] = privateKey(*s.staticKey);
  if (s.certificates) v["certificates"] = pemsOf(*s.certificates);
  if (s.mediaCertificates) v["mediaCertificates"] = pemsOf(*s.mediaCertificates);
  json::array phones;
  for (const auto& p : s.phones) {
    phones.push_back(json::object{{"number", p.number},
                                  {"key", privateKey(p.key)},
                                  {"nextDevice", p.nextDevice},
                                  {"phoneDevice", p.formerPhoneDevice}});
  }
  v["phones"] = std::move(phones);
  json::array devices;
  for (const auto& d : s.devices) devices.push_back(json::object{{"jid", d.jid.String()}, {"lid", d.lid.String()}});
  v["devices"] = std::move(devices);
  json::array accounts;
  for (const auto& a : s.accounts) {
    accounts.push_back(json::object{{"pn", a.PN.String()},
                                    {"lid", a.LID.String()},
                                    {"devices", numbers(a.Devices)},
                                    {"hosted", numbers(a.HostedDevices)},
                                    {"pushName", a.PushName},
                                    {"status", a.Status},
                                    {"pictureId", a.PictureID}});
  }
  v["accounts"] = std::move(accounts);
  json::array kept;
  for (const auto& k : s.keys) kept.push_back(keysObject(k));
  v["keys"] = std::move(kept);
  json::array appStateKeys;
  for (const auto& k : s.appStateKeys) {
    appStateKeys.push_back(
        json::object{{"number", k.number}, {"id", b64(k.id)}, {"data", b64(k.data)}, {"timestamp", k.timestamp}});
  }
  v["appStateKeys"] = std::move(appStateKeys);
  json::array appState;
  for (const auto& c : s.appState) {
    json::array patches;
    for (const auto& p : c.patches) patches.emplace_back(b64(p));
    appState.push_back(json::object{{"user", c.user}, {"name", c.name}, {"patches", std::move(patches)}});
  }
  v["appState"] = std::move(appState);

  return replaceFile(file, json::serialize(v));
}

// Replays the journal onto keys, changing it line by line: after an error, keys holds the changes
// of the lines before the damaged one. With {2, 3} held, an upload of {10, 11} and then one key
// taken leave {3, 10, 11}.
Result<void> ApplyKeyJournal(const std::filesystem::path& file, std::vector<RelayKeys>& keys) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return parlo::util::ok();
  // Holds positions and not pointers, because push_back below may move the vector's elements.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < keys.size(); ++i) at[keys[i].device.String()] = i;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (in.eof()) break;  // no line end: an append cut short
    auto damaged = [&](const std::string& why) {
      return parlo::util::fail(Error(file.string() + " is damaged at line " + std::to_string(number) + ": " + why));
    };
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    if (ec) return damaged("not JSON");
    Reader r;
    const std::string op = r.text(v, "op");
    if (op == "taken") {
      const std::string device = r.text(v, "device");
      const int64_t taken = r.number(v, "taken");
      auto it = at.find(device);
      if (r.problem.empty() && it == at.end()) r.problem = "keys taken from a device without keys";
      if (!r.problem.empty()) return damaged(r.problem);
      auto& oneTime = keys[it->second].oneTime;
      // The oldest keys stand in front. The count is held between 0 and the number of keys: 2
      // taken from {4, 5, 6} leave {6}, and 5 taken from {12} leave none instead of running past
      // the end.
      oneTime.erase(oneTime.begin(), oneTime.begin() + std::min<int64_t>(std::max<int64_t>(taken, 0),
                                                                         static_cast<int64_t>(oneTime.size())));
      continue;
    }
    // Noted before the keys are read, so that an unknown change is reported as such and not as a
    // missing registration.
    if (op != "keys" && op != "upload" && r.problem.empty()) r.problem = "no such change \"" + op + "\"";
    RelayKeys k = r.keys(v);
    if (!r.problem.empty()) return damaged(r.problem);
    auto [it, added] = at.try_emplace(k.device.String(), keys.size());
    if (added) {
      keys.push_back(std::move(k));
    } else if (op == "keys") {
      // A keys record is the device's whole state, so its one-time keys replace those held: {2, 3}
      // in the journal over {1, 2, 3} from the state file gives {2, 3}.
      keys[it->second] = std::move(k);
    } else {
      // An upload puts its one-time keys behind those held, so the older ones go first, while the
      // other three members are replaced, a signed pre-key even by none.
      RelayKeys& held = keys[it->second];
      held.registration = std::move(k.registration);
      held.identity = std::move(k.identity);
      held.signedPreKey = std::move(k.signedPreKey);
      for (auto& n : k.oneTime) held.oneTime.push_back(std::move(n));
    }
  }
  return parlo::util::ok();
}

Result<void> AppendKeyJournal(const std::filesystem::path& file, const std::vector<RelayKeysChange>& changes) {
  if (changes.empty()) return parlo::util::ok();
  std::string text;
  for (const auto& c : changes) {
    json::object record;
    if (c.taken > 0) {
      record = json::object{{"op", "taken"}, {"device", c.keys.device.String()}, {"taken", c.taken}};
    } else {
      record = keysObject(c.keys);
      record["op"] = "upload";
    }
    // Serialized JSON has line breaks in strings escaped, so a record stays on one line, as
    // getline in ApplyKeyJournal needs.
    text += json::serialize(record);
    text += '\n';
  }
  // Opened anew for each call, so that after RewriteKeyJournal has put another file in place the
  // changes go into that one.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return parlo::util::fail(Error("cannot write " + file.string()));
  // An append that failed half-way is taken back, so that the changes can go again whole.
  const off_t before = ::lseek(fd, 0, SEEK_END);
  // Without the old length a failed append could not be undone, so nothing is written then. The
  // cut removes whatever was added after before, so no two appends to one file may run at once.
  const bool written = before >= 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  if (!written && before >= 0) (void)::ftruncate(fd, before);
  ::close(fd);
  if (!written) return parlo::util::fail(Error("cannot write " + file.string()));
  return parlo::util::ok();
}

// Each record is of the keys kind, so replaying it overrides what an older state file says of that
// device; devices without a record keep what the caller's list has.
Result<void> RewriteKeyJournal(const std::filesystem::path& file, const std::vector<RelayKeys>& keys) {
  std::string text;
  for (const auto& k : keys) {
    json::object record = keysObject(k);
    record["op"] = "keys";
    text += json::serialize(record);
    text += '\n';
  }
  return replaceFile(file, text);
}

}  // namespace meridian::testing::peer
