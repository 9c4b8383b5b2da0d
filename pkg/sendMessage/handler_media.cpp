/*
 * Turns the media, sticker, location, contact, poll and status requests into service calls. A
 * request goes from the instance lookup through the bound record and its required fields to the
 * service, and the first step that fails writes the answer and ends the handler. Media and status
 * media also accept a multipart form, which is read field by field instead of through the JSON
 * readers. No state is kept between calls; the service is passed in by reference.
 */
#include "pkg/sendMessage/handler_media.h"

#include <boost/json.hpp>

#include "pkg/sendMessage/handler_frame.h"
#include "pkg/sendMessage/media/input.h"
#include "pkg/server/multipart.h"

namespace meridian::sendmessage::mediahandlers {

using server::Context;

namespace {

// Cuts the parameters off before comparing: "multipart/form-data; boundary=x" becomes
// "multipart/form-data". Without a semicolon find gives npos and the whole value is kept; a
// missing header gives an empty string, so the request is treated as JSON.
bool isMultipart(const Context& c) {
  std::string type(c.request().headers.get("Content-Type").value_or(""));
  type = type.substr(0, type.find(';'));
  return type.starts_with("multipart/form-data");
}

// The form of a multipart request. A body that is no form has no fields, so it is answered
// by the route's first check of a missing field.
server::MultipartForm readForm(const Context& c) {
  // A parse failure is dropped here, so /send/media then answers "phone number is required" and
  // the media status "media type is required", the first check of each form path.
  auto f = server::parseMultipartForm(c.request().headers.get("Content-Type").value_or(""), c.request().body);
  return f ? std::move(*f) : server::MultipartForm{};
}

// The uploaded file "file": a part that carries a file name, never a plain field so named.
const server::FormPart* filePart(const server::MultipartForm& f) {
  // The first match wins. The pointer refers into the form's own parts, so the form must stay
  // alive and unchanged while it is used. A file of zero length still counts as found.
  for (const auto& p : f.parts) {
    if (p.name == "file" && !p.filename.empty()) return &p;
  }
  return nullptr;
}

// The common last step of the handlers: exactly one of the two answers is written.
void answer(Context& c, const parlo::util::Result<MessageSendStruct>& sent) {
  if (!sent) return frame::failure(c, sent.error());
  frame::success(c, toJson(*sent));
}

// Binds the body and runs the route's reader on it. An empty result means the 400 is already
// written, so the handler must return without answering again.
template <class Record>
std::optional<Record> bound(Context& c, parlo::util::Result<Record> (*reader)(const boost::json::object&)) {
  auto body = frame::bind(c);
  if (!body) return std::nullopt;
  auto data = reader(*body);
  if (!data) {
    c.abortWithError(400, data.error().message());
    return std::nullopt;
  }
  // The Result is not the returned type, so without the move the record would be copied.
  return std::move(*data);
}

// The form path of /send/media. Checks run in the order number, type, delay, file, and the first
// that fails is the answer, so a form lacking both type and file hears about the type.
void sendMediaForm(Context& c, SendService& service, const instance::Instance& inst) {
  const server::MultipartForm f = readForm(c);
  MediaStruct data;
  data.Number = f.value("number").value_or("");
  if (data.Number.empty()) return c.abortWithError(400, "phone number is required");
  data.Type = f.value("type").value_or("");
  if (data.Type.empty()) return c.abortWithError(400, "media type is required");
  data.Caption = f.value("caption").value_or("");
  data.Filename = f.value("filename").value_or("");
  data.Id = f.value("id").value_or("");
  // The optional is passed on without a default, so the parser can tell a field that was not sent
  // from an empty one.
  auto delay = media::parseFormDelay(f.value("delay"));
  if (!delay) return c.abortWithError(400, delay.error().message());
  data.Delay = *delay;
  // Exactly "true" switches this on; "True", "1" or a missing field leaves it off.
  data.MentionAll = f.value("mentionAll").value_or("") == "true";
  std::vector<std::string> mentions;
  // The field may be repeated in the form, so the parts are walked and the values of all of them
  // collected in form order.
  for (const auto& p : f.parts) {
    if (p.name == "mentionedJid") mentions.push_back(p.data);
  }
  data.MentionedJID = media::splitMentionedJids(mentions);
  data.Quoted.MessageID = f.value("quoted.messageId").value_or("");
  data.Quoted.Participant = f.value("quoted.participant").value_or("");
  const server::FormPart* file = filePart(f);
  if (file == nullptr) return c.abortWithError(400, "file is required");
  const parlo::util::Bytes bytes(file->data.begin(), file->data.end());
  data.Caller = c.request().caller;
  answer(c, service.SendMediaFile(data, bytes, inst));
}

}  // namespace

// Content arrives in one of three ways: an uploaded form file, a link in Url, or base64 text in
// the same Url field. The link goes to the service as a link; the other two end in SendMediaFile
// with the bytes in memory.
void SendMedia(Context& c, SendService& service) {
  const auto* inst = frame::caller(c);
  if (inst == nullptr) return;
  // Must come before the JSON binding, which would refuse a form body with a 400.
  if (isMultipart(c)) return sendMediaForm(c, service, *inst);
  auto data = bound<MediaStruct>(c, mediaFromJson);
  if (!data) return;
  if (!frame::required(c, {{data->Number.empty(), "phone number is required"},
                           {data->Url.empty(), "URL is required"},
                           {data->Type.empty(), "media type is required"}}))
    return;
  // Set before the paths split, so both the link and the decoded file carry it.
  data->Caller = c.request().caller;
  if (media::isHttpUrl(data->Url)) return answer(c, service.SendMediaUrl(*data, *inst));
  // Anything that is not an HTTP link is taken as base64, so a mistyped link is answered with the
  // decoder's error text.
  auto bytes = media::decodeBase64Media(data->Url);
  if (!bytes) return c.abortWithError(400, bytes.error().message());
  answer(c, service.SendMediaFile(*data, *bytes, *inst));
}

void SendSticker(Context& c, SendService& service) {
  const auto* inst = frame::caller(c);
  if (inst == nullptr) return;
  auto data = bound<StickerStruct>(c, stickerFromJson);
  if (!data) return;
  if (!frame::required(
          c, {{data->Number.empty(), "phone number is required"}, {data->Sticker.empty(), "sticker is required"}}))
    return;
  data->Caller = c.request().caller;
  answer(c, service.SendSticker(*data, *inst));
}

void SendLocation(Context& c, SendService& service) {
  const auto* inst = frame::caller(c);
  if (inst == nullptr) return;
  auto data = bound<LocationStruct>(c, locationFromJson);
  if (!data) return;
  if (!frame::required(c, {{data->Number.empty(), "phone number is required"},
                           {!data->Latitude, "latitude is required"},
                           {!data->Longitude, "longitude is required"},
                           {data->Address.empty(), "address is required"},
                           {data->Name.empty(), "name is required"}}))
    return;
  data->Caller = c.request().caller;
  answer(c, service.SendLocation(*data, *inst));
}

// The phone and full name inside the card are required on top of the recipient's number, and the
// number is checked first.
void SendContact(Context& c, SendService& service) {
  const auto* inst = frame::caller(c);
  if (inst == nullptr) return;
  auto data = bound<ContactStruct>(c, contactFromJson);
  if (!data) return;
  if (!frame::required(c, {{data->Number.empty(), "phone number is required"},
                           {data->Vcard.Phone.empty(), "contact phone number is required"},
                           {data->Vcard.FullName.empty(), "contact full name is required"}}))
    return;
  data->Caller = c.request().caller;
  answer(c, service.SendContact(*data, *inst));
}

// One option is refused and two pass. Empty or repeated option texts are not looked at here.
void SendPoll(Context& c, SendService& service) {
  const auto* inst = frame::caller(c);
  if (inst == nullptr) return;
  auto data = bound<PollStruct>(c, pollFromJson);
  if (!data) return;
  if (!frame::required(c, {{data->Number.empty(), "phone number is required"},
                           {data->Question.empty(), "question is required"},
                           {data->Options.size() < 2, "minimum 2 options are required"}}))
    return;
  data->Caller = c.request().caller;
  answer(c, service.SendPoll(*data, *inst));
}

void SendStatusText(Context& c, SendService& service) {
  const auto* inst = frame::caller(c);
  if (inst == nullptr) return;
  auto data = bound<StatusTextStruct>(c, statusTextFromJson);
  if (!data) return;
  if (!frame::required(c, {{data->Text.empty(), "text is required"}})) return;
  answer(c, service.SendStatusText(*data, *inst));
}

// Both paths accept the same two types but check in a different order: the form looks at the type
// before the file, the JSON body at the URL before the type.
void SendStatusMedia(Context& c, SendService& service) {
  const auto* inst = frame::caller(c);
  if (inst == nullptr) return;
  // The comparison is exact, so "Image" or "image/png" is refused.
  const auto validType = [](const std::string& t) { return t == "image" || t == "video"; };
  if (isMultipart(c)) {
    const server::MultipartForm f = readForm(c);
    StatusMediaStruct data;
    data.Type = f.value("type").value_or("");
    if (data.Type.empty()) return c.abortWithError(400, "media type is required");
    if (!validType(data.Type)) return c.abortWithError(400, "type must be 'image' or 'video'");
    data.Caption = f.value("caption").value_or("");
    data.Id = f.value("id").value_or("");
    const server::FormPart* file = filePart(f);
    if (file == nullptr) return c.abortWithError(400, "file is required");
    const parlo::util::Bytes bytes(file->data.begin(), file->data.end());
    return answer(c, service.SendStatusMediaFile(data, bytes, *inst));
  }
  auto data = bound<StatusMediaStruct>(c, statusMediaFromJson);
  if (!data) return;
  if (data->Url.empty()) return c.abortWithError(400, "url is required");
  // An empty type gets this text too, while the form path answers it with "media type is
  // required".
  if (!validType(data->Type)) return c.abortWithError(400, "type must be 'image' or 'video'");
  answer(c, service.SendStatusMediaUrl(*data, *inst));
}

}  // namespace meridian::sendmessage::mediahandlers
