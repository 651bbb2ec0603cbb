/*
 * Turns the read and command tables into rows the RPC server can dispatch. A row pairs a method
 * and its message descriptors with a handler that passes the call to the shared service and
 * completes the responder from a callback. Each handler ties the caller's departure to a stop
 * token before handing the responder on.
 */
#include "msp/server_table.hpp"

#include <memory>
#include <stop_token>
#include <utility>

#include "msp.pb.h"
#include "msp/ops/commands.hpp"
#include "msp/ops/reads.hpp"

namespace vek::msp {
namespace {

// Requested once the call has gone (its client left, or its deadline passed): a command not
// yet written then never is.
std::stop_token caller_gone(const rpc::Responder& done) {
  // The cancel callback shares ownership of the source, so the token can still be triggered after
  // this function returns.
  auto gone = std::make_shared<std::stop_source>();
  done.on_cancel([gone] { gone->request_stop(); });
  return gone->get_token();
}

// The handler keeps a reference to the table entry, which must therefore outlive the returned row.
rpc::Row read_row(const ReadRow& read, std::shared_ptr<const MspServiceImpl> service) {
  return rpc::Row{
      read.method, rpc::Mode::Inline, GetDataRequest::descriptor(), read.reply(),
      [&read, service = std::move(service)](const google::protobuf::Message&, rpc::Responder done) {
        // Taken before the call below, whose callback moves the responder away.
        auto gone = caller_gone(done);
        service->get(
            read,
            [done = std::move(done)](ReadAnswer answer) {
              if (!answer.ok()) {
                done.complete(std::move(answer).error());
              } else {
                done.complete(rpc::encode_reply(**answer));
              }
            },
            std::move(gone));
      }};
}

rpc::Row command_row(const CommandRow& command, std::shared_ptr<const MspServiceImpl> service) {
  return rpc::Row{
      command.method, rpc::Mode::Inline, command.request(), SetDataStatus::descriptor(),
      [&command, service = std::move(service)](const google::protobuf::Message& request,
                                               rpc::Responder done) {
        // The token and the deadline are both read from the responder before it is moved into the
        // completion.
        CommandTerms terms(caller_gone(done));
        terms.answer_by = done.deadline();
        service->set(
            command, request,
            [done = rpc::Completion<SetDataStatus>(std::move(done))](
                rpc::Answer<SetDataStatus> answer) { done.complete(answer); },
            std::move(terms));
      }};
}

}  // namespace

// Building the rows only copies the pointer; the service is first used when a handler runs.
rpc::ServiceTable msp_service_table(std::shared_ptr<const MspServiceImpl> service) {
  rpc::ServiceTable table{kMspServiceName, {}};
  for (const ReadRow& read : read_rows()) table.rows.push_back(read_row(read, service));
  for (const CommandRow& command : command_rows()) {
    table.rows.push_back(command_row(command, service));
  }
  return table;
}

}  // namespace vek::msp
