#include "rpc/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "proto/wire.hpp"
#include "rpc/grpc_glue.hpp"
#include "rpc/worker_pool.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace vek::rpc {
namespace {

constexpr std::string_view kTarget = "vek_api_core::rpc";

// Why `address` cannot be bound ("Address already in use (os error 98)"), found by binding it
// ourselves as gRPC would; none when the bind works or the address is not one we can try.
// Asked before gRPC binds, so that a taken port never reaches gRPC, which would report it as an
// error record of its own; asked again after a failed start, since gRPC gives no reason.
std::optional<std::string> bind_failure(const std::string& address) {
  auto close = address.rfind("]:");
  if (address.empty() || address.front() != '[' || close == std::string::npos) return std::nullopt;
  std::string host = address.substr(1, close - 1);
  std::string_view port_text = std::string_view(address).substr(close + 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 ||
      ::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) {
    return std::nullopt;
  }
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::os_error_text(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as gRPC binds
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  int error = errno;
  ::close(fd);
  if (rc == 0) return std::nullopt;
  return util::os_error_text(error);
}

}  // namespace

struct Server::Impl final : grpc::CallbackGenericService {
  explicit Impl(ServerOptions opts) : options(std::move(opts)) {
    for (const auto& method : options.methods) table.emplace(method.path, &method);
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  // Counts calls from their reactor's creation to its end, so shut-down can wait for them.
  void call_started() {
    std::lock_guard lock(calls_mutex);
    ++calls;
  }
  void call_ended() {
    std::lock_guard lock(calls_mutex);
    if (--calls == 0) calls_done.notify_all();
  }

  void shutdown() {
    std::call_once(shutdown_once, [this] {
      stop.request_stop();
      if (server) {
        server->Shutdown(std::chrono::system_clock::now() + options.shutdown_grace);
        std::unique_lock lock(calls_mutex);
        calls_done.wait(lock, [this] { return calls == 0; });
        server->Wait();
      }
      workers.reset();  // joins; every call has ended, so no task is left
      server.reset();
    });
  }

  ServerOptions options;
  std::unordered_map<std::string_view, const Method*> table;
  std::stop_source stop;  // requested at shut-down; every running operation follows it
  std::unique_ptr<WorkerPool> workers = std::make_unique<WorkerPool>();
  std::mutex calls_mutex;
  std::condition_variable calls_done;
  std::size_t calls = 0;
  std::once_flag shutdown_once;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

namespace {

// One call from its creation to OnDone. Reads run on gRPC threads and never block; the
// operation runs on a worker and finishes the call as its last act.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(Server::Impl& server, grpc::GenericCallbackServerContext* context, const Method* method)
      : server_(server), context_(context), method_(method) {
    server_.call_started();
    if (method_ == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      end_of_requests();
      return;
    }
    std::unique_ptr<google::protobuf::Message> message(method_->request->New());
    if (auto failure = decode_received(incoming_, *message)) {
      Finish(to_grpc(*failure));
      return;
    }
    incoming_.Clear();
    if (!request_) request_ = std::move(message);  // later messages are checked, then dropped
    StartRead(&incoming_);
  }

  void OnCancel() override { cancelled_.request_stop(); }

  void OnDone() override {
    Server::Impl& server = server_;
    delete this;
    server.call_ended();
  }

 private:
  void end_of_requests() {
    if (context_->IsCancelled()) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    if (!request_) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (!server_.workers->submit([this] { run(); })) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no worker thread available"));
    }
  }

  // On a worker thread.
  void run() {
    Outcome outcome;
    {
      std::stop_callback follow_server(server_.stop.get_token(),
                                       [this] { cancelled_.request_stop(); });
      try {
        outcome = method_->run(*request_, cancelled_.get_token());
      } catch (const std::exception& e) {
        log::error(kTarget, "operation {} failed: {}", method_->path, e.what());
        outcome = Status{Code::Internal, "internal fault", std::nullopt};
      } catch (...) {
        log::error(kTarget, "operation {} failed", method_->path);
        outcome = Status{Code::Internal, "internal fault", std::nullopt};
      }
    }
    request_.reset();
    if (auto* status = std::get_if<Status>(&outcome)) {
      Finish(to_grpc(*status));
      return;
    }
    reply_ = make_byte_buffer(std::get<std::string>(outcome));
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    // `this` may be gone from here on.
  }

  Server::Impl& server_;
  grpc::GenericCallbackServerContext* context_;
  const Method* method_;
  grpc::ByteBuffer incoming_;
  grpc::ByteBuffer reply_;
  std::unique_ptr<google::protobuf::Message> request_;
  std::stop_source cancelled_;
};

}  // namespace

grpc::ServerGenericBidiReactor* Server::Impl::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  std::string_view path = context->method();
  path = path.substr(0, path.find('?'));
  auto it = table.find(path);
  return new Call(*this, context, it == table.end() ? nullptr : it->second);
}

std::string encode_reply(const google::protobuf::Message& reply) { return proto::encode(reply); }

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { shutdown(); }

void Server::shutdown() { impl_->shutdown(); }

int Server::port() const { return impl_->port; }

util::Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  const std::string address = options.address;
  auto refuse = [&address](std::string text) -> util::Result<std::unique_ptr<Server>> {
    log::debug(kTarget, "cannot serve on {}: {}", address, text);
    return util::make_error(std::move(text));
  };
  if (auto reason = bind_failure(address)) return refuse(std::move(*reason));
  auto impl = std::make_unique<Impl>(std::move(options));
  grpc::ServerBuilder builder;
  builder.AddListeningPort(impl->options.address, grpc::InsecureServerCredentials(), &impl->port);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kCoreReceiveLimit);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.RegisterCallbackGenericService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    impl->server.reset();
    return refuse(bind_failure(address).value_or("transport error"));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace vek::rpc
