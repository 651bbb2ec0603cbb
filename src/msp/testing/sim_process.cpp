/*
 * Spawns the simulator with pipes on its standard input and output and turns its output into a
 * growing list of lines. A reader thread appends to that list under the mutex and signals each
 * addition; wait_line, which start and command build on, scans the list and sleeps between
 * additions. The child's life is tied to its input pipe: closing it asks the child to end, and the
 * end of its output then ends the reader.
 */
#include "msp/testing/sim_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace vek::msp::testing {

util::Result<std::unique_ptr<SimProcess>> SimProcess::start(std::vector<std::string> args,
                                                            std::chrono::milliseconds ready_timeout) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, where only the dup2 copies below
  // survive. A child that inherited the write end of its own input would not see end of file when
  // the parent closes it.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return util::make_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> argv_text{"/usr/bin/python3", VEK_SOURCE_DIR "/tests/sim/fc_sim.py",
                                     "--exit-on-stdin-eof"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return util::make_error(std::string("spawn: ") + std::strerror(rc));
  }

  // From here the object owns the process and both descriptors, so a return without READY ends the
  // child through the destructor.
  std::unique_ptr<SimProcess> sim(new SimProcess());
  sim->pid_ = pid;
  sim->stdin_fd_ = in_pipe[1];
  sim->stdout_fd_ = out_pipe[0];
  // The thread keeps a raw pointer, which stays good because the object lives on the heap and its
  // destructor joins the thread.
  sim->reader_ = std::thread([p = sim.get()] { p->read_lines(); });
  std::string ready;
  bool got = sim->wait_line(
      [&](const std::string& line) {
        if (line.rfind("READY ", 0) != 0) return false;
        ready = line;
        return true;
      },
      ready_timeout);
  if (!got) return util::make_error("the simulator did not report ready");
  // "READY tcp 127.0.0.1:PORT" or "READY pty /dev/pts/N"
  sim->endpoint_ = ready.substr(ready.find(' ', 6) + 1);
  return sim;
}

SimProcess::~SimProcess() {
  // Closing its standard input ends the simulator; a kill is the fallback.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  bool ended = false;
  // Polls up to 100 times, 20 ms apart, so the child has about two seconds to leave by itself.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!ended) ::usleep(20'000);
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Joined before the descriptor is closed, since the reader may still be in read() on it.
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void SimProcess::read_lines() {
  std::string pending;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may bring several lines or part of one: "a\nb\nc" stores "a" and "b" and keeps "c"
    // until its newline arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, nl));
      }
      changed_.notify_all();
      pending.erase(0, nl + 1);
    }
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

// Scans from the first line ever collected, so an event printed before the call counts too. The
// predicate runs with the mutex held and must not call lines() or count_prefix(), which lock it
// again.
bool SimProcess::wait_line(const std::function<bool(const std::string&)>& matches,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (; checked < lines_.size(); ++checked) {
      if (matches(lines_[checked])) return true;
    }
    // Tested only after the scan, so lines printed just before the output ended are still matched.
    if (ended_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have arrived as the deadline passed, so the ones not yet checked get a last
      // look.
      return std::any_of(lines_.begin() + static_cast<std::ptrdiff_t>(checked), lines_.end(), matches);
    }
  }
}

bool SimProcess::command(const std::string& line, std::chrono::milliseconds timeout) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  const std::string ok = "ok " + line;
  const std::string error = "error " + line;
  bool acknowledged = false;
  const bool answered = wait_line(
      [&](const std::string& l) {
        acknowledged = l == ok;
        // Success needs the exact line, while an error may carry more text after the command;
        // either one ends the wait.
        return acknowledged || l.rfind(error, 0) == 0;
      },
      timeout);
  return answered && acknowledged;
}

std::size_t SimProcess::count_prefix(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return std::string_view(l).substr(0, prefix.size()) == prefix;
  }));
}

std::vector<std::string> SimProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed on return, so the port is not reserved; -1 means no port was obtained.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace vek::msp::testing
