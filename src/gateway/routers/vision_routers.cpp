/*
 * Turns a fixed table of GET paths and method names into routes that call the vision service
 * through the client passed in.
 */
#include "gateway/routers/vision_routers.hpp"

#include "vis.pb.h"

namespace vek::gateway::routers {
namespace {

using http::Method;

constexpr RouteRow kVisionRows[] = {
    {Method::Get, "/image", "GetImage"},
    {Method::Get, "/arucos", "GetArucos"},
    {Method::Get, "/qrcodes", "GetQRCodes"},
    {Method::Get, "/blobs", "GetBlobs"},
    {Method::Get, "/camera_parameters", "GetCameraParameters"},
};

}  // namespace

std::span<const RouteRow> VisionGatewayRouter::rows() { return kVisionRows; }

util::Result<std::vector<http::Route>> VisionGatewayRouter::create(rpc::Client client) {
  // Any message of the schema file leads to its first service, which must hold the methods named
  // above.
  const auto& service = vek::vis::GetVisDataRequest::descriptor()->file()->service(0)->full_name();
  return make_routes({std::move(client), service, kVisionTarget}, kVisionRows);
}

}  // namespace vek::gateway::routers
