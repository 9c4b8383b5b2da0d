#pragma once

// The parts of one client, for the internal operations (parlo/internals.h) that reach a part's
// steps directly. The client owns the parts and this record; a pointer into it is valid while the
// client lives.
namespace parlo {

class ClientCore;
class AccountCaches;
class AccountQueries;
class AppStateSync;
class Connection;
class HistoryWorker;
class Linking;
class MediaTransfers;
class Notifications;
class PreKeys;
class Receiver;
class Sender;

struct ClientParts {
  ClientCore* core = nullptr;
  Connection* conn = nullptr;
  AccountCaches* caches = nullptr;
  AccountQueries* queries = nullptr;
  PreKeys* prekeys = nullptr;
  MediaTransfers* media = nullptr;
  AppStateSync* appState = nullptr;
  Sender* sender = nullptr;
  HistoryWorker* history = nullptr;
  Receiver* receiver = nullptr;
  Linking* linking = nullptr;
  Notifications* notifications = nullptr;
};

}  // namespace parlo
