/*
 * Builds the HTTP route table: each entry ties a method and a path to a list of steps, with the
 * checks on the request listed ahead of the handler call. Public routes are registered first; the
 * rest go into groups that each carry one of two authentication steps. Below the authentication
 * test, a feature whose handler pointer is null gets no routes, so a partly filled record yields a
 * smaller table. The steps keep raw pointers to the handlers, which must therefore outlive the
 * engine's use of the routes.
 */
#include "pkg/routes/routes.h"

namespace meridian::routes {

using server::Context;
using server::Handler;

namespace {

// Route steps that call one method of a handler record.
template <class H>
auto methodsOf(H* h) {
  // The handler is bound first and the method later, so a block names its handler once:
  // call(&IH::Create) yields a Handler that runs (h->*m)(c) with m = &IH::Create. Both lambdas
  // capture by value, so the Handler stays usable after the adapter is gone, but it does not own
  // h.
  return [h](void (H::*m)(Context&)) -> Handler { return [h, m](Context& c) { (h->*m)(c); }; };
}

}  // namespace

// Pointers are copied into locals or parameters before a lambda captures them, so the lambdas
// written here do not refer back to this record. Changing a pointer in the record after
// registration has no effect on routes already made.
void Routes::AssignRoutes(server::Engine& engine) const {
  engine.GET("/swagger/*any", {docs::viewer(swaggerUiFolder)});
  engine.handleNonBlocking("GET", "/favicon.ico", {[](Context& c) { c.status(204); }});
  // This folder and the index.html paths below are relative, so they depend on the working
  // directory of the process. A request for /assets/app.js is answered from
  // ./manager/dist/assets/app.js.
  engine.staticDir("/assets", "./manager/dist/assets");
  // Any path below /manager gets the same page, so /manager/instances/abc returns index.html and
  // not a 404.
  engine.GET("/manager/*any", {[](Context& c) { c.file("manager/dist/index.html"); }});
  engine.GET("/manager", {[](Context& c) { c.file("manager/dist/index.html"); }});
  // The health route is registered without a null test, so serverHandler has to be set before this
  // call; the lambda keeps the value copied here.
  server::ServerHandler* health = serverHandler;
  engine.handleNonBlocking("GET", "/server/ok", {[health](Context& c) { health->ServerOk(c); }});

  // Without either pointer the table ends with the public routes, and the remaining handler
  // pointers are ignored even when they are set.
  if (authMiddleware == nullptr || instanceHandler == nullptr) return;
  middleware::Middleware* auth = authMiddleware;
  // AuthAdmin guards just the first /instance group below, while Auth guards the other groups.
  const Handler authAdmin = [auth](Context& c) { auth->AuthAdmin(c); };
  const Handler authInstance = [auth](Context& c) { auth->Auth(c); };
  using IH = instance::InstanceHandler;
  auto call = methodsOf(instanceHandler);

  auto admin = engine.group("/instance", {authAdmin});
  admin.POST("/create", {call(&IH::Create)});
  admin.GET("/all", {call(&IH::All)});
  admin.GET("/info/:instanceId", {call(&IH::Info)});
  admin.DELETE_("/delete/:instanceId", {call(&IH::Delete)});
  admin.POST("/proxy/:instanceId", {call(&IH::SetProxy)});
  admin.DELETE_("/proxy/:instanceId", {call(&IH::DeleteProxy)});
  admin.POST("/forcereconnect/:instanceId", {call(&IH::ForceReconnect)});
  admin.GET("/logs/:instanceId", {call(&IH::GetLogs)});

  // A second group on the same /instance prefix. The group object, not the path, decides which
  // authentication applies, so a new route must be added through the right variable, admin or own.
  auto own = engine.group("/instance", {authInstance});
  own.POST("/connect", {call(&IH::Connect)});
  own.GET("/status", {call(&IH::Status)});
  own.GET("/qr", {call(&IH::Qr)});
  own.POST("/pair", {jidValidationMiddleware.ValidateNumberField(), call(&IH::Pair)});
  own.POST("/disconnect", {call(&IH::Disconnect)});
  own.POST("/reconnect", {call(&IH::Reconnect)});
  own.DELETE_("/logout", {call(&IH::Logout)});
  own.GET("/:instanceId/advanced-settings", {call(&IH::GetAdvancedSettings)});
  own.PUT("/:instanceId/advanced-settings", {call(&IH::UpdateAdvancedSettings)});

  if (sendHandler != nullptr) {
    sendmessage::SendHandler* sh = sendHandler;
    using SH = sendmessage::SendHandler;
    // Same shape as methodsOf, written out for this type. SendHandler's methods are virtual, so
    // calling through the member pointer still reaches the override of the concrete class.
    auto sendCall = [sh](void (SH::*m)(Context&)) -> Handler { return [sh, m](Context& c) { (sh->*m)(c); }; };
    auto send = engine.group("/send", {authInstance});
    // The check belongs to the route and not to the group, because the bodies differ: a contact
    // has its own field check, and the two status routes have none. A new /send route gets
    // authentication from the group but must list its own number check.
    send.POST("/text", {jidValidationMiddleware.ValidateNumberFieldWithFormatJid(), sendCall(&SH::SendText)});
    send.POST("/link", {jidValidationMiddleware.ValidateNumberFieldWithFormatJid(), sendCall(&SH::SendLink)});
    send.POST("/media", {jidValidationMiddleware.ValidateNumberFieldWithFormatJid(), sendCall(&SH::SendMedia)});
    send.POST("/poll", {jidValidationMiddleware.ValidateNumberFieldWithFormatJid(), sendCall(&SH::SendPoll)});
    send.POST("/sticker", {jidValidationMiddleware.ValidateNumberFieldWithFormatJid(), sendCall(&SH::SendSticker)});
    send.POST("/location", {jidValidationMiddleware.ValidateNumberFieldWithFormatJid(), sendCall(&SH::SendLocation)});
    send.POST("/contact", {jidValidationMiddleware.ValidateContactFields(), sendCall(&SH::SendContact)});
    send.POST("/status/text", {sendCall(&SH::SendStatusText)});
    send.POST("/status/media", {sendCall(&SH::SendStatusMedia)});
  }

  if (messageHandler != nullptr) {
    message::MessageHandler* mh = messageHandler;
    using MH = message::MessageHandler;
    auto messageCall = [mh](void (MH::*m)(Context&)) -> Handler { return [mh, m](Context& c) { (mh->*m)(c); }; };
    auto msg = engine.group("/message", {authInstance});
    // This route names the field to check, where its neighbours use the fixed number check; the
    // download and status routes have no number step at all.
    msg.POST("/react", {jidValidationMiddleware.ValidateJIDFields({"number"}), messageCall(&MH::React)});
    msg.POST("/presence", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::ChatPresence)});
    msg.POST("/markread", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::MarkRead)});
    msg.POST("/markplayed", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::MarkPlayed)});
    msg.POST("/downloadmedia", {messageCall(&MH::DownloadMedia)});
    msg.POST("/status", {messageCall(&MH::GetMessageStatus)});
    msg.POST("/delete", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::DeleteMessageEveryone)});
    msg.POST("/edit", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::EditMessage)});
  }

  // The Validate calls run now, during registration, and each returns the Handler that is stored
  // in the route; the reference itself is not captured by the lambdas here.
  const auto& v = jidValidationMiddleware;
  if (userHandler != nullptr) {
    using UH = user::UserHandler;
    auto on = methodsOf(userHandler);
    auto g = engine.group("/user", {authInstance});
    g.POST("/info", {v.ValidateNumberField(), on(&UH::GetUser)});
    g.POST("/check", {v.ValidateNumberFieldWithFormatJid(), on(&UH::CheckUser)});
    g.POST("/avatar", {v.ValidateNumberField(), on(&UH::GetAvatar)});
    g.GET("/contacts", {on(&UH::GetContacts)});
    g.GET("/privacy", {on(&UH::GetPrivacy)});
    g.POST("/privacy", {on(&UH::SetPrivacy)});
    g.POST("/block", {v.ValidateNumberField(), on(&UH::BlockContact)});
    g.POST("/unblock", {v.ValidateNumberField(), on(&UH::UnblockContact)});
    g.GET("/blocklist", {on(&UH::GetBlockList)});
    g.POST("/profilePicture", {on(&UH::SetProfilePicture)});
    g.POST("/profileName", {on(&UH::SetProfileName)});
    g.POST("/profileStatus", {on(&UH::SetProfileStatus)});
  }
  if (newsletterHandler != nullptr) {
    using NH = newsletter::NewsletterHandler;
    auto on = methodsOf(newsletterHandler);
    auto g = engine.group("/newsletter", {authInstance});
    g.POST("/create", {on(&NH::CreateNewsletter)});
    g.GET("/list", {on(&NH::ListNewsletter)});
    g.POST("/info", {v.ValidateJIDFields({"newsletterId"}), on(&NH::GetNewsletter)});
    g.POST("/link", {v.ValidateJIDFields({"newsletterId"}), on(&NH::GetNewsletterInvite)});
    g.POST("/subscribe", {v.ValidateJIDFields({"newsletterId"}), on(&NH::SubscribeNewsletter)});
    g.POST("/messages", {v.ValidateJIDFields({"newsletterId"}), on(&NH::GetNewsletterMessages)});
  }
  if (labelHandler != nullptr) {
    using LH = label::LabelHandler;
    auto on = methodsOf(labelHandler);
    auto labels = engine.group("/label", {authInstance});
    labels.POST("/chat", {v.ValidateNumberField(), on(&LH::ChatLabel)});
    labels.POST("/message", {on(&LH::MessageLabel)});
    labels.POST("/edit", {on(&LH::EditLabel)});
    labels.GET("/list", {on(&LH::GetLabels)});
    // One handler serves two prefixes, so both groups sit under the same null test and appear or
    // vanish together.
    auto unlabel = engine.group("/unlabel", {authInstance});
    unlabel.POST("/chat", {v.ValidateNumberField(), on(&LH::ChatUnlabel)});
    unlabel.POST("/message", {on(&LH::MessageUnlabel)});
  }
  if (chatHandler != nullptr) {
    using CH = chat::ChatHandler;
    auto on = methodsOf(chatHandler);
    auto g = engine.group("/chat", {authInstance});
    g.POST("/pin", {v.ValidateNumberField(), on(&CH::ChatPin)});
    g.POST("/unpin", {v.ValidateNumberField(), on(&CH::ChatUnpin)});
    g.POST("/archive", {v.ValidateNumberField(), on(&CH::ChatArchive)});
    g.POST("/unarchive", {v.ValidateNumberField(), on(&CH::ChatUnarchive)});
    g.POST("/mute", {v.ValidateNumberField(), on(&CH::ChatMute)});
    g.POST("/unmute", {v.ValidateNumberField(), on(&CH::ChatUnmute)});
    g.POST("/history-sync", {on(&CH::HistorySyncRequest)});
  }
  if (groupHandler != nullptr) {
    using GH = group::GroupHandler;
    auto on = methodsOf(groupHandler);
    auto g = engine.group("/group", {authInstance});
    g.GET("/list", {on(&GH::ListGroups)});
    g.POST("/info", {v.ValidateNumberField(), on(&GH::GetGroupInfo)});
    g.POST("/invitelink", {v.ValidateNumberField(), on(&GH::GetGroupInviteLink)});
    g.POST("/photo", {v.ValidateNumberField(), on(&GH::SetGroupPhoto)});
    g.POST("/name", {v.ValidateNumberField(), on(&GH::SetGroupName)});
    g.POST("/description", {v.ValidateNumberField(), on(&GH::SetGroupDescription)});
    g.POST("/create", {v.ValidateMultipleNumbers("participants"), on(&GH::CreateGroup)});
    // Two checks are listed because the body names both a single target in number and a list in
    // participants; the create route above has only the list.
    g.POST("/participant",
           {v.ValidateJIDFields({"number"}), v.ValidateMultipleNumbers("participants"), on(&GH::UpdateParticipant)});
    g.GET("/myall", {on(&GH::GetMyGroups)});
    g.POST("/join", {on(&GH::JoinGroupLink)});
    g.POST("/leave", {v.ValidateNumberField(), on(&GH::LeaveGroup)});
    g.POST("/settings", {v.ValidateNumberField(), on(&GH::UpdateGroupSettings)});
  }
  if (callHandler != nullptr) {
    // With a single route the adapter is used in place. The temporary it returns may die at the
    // end of the statement, since the Handler holds its own copies of the pointer and the method.
    engine.group("/call", {authInstance})
        .POST("/reject", {v.ValidateNumberField(), methodsOf(callHandler)(&call::CallHandler::RejectCall)});
  }
  if (communityHandler != nullptr) {
    using CH = community::CommunityHandler;
    auto on = methodsOf(communityHandler);
    auto g = engine.group("/community", {authInstance});
    g.POST("/create", {on(&CH::CreateCommunity)});
    // Both ids are passed to one check, so the handler call comes after the two fields have been
    // looked at.
    g.POST("/add", {v.ValidateJIDFields({"number", "communityId"}), on(&CH::CommunityAdd)});
    g.POST("/remove", {v.ValidateJIDFields({"number", "communityId"}), on(&CH::CommunityRemove)});
  }

  // This opens /send a second time, independently of sendHandler, so either handler can be absent
  // without removing the other's routes. Their paths must stay distinct.
  if (sendmessage::InteractiveHandler* ih = interactiveHandler; ih != nullptr) {
    using SH = sendmessage::InteractiveHandler;
    auto send = [ih](void (SH::*m)(Context&)) -> Handler { return [ih, m](Context& c) { (ih->*m)(c); }; };
    auto sendGroup = engine.group("/send", {authInstance});
    // The check is built once and copied into the three routes.
    const Handler number = jidValidationMiddleware.ValidateNumberFieldWithFormatJid();
    sendGroup.POST("/button", {number, send(&SH::SendButton)});
    sendGroup.POST("/list", {number, send(&SH::SendList)});
    sendGroup.POST("/carousel", {number, send(&SH::SendCarousel)});
  }

  if (poll::PollHandler* polls = pollHandler; polls != nullptr) {
    auto pollGroup = engine.group("/polls", {authInstance});
    pollGroup.GET("/:pollMessageId/results", {[polls](Context& c) { polls->GetPollResults(c); }});
  }
}

}  // namespace meridian::routes
