/*
 * Asks Direct Connect for its virtual interfaces: the input becomes a JSON body, CallApi sends it,
 * and the answer is read into plain structs. ReadJsonError goes along with the request as the
 * reader for error answers. Parsing is lenient below the top level: a field that is missing or of
 * another type becomes nullopt or an empty list, and only an answer that is no JSON object fails.
 */
#include "platform/aws/directconnect.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/aws/client.h"

namespace helpers::aws {

namespace {

const Service kDirectConnect{"Direct Connect", "DIRECT_CONNECT", "directconnect", "directconnect"};
constexpr char kOperation[] = "DescribeVirtualInterfaces";

// A missing key and a value that is not a string both give nullopt, so get never meets a type it
// would throw on.
std::optional<std::string> Text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "aws.protocoltests#FooError:http://..." names the error FooError.
std::string SanitizeCode(std::string code) {
  // The colon cut comes first, so a '#' in the part after the colon cannot be taken by rfind for
  // the namespace separator. A code with neither mark passes through unchanged.
  if (const size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (const size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

ApiError ReadJsonError(const HttpResponse& r) {
  ApiError e;
  e.request_id = r.Header("x-amzn-requestid");
  // With exceptions off, a malformed body yields a discarded value, is_object is false, and the
  // error keeps just the header's code and request id.
  const nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, false);
  std::string code = r.Header("x-amzn-errortype");
  if (doc.is_object()) {
    // The header wins over the body's __type, which wins over code.
    if (code.empty()) code = Text(doc, "__type").value_or(Text(doc, "code").value_or(""));
    e.message = Text(doc, "message").value_or(Text(doc, "Message").value_or(""));
  }
  e.code = SanitizeCode(code);
  return e;
}

}  // namespace

// An unset field adds no key, so an input with neither set gives {}.
std::string DescribeVirtualInterfacesBody(const DescribeVirtualInterfacesInput& input) {
  nlohmann::json body = nlohmann::json::object();
  if (input.ConnectionId) body["connectionId"] = *input.ConnectionId;
  if (input.VirtualInterfaceId) body["virtualInterfaceId"] = *input.VirtualInterfaceId;
  // Identifiers come from the pillar: invalid UTF-8 is replaced rather than thrown over.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

platform::Result<DescribeVirtualInterfacesOutput> ParseDescribeVirtualInterfaces(
    const std::string& json) {
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return platform::Error{"deserialization failed, the answer is not a JSON object"};
  }
  DescribeVirtualInterfacesOutput out;
  const auto vifs = doc.find("virtualInterfaces");
  // An absent list gives an empty output, not an error.
  if (vifs != doc.end() && vifs->is_array()) {
    for (const nlohmann::json& v : *vifs) {
      if (!v.is_object()) continue;
      VirtualInterface vif{Text(v, "virtualInterfaceId"),
                           Text(v, "connectionId"),
                           Text(v, "virtualInterfaceState"),
                           {}};
      const auto peers = v.find("bgpPeers");
      if (peers != v.end() && peers->is_array()) {
        for (const nlohmann::json& p : *peers) {
          if (!p.is_object()) continue;
          vif.BgpPeers.push_back(
              {Text(p, "bgpPeerId"), Text(p, "bgpPeerState"), Text(p, "bgpStatus")});
        }
      }
      out.VirtualInterfaces.push_back(std::move(vif));
    }
  }
  return out;
}

DirectConnectClient::DirectConnectClient(Config config) : config_(std::move(config)) {}

platform::Result<DescribeVirtualInterfacesOutput> DirectConnectClient::DescribeVirtualInterfaces(
    const DescribeVirtualInterfacesInput& input) {
  const ApiRequest request{kOperation,
                           {{"Content-Type", "application/x-amz-json-1.1"},
                            {"X-Amz-Target", "OvertureService.DescribeVirtualInterfaces"}},
                           DescribeVirtualInterfacesBody(input)};
  const platform::Result<std::string> body =
      CallApi(config_, kDirectConnect, request, ReadJsonError);
  // CallApi's error is passed on as it is; just the parse error gets the operation prefix here.
  if (!body) return platform::Error{body.error()};
  platform::Result<DescribeVirtualInterfacesOutput> out = ParseDescribeVirtualInterfaces(*body);
  if (!out) {
    return platform::Error{"operation error Direct Connect: " + std::string(kOperation) + ", " +
                           out.error()};
  }
  return out;
}

}  // namespace helpers::aws
