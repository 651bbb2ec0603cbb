#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "util/idle_trim.hpp"
#include "util/log.hpp"

namespace vek::runtime {
namespace {

constexpr std::string_view kTarget = "vek_api_core::vek_api_core";

// The handler that was installed before ours (the interpreter's in a Python process).
struct sigaction g_previous {};
int g_signal_fd = -1;  // eventfd written by the handler

extern "C" void on_interrupt(int signo, siginfo_t* info, void* context) {
  int saved_errno = errno;
  // The earlier handler runs first for every interrupt, so Python still sees Ctrl+C.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signo, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
             g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signo);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(g_signal_fd, &one, sizeof one);
  errno = saved_errno;
}

// Turns interrupts into notifications for every running runtime. The handler only writes an
// eventfd; this watcher thread does the rest outside signal context.
class InterruptHub {
 public:
  using Listener = std::function<void()>;
  using Handle = std::list<Listener>::iterator;

  static InterruptHub& instance() {
    static InterruptHub hub;
    return hub;
  }

  Handle subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    return listeners_.insert(listeners_.end(), std::move(listener));
  }
  void unsubscribe(Handle handle) {
    std::lock_guard lock(mutex_);
    listeners_.erase(handle);
  }
  bool ok() const { return ok_; }

 private:
  InterruptHub() {
    g_signal_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shutdown_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_signal_fd < 0 || shutdown_fd_ < 0) return;
    struct sigaction action {};
    action.sa_sigaction = on_interrupt;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGINT, &action, &g_previous) != 0) return;
    watcher_ = std::jthread([this] { watch(); });
    ok_ = true;
  }
  ~InterruptHub() {
    if (watcher_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(shutdown_fd_, &one, sizeof one);
      watcher_.join();
    }
  }

  void watch() {
    pollfd fds[2] = {{g_signal_fd, POLLIN, 0}, {shutdown_fd_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(g_signal_fd, &count, sizeof count);
        std::lock_guard lock(mutex_);
        for (auto& listener : listeners_) listener();
      }
    }
  }

  std::mutex mutex_;
  std::list<Listener> listeners_;
  int shutdown_fd_ = -1;
  bool ok_ = false;
  std::jthread watcher_;
};

}  // namespace

// The watch's subscription and the race between the service and Ctrl+C, behind one lock.
struct InterruptWatch::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool interrupted = false;
  bool service_done = false;
  util::Status status;
  std::optional<std::string> fault;
  std::optional<InterruptHub::Handle> subscription;

  void mark_interrupted() {
    std::lock_guard lock(mutex);
    interrupted = true;
    cv.notify_all();
  }
};

struct WatchAccess {
  static InterruptWatch::State& state(InterruptWatch& watch) { return *watch.state_; }
};

InterruptWatch::InterruptWatch() : state_(std::make_unique<State>()) {
  auto& hub = InterruptHub::instance();
  if (hub.ok()) {
    state_->subscription = hub.subscribe([state = state_.get()] { state->mark_interrupted(); });
  } else {
    // A listener that cannot be set up counts as Ctrl+C at once.
    state_->interrupted = true;
  }
}

InterruptWatch::~InterruptWatch() {
  // Once unsubscribed no listener call is running, so the state can go.
  if (state_->subscription) InterruptHub::instance().unsubscribe(*state_->subscription);
}

bool InterruptWatch::interrupted() const {
  std::lock_guard lock(state_->mutex);
  return state_->interrupted;
}

void InterruptWatch::interrupt() { state_->mark_interrupted(); }

void ensure_interrupt_listener() { InterruptHub::instance(); }

RuntimeOutcome vek_runtime(std::string_view label, ServiceMain service, rpc::Addrs addrs) {
  InterruptWatch watch;
  return vek_runtime(label, std::move(service), addrs, watch);
}

RuntimeOutcome vek_runtime(std::string_view label, ServiceMain service, rpc::Addrs addrs,
                           InterruptWatch& watch) {
  // A process that runs a service is that service's: its large blocks go back to the system
  // as soon as they are freed (the README says so to whoever embeds the module).
  util::keep_large_blocks_apart();
  auto& race = WatchAccess::state(watch);
  std::jthread worker;
  if (!watch.interrupted()) {
    try {
      worker = std::jthread([&race, &service, addrs](std::stop_token stop) {
        util::Status status;
        std::optional<std::string> fault;
        try {
          status = service(addrs, stop);
        } catch (const std::exception& e) {
          fault = e.what();
        } catch (...) {
          fault = "unknown fault";
        }
        std::lock_guard lock(race.mutex);
        race.status = std::move(status);
        race.fault = std::move(fault);
        race.service_done = true;
        race.cv.notify_all();
      });
    } catch (const std::system_error& e) {
      return {util::make_error(fmt::format("Failed to create runtime {}", e.code().message())),
              std::nullopt};
    }
  }

  bool service_won = false;
  {
    std::unique_lock lock(race.mutex);
    race.cv.wait(lock, [&] { return race.service_done || race.interrupted; });
    if (race.service_done && race.interrupted) {
      // Both at the same wake-up: either outcome, with equal chance.
      std::random_device rd;
      service_won = (rd() & 1U) == 0;
    } else {
      service_won = race.service_done;
    }
  }

  // Stop and join the service before reporting, so nothing it owns outlives the call.
  if (worker.joinable()) {
    worker.request_stop();
    worker.join();
  }

  if (!service_won) {
    log::info(kTarget, "Ctrl+C, остановка процесса...");
    return {util::Status{}, std::nullopt};
  }
  if (race.fault) return {util::Status{}, race.fault};
  if (race.status.ok()) {
    log::info(kTarget, "{} сервис остановлен", label);
    return {util::Status{}, std::nullopt};
  }
  std::string text = fmt::format("{} ошибка {}", label, race.status.error().text);
  log::error(kTarget, "{}", text);
  return {util::make_error(std::move(text)), std::nullopt};
}

}  // namespace vek::runtime
