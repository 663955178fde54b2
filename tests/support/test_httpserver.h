/*
 * Start launches a thread that polls the listening socket and gives each accepted connection a
 * worker thread. The worker reads the request head, picks the handler for the path, else the
 * fallback, else a plain 404, and closes the socket when the handler returns. Set the routes and
 * the fallback before Start, since the workers read them without a lock. Stop ends the accept loop
 * and waits for the workers.
 */
#pragma once
// A small in-process HTTP/1.1 server on 127.0.0.1 for the tests that download (the front end's
// URL loading, the viewer's gatekeeper and web folders).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A small HTTP/1.1 server on 127.0.0.1 for the tests: one request per connection, each on its
// own thread; handlers write the raw response, so that broken responses can be sent too.
class TestHttpServer {
public:
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    // Pass the name in lower case; a missing header and an empty one both give an empty string.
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
    // The address asks for port 0, so the system picks a free one and getsockname tells which;
    // port() stays 0 if a step fails.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~TestHttpServer() { Stop(); }

  int port() const { return port_; }
  // Lets a handler that waits or loops leave early, because Stop joins its thread.
  bool stopping() const { return stop_; }
  void Route(const std::string& path, Handler h) { routes_[path] = std::move(h); }
  void Fallback(Handler h) { fallback_ = std::move(h); }
  void Start() {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  void Stop() {
    stop_ = true;
    // The acceptor goes first, so that no worker is added while the list is being joined. A second
    // Stop finds nothing left to do, so the destructor may follow an explicit call.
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
      // send may take only part of the data, and MSG_NOSIGNAL turns a closed peer into an error
      // instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // Each header line in extra must end in \r\n; the blank line that closes the head is added after
  // it.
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
      // The 20 ms timeout brings the loop back to stop_ even when no client connects.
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
    // A client that sends nothing for five seconds is dropped, so that a silent one does not hold
    // up Stop for good.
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
    // The query is left out of the lookup only: /a?x=1 finds the route /a, and the handler still
    // sees the whole target.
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

}  // namespace testsupport
