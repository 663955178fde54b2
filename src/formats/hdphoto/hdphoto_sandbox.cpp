// The forked helper: shared block and memory file made before the fork, limits set in the child,
// and the child's end turned into a message. Helpers are forked from the caller, or from the
// zygote, which gets the request (a function, its arguments and the descriptors) over a
// socket and reports each helper's wait status back over one of them.
#include "formats/hdphoto/hdphoto_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define IE_SANDBOX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define IE_SANDBOX_SANITIZED 1
#endif
#endif

namespace {

// The sandbox's own word at the start of the shared block: set by the child when Work returned
// true, so a caller whose SIGCHLD is ignored (no exit status to wait for) still learns it.
constexpr size_t kHeader = 64;
constexpr uint32_t kDone = 0x454e4f44;
// Set there when Work returned false (or threw): the caller of a zygote's helper then has its
// answer without waiting for the helper's exit.
constexpr uint32_t kRefused = 0x44464552;
constexpr int kRefusedExit = 3;  // the helper's exit code when Work returned false

#ifndef IE_SANDBOX_SANITIZED  // the sanitizers reserve far more address space than they use
uint64_t AddressSpaceInUse() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages = 0;
  if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * uint64_t(::sysconf(_SC_PAGESIZE));
}
#endif

template <class TWork>
[[noreturn]] void ChildMain(const TWork& Work, TSandboxIo& Io, uint8_t* base, unsigned Seconds,
                            uint64_t MemoryBytes) {
  // The caller's handlers (a crash reporter, a fuzzer's timers) are not the helper's business.
  for (int sig : {SIGALRM, SIGXCPU, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT})
    std::signal(sig, SIG_DFL);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
#ifndef IE_SANDBOX_SANITIZED
  // The codec prints its own diagnostics; the caller reports the failure in its words. (A
  // sanitized build keeps them: its reports go there too.)
  if (const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC); quiet >= 0) {
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::close(quiet);
  }
  if (MemoryBytes) {
    const uint64_t cap = AddressSpaceInUse() + MemoryBytes;
    const rlimit as{rlim_t(cap), rlim_t(cap)};
    ::setrlimit(RLIMIT_AS, &as);
  }
#else
  (void)MemoryBytes;
#endif
  // The limit is processor time: a codec going round in circles spends it, while a sound decode
  // on a busy machine may wait far longer than it computes. The wall-clock alarm only ends a
  // helper that waits for nothing at all.
  const unsigned cpu = Seconds ? Seconds : 1;
  const rlimit cpuLimit{rlim_t(cpu), rlim_t(cpu) + 1};
  ::setrlimit(RLIMIT_CPU, &cpuLimit);
  ::alarm(cpu * 10 + 30);
  bool ok = false;
  try {
    ok = Work(Io);
  } catch (...) {
    ok = false;
  }
  reinterpret_cast<std::atomic<uint32_t>*>(base)->store(ok ? kDone : kRefused);
  // The caller learns the end from the channel now, not after the address space is torn down.
  if (Io.Channel >= 0) ::close(Io.Channel);
  ::_exit(ok ? 0 : kRefusedExit);  // no exit handlers: they belong to the caller's process
}

// Waits for a child's end: its wait status, or -1 when it was reaped elsewhere (SIGCHLD ignored).
int Reap(pid_t pid) {
  int st = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &st, 0);
  } while (w < 0 && errno == EINTR);
  return w == pid ? st : -1;
}

std::string Describe(int status, unsigned Seconds) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGXCPU) return "took longer than " + std::to_string(Seconds ? Seconds : 1) + " s";
    if (sig == SIGALRM) return "did not finish (waited " + std::to_string((Seconds ? Seconds : 1) * 10 + 30) + " s)";
    const char* name = ::strsignal(sig);
    return "stopped by signal " + std::to_string(sig) + " (" + (name ? name : "?") + ")";
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 3) return "refused the data";
    return "ended with exit code " + std::to_string(WEXITSTATUS(status));
  }
  return "ended abnormally";
}

// ---- the zygote ----------------------------------------------------------------------------

// One request: this, then the arguments, in one message; the descriptors ride along in the
// order of TFds.
struct TRequest {
  TSandboxWork work;
  uint64_t memoryBytes;
  uint64_t sharedSize;
  uint32_t seconds;
  uint32_t argsSize;
  int32_t hasInput;
};
enum TFds { kFdShared, kFdOut, kFdChannel, kFdStatus, kFdInput, kFdCount };
constexpr size_t kMaxArgs = 4096;

bool SendRequest(int ctl, const TRequest& rq, const void* args, const int* fds, int nfds) {
  iovec iov[2] = {{const_cast<TRequest*>(&rq), sizeof rq}, {const_cast<void*>(args), rq.argsSize}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFdCount)] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = rq.argsSize ? 2 : 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(nfds));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(nfds));
  std::memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(nfds));
  ssize_t n;
  do {
    n = ::sendmsg(ctl, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof rq + rq.argsSize);
}

// Receives one request; 0 when the caller is gone, -1 for a message to drop.
int ReceiveRequest(int ctl, TRequest& rq, std::vector<uint8_t>& args, int* fds, int& nfds) {
  args.resize(kMaxArgs);
  iovec iov[2] = {{&rq, sizeof rq}, {args.data(), args.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFdCount)] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(ctl, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  nfds = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const int k = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < k; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + sizeof(int) * size_t(i), sizeof fd);
      if (nfds < kFdCount) fds[nfds++] = fd;
      else ::close(fd);
    }
  }
  const bool whole = size_t(n) >= sizeof rq && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
                     size_t(n) == sizeof rq + rq.argsSize && nfds == kFdInput + (rq.hasInput ? 1 : 0);
  if (!whole) {
    for (int i = 0; i < nfds; ++i) ::close(fds[i]);
    return -1;
  }
  args.resize(rq.argsSize);
  return 1;
}

// In the helper: the shared block mapped from the caller's memory file, then the work.
[[noreturn]] void ZygoteChild(const TRequest& rq, const std::vector<uint8_t>& args, const int* fds) {
  const size_t total = kHeader + size_t(rq.sharedSize);
  void* m = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fds[kFdShared], 0);
  if (m == MAP_FAILED) ::_exit(4);
  ::close(fds[kFdShared]);
  auto* base = static_cast<uint8_t*>(m);
  TSandboxIo io;
  io.Shared = base + kHeader;
  io.OutFd = fds[kFdOut];
  io.Channel = fds[kFdChannel];
  const int input = rq.hasInput ? fds[kFdInput] : -1;
  ChildMain([&](TSandboxIo& h) { return rq.work(h, args.data(), args.size(), input); }, io, base, rq.seconds,
            rq.memoryBytes);
}

// A zygote with nothing to do for this long ends: it holds the pages the caller had when it was
// started, which the caller may since have freed.
constexpr int kIdleMs = 10000;

// The spare: a helper forked before its request, so that the fork (which copies the zygote's page
// tables) happens while the caller does other work, not while it waits. It takes exactly one
// request over its link to the zygote, and ends without one when the zygote ends. Its limits are
// set when the request comes, as for a helper forked then.
[[noreturn]] void SpareMain(int link) {
  TRequest rq{};
  std::vector<uint8_t> args;
  int fds[kFdCount];
  int nfds = 0;
  int got;
  do {
    got = ReceiveRequest(link, rq, args, fds, nfds);
  } while (got < 0);
  if (got == 0) ::_exit(0);
  ::close(link);
  ::close(fds[kFdStatus]);
  ZygoteChild(rq, args, fds);
}

// Set by StartSandboxZygote, before the zygote is forked; read in the zygote.
TSandboxWarmUp gWarmUp;

// Runs the warm-up's work in this process (the zygote, before its first fork), with an Io of its own
// that is released afterwards.
void RunWarmUp(const TSandboxWarmUp& w) {
  if (!w.Work) return;
  const size_t total = kHeader + w.SharedSize;
  void* m = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  const int input = ::memfd_create("brimova-sandbox-warmup", MFD_CLOEXEC);
  int channel[2] = {-1, -1};
  TSandboxIo io;
  io.Shared = static_cast<uint8_t*>(m) + kHeader;
  io.OutFd = ::memfd_create("brimova-sandbox-warmup-out", MFD_CLOEXEC);
  if (input >= 0 && io.OutFd >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) == 0 &&
      ::pwrite(input, w.Input.data(), w.Input.size(), 0) == ssize_t(w.Input.size())) {
    // Nobody answers: a wait for the far end reads the end of the stream at once.
    ::shutdown(channel[0], SHUT_WR);
    io.Channel = channel[1];
    try {
      (void)w.Work(io, w.Args.data(), w.Args.size(), input);
    } catch (...) {
    }
  }
  for (int fd : {input, io.OutFd, channel[0], channel[1]})
    if (fd >= 0) ::close(fd);
  ::munmap(m, total);
}

// The zygote's loop: a helper per request (the spare when there is one, else a fresh fork),
// taken with a byte on the status socket, and the helper's wait status there when it ends; a new
// spare right after each request. Every helper, spare or not, is forked from the zygote, never from
// another helper, and serves one request. Ends (with its spare) when the caller's end of the
// control socket closes, or when it has been idle for kIdleMs.
[[noreturn]] void ZygoteMain(int ctl) {
  for (int sig : {SIGALRM, SIGXCPU, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT, SIGCHLD, SIGHUP})
    std::signal(sig, SIG_DFL);
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing of the caller's stays open here: a pipe's write end kept by the zygote would keep its
  // reader from ever seeing the end.
  if (ctl != 3) {
    if (::dup2(ctl, 3) < 0) ::_exit(1);
    ctl = 3;
  }
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  struct TKid {
    pid_t pid;
    int pidfd;
    int status;  // the caller's end for the wait status
  };
  std::vector<TKid> kids;
  struct TSpare {
    pid_t pid = -1;
    int pidfd = -1;
    int link = -1;  // the zygote's end
  } spare;
  auto dropSpare = [&] {
    ::kill(spare.pid, SIGKILL);
    Reap(spare.pid);
    ::close(spare.pidfd);
    ::close(spare.link);
    spare = TSpare{};
  };
  // A child of the zygote keeps none of its descriptors but its own.
  auto closeInChild = [&] {
    ::close(ctl);
    for (const TKid& k : kids) {
      ::close(k.pidfd);
      ::close(k.status);
    }
    if (spare.pid > 0) {
      ::close(spare.pidfd);
      ::close(spare.link);
    }
  };
  auto forkSpare = [&] {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      closeInChild();
      ::close(sv[0]);
      SpareMain(sv[1]);
    }
    ::close(sv[1]);
    const int pidfd = pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pidfd < 0) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        Reap(pid);
      }
      ::close(sv[0]);
      return;
    }
    spare = TSpare{pid, pidfd, sv[0]};
  };
  // A warm-up that does not end ends the zygote (the caller then starts another, and in the end
  // forks its helpers itself) instead of keeping every request waiting.
  ::alarm(5);
  RunWarmUp(gWarmUp);
  ::alarm(0);
  std::vector<pollfd> polls;
  std::vector<uint8_t> args;
  forkSpare();
  for (;;) {
    polls.assign(1, pollfd{ctl, POLLIN, 0});
    for (const TKid& k : kids) polls.push_back(pollfd{k.pidfd, POLLIN, 0});
    if (spare.pid > 0) polls.push_back(pollfd{spare.pidfd, POLLIN, 0});
    const int ready = ::poll(polls.data(), nfds_t(polls.size()), kids.empty() ? kIdleMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if (ready == 0) {
      // Idle: a request sent meanwhile is never taken, and is sent again.
      if (spare.pid > 0) dropSpare();
      ::_exit(0);
    }
    // A spare that ended before its request is not replaced until the next request, so that one
    // that cannot start does not make the zygote fork without end.
    if (spare.pid > 0 && (polls[1 + kids.size()].revents & (POLLIN | POLLHUP | POLLERR))) dropSpare();
    for (size_t i = kids.size(); i-- > 0;) {
      if (!(polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int st = Reap(kids[i].pid);
      if (st != -1) (void)::send(kids[i].status, &st, sizeof st, MSG_NOSIGNAL);
      ::close(kids[i].status);
      ::close(kids[i].pidfd);
      kids.erase(kids.begin() + std::ptrdiff_t(i));
    }
    if (!(polls[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    TRequest rq{};
    int fds[kFdCount];
    int nfds = 0;
    const int got = ReceiveRequest(ctl, rq, args, fds, nfds);
    if (got == 0) {
      // The caller is gone: so is any reason for its helpers to go on.
      for (const TKid& k : kids) ::kill(k.pid, SIGKILL);
      if (spare.pid > 0) dropSpare();
      ::_exit(0);
    }
    if (got < 0) continue;
    TKid kid{-1, -1, fds[kFdStatus]};
    if (spare.pid > 0) {
      if (SendRequest(spare.link, rq, args.data(), fds, nfds)) {
        kid.pid = spare.pid;
        kid.pidfd = spare.pidfd;
        ::close(spare.link);
        spare = TSpare{};
      } else {
        dropSpare();
      }
    }
    if (kid.pid < 0) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        closeInChild();
        ::close(fds[kFdStatus]);
        ZygoteChild(rq, args, fds);
      }
      kid.pid = pid;
      kid.pidfd = pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    }
    for (int i = 0; i < nfds; ++i)
      if (i != kFdStatus) ::close(fds[i]);
    if (kid.pid < 0) {  // the caller reads the end of the stream: not taken
      ::close(kid.status);
      continue;
    }
    const uint8_t taken = 1;
    (void)::send(kid.status, &taken, 1, MSG_NOSIGNAL);
    if (kid.pidfd < 0) {
      // Without a descriptor to wait on, this helper is waited for at once.
      const int st = Reap(kid.pid);
      (void)::send(kid.status, &st, sizeof st, MSG_NOSIGNAL);
      ::close(kid.status);
    } else {
      kids.push_back(kid);
    }
    // The next request's helper starts now, while this one works.
    if (spare.pid < 0) forkSpare();
  }
}

// The caller's side: the control socket of the running zygote. Only a program that asked for
// one (StartSandboxZygote) has it: a zygote keeps every page the caller had when it was forked,
// so a long-lived caller that grows and frees memory (the viewer) would pay for that in memory
// for as long as the zygote lives; such callers fork each helper themselves.
std::mutex gZygoteLock;
int gZygoteCtl = -1;
pid_t gZygotePid = -1;
bool gZygoteWanted = false;

int ZygoteControl() {
  if (gZygoteCtl >= 0) return gZygoteCtl;
  if (!gZygoteWanted) return -1;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    ZygoteMain(sv[1]);
  }
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return -1;
  }
  gZygoteCtl = sv[0];
  gZygotePid = pid;
  return gZygoteCtl;
}

// A zygote that took no request is ended and reaped; the next call starts another.
void DropZygote(int ctl) {
  if (ctl != gZygoteCtl || ctl < 0) return;
  ::close(gZygoteCtl);
  gZygoteCtl = -1;
  int st;
  if (::waitpid(gZygotePid, &st, WNOHANG) == 0) {
    ::kill(gZygotePid, SIGKILL);
    while (::waitpid(gZygotePid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  gZygotePid = -1;
}

bool ReceiveAll(int fd, void* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::recv(fd, static_cast<char*>(dst) + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

// Hands a request to the zygote (the running one, or once more a new one) and waits until a
// helper has taken it; returns the caller's end of the status socket, -1 when no zygote took it.
// fds[kFdStatus] is made here, per attempt.
int SubmitToZygote(const TRequest& rq, const void* args, int* fds, int nfds) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int status[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, status) != 0) return -1;
    fds[kFdStatus] = status[1];
    int ctl;
    bool sent;
    {
      std::lock_guard<std::mutex> lock(gZygoteLock);
      ctl = ZygoteControl();
      sent = ctl >= 0 && SendRequest(ctl, rq, args, fds, nfds);
      if (ctl >= 0 && !sent) DropZygote(ctl);
    }
    ::close(status[1]);
    fds[kFdStatus] = -1;
    uint8_t taken = 0;
    if (sent && ReceiveAll(status[0], &taken, 1)) return status[0];
    ::close(status[0]);
    if (ctl < 0) return -1;
    if (sent) {
      // Sent to a zygote that ended (idle, or killed) before taking it.
      std::lock_guard<std::mutex> lock(gZygoteLock);
      DropZygote(ctl);
    }
  }
  return -1;
}

// The caller's side of a running helper: Consume (when given) takes what the helper sends; then
// the channel is closed, so that a helper still waiting for room reads the end and stops.
bool ConsumeAndClose(TSandboxIo& Io, const std::function<bool(TSandboxIo&)>& Consume) {
  bool consumed = true;
  if (Consume) {
    try {
      consumed = Consume(Io);
    } catch (...) {
      consumed = false;
    }
  }
  ::close(Io.Channel);
  Io.Channel = -1;
  return consumed;
}

// What the caller reports: the shared word says whether Work returned true, the wait status (-1
// when there is none to have: reaped elsewhere, or the zygote ended first) how the helper ended.
TSandboxResult Outcome(const uint8_t* base, int status, bool consumed, unsigned Seconds) {
  TSandboxResult r;
  const bool done = reinterpret_cast<const std::atomic<uint32_t>*>(base)->load() == kDone;
  if (status == -1) {
    r.Ok = done && consumed;
    if (!done) r.Message = "ended without finishing";
    return r;
  }
  r.Ok = done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!r.Ok) r.Message = Describe(status, Seconds);
  r.Ok = r.Ok && consumed;
  return r;
}

}  // namespace

TSandboxResult RunInSandbox(TSandboxWork Work, const void* Args, size_t ArgsSize, int InputFd, size_t SharedSize,
                            unsigned Seconds, uint64_t MemoryBytes, TSandboxIo& Io,
                            const std::function<bool(TSandboxIo&)>& Consume) {
  auto direct = [&] {
    const auto* a = static_cast<const uint8_t*>(Args);
    return RunInSandbox([&](TSandboxIo& h) { return Work(h, a, ArgsSize, InputFd); }, SharedSize, Seconds,
                        MemoryBytes, Io, Consume);
  };
  if (ArgsSize > kMaxArgs) return direct();
  Io = {};
  const int shared = ::memfd_create("brimova-sandbox-shared", MFD_CLOEXEC);
  if (shared < 0) return direct();
  void* m = MAP_FAILED;
  if (::ftruncate(shared, off_t(kHeader + SharedSize)) == 0)
    m = ::mmap(nullptr, kHeader + SharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0);
  if (m == MAP_FAILED) {
    ::close(shared);
    return direct();
  }
  auto* base = static_cast<uint8_t*>(m);
  Io.Shared = base + kHeader;
  Io.OutFd = ::memfd_create("brimova-sandbox", MFD_CLOEXEC);
  int channel[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {shared, channel[0], channel[1]})
      if (fd >= 0) ::close(fd);
  };
  if (Io.OutFd < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    closeAll();
    FreeSandboxIo(Io, SharedSize);
    return direct();
  }
  TRequest rq{};
  rq.work = Work;
  rq.memoryBytes = MemoryBytes;
  rq.sharedSize = SharedSize;
  rq.seconds = Seconds;
  rq.argsSize = uint32_t(ArgsSize);
  rq.hasInput = InputFd >= 0;
  int fds[kFdCount] = {shared, Io.OutFd, channel[1], -1, InputFd};
  const int status = SubmitToZygote(rq, Args, fds, InputFd >= 0 ? kFdCount : kFdInput);
  if (status < 0) {
    closeAll();
    FreeSandboxIo(Io, SharedSize);
    return direct();
  }
  // The helper holds its own copies now.
  ::close(shared);
  ::close(channel[1]);
  Io.Channel = channel[0];
  const bool consumed = ConsumeAndClose(Io, Consume);
  const uint32_t word = reinterpret_cast<std::atomic<uint32_t>*>(base)->load();
  if (word == kDone || word == kRefused) {
    // Work has returned: how the helper's exit goes is the zygote's business (it reaps it), and
    // waiting for it would only add the teardown of its address space to every decode. Its exit
    // status will be the one Work's answer gives.
    ::close(status);
    return Outcome(base, word == kDone ? 0 : W_EXITCODE(kRefusedExit, 0), consumed, Seconds);
  }
  int st = 0;
  const bool gotStatus = ReceiveAll(status, &st, sizeof st);
  ::close(status);
  return Outcome(base, gotStatus ? st : -1, consumed, Seconds);  // -1: the zygote ended first
}

TSandboxResult RunInSandbox(const std::function<bool(TSandboxIo&)>& Work, size_t SharedSize, unsigned Seconds,
                            uint64_t MemoryBytes, TSandboxIo& Io, const std::function<bool(TSandboxIo&)>& Consume) {
  TSandboxResult r;
  Io = {};
  void* m = ::mmap(nullptr, kHeader + SharedSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    r.Message = std::string("no shared memory: ") + std::strerror(errno);
    return r;
  }
  auto* base = static_cast<uint8_t*>(m);
  Io.Shared = base + kHeader;
  Io.OutFd = ::memfd_create("brimova-sandbox", MFD_CLOEXEC);
  if (Io.OutFd < 0) {
    r.Message = std::string("no memory file: ") + std::strerror(errno);
    return r;
  }
  int channel[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    r.Message = std::string("no channel: ") + std::strerror(errno);
    return r;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.Message = std::string("cannot start the helper: ") + std::strerror(errno);
    ::close(channel[0]);
    ::close(channel[1]);
    return r;
  }
  if (pid == 0) {
    ::close(channel[0]);
    Io.Channel = channel[1];
    ChildMain(Work, Io, base, Seconds, MemoryBytes);
  }
  ::close(channel[1]);
  Io.Channel = channel[0];
  const bool consumed = ConsumeAndClose(Io, Consume);
  return Outcome(base, Reap(pid), consumed, Seconds);
}

bool StartSandboxZygote(const TSandboxWarmUp& WarmUp) {
  std::lock_guard<std::mutex> lock(gZygoteLock);
  if (WarmUp.Work) gWarmUp = WarmUp;
  gZygoteWanted = true;
  return ZygoteControl() >= 0;
}

void FreeSandboxIo(TSandboxIo& Io, size_t SharedSize) {
  if (Io.Shared) ::munmap(static_cast<uint8_t*>(Io.Shared) - kHeader, kHeader + SharedSize);
  if (Io.OutFd >= 0) ::close(Io.OutFd);
  Io = {};
}
