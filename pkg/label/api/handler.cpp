/*
 * Turns label requests into service calls. A request passes through fixed steps: find the caller's
 * instance, bind the JSON body, read the fields, refuse empty required ones, call the service,
 * then answer with success or its error. A step that fails ends the request before the service is
 * reached. The chat and message routes share one path each and differ only in the service method
 * they pass to it.
 */
#include "pkg/label/api/handler.h"

#include <boost/json.hpp>

#include "pkg/feature/handler.h"

namespace meridian::label {

namespace json = boost::json;
using feature::readFields;
using feature::readString;
using feature::require;
using server::Context;

// The values are all strings, so the colour leaves as decimal text, although the edit route reads
// it as a number.
json::value toJson(const Label& l) {
  return json::object{{"id", l.Id},
                      {"instance_id", l.InstanceID},
                      {"label_id", l.LabelID},
                      {"label_name", l.LabelName},
                      {"label_color", l.LabelColor},
                      {"predefined_id", l.PredefinedId}};
}

namespace {

using ChatOp = parlo::util::Result<void> (LabelService::*)(const ChatLabelStruct&, const instance::Instance&);
using MessageOp = parlo::util::Result<void> (LabelService::*)(const MessageLabelStruct&, const instance::Instance&);

// Keeps no state of its own beyond the service reference, so the service must outlive the handler.
class labelHandler final : public LabelHandler {
 public:
  explicit labelHandler(LabelService& service) : service_(service) {}

  void ChatLabel(Context& c) override { chat(c, &LabelService::ChatLabel); }
  void ChatUnlabel(Context& c) override { chat(c, &LabelService::ChatUnlabel); }
  void MessageLabel(Context& c) override { message(c, &LabelService::MessageLabel); }
  void MessageUnlabel(Context& c) override { message(c, &LabelService::MessageUnlabel); }

  void EditLabel(Context& c) override {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    EditLabelStruct d;
    if (!readFields(c, {readString(body, "labelId", d.LabelID), readString(body, "name", d.Name),
                        feature::readInt64(body, "color", d.Color), feature::readBool(body, "deleted", d.Deleted)})) {
      return;
    }
    // Only the id and the name are required: a colour of 0 or a false deleted flag goes through to
    // the service.
    if (!require(c, {{d.LabelID.empty(), "label id is required"}, {d.Name.empty(), "name is required"}})) return;
    done(c, service_.EditLabel(d, *inst));
  }

  void GetLabels(Context& c) override {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr) return;
    auto rows = service_.GetLabels(*inst);
    if (!rows) return feature::answerError(c, rows.error());
    // An instance without labels is answered with an empty array and status 200, not with an
    // error.
    json::array out;
    for (const auto& l : *rows) out.push_back(toJson(l));
    c.json(200, out);
  }

 private:
  // Finds the instance before binding the body, so a request without one never has its body bound.
  // The body may be used only when the result is not null.
  static const instance::Instance* begin(Context& c, json::object& body) {
    const instance::Instance* inst = feature::callerInstance(c);
    if (inst == nullptr || !feature::bindBody(c, body)) return nullptr;
    return inst;
  }

  static void done(Context& c, const parlo::util::Result<void>& r) {
    if (!r) return feature::answerError(c, r.error());
    feature::answerSuccess(c);
  }

  void chat(Context& c, ChatOp op) {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    ChatLabelStruct d;
    if (!readFields(c, {readString(body, "jid", d.JID), readString(body, "labelId", d.LabelID)})) return;
    if (!require(c, {{d.JID.empty(), "jid is required"}, {d.LabelID.empty(), "label id is required"}})) return;
    // The inner parentheses are needed because a call binds tighter than .*; the pointer names a
    // virtual method, so the service's override runs.
    done(c, (service_.*op)(d, *inst));
  }

  void message(Context& c, MessageOp op) {
    json::object body;
    const instance::Instance* inst = begin(c, body);
    if (inst == nullptr) return;
    MessageLabelStruct d;
    if (!readFields(c, {readString(body, "jid", d.JID), readString(body, "labelId", d.LabelID),
                        readString(body, "messageId", d.MessageID)})) {
      return;
    }
    if (!require(c, {{d.JID.empty(), "jid is required"},
                     {d.LabelID.empty(), "label id is required"},
                     {d.MessageID.empty(), "message id is required"}})) {
      return;
    }
    done(c, (service_.*op)(d, *inst));
  }

  LabelService& service_;
};

}  // namespace

std::unique_ptr<LabelHandler> NewLabelHandler(LabelService& service) { return std::make_unique<labelHandler>(service); }

}  // namespace meridian::label
