#pragma once

// The stand-in's service behind the control interface (control.h), shared by the files that
// hold its routes by family: control.cpp its start, stop and kept state; control_routes.cpp
// the routing table and the helpers the routes share; control_linking.cpp linking, the
// connections and devices; control_groups.cpp groups, pictures and privacy;
// control_phones.cpp what the accounts' phones send and received; control_appstate.cpp
// app state and its keys. Private to the stand-in.
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "parlo/appstate/appstate.h"
#include "parlo/store/store.h"
#include "parlo/types/jid.h"
#include "parlo/util/base64.h"
#include "parlo/util/digest.h"
#include "parlo/util/random.h"
#include "pkg/server/http_server.h"
#include "pkg/server/router.h"
#include "testing/peer/accounts.h"
#include "testing/peer/appstate.h"
#include "testing/peer/appstate_phone.h"
#include "testing/peer/control.h"
#include "testing/peer/groups.h"
#include "testing/peer/kept_state.h"
#include "testing/peer/links.h"
#include "testing/peer/media_server.h"
#include "testing/peer/newsletters.h"
#include "testing/peer/phone.h"
#include "testing/peer/pictures.h"
#include "testing/peer/privacy.h"
#include "testing/peer/relay.h"
#include "testing/peer/senders.h"
#include "testing/peer/service.h"

namespace meridian::testing::peer::control {

namespace json = boost::json;
namespace keys = parlo::util::keys;
using parlo::types::JID;
using parlo::util::Error;
using parlo::util::Result;
using server::Context;

struct Connection {
  int id = 0;
  std::shared_ptr<PeerSession> session;
  std::shared_ptr<ServiceSession> svc;
  // Only while the connection registers a new device: the phone that links it.
  std::shared_ptr<PrimaryPhone> phone;
  std::vector<std::string> refs;
  // The phone number a linking code was asked for on this connection.
  std::string codeNumber;
  // The device logged in on this connection (empty while registering).
  std::string device;
  // The nodes taken from the session so far, in arrival order.
  std::vector<Node> nodes;
};

struct Device {
  JID jid;
  JID lid;
  std::shared_ptr<PrimaryPhone> phone;  // the phone that linked it; none for the account's phone
  std::vector<int> connections;
  // The account's phone sent the device its app-state keys (keyShareID: the message, once
  // the service took it), and the device synced its app state since. Once the device's
  // receipt for that message is in too, it holds the keys and can change chats and labels.
  bool keyShareSent = false;
  std::string keyShareID{};
  bool appStateSynced = false;
};

// The phone of a test account (device 0, which the stand-in runs): its identity key and the
// next companion device number.
struct PhoneAccount {
  keys::KeyPair key = keys::NewKeyPair();
  uint16_t nextDevice = 1;
};

// The digits of a text, in order: a phone number however it was written.
std::string digitsOf(std::string_view s);
// The first string member named "code" or "Code" anywhere in the value.
const json::string* findCode(const json::value& v);
// A member of an object as text: a string as it is, an integer in decimal; empty otherwise.
std::string memberText(const json::value& v, const char* name);

class Service final : public StandIn {
 public:
  explicit Service(StandInOptions options) : options_(std::move(options)) {}

  ~Service() override;

  Result<void> start();

  TestPeer& Peer() override { return *peer_; }
  MediaServer& Media() override { return *media_; }
  std::string ControlURL() const override { return "http://127.0.0.1:" + std::to_string(http_->port()); }
  std::string WebVersionURL() const override { return "https://127.0.0.1:" + std::to_string(peer_->Port()) + "/sw.js"; }

 private:
  // ---- control.cpp: start, stop and what is kept across restarts ----

  void acceptLoop();

  std::filesystem::path stateFile() const { return std::filesystem::path(options_.stateDir) / "state.json"; }
  std::filesystem::path keyJournal() const { return std::filesystem::path(options_.stateDir) / "keys.jsonl"; }

  // Takes back what an earlier run kept.
  void restore(const KeptState& kept);

  // Writes what a restart needs into the state folder, when there is one: the pre-keys'
  // changes since the last write are appended to their journal, the rest of the state, which
  // grows with the devices too, is written whole. Linking many at once, each caller waits for
  // a write that began after its change, and one write serves every caller that asked while
  // another was under way.
  void save();

  // Holds saving_.
  void writeState();

  // Decides from the login payload what the connection is: a device logging in, or a new
  // one registering.
  void serve(std::shared_ptr<PeerSession> session);

  // ---- control_routes.cpp: the routing table and the helpers the routes share ----

  static Result<json::value> body(Context& ctx);

  // A phone number or an address text as the user it names.
  static std::optional<JID> userOf(const std::string& text);

  // The users of a JSON array member; nothing when one of them is not a user.
  static std::optional<std::vector<JID>> usersOf(const json::value& v, const char* name);

  void routes();

  static std::vector<std::string> textsOf(const json::value& v, const char* name);

  static bool answerNo(Context& ctx, int status, json::object body);

  static bool flagOf(const json::object& o, const char* name);

  // ---- control_linking.cpp: linking, the connections and the devices ----

  // Watches the requests that change what the service knows; the answers stay the session's.
  Reply observe(int id, const Node& iq);

  std::vector<std::string> newRefs(int n);

  // Drains what the connection's session received into its list. Holds mu_.
  void drain(Connection& c);

  // The account of a number, made on first use; a new number when none is given.
  std::pair<std::string, PhoneAccount*> account(std::string number);

  // Makes the connection's phone the phone of that account for a new companion device and
  // records the device; the linking itself follows. Holds mu_.
  std::string prepareDevice(Connection& c, const std::string& number);

  // Waits for the companion to finish linking and answers with the device, or with what the
  // phone found wrong.
  void answerLinked(Context& ctx, const std::shared_ptr<PrimaryPhone>& phone, const std::string& key);

  // The unlinked connection a QR code (or its ref) was shown by. Holds mu_.
  Connection* byCode(const std::string& code);

  void scan(Context& ctx);

  void enterCode(Context& ctx);

  void pairDevice(Context& ctx);

  json::object describe(const Connection& c) const;

  void listConnections(Context& ctx);

  void listDevices(Context& ctx);

  void nodesOf(Context& ctx, const std::vector<int>& ids);

  void deviceNodes(Context& ctx);

  void connectionNodes(Context& ctx);

  void pushNode(Context& ctx);

  // A server notification for every connected device linked to an account:
  // {"type", "from"?, "attrs"?, "content"?}. The content is a node's content in the node JSON
  // form (an array of child nodes, or base64 bytes); "attrs" adds to or replaces the "id",
  // "t" and "from" the service would give it.
  void pushNotification(Context& ctx);

  // ---- control_groups.cpp: groups, pictures and privacy ----

  static json::object describeGroup(const Group& g);

  // A group made by one test account with others as members; every member's devices get the
  // "create" notification.
  void createGroup(Context& ctx);

  std::optional<JID> groupOf(Context& ctx);

  void showGroup(Context& ctx);

  // The picture the service holds for a user or group: its id, and the size and Base64
  // SHA-256 of the bytes a device set.
  void showPicture(Context& ctx);

  // {"action": "add"|"remove", "participants": [...], "by": <member>}
  void changeParticipants(Context& ctx);

  // {"subject": "...", "by": <member>}
  void setSubject(Context& ctx);

  // The account's privacy keeps others from adding it to groups: adds are refused with an
  // invitation from then on.
  void refuseGroupAdds(Context& ctx);

  // Who sees the account's status posts: {"numbers": ["<phone number>", ...]}.
  void setStatusAudience(Context& ctx);

  // The account's block list as the service keeps it: {"blocked": [address texts]}.
  void blocklistOfAccount(Context& ctx);

  // ---- control_phones.cpp: the accounts' phones: their start, what they send and what they received ----

  // The sending device of a test account, linked and connected on first use.
  // Held while a device of the account's starts. A start takes a connection, a login and the
  // device's key upload: one account's must not wait for another's, or linking many accounts
  // at once goes one phone at a time.
  std::shared_ptr<std::mutex> startingOf(const std::string& number);

  // The account's phone, device 0, with the account's app-state keys (made now when it has
  // none): it receives what is sent to the account, sends for it and answers the key and
  // recovery requests of the account's other devices. It is started when the account's first
  // device links, and a phone kept from an earlier run when the program starts, as it was; the
  // routes that send for an account find it running. Started once: a start that failed is
  // tried again by the next call.
  Result<std::shared_ptr<AccountSender>> phoneOf(const std::string& number);

  // The phone holds the account's app-state keys in its store, the first one made when the
  // account has none yet: every account has one from the start, as a real one does. Under the
  // account's start lock.
  Result<void> holdAppStateKeys(const std::string& number, AccountSender& phone);

  // {"to", and one of "text", "message" (the content in the protobuf JSON mapping),
  //  "image" {"data" (Base64), "mimetype", "caption"}, "poll" {"name", "options"},
  //  "vote" {"poll" (the poll's id), "options"}}: the account's sending device sends it.
  void sendFromAccount(Context& ctx);

  // {"texts": [{"from", "to", "text"}, ...], "inFlight" (threads, 1 to 256, default 16)}: the
  // sending devices of the "from" accounts send the texts, inFlight at once, so that each
  // account has several in flight to different chats. The answer lists, in the order given,
  // each text's id and "began": when its send began, in microseconds of the machine's
  // monotonic clock (what std::chrono::steady_clock reads on Linux), for a caller on the same
  // machine to time the delivery. 502 names the first text that failed; the others went.
  void sendBurst(Context& ctx);

  // The account's phone, when it has one yet.
  std::shared_ptr<AccountSender> phoneOf(Context& ctx);

  // What the account's phone received: [{"id", "chat", "sender", "text"}], a medium with
  // "media": {"kind", "mimetype", "size", "sha256"} of its decrypted bytes (or "error" when
  // they could not be fetched) and its caption as the text.
  void receivedByAccount(Context& ctx);

  // The decrypted bytes of a medium the account's phone received, with its mimetype.
  void receivedMedia(Context& ctx);

  // The chat states the account's phone was shown, in order: [{"chat", "sender", "state",
  // "media"}].
  void chatStatesOfAccount(Context& ctx);

  // ---- control_appstate.cpp: app state and its keys ----

  // The phone shares the account's app-state keys with a device it just linked, as soon as the
  // device can receive: logged in with its pre-keys up. In the background, so that linking
  // answers at once; a device that never gets that far gets nothing.
  void shareAppStateKeysWith(const JID& device);

  // The sharing thread: the first waiting device whose pre-keys are up gets the keys next; one
  // whose keys did not come within its time gets nothing (it asks the phone for them when it
  // needs them). One thread for all, so that a fleet linking thousands does not keep a waiting
  // thread for each.
  void shareAppStateKeys();

  // The phone sends the device every app-state key of the account, as a message for that
  // device alone: the phone's list of its account's devices may not hold one linked just now.
  Result<void> shareAppStateKeysNow(const JID& device);

  // The devices linked to the account, its phone aside. Holds mu_.
  std::vector<JID> linkedDevicesOf(const std::string& number) const;

  // The account's phone syncs and sends an app-state change; the service announces it to the
  // account's devices. A spoilt change reaches the service with a patch MAC that does not
  // match. Whether it was made.
  bool sendAppStateChange(Context& ctx, parlo::appstate::PatchInfo patch, json::object answer, bool spoilt = false);

  // {"id", "name", "color"?, "deleted"?}: the account edits a label.
  void editLabel(Context& ctx);

  // {"silent"?}: the account's phone shares every app-state key of the account with every
  // device linked to it so far; a silent phone answers no request from then on.
  void runPhone(Context& ctx);

  Result<void> shareWithLinked(const std::string& number);

  // What the account's phone was asked: {"recoveryRequests", "recoveryAnswers"}.
  void phoneState(Context& ctx);

  // {"share"?}: the account's changes from now on are made under a new app-state key, which
  // its devices get at once only with share; otherwise when they ask the phone for it.
  void rotateAppStateKey(Context& ctx);

  // {"hold"}: while held, the devices are not told of accepted app-state changes.
  void holdAppState(Context& ctx);

  // {"on"}: a full sync is answered with a snapshot of the collection on the media hosts.
  void serveAppStateSnapshots(Context& ctx);

  // {"name"}: the account's push name, as its phone keeps it in app state.
  void setPushName(Context& ctx);

  // {"numbers": ["<phone number>", ...]}: the phone saves these accounts in the account's
  // address book, named as they call themselves (their number when they have no push name);
  // the account's devices learn them from app state.
  void saveContacts(Context& ctx);

  // The app-state changes the account's sending device learnt, in order: [{"type", "jid",
  // "labelId", "messageId", "values": {...}}]; empty before the device exists.
  void appStateOfAccount(Context& ctx);

  StandInOptions options_;
  std::unique_ptr<TestPeer> peer_;
  std::shared_ptr<MediaServer> media_;
  server::Engine engine_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread serving_;
  std::thread accepting_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> started_{false};
  std::mutex saving_;
  // Under saving_: key changes taken from the relay that no append kept yet.
  std::vector<RelayKeysChange> unkeptKeys_;
  // The writes asked for and the last one a finished write covered.
  std::mutex saveTurns_;
  uint64_t saveAsked_ = 0, saveDone_ = 0;

  std::mutex mu_;
  int lastConnection_ = 0;
  std::map<int, Connection> connections_;
  std::map<std::string, Device> devices_;
  std::map<std::string, PhoneAccount> accounts_;
  // What the logged-in devices' accounts made of themselves (names set with presence) and the
  // groups made through the control interface; the user and group queries are answered from
  // them.
  std::shared_ptr<Accounts> people_ = std::make_shared<Accounts>();
  std::shared_ptr<Groups> groups_ = std::make_shared<Groups>(people_);
  // The app-state collections the accounts' devices sync and change.
  std::shared_ptr<AppStateCollections> appState_ = std::make_shared<AppStateCollections>(people_);
  std::shared_ptr<Privacy> privacy_ = std::make_shared<Privacy>(people_);
  std::shared_ptr<Newsletters> newsletters_ = std::make_shared<Newsletters>(people_);
  std::shared_ptr<Links> links_ = std::make_shared<Links>(people_);
  std::shared_ptr<Pictures> pictures_ = std::make_shared<Pictures>(people_);
  // Messages and receipts between the logged-in devices, and the devices the stand-in runs
  // itself to make test accounts send.
  Relay relay_{people_, groups_};
  std::unique_ptr<Senders> senders_;
  // Under mu_: per account, held while its phone or sending device starts.
  std::map<std::string, std::shared_ptr<std::mutex>> starting_;
  // The accounts' phones (device 0, under mu_) and what they hold of app state.
  std::map<std::string, std::shared_ptr<AccountSender>> phones_;
  std::shared_ptr<AppStatePhone> appStatePhone_ = std::make_shared<AppStatePhone>(appState_);
  std::mutex changingAppState_;
  // The devices the phone is to share the app-state keys with, each with the time it stops
  // waiting for their pre-keys (under mu_), and the thread that shares them.
  std::deque<std::pair<JID, std::chrono::steady_clock::time_point>> toShare_;
  std::condition_variable shareWork_;
  std::thread sharer_;
};

}  // namespace meridian::testing::peer::control
