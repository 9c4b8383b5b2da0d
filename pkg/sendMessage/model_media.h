#pragma once

// The request records of the media, sticker, location, contact, poll and status routes, and
// their readers (same rules as the readers of model.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "parlo/util/error.h"
#include "pkg/sendMessage/model.h"

namespace meridian::sendmessage {

// Body (or form) of /send/media. Url is an http(s) address or the medium in Base64.
struct MediaStruct {
  std::string Number;
  std::string Url;
  std::string Type;
  std::string Caption;
  std::string Filename;
  std::string Id;
  int32_t Delay = 0;
  std::vector<std::string> MentionedJID;
  bool MentionAll = false;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  std::optional<uint32_t> ForwardingScore;
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

struct StickerStruct {
  std::string Number;
  std::string Sticker;
  std::string Id;
  int32_t Delay = 0;
  std::vector<std::string> MentionedJID;
  bool MentionAll = false;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

// A coordinate is missing only when the body leaves it out: 0 is the equator or the prime
// meridian, a place like any other.
struct LocationStruct {
  std::string Number;
  std::string Id;
  std::string Name;
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  std::string Address;
  int32_t Delay = 0;
  std::vector<std::string> MentionedJID;
  bool MentionAll = false;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

struct VCardStruct {
  std::string FullName;
  std::string Organization;
  std::string Phone;
};

struct ContactStruct {
  std::string Number;
  std::string Id;
  VCardStruct Vcard;
  int32_t Delay = 0;
  std::vector<std::string> MentionedJID;
  bool MentionAll = false;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

struct PollStruct {
  std::string Id;
  std::string Number;
  std::string Question;
  int64_t MaxAnswer = 0;
  std::vector<std::string> Options;
  int32_t Delay = 0;
  std::vector<std::string> MentionedJID;
  bool MentionAll = false;
  std::optional<bool> FormatJid;
  QuotedStruct Quoted;
  // Ends when the caller's connection closes; the typing delay waits on it. Not read from
  // the body.
  parlo::util::Context Caller;
};

struct StatusTextStruct {
  std::string Text;
  std::string Id;
};

struct StatusMediaStruct {
  std::string Type;
  std::string Url;
  std::string Caption;
  std::string Id;
};

parlo::util::Result<MediaStruct> mediaFromJson(const boost::json::object& o);
parlo::util::Result<StickerStruct> stickerFromJson(const boost::json::object& o);
parlo::util::Result<LocationStruct> locationFromJson(const boost::json::object& o);
parlo::util::Result<ContactStruct> contactFromJson(const boost::json::object& o);
parlo::util::Result<PollStruct> pollFromJson(const boost::json::object& o);
parlo::util::Result<StatusTextStruct> statusTextFromJson(const boost::json::object& o);
parlo::util::Result<StatusMediaStruct> statusMediaFromJson(const boost::json::object& o);

}  // namespace meridian::sendmessage
