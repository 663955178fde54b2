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

namespace testservers {

// A small HTTP/1.1 server on 127.0.0.1 for the tests: one request per connection, each on its
// own thread; handlers write the raw response, so that broken responses can be sent too.
class TestHttpServer {
public:
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  using Handler = std::function<void(const Request&, int fd)>;

  TestHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~TestHttpServer() { Stop(); }

  int port() const { return port_; }
  bool stopping() const { return stop_; }
  void Route(const std::string& path, Handler h) { routes_[path] = std::move(h); }
  void Fallback(Handler h) { fallback_ = std::move(h); }
  void Start() {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  void Stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> l(m_);
    for (auto& t : workers_) t.join();
    workers_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static bool Send(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  static void Respond(int fd, int status, const std::string& type, const std::string& body,
                      const std::string& extra = "") {
    Send(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" +
                 body);
  }

private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard<std::mutex> l(m_);
      workers_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
      });
    }
  }
  void Serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, size_t(n));
    }
    Request r;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 <= s1) return;
    r.method = line.substr(0, s1);
    r.target = line.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        size_t v = h.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : h.substr(v);
      }
      pos = e + 2;
    }
    auto it = routes_.find(r.target.substr(0, r.target.find('?')));
    if (it != routes_.end()) it->second(r, c);
    else if (fallback_) fallback_(r, c);
    else Respond(c, 404, "text/plain", "not here");
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<std::string, Handler> routes_;
  Handler fallback_;
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> workers_;
};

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
