// The forked helper: shared block and memory file made before the fork, limits set in the child,
// and the child's end turned into a message.
#include "formats/hdphoto/hdphoto_sandbox.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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

uint64_t AddressSpaceInUse() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages = 0;
  if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
  std::fclose(f);
  return pages * uint64_t(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void ChildMain(const std::function<bool(TSandboxIo&)>& Work, TSandboxIo& Io, uint8_t* base,
                            unsigned Seconds, uint64_t MemoryBytes) {
  // The caller's handlers (a crash reporter, a fuzzer's timers) are not the helper's business.
  for (int sig : {SIGALRM, SIGXCPU, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT})
    std::signal(sig, SIG_DFL);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
#ifndef IE_SANDBOX_SANITIZED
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
  if (ok) reinterpret_cast<std::atomic<uint32_t>*>(base)->store(kDone);
  ::_exit(ok ? 0 : 3);  // no exit handlers: they belong to the caller's process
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

}  // namespace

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
  bool consumed = true;
  if (Consume) {
    try {
      consumed = Consume(Io);
    } catch (...) {
      consumed = false;
    }
  }
  // A helper still waiting for room reads the end of the stream and stops.
  ::close(Io.Channel);
  Io.Channel = -1;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  const bool done = reinterpret_cast<std::atomic<uint32_t>*>(base)->load() == kDone;
  if (w < 0) {  // reaped elsewhere (SIGCHLD ignored): only the shared word tells
    r.Ok = done && consumed;
    if (!done) r.Message = "ended without finishing";
    return r;
  }
  r.Ok = done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!r.Ok) r.Message = Describe(status, Seconds);
  r.Ok = r.Ok && consumed;
  return r;
}

void FreeSandboxIo(TSandboxIo& Io, size_t SharedSize) {
  if (Io.Shared) ::munmap(static_cast<uint8_t*>(Io.Shared) - kHeader, kHeader + SharedSize);
  if (Io.OutFd >= 0) ::close(Io.OutFd);
  Io = {};
}
