#include "dxl/server_table.hpp"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

namespace vek::dxl {
namespace {

// DXL operations answer from the callback of their last step, like the reads; the call's
// cancellation gives up a place in the bus's line or a fetch, and stops a scan at its next id.
// The bus is taken by client in turn: the call's connection, and within it whom the call says
// it is made for (the gateway names its HTTP client by its connection's number; any other name
// is a client of its own as well). A write keeps the call's deadline, so that its caller hears
// what became of it before then.
rpc::Row dxl_row(const DxlRow& dxl, std::shared_ptr<const DxlService> service) {
  return rpc::Row{
      dxl.method, rpc::Mode::Inline, dxl.request(), dxl.reply(),
      [&dxl, service = std::move(service)](const google::protobuf::Message& request,
                                           rpc::Responder done) {
        std::stop_source stop;
        done.on_cancel([stop]() mutable { stop.request_stop(); });
        BusClient client{done.connection(), rpc::behalf_of(done.metadata(rpc::kOnBehalfOf))};
        const auto answer_by = done.deadline();
        service->dxl(
            dxl, request, client, stop.get_token(),
            [done = std::move(done), cancelled = stop.get_token()](DxlAnswer answer) {
              // A cancelled call is answered by the server with the reason it was cancelled
              // for ("Timeout expired" at its deadline), even when the operation ends at once.
              if (cancelled.stop_requested()) return;
              if (!answer.ok()) {
                done.complete(std::move(answer).error());
              } else {
                done.complete(rpc::encode_reply(**answer));
              }
            },
            answer_by);
      }};
}

}  // namespace

rpc::ServiceTable dxl_service_table(std::shared_ptr<const DxlService> service) {
  rpc::ServiceTable table{kDxlServiceName, {}};
  for (const DxlRow& dxl : dxl_rows()) table.rows.push_back(dxl_row(dxl, service));
  return table;
}

}  // namespace vek::dxl
