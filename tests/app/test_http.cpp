// The download client against a local server: statuses, bounds in time and size, redirects only
// when asked for, other schemes refused, hosts sent elsewhere for the tests.
#include <gtest/gtest.h>

#include "app/platform/http.h"
#include "test_httpservers.h"

using testservers::TestHttpServer;
using namespace std::chrono_literals;

namespace {

// Each test gets its own server with its own port. The routes are set before Start, and their
// handlers answer while the test itself is blocked inside HttpGet.
class HttpTest : public ::testing::Test {
protected:
  void SetUp() override {
    server_.Route("/ok", [](const TestHttpServer::Request& r, int fd) {
      TestHttpServer::Respond(fd, 200, "text/plain", "3\r\n" + r.Header("user-agent"));
    });
    server_.Route("/missing", [](const TestHttpServer::Request&, int fd) {
      TestHttpServer::Respond(fd, 404, "text/plain", "no");
    });
    server_.Route("/moved", [this](const TestHttpServer::Request&, int fd) {
      // Url is called when a request arrives, not when the route is set, so the port is read after
      // Start.
      TestHttpServer::Respond(fd, 302, "text/plain", "", "Location: " + Url("/ok") + "\r\n");
    });
    server_.Route("/stall", [this](const TestHttpServer::Request&, int fd) {
      // Promises 100 bytes, sends 3 and keeps the connection open, so the client can neither
      // finish nor see an end.
      TestHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      while (!server_.stopping() && !released_) std::this_thread::sleep_for(10ms);
    });
    server_.Route("/short", [](const TestHttpServer::Request&, int fd) {
      TestHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc");
    });
    server_.Route("/big", [](const TestHttpServer::Request&, int fd) {
      TestHttpServer::Respond(fd, 200, "application/octet-stream", std::string(5000, 'x'));
    });
    server_.Start();
  }
  void TearDown() override {
    // Raised before Stop, so that a /stall handler still asleep leaves its loop at the next check,
    // about 10 ms later.
    released_ = true;
    server_.Stop();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }
  TestHttpServer server_;
  std::atomic<bool> released_{false};
};

TEST_F(HttpTest, StatusBodyAndFailures) {
  THttpOptions o;
  o.UserAgent = "Agent/1";
  THttpResult r = HttpGet(Url("/ok"), o);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Body, "3\r\nAgent/1");

  r = HttpGet(Url("/missing"));
  // An answered request counts as transferred whatever its status; Ok() asks for more than that.
  EXPECT_TRUE(r.Transferred);
  EXPECT_EQ(r.Status, 404);
  EXPECT_FALSE(r.Ok());

  // A body cut short of its length is no download.
  r = HttpGet(Url("/short"));
  EXPECT_FALSE(r.Ok());
  // The three bytes that did arrive are not handed out.
  EXPECT_TRUE(r.Body.empty());

  o.MaxSize = 1000;
  r = HttpGet(Url("/big"), o);
  EXPECT_FALSE(r.Ok());
  EXPECT_NE(r.Error.find("too large"), std::string::npos);

  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://x/", ""}) {
    r = HttpGet(url);
    EXPECT_FALSE(r.Transferred) << url;
  }
}

TEST_F(HttpTest, RedirectsOnlyWhenAsked) {
  THttpResult r = HttpGet(Url("/moved"));
  EXPECT_EQ(r.Status, 302);
  EXPECT_FALSE(r.Ok());
  THttpOptions o;
  o.FollowRedirects = true;
  r = HttpGet(Url("/moved"), o);
  EXPECT_TRUE(r.Ok());
  // The 3 can only come from the body of /ok, since /moved sends an empty one.
  EXPECT_EQ(r.Body.substr(0, 1), "3");
}

TEST_F(HttpTest, StalledTransferTimesOutAndStopRequestEndsIt) {
  THttpOptions o;
  o.Timeout = 1;
  auto t0 = std::chrono::steady_clock::now();
  THttpResult r = HttpGet(Url("/stall"), o);
  EXPECT_FALSE(r.Ok());
  EXPECT_TRUE(r.TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  std::atomic<bool> stop{false};
  // Raised from 1 to 60 so that the stop flag, not the timeout, has to end this second transfer.
  o.Timeout = 60;
  o.StopRequest = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  t0 = std::chrono::steady_clock::now();
  r = HttpGet(Url("/stall"), o);
  // The thread holds a reference to stop, and destroying a std::thread that was not joined ends
  // the program.
  stopper.join();
  EXPECT_FALSE(r.Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(HttpTest, ConnectToSendsANamedHostToTheLocalServer) {
  THttpOptions o;
  // Connections meant for port 80 of the named host go to the local port. Names under .invalid
  // never resolve, so success proves that the entry was used.
  o.ConnectTo = {"www.example.invalid:80:127.0.0.1:" + std::to_string(server_.port())};
  THttpResult r = HttpGet("http://www.example.invalid/ok", o);
  EXPECT_TRUE(r.Ok()) << r.Error;
}

TEST(Http, RefusedConnectionFailsQuickly) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);  // bound, not listening: refused
  // The socket stays open during the request, which keeps another program from taking the port and
  // answering.
  THttpResult r = HttpGet("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x");
  ::close(fd);
  EXPECT_FALSE(r.Transferred);
  EXPECT_FALSE(r.Error.empty());
}

}  // namespace
