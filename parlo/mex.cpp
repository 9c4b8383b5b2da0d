// The service's GraphQL interface: each query travels as an info query of namespace "w:mex",
// under the web client's query id or, for native clients, the id that client knows it by.
#include <map>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/store/client_payload.h"
#include "parlo/types/json.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace parlo {

namespace {

// Sends GraphQL queries and unpacks their JSON answers. sendMexIQ refuses native macOS clients,
// serialises the variables, has convertQueryID choose the id for the device, and sends the
// request. The reply then passes a series of checks, from the result element through its content
// type and format to the JSON itself, and the first failure is returned as the error half of the
// answer.
bool onMacOS(const WAWebProtobufsWa6::ClientPayload& payload) {
  return payload.useragent().platform() == WAWebProtobufsWa6::ClientPayload_UserAgent_Platform_MACOS;
}

}  // namespace

std::string convertQueryID(const Client& client, std::string_view queryID) {
  return convertQueryID(*client.Store, queryID);
}

// Web clients keep the id they were given. For macOS, or a payload without web info, the id is
// looked up in the table: 6388546374527196 becomes 8621797084555037. An id not in the table is
// returned unchanged, and so is a native id, as none of them is also a key.
std::string convertQueryID(const store::Device& device, std::string_view queryID) {
  // Web id to native id; two web ids name the same native query.
  static const std::map<std::string_view, std::string_view, std::less<>> kNativeQueryIDs = {
      {"6068417879924485", "6104029483058502"},  {"6234210096708695", "27527996220149684"},
      {"6274038279359549", "5971669009605755"},  {"6388546374527196", "8621797084555037"},
      {"6392786840836363", "8782612271820087"},  {"6563316087068696", "9779843322044422"},
      {"7150902998257522", "7839742399440946"},  {"7263823273662354", "27256776790637714"},
      {"9800646650009898", "25403502652570342"}, {"9926858900719341", "8621797084555037"},
  };
  auto payload = device.GetClientPayload();
  // A device without a payload of its own is judged by the base payload.
  const WAWebProtobufsWa6::ClientPayload p = payload ? *payload : store::BaseClientPayload();
  if (!onMacOS(p) && p.has_webinfo()) return std::string(queryID);
  // All keys have 16 digits, so other lengths need no lookup. A key of another length added to the
  // table would never be found unless this test changes too.
  if (queryID.size() == 16) {
    if (auto it = kNativeQueryIDs.find(queryID); it != kNativeQueryIDs.end()) return std::string(it->second);
  }
  return std::string(queryID);
}

AccountQueries::MexAnswer AccountQueries::sendMexIQ(const Context& ctx, std::string_view queryID,
                                                    boost::json::value variables) {
  // Native macOS clients are answered in the compact binary format, which is not read here.
  if (onMacOS(store::BaseClientPayload())) return {{}, Error(ErrArgoDecoding)};
  // The body holds just the variables; the query itself is named by the query_id attribute.
  const std::string body = boost::json::serialize(boost::json::object{{"variables", std::move(variables)}});
  InfoQuery q = serverQuery(
      "w:mex", InfoQueryType::Get,
      binary::Node{
          "query", {{"query_id", convertQueryID(*core_.store(), queryID)}}, binary::Bytes(body.begin(), body.end())});
  auto resp = core_.sendIQ(ctx, std::move(q));
  if (!resp) return {{}, resp.error()};
  auto result = (*resp)->GetOptionalChildByTag({"result"});
  if (!result.found) return {{}, MakeElementMissingError("result", "mex response")};
  const auto* content = std::get_if<binary::Bytes>(&result.node.Content);
  if (content == nullptr) {
    return {{},
            Error(fmt::format("unexpected content type {} in mex response", binary::TypeName(result.node.Content)))};
  }
  // Such a reply is bytes as well, so it has to be sorted out before the JSON parser sees it.
  if (result.node.AttrGetter().OptionalString("format") == "argo") return {{}, Error(ErrArgoDecoding)};
  boost::system::error_code ec;
  boost::json::value parsed =
      boost::json::parse(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()), ec);
  if (ec) return {{}, Error::wrap("failed to unmarshal graphql response", Error(ec.message()))};
  auto gql = types::FromJSON<types::GraphQLResponse>(parsed);
  if (!gql) return {{}, Error::wrap("failed to unmarshal graphql response", gql.error())};
  // GraphQL can return partial data along with errors, so both are handed on. Callers must look at
  // the error even when data is present.
  if (!gql->Errors.empty()) return {std::move(gql->Data), Error::wrap("graphql error", gql->Errors.AsError())};
  return {std::move(gql->Data), std::nullopt};
}

}  // namespace parlo
