/*
 * Checks board lookup, the section reads and the preset switch by calling the service object
 * directly. The read tests compare the row table with the protobuf service definition, then remove
 * records from a preset and see which reads fail. The switch tests go through a LocalCall and use
 * either a real observer server or a listener that stays silent, which covers a delivered, a
 * failed and a cancelled notification.
 */
#include "config/service.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "rpc/testing/silent_listener.hpp"

#include "observer/observer.hpp"
#include "rpc/server.hpp"

namespace vek::config {
namespace {

// A client whose observer never answers: nothing listens on port 1.
observer::Client unreachable_observer() {
  return observer::Client(rpc::Client(rpc::Client::make_channel("ipv6:[::1]:1")));
}

// SelectConfigByDrone driven as the server drives it, run to its answer.
rpc::Answer<ConfigServiceImpl::Empty> select(ConfigServiceImpl& service, const std::string& board) {
  SelectedDroneRequest request;
  request.set_name(board);
  rpc::LocalCall call;
  service.select_config_by_drone(request, call.completion<ConfigServiceImpl::Empty>());
  rpc::EncodedAnswer answer = call.wait();
  // An encoded answer holds either a status or the reply's bytes. An Empty reply has no fields, so
  // a fresh one can be returned without decoding the bytes.
  if (auto* status = std::get_if<rpc::CallStatus>(&answer)) return *status;
  return ConfigServiceImpl::Empty{};
}

const SectionRead& row(std::string_view rpc) {
  for (const SectionRead& read : kSectionReads) {
    if (read.rpc == rpc) return read;
  }
  // There is no row to refer to for an unknown name; the exception makes gtest fail the test that
  // asked for it.
  throw std::invalid_argument(std::string(rpc));
}

// Near misses must fall back to the default: another letter case, a space before or after the
// name, and "QDV", which is only the start of a known name.
TEST(BoardName, ChoosesThePresetByTheExactWholeName) {
  struct Case {
    const char* board;
    DroneModel model;
  };
  const Case cases[] = {
      {"TZW9", DroneModel::Pell},      {"QDV6", DroneModel::Ruvo},
      {"QDV6X", DroneModel::Ostrak},   {"tzw9", DroneModel::Default},
      {"TZW9 ", DroneModel::Default},  {" QDV6", DroneModel::Default},
      {"QDV6x", DroneModel::Default},  {"QDV", DroneModel::Default},
      {"", DroneModel::Default},       {"SOMEBOARD", DroneModel::Default},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_for_board(c.board), c.model) << '"' << c.board << '"';
  }
}

// Every read answers its RPC's declared reply type, and together with SelectConfigByDrone the
// rows are exactly the methods of the service.
TEST(SectionReads, MatchTheServiceDefinition) {
  const auto* service =
      GetConfigRequest::descriptor()->file()->FindServiceByName("ConfigService");
  ASSERT_NE(service, nullptr);
  std::set<std::string> methods;
  for (int i = 0; i < service->method_count(); ++i) methods.insert(service->method(i)->name());
  // The switch has no row in kSectionReads, so it is entered by hand to let the two sets match.
  std::set<std::string> covered = {"SelectConfigByDrone"};
  const Config& config = preset(DroneModel::Default);
  for (const SectionRead& read : kSectionReads) {
    covered.insert(std::string(read.rpc));
    const auto* method = service->FindMethodByName(std::string(read.rpc));
    ASSERT_NE(method, nullptr) << read.rpc;
    EXPECT_EQ(method->input_type(), GetConfigRequest::descriptor()) << read.rpc;
    const google::protobuf::Message* section = find_section(config, read.path);
    ASSERT_NE(section, nullptr) << read.path;
    // Both descriptors come from the generated code's pool, which holds one descriptor for each
    // message type, so equal pointers mean the same type.
    EXPECT_EQ(section->GetDescriptor(), method->output_type()) << read.rpc;
  }
  // The loop has already failed on a row without a method; this comparison also catches a method
  // that has no row.
  EXPECT_EQ(covered, methods);
}

TEST(SectionReads, AnswerTheSectionOrNotAvailable) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::set<std::string_view> absent;  // reads that must fail
  };
  // Removing a record must fail the read of that record and the reads of the records below it, and
  // leave the others working. Clearing navigation therefore fails six reads, while clearing
  // cmd_move fails one.
  const Case cases[] = {
      {"preset", [](Config&) {}, {}},
      {"no camera", [](Config& c) { c.mutable_vision()->clear_camera(); }, {"GetCameraConfig"}},
      {"no vision", [](Config& c) { c.clear_vision(); }, {"GetVisionConfig", "GetCameraConfig"}},
      {"no commands",
       [](Config& c) { c.mutable_navigation()->clear_command(); },
       {"GetCommandTakeoffConfig", "GetCommandMoveConfig", "GetCommandSpeedConfig"}},
      {"no move command",
       [](Config& c) { c.mutable_navigation()->mutable_command()->clear_cmd_move(); },
       {"GetCommandMoveConfig"}},
      {"no navigation",
       [](Config& c) { c.clear_navigation(); },
       {"GetNavigationConfig", "GetCommandTakeoffConfig", "GetCommandMoveConfig",
        "GetCommandSpeedConfig", "GetLocalControllerConfig", "GetGlobalPlannerConfig"}},
      {"no logger or msp", [](Config& c) { c.clear_logger(); c.clear_msp(); },
       {"GetLoggerConfig", "GetMSPConfig"}},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so one case's removals do not carry over into the next.
    Config config = preset(DroneModel::Default);
    c.change(config);
    ConfigServiceImpl service(unreachable_observer(), config);
    for (const SectionRead& read : kSectionReads) {
      rpc::EncodedAnswer outcome = service.get_field(read);
      if (c.absent.contains(read.rpc)) {
        const auto* status = std::get_if<rpc::CallStatus>(&outcome);
        ASSERT_NE(status, nullptr) << c.name << " " << read.rpc;
        EXPECT_EQ(status->code, rpc::Code::Internal);
        EXPECT_EQ(status->message, std::string(read.rpc) + " not available");
      } else {
        const auto* reply = std::get_if<std::string>(&outcome);
        ASSERT_NE(reply, nullptr) << c.name << " " << read.rpc;
        // The service was given a copy of `config`, so the expected bytes can be encoded from the
        // local one.
        EXPECT_EQ(*reply, rpc::encode_reply(*find_section(config, read.path)))
            << c.name << " " << read.rpc;
      }
    }
  }
}

TEST(SelectConfigByDrone, ReplacesTheConfigurationAndTellsTheObserver) {
  auto observer = std::make_shared<observer::Observer>();
  // Port 0 lets the system pick a free port, which is read back from the running server to connect
  // the client.
  auto server = rpc::Server::start({"[::1]:0", {observer::observer_table(observer)}});
  ASSERT_TRUE(server.ok());
  auto client = observer::Client::connect(
      rpc::SocketAddr{"::1", static_cast<std::uint16_t>(server.value()->port())});
  ASSERT_TRUE(client.ok());

  // Starting from an empty Config means that an msp section seen later can only have come from the
  // switch.
  ConfigServiceImpl service(client.value(), Config{});
  EXPECT_EQ(service.get_field(row("GetMSPConfig")).index(), 1u);  // empty: not available

  auto answer = select(service, "TZW9");
  ASSERT_TRUE(std::holds_alternative<ConfigServiceImpl::Empty>(answer));
  EXPECT_TRUE(observer->drone_selected());
  // Holding this snapshot keeps the first configuration allocated, so the next one cannot be given
  // the same address and the pointer comparison at the end proves a replacement.
  auto first = service.snapshot();
  EXPECT_TRUE(first->has_msp());
  EXPECT_EQ(service.get_field(row("GetMSPConfig")).index(), 0u);

  // With the observer gone the switch still takes place, and the failure is answered.
  server.value()->shutdown();
  // The same board is selected again, so it is the new pointer, not a different preset, that shows
  // the reload.
  answer = select(service, "TZW9");
  const auto* status = std::get_if<rpc::CallStatus>(&answer);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, rpc::Code::Internal);
  EXPECT_TRUE(status->message.starts_with("Failed to notify observer: ")) << status->message;
  EXPECT_NE(service.snapshot(), first);
}

using vek::rpc::testing::SilentListener;

TEST(SelectConfigByDrone, ACancelledSwitchLetsGoOfItsNotification) {
  SilentListener observer;
  ASSERT_NE(observer.port(), 0);
  ConfigServiceImpl service(
      observer::Client(rpc::Client(rpc::Client::make_channel(
          "ipv6:[::1]:" + std::to_string(observer.port())))),
      Config{});
  SelectedDroneRequest request;
  request.set_name("QDV6");
  rpc::LocalCall call;
  service.select_config_by_drone(request, call.completion<ConfigServiceImpl::Empty>());
  EXPECT_FALSE(call.answer());  // the observer never answers
  // The swap happens before the notification is sent, so the new configuration is visible while
  // the call is still waiting.
  EXPECT_TRUE(service.snapshot()->has_msp());
  call.cancel();  // returns without waiting for the observer
  auto answer = call.wait();
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(answer));
  // Cancelled, not the Internal status with which the notification callback reports a failed call.
  EXPECT_EQ(std::get<rpc::CallStatus>(answer).code, rpc::Code::Cancelled);
}

}  // namespace
}  // namespace vek::config
