#pragma once
// A gRPC call of the tests that sends exactly the given message frames over a generic stream
// and keeps every reply's bytes: it ends its side of the stream once they are sent, or only when
// told to (a request that never completes).

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vek::rpc::testing {

struct RawResult {
  grpc::Status status;
  std::vector<std::string> replies;
};

// When the call ends its side of the stream.
enum class HalfClose { AfterFrames, WhenTold };

class RawCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
          const std::vector<std::string>& frames, HalfClose half_close = HalfClose::AfterFrames,
          std::optional<std::chrono::milliseconds> deadline = std::nullopt)
      : half_close_(half_close) {
    for (const auto& f : frames) {
      grpc::Slice slice(f);
      frames_.emplace_back(&slice, 1);
    }
    if (deadline) context_.set_deadline(std::chrono::system_clock::now() + *deadline);
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    next_write();
    StartRead(&incoming_);
    StartCall();
  }

  // Ends the sending side once every frame has gone (HalfClose::WhenTold).
  void half_close() {
    sent_.get_future().wait();
    StartWritesDone();
  }
  std::future<RawResult> outcome() { return done_.get_future(); }
  RawResult wait() { return outcome().get(); }

  void OnWriteDone(bool ok) override {
    if (ok) next_write();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    std::vector<grpc::Slice> slices;
    incoming_.Dump(&slices);
    std::string bytes;
    for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    result_.replies.push_back(std::move(bytes));
    StartRead(&incoming_);
  }
  void OnDone(const grpc::Status& status) override {
    result_.status = status;
    done_.set_value(result_);
  }

 private:
  void next_write() {
    if (written_ < frames_.size()) {
      StartWrite(&frames_[written_++]);
    } else if (half_close_ == HalfClose::AfterFrames) {
      StartWritesDone();
    } else {
      sent_.set_value();
    }
  }

  HalfClose half_close_;
  grpc::ClientContext context_;
  std::vector<grpc::ByteBuffer> frames_;
  std::size_t written_ = 0;
  grpc::ByteBuffer incoming_;
  RawResult result_;
  std::promise<void> sent_;
  std::promise<RawResult> done_;
};

}  // namespace vek::rpc::testing
