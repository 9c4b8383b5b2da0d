#include "pkg/routes/routes.h"

namespace meridian::routes {

using server::Context;
using server::Handler;

void Routes::AssignRoutes(server::Engine& engine) const {
  engine.handleNonBlocking("GET", "/favicon.ico", {[](Context& c) { c.status(204); }});
  engine.staticDir("/assets", "./manager/dist/assets");
  engine.GET("/manager/*any", {[](Context& c) { c.file("manager/dist/index.html"); }});
  engine.GET("/manager", {[](Context& c) { c.file("manager/dist/index.html"); }});
  server::ServerHandler* health = serverHandler;
  engine.handleNonBlocking("GET", "/server/ok", {[health](Context& c) { health->ServerOk(c); }});

  if (authMiddleware == nullptr || instanceHandler == nullptr) return;
  middleware::Middleware* auth = authMiddleware;
  const Handler authAdmin = [auth](Context& c) { auth->AuthAdmin(c); };
  const Handler authInstance = [auth](Context& c) { auth->Auth(c); };
  instance::InstanceHandler* h = instanceHandler;
  using IH = instance::InstanceHandler;
  auto call = [h](void (IH::*m)(Context&)) -> Handler { return [h, m](Context& c) { (h->*m)(c); }; };

  auto admin = engine.group("/instance", {authAdmin});
  admin.POST("/create", {call(&IH::Create)});
  admin.GET("/all", {call(&IH::All)});
  admin.GET("/info/:instanceId", {call(&IH::Info)});
  admin.DELETE_("/delete/:instanceId", {call(&IH::Delete)});
  admin.POST("/proxy/:instanceId", {call(&IH::SetProxy)});
  admin.DELETE_("/proxy/:instanceId", {call(&IH::DeleteProxy)});
  admin.POST("/forcereconnect/:instanceId", {call(&IH::ForceReconnect)});
  admin.GET("/logs/:instanceId", {call(&IH::GetLogs)});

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
    auto sendCall = [sh](void (SH::*m)(Context&)) -> Handler { return [sh, m](Context& c) { (sh->*m)(c); }; };
    auto send = engine.group("/send", {authInstance});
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
    msg.POST("/react", {jidValidationMiddleware.ValidateJIDFields({"number"}), messageCall(&MH::React)});
    msg.POST("/presence", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::ChatPresence)});
    msg.POST("/markread", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::MarkRead)});
    msg.POST("/markplayed", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::MarkPlayed)});
    msg.POST("/downloadmedia", {messageCall(&MH::DownloadMedia)});
    msg.POST("/status", {messageCall(&MH::GetMessageStatus)});
    msg.POST("/delete", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::DeleteMessageEveryone)});
    msg.POST("/edit", {jidValidationMiddleware.ValidateNumberField(), messageCall(&MH::EditMessage)});
  }
}

}  // namespace meridian::routes
