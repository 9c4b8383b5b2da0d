/*
 * Answers the button, list and carousel routes by passing three small pieces per route to one
 * shared template: the JSON reader, the required-field check and the service call. A step that
 * fails has already written its answer, so the template just returns and the later steps never
 * run. The service and the options come from the handler object, and the lambdas capture them
 * through `this`.
 */
#include "pkg/sendMessage/handler_interactive.h"

#include <boost/json.hpp>

#include "pkg/sendMessage/handler_frame.h"
#include "pkg/sendMessage/interactive_requests.h"

namespace meridian::sendmessage {

using server::Context;

namespace {

// The pattern of the three routes: caller, body, record, required fields, send, answer.
template <class Read, class Required, class Send>
void serve(Context& c, Read readRecord, Required requiredFields, Send send) {
  // The caller comes first, so a request without an instance is answered before its body is read.
  // A null pointer here means the answer is already written.
  const auto* inst = frame::caller(c);
  if (inst == nullptr) return;
  auto body = frame::bind(c);
  if (!body) return;
  auto data = readRecord(*body);
  if (!data) return c.abortWithError(400, data.error().message());
  if (!requiredFields(*data)) return;
  // Set after the body is read, so the value taken from the request replaces whatever the reader
  // left in the field.
  data->Caller = c.request().caller;
  auto sent = send(*data, *inst);
  if (!sent) return frame::failure(c, sent.error());
  frame::success(c, toJson(*sent));
}

}  // namespace

// An empty button list passes these checks; the message builder turns it into a native flow with
// no buttons.
void InteractiveHandler::SendButton(Context& c) {
  serve(
      c, buttonFromJson,
      [&](const interactive::ButtonStruct& d) {
        return frame::required(c, {{d.Number.empty(), "phone number is required"},
                                   {d.Title.empty(), "title is required"},
                                   {d.Description.empty(), "description is required"},
                                   {d.Footer.empty(), "footer is required"}});
      },
      [&](const interactive::ButtonStruct& d, const instance::Instance& inst) {
        // The qualified name is needed: inside this member function a plain SendButton would find
        // the method itself, not the service function.
        return sendmessage::SendButton(service_, d, inst, options_);
      });
}

void InteractiveHandler::SendList(Context& c) {
  serve(
      c, listFromJson,
      [&](const interactive::ListStruct& d) {
        return frame::required(c, {{d.Number.empty(), "phone number is required"},
                                   {d.Title.empty(), "title is required"},
                                   {d.Description.empty(), "description is required"},
                                   {d.FooterText.empty(), "footer is required"},
                                   {d.ButtonText.empty(), "button text is required"}});
      },
      [&](const interactive::ListStruct& d, const instance::Instance& inst) {
        return sendmessage::SendList(service_, d, inst);
      });
}

// The number of cards is checked here, not their contents: one card is enough to pass.
void InteractiveHandler::SendCarousel(Context& c) {
  serve(
      c, carouselFromJson,
      [&](const interactive::CarouselStruct& d) {
        return frame::required(
            c, {{d.Number.empty(), "phone number is required"}, {d.Cards.empty(), "at least one card is required"}});
      },
      [&](const interactive::CarouselStruct& d, const instance::Instance& inst) {
        return sendmessage::SendCarousel(service_, d, inst, options_);
      });
}

}  // namespace meridian::sendmessage
