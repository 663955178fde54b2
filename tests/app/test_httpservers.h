#pragma once
// Servers for the download tests, all on 127.0.0.1: a small in-process HTTP/1.1 server (the
// gatekeeper and the sites' web folders) and an S3-compatible server run by Node (the buckets;
// it checks AWS Signature V4 with the key pair S3RVER / S3RVER).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_httpserver.h"

namespace testservers {

using testsupport::TestHttpServer;

// The S3-compatible server, started from tests/e2e with the files of `seed` (bucket folders
// holding their objects). Usable() is false when Node or the package is not installed.
class S3Server {
public:
  S3Server(const std::filesystem::path& seed, const std::filesystem::path& data) {
    const std::filesystem::path dir = E2EDir();
    script_ = dir / "s3rver-start.js";
    if (!std::filesystem::exists(dir / "node_modules" / "@20minutes" / "s3rver") || ::access("/usr/bin/node", X_OK) != 0)
      return;
    int out[2], in[2];
    if (::pipe(out) != 0) return;
    if (::pipe(in) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    const std::string s = script_.string(), d = data.string(), sd = seed.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      ::execl("/usr/bin/node", "node", s.c_str(), "0", d.c_str(), sd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    ::close(out[0]);
    if (line.rfind("ready ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
  }
  ~S3Server() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;
  bool Usable() const { return port_ > 0; }

  // The folder tests/e2e: from the tests' data folder, else found above the running program
  // (the benchmarks run from a build folder inside the source tree), else $BRIMOVA_E2E_DIR.
  static std::filesystem::path E2EDir() {
    namespace fs = std::filesystem;
    if (const char* env = std::getenv("BRIMOVA_E2E_DIR")) return env;
#ifdef BRIMOVA_TEST_DATA
    return fs::path(BRIMOVA_TEST_DATA) / ".." / "e2e";
#else
    std::error_code ec;
    for (fs::path p = fs::read_symlink("/proc/self/exe", ec).parent_path(); !p.empty() && p != p.root_path();
         p = p.parent_path())
      if (fs::exists(p / "tests" / "e2e" / "s3rver-start.js", ec)) return p / "tests" / "e2e";
    return {};
#endif
  }
  int port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  std::filesystem::path script_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace testservers
