// The registry process's socket, its connections and their calls.
#include "host/link/registry_service.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "host/api/call_audit.h"
#include "host/core/free_memory.h"
#include "host/link/link_frame.h"
#include "host/link/link_io.h"
#include "host/ops/audit.h"
#include "host/ops/log_sink.h"
#include "support/fd_io.h"

namespace webapi_host {

using vorn_support::RetryOnEintr;
using vorn_support::UniqueFd;

namespace {

// One thread polls the listener together with an eventfd, and each connection it takes gets a
// detached thread that reads a frame, decodes it, makes the call, audits it and writes the answer
// until the connection ends. These threads share the count open_ under mu_: Accept raises it
// before a thread starts, and Serve lowers it as its last act, which lets Run return. Stop writes
// to the eventfd, which both Run's poll and Serve's waits for a call watch. The detached threads
// work through the service object, so it must live until Run has returned.
constexpr int kBacklog = 128;

// Returns false so that a failing check can set its message and return in one statement.
bool Fail(const std::string& message, std::string* error) {
  *error = message;
  return false;
}

bool FillAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // The comparison is >= because the terminating NUL must fit as well: with Linux's 108-byte
  // sun_path the longest path taken is 107 bytes.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
    return Fail("socket path is empty or too long: " + path, error);
  }
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A socket of its own at `path`: a stale socket file is replaced, one that
// a process still listens on is not.
UniqueFd MakeSocket(const std::string& path, gid_t group, std::string* error) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr, error)) return UniqueFd();
  struct stat st;
  // lstat does not follow a symbolic link, so a link at the path is refused as not a socket, even
  // when it points to one.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Fail(path + " exists and is not a socket", error);
      return UniqueFd();
    }
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A connect that succeeds proves a live listener. A socket file left by a process that has
    // ended refuses the connect, and bind would fail while that file exists.
    if (probe && connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      Fail("another process listens on " + path, error);
      return UniqueFd();
    }
    unlink(path.c_str());
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connections are refused until listen(), so the mode and group are set
  // before anyone can connect.
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (group != static_cast<gid_t>(-1) &&
       chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) ||
      chmod(path.c_str(), 0660) != 0 || listen(fd.get(), kBacklog) != 0) {
    // The message is built before the unlink below, which could overwrite errno.
    Fail("cannot listen on " + path + ": " + strerror(errno), error);
    if (fd) unlink(path.c_str());
    return UniqueFd();
  }
  return fd;
}

// The one socket the service manager passed, or none.
UniqueFd PassedSocket(std::string* error) {
  // The argument 1 removes the LISTEN_* variables from the environment, so a child process does
  // not take the descriptors for its own. A negative result is treated like zero: no socket was
  // passed.
  const int n = sd_listen_fds(1);
  if (n <= 0) return UniqueFd();
  if (n != 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    Fail("the service manager passed " + std::to_string(n) +
             " descriptors; one listening unix stream socket is wanted",
         error);
    return UniqueFd();
  }
  return UniqueFd(SD_LISTEN_FDS_START);
}

AuditCounts CountsOf(const AuditTrail* audit) {
  AuditCounts counts;
  // Without an audit trail the answer still carries counts, in their default state.
  if (audit == nullptr) return counts;
  counts.journal_lines = audit->journal_lines();
  counts.log_lines = audit->log_lines();
  counts.journal_failures = audit->journal_failures();
  counts.dropped = audit->dropped();
  return counts;
}

const char* IoText(LinkIo io) {
  switch (io) {
    case LinkIo::kTimeout:
      return "timed out";
    case LinkIo::kFailed:
      return "broke or sent a malformed frame";
    // Serve logs a failed read only for the two cases above, so this text is used for writes
    // alone.
    default:
      return "closed";
  }
}

}  // namespace

std::unique_ptr<RegistryService> RegistryService::Open(const RegistryConfig& config,
                                                       const std::string& socket_path,
                                                       std::string* error) {
  error->clear();
  UniqueFd listener = PassedSocket(error);
  // PassedSocket returns an empty descriptor both when none was passed and when the wrong kind
  // was. Only the error text tells them apart, which is why it is cleared first.
  if (!error->empty()) return nullptr;
  // Stays empty for a passed socket, so that neither the failure path below nor the destructor
  // removes a socket file the service manager owns.
  std::string made;
  std::string where = "the socket passed by the service manager";
  if (!listener) {
    if (socket_path.empty()) {
      *error = "no socket passed by the service manager, and no --socket PATH";
      return nullptr;
    }
    listener = MakeSocket(socket_path, config.socket_group, error);
    if (!listener) return nullptr;
    made = socket_path;
    where = socket_path;
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    *error = std::string("eventfd: ") + strerror(errno);
    // No service object exists yet whose destructor would remove the file.
    if (!made.empty()) unlink(made.c_str());
    return nullptr;
  }
  return std::unique_ptr<RegistryService>(
      new RegistryService(config, std::move(listener), std::move(wake), made, where));
}

RegistryService::RegistryService(const RegistryConfig& config, UniqueFd listener, UniqueFd wake,
                                 std::string made_path, std::string where)
    : config_(config),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      made_path_(std::move(made_path)),
      where_(std::move(where)) {}

RegistryService::~RegistryService() {
  if (!made_path_.empty()) unlink(made_path_.c_str());
}

void RegistryService::Log(const std::string& line) const {
  if (config_.log != nullptr) config_.log->Write(line);
}

void RegistryService::Stop() {
  // Nothing here reads the eventfd back, so it stays readable and this one write reaches every
  // thread that watches it, including those that start to wait later.
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof(one));
}

void RegistryService::Run() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (RetryOnEintr([&] { return poll(fds, 2, -1); }) < 0) break;
    // Checked before the listener, so a stop wins over a connection that arrived at the same
    // moment.
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) Accept();
  }
  // No more connections: the socket stays open (a service manager's
  // queues calls for the next start), the ones open end their calls.
  std::unique_lock<std::mutex> lock(mu_);
  gone_.wait(lock, [this] { return open_ == 0; });
}

bool RegistryService::Allowed(int fd, uid_t* uid) const {
  ucred cred{};
  socklen_t size = sizeof(cred);
  // The kernel records these credentials when the peer connects, so they do not depend on anything
  // the peer sends. On failure *uid keeps the caller's value.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) {
    return false;
  }
  *uid = cred.uid;
  return std::find(config_.allowed_uids.begin(), config_.allowed_uids.end(), cred.uid) !=
         config_.allowed_uids.end();
}

void RegistryService::Accept() {
  UniqueFd fd(
      RetryOnEintr([&] { return accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
  if (!fd) return;
  uid_t uid = static_cast<uid_t>(-1);
  if (!Allowed(fd.get(), &uid)) {
    Log("link: refused a connection from uid " + std::to_string(static_cast<long>(uid)) +
        ", which may not call");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The test and the increment share one lock. With 271 open the next connection is taken and
    // makes 272; the one after it is closed as fd goes out of scope.
    if (open_ >= kMaxRegistryConnections) {
      Log("link: refused a connection: " + std::to_string(open_) + " are open");
      return;
    }
    ++open_;
  }
  // The count is raised before this point, so Run cannot see zero while a thread is about to
  // start.
  std::thread([this, fd = std::move(fd)]() mutable { Serve(std::move(fd)); }).detach();
}

// Each connection's thread makes its calls' answers in its own heap
// (free_memory.h): after a large one, the thread gives its free memory
// back once no large answer came for kGiveBackQuietMs, when it waits for a
// call then or ends.
void RegistryService::Serve(UniqueFd fd) {
  std::string payload;
  bool owes = false;  // a large answer's memory is still this thread's
  LinkClock::time_point large_at;
  auto give_back = [&] {
    // Swapping with an empty string releases the buffer, where clear() would keep its capacity.
    std::string().swap(payload);
    GiveBackFreeMemory();
    owes = false;
  };
  for (;;) {
    // Ends early when a call arrives or the service stops; ReadFrame then deals with either. Small
    // calls in between do not move large_at.
    if (owes && AwaitReadable(fd.get(), large_at + std::chrono::milliseconds(kGiveBackQuietMs),
                              wake_.get()) == LinkIo::kTimeout) {
      give_back();
    }
    FrameDeadlines deadlines;
    // This limit runs from a frame's first byte, so a kept connection may sit idle longer between
    // calls.
    deadlines.rest = std::chrono::seconds(kFrameSeconds);
    const LinkIo io = ReadFrame(fd.get(), FrameType::kCall, deadlines, wake_.get(), &payload);
    if (io != LinkIo::kOk) {
      if (io == LinkIo::kTimeout || io == LinkIo::kFailed) {
        Log(std::string("link: a call's frame ") + IoText(io) + "; its connection closed");
      }
      break;
    }
    CallRequest call;
    std::string error;
    if (!DecodeCall(payload, &call, &error)) {
      Log("link: " + error + "; its connection closed");
      break;
    }
    CallResult result = config_.caller->Call(call);
    // Audited before CountsOf is read, so the counters in this answer can include its own call,
    // and before the write, so a call whose answer is lost is still recorded.
    AuditCall(config_.audit, call, result);
    // Must come before the header, which states the payload's length.
    if (result.kind == CallResult::kAnswered && result.text.empty()) {
      result.text = AnswerText(EnvelopeText(result));
    }
    const std::string header = EncodeHeader(FrameType::kAnswer, AnswerPayloadBytes(result));
    const std::string head = EncodeAnswerHead(result, CountsOf(config_.audit));
    // The pieces are views, not copies: header, head and result must stay unchanged until
    // WritePieces returns.
    std::vector<std::string_view> pieces = {header, head};
    for (const AnswerText::Block& block : result.text.blocks()) {
      pieces.emplace_back(block.data(), block.size());
    }
    pieces.emplace_back(result.message.data(),
                        std::min(result.message.size(), kMaxLinkMessageBytes));
    // The eventfd is not passed here, so a stop does not cut an answer short; the deadline alone
    // bounds the write.
    const LinkIo wrote =
        WritePieces(fd.get(), pieces, LinkClock::now() + std::chrono::seconds(kFrameSeconds));
    // Noted before the write's result is looked at, so a connection that breaks here also gives
    // its memory back.
    if (result.text.size() >= kLargeAnswerBytes || payload.size() >= kLargeAnswerBytes) {
      owes = true;
      large_at = LinkClock::now();
    }
    if (wrote != LinkIo::kOk) {
      Log(std::string("link: an answer's write ") + IoText(wrote) + "; its connection closed");
      break;
    }
  }
  // Closed before the count falls, so once Run returns no connection is still open.
  fd.Reset();
  if (owes) give_back();
  std::lock_guard<std::mutex> lock(mu_);
  // Notified with mu_ held: Run cannot return, and gone_ cannot be destroyed, until this thread
  // lets go of the lock.
  if (--open_ == 0) gone_.notify_all();
}

}  // namespace webapi_host
