/*
 * Runs two EC2 describe operations by one path: Call builds the form body with Ec2QueryBody, sends
 * it through CallApi and hands the XML answer to the operation's parser. Each parser checks the
 * root element's name with Root, then walks the item children of the result set. Missing elements
 * below the root do not fail a parse: they become nullopt, empty lists or, in tags, empty strings.
 * Parsed values are copied into strings, so nothing in an output points into the XML document.
 */
#include "platform/aws/ec2.h"

#include <charconv>
#include <pugixml.hpp>
#include <utility>

#include "platform/aws/client.h"
#include "platform/aws/sigv4.h"

namespace helpers::aws {

namespace {

const Service kEc2{"EC2", "EC2", "ec2", "ec2"};
constexpr char kVersion[] = "2016-11-15";

// The load result is not looked at: pugixml gives null nodes for paths it cannot find and empty
// text for null nodes, so absent elements come out as empty strings.
ApiError ReadEc2Error(const HttpResponse& r) {
  pugi::xml_document doc;
  doc.load_buffer(r.body.data(), r.body.size());
  const pugi::xml_node error = doc.first_element_by_path("Response/Errors/Error");
  return {error.child("Code").text().as_string(), error.child("Message").text().as_string(),
          doc.first_element_by_path("Response/RequestID").text().as_string()};
}

// An element that is present but empty gives an empty string, an absent one nullopt.
std::optional<std::string> Text(const pugi::xml_node& parent, const char* name) {
  const pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.text().as_string());
}

std::optional<int64_t> Integer(const pugi::xml_node& parent, const char* name) {
  const auto text = Text(parent, name);
  if (!text) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must be one number in range: 12 gives 12, while 12x stops early, an empty text
  // has no digits, and both give nullopt.
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return v;
}

// A null tagSet node has no children, so an item without tags gives an empty vector.
std::vector<Tag> Tags(const pugi::xml_node& parent) {
  std::vector<Tag> tags;
  for (const pugi::xml_node item : parent.child("tagSet").children("item")) {
    tags.push_back({item.child("key").text().as_string(), item.child("value").text().as_string()});
  }
  return tags;
}

std::optional<VpcPeeringConnectionVpcInfo> VpcInfo(const pugi::xml_node& parent, const char* name) {
  const pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return VpcPeeringConnectionVpcInfo{Text(n, "vpcId"), Text(n, "ownerId"), Text(n, "region")};
}

// The document's root when it parses and is named as the operation's answer.
platform::Result<pugi::xml_node> Root(pugi::xml_document& doc, const std::string& xml,
                                      const char* name) {
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return platform::Error{std::string("deserialization failed, ") + parsed.description()};
  }
  const pugi::xml_node root = doc.document_element();
  // A well-formed answer of another kind is refused here; without this it would read as an empty
  // result.
  if (std::string(root.name()) != name) {
    return platform::Error{std::string("deserialization failed, unexpected element ") +
                           root.name()};
  }
  // The node is just a handle into doc, so the caller owns doc and must keep it alive while
  // reading.
  return root;
}

// T follows from the parser passed in, but nothing ties the action name to it, so the caller must
// pair them.
template <typename T>
platform::Result<T> Call(const Config& config, const std::string& action,
                         const std::vector<Filter>& filters,
                         platform::Result<T> (*parse)(const std::string& xml)) {
  const ApiRequest request{action,
                           {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                           Ec2QueryBody(action, filters)};
  const platform::Result<std::string> body = CallApi(config, kEc2, request, ReadEc2Error);
  if (!body) return platform::Error{body.error()};
  platform::Result<T> out = parse(*body);
  if (!out) return platform::Error{"operation error EC2: " + action + ", " + out.error()};
  return out;
}

}  // namespace

// Filters and their values are numbered from 1: one filter tag:Name with value a adds
// Filter.1.Name=tag%3AName&Filter.1.Value.1=a after Action and Version. A filter with no values
// still sends its name.
std::string Ec2QueryBody(const std::string& action, const std::vector<Filter>& filters) {
  std::vector<std::pair<std::string, std::string>> params = {{"Action", action},
                                                             {"Version", kVersion}};
  for (size_t i = 0; i < filters.size(); ++i) {
    const std::string f = "Filter." + std::to_string(i + 1);
    params.emplace_back(f + ".Name", filters[i].Name);
    for (size_t j = 0; j < filters[i].Values.size(); ++j) {
      params.emplace_back(f + ".Value." + std::to_string(j + 1), filters[i].Values[j]);
    }
  }
  return FormEncode(params);
}

platform::Result<DescribeVpnConnectionsOutput> ParseDescribeVpnConnections(const std::string& xml) {
  pugi::xml_document doc;
  const auto root = Root(doc, xml, "DescribeVpnConnectionsResponse");
  if (!root) return platform::Error{root.error()};
  DescribeVpnConnectionsOutput out;
  for (const pugi::xml_node item : root->child("vpnConnectionSet").children("item")) {
    VpnConnection c;
    c.VpnConnectionId = Text(item, "vpnConnectionId");
    c.State = Text(item, "state");
    c.Tags = Tags(item);
    for (const pugi::xml_node t : item.child("vgwTelemetry").children("item")) {
      c.VgwTelemetry.push_back({Text(t, "outsideIpAddress"), Text(t, "status"),
                                Text(t, "statusMessage"), Integer(t, "acceptedRouteCount")});
    }
    out.VpnConnections.push_back(std::move(c));
  }
  return out;
}

platform::Result<DescribeVpcPeeringConnectionsOutput> ParseDescribeVpcPeeringConnections(
    const std::string& xml) {
  pugi::xml_document doc;
  const auto root = Root(doc, xml, "DescribeVpcPeeringConnectionsResponse");
  if (!root) return platform::Error{root.error()};
  DescribeVpcPeeringConnectionsOutput out;
  for (const pugi::xml_node item : root->child("vpcPeeringConnectionSet").children("item")) {
    VpcPeeringConnection c;
    c.VpcPeeringConnectionId = Text(item, "vpcPeeringConnectionId");
    c.AccepterVpcInfo = VpcInfo(item, "accepterVpcInfo");
    c.RequesterVpcInfo = VpcInfo(item, "requesterVpcInfo");
    // Without a status element Status stays nullopt, which differs from a status whose code and
    // message are absent.
    if (const pugi::xml_node status = item.child("status")) {
      c.Status = VpcPeeringConnectionStateReason{Text(status, "code"), Text(status, "message")};
    }
    c.Tags = Tags(item);
    out.VpcPeeringConnections.push_back(std::move(c));
  }
  return out;
}

Ec2Client::Ec2Client(Config config) : config_(std::move(config)) {}

platform::Result<DescribeVpnConnectionsOutput> Ec2Client::DescribeVpnConnections(
    const DescribeVpnConnectionsInput& input) {
  return Call(config_, "DescribeVpnConnections", input.Filters, ParseDescribeVpnConnections);
}

platform::Result<DescribeVpcPeeringConnectionsOutput> Ec2Client::DescribeVpcPeeringConnections(
    const DescribeVpcPeeringConnectionsInput& input) {
  return Call(config_, "DescribeVpcPeeringConnections", input.Filters,
              ParseDescribeVpcPeeringConnections);
}

}  // namespace helpers::aws
