/*
 * Answers the ceremony endpoints: the token in the path is resolved to a ceremony in the store,
 * then the request either reads its state or passes the instance's ID to the service. Failures are
 * answered as {"error": text}, with 400 for a request that cannot be read, 404 for a token with no
 * live ceremony and 500 when the service reports an error.
 */
#include "pkg/passkey/handler/handler.h"

#include <memory>

#include "parlo/types/json.h"
#include "pkg/passkey/ceremony/store.h"
#include "pkg/server/context.h"
#include "pkg/server/middleware.h"

namespace meridian::passkey::handler {

namespace {

// Sends text that is JSON already, as stateJson returns it, without encoding it again.
void jsonText(server::Context& c, int status, std::string body) {
  auto& res = c.response();
  res.status = status;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(body);
  res.written = true;
}

void fail(server::Context& c, int status, std::string_view text) { c.json(status, {{"error", text}}); }

// The token of the path, or an answer that ends the request.
std::optional<std::string> instanceOfToken(server::Context& c, ceremony::Store& store, std::string& token) {
  token = c.param("token");
  if (token.empty()) {
    fail(c, 400, "token is required");
    return std::nullopt;
  }
  auto id = store.InstanceForToken(token);
  // Unknown and expired tokens get the same answer.
  if (!id) fail(c, 404, "ceremony not found or expired");
  return id;
}

}  // namespace

void PasskeyHandler::GetCeremony(server::Context& c) {
  auto token = c.param("token");
  if (token.empty()) return fail(c, 400, "token is required");
  auto found = parloService.PasskeyCeremonyStore().Lookup(token);
  if (!found) return fail(c, 404, "ceremony not found or expired");
  jsonText(c, 200, ceremony::stateJson(found->state));
}

void PasskeyHandler::SubmitResponse(server::Context& c) {
  std::string token;
  // The token is checked before the body is read, so a bad body sent to a dead ceremony gets 404
  // and not 400.
  auto id = instanceOfToken(c, parloService.PasskeyCeremonyStore(), token);
  if (!id) return;
  auto body = c.bindJson();
  if (!body) return fail(c, 400, body.error().message());
  auto resp = parlo::types::FromJSON<parlo::types::WebAuthnResponse>(*body);
  if (!resp) return fail(c, 400, resp.error().message());
  if (auto r = parloService.SubmitPasskeyResponse(*id, *resp); !r) return fail(c, 500, r.error().message());
  c.json(200, {{"ok", true}});
}

void PasskeyHandler::Confirm(server::Context& c) {
  std::string token;
  auto id = instanceOfToken(c, parloService.PasskeyCeremonyStore(), token);
  if (!id) return;
  if (auto r = parloService.ConfirmPasskey(*id); !r) return fail(c, 500, r.error().message());
  c.json(200, {{"ok", true}});
}

void RegisterRoutes(server::Engine& engine, parlo_service::ParloService& service) {
  // The three route lambdas share ownership of the handler, while the handler keeps only a
  // reference to the service, which must outlive it.
  auto h = std::make_shared<PasskeyHandler>(service);
  // The token in the path is the ceremony's credential: the access log shows its place only.
  auto maskToken = [](server::Context& c) {
    std::string path = c.request().path;
    const std::string token = c.param("token");
    // An empty token is not searched for, since find would match it at position 0. With token
    // ab12, /passkey-ceremony/ab12/confirm is logged as /passkey-ceremony/:token/confirm.
    if (auto at = token.empty() ? std::string::npos : path.find(token); at != std::string::npos) {
      path.replace(at, token.size(), ":token");
    }
    c.set(server::AccessLogPathKey, path);
  };
  auto group = engine.group("/passkey-ceremony", {maskToken});
  group.GET("/:token", {[h](server::Context& c) { h->GetCeremony(c); }});
  group.POST("/:token/response", {[h](server::Context& c) { h->SubmitResponse(c); }});
  group.POST("/:token/confirm", {[h](server::Context& c) { h->Confirm(c); }});
}

}  // namespace meridian::passkey::handler
