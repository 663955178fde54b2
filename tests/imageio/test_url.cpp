// URL loading: name splitting, and downloads from servers started here on 127.0.0.1 (HTTP in
// process, HTTPS through `openssl s_server`, FTP through pyftpdlib).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/urlload.h"
#include "platform/streams.h"
#include "test_httpserver.h"
#include "test_support.h"

using testsupport::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A tiny grey format: "TST1", width, height, then the pixels; anything after them is ignored.
constexpr int kTst = 4098;

void ReadTst(TStream& s, TIEBitmap& bmp, TIOParamsVals& p, TProgressRec& pr, bool) {
  uint8_t h[6] = {};
  if (s.Read(h, 6) != 6 || std::memcmp(h, "TST1", 4) != 0 || h[4] == 0 || h[5] == 0) {
    pr.Aborting = true;
    return;
  }
  p.Width = h[4];
  p.Height = h[5];
  bmp.Allocate(h[4], h[5], ie8g);
  for (int y = 0; y < h[5]; ++y)
    if (s.Read(bmp.ScanLine(y), h[4]) != h[4]) {
      pr.Aborting = true;
      return;
    }
}

bool TryTst(TStream& s, int) {
  uint8_t h[4] = {};
  return s.Read(h, 4) == 4 && std::memcmp(h, "TST1", 4) == 0;
}

std::string TstBytes(int w, int h, size_t padding = 0) {
  std::string v = {'T', 'S', 'T', '1', char(w), char(h)};
  for (int i = 0; i < w * h; ++i) v += char(i * 7);
  v.append(padding, 'p');
  return v;
}

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += t[(v >> (6 * k)) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

using testsupport::TestHttpServer;

// A port nobody listens on; the socket stays bound so that no one else takes it.
class RefusingPort {
public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

int FreePort() {
  RefusingPort p;
  return p.port();
}

bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A server program run in a folder for the length of a test; stopped by its process id.
class ChildServer {
public:
  ChildServer(const fs::path& cwd, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

class UrlTest : public ::testing::Test {
protected:
  void SetUp() override {
    ImageIOInitialize();
    AddFileFormat(
        std::make_unique<TIEFileFormatInfo>(kTst, "Test grey", "TST", "tst", false, 0, ReadTst, nullptr, TryTst));
    image = TstBytes(40, 30, 300000);  // large enough to arrive in several pieces
    using Req = TestHttpServer::Request;
    auto route = [this](const std::string& path, std::function<void(const Req&, int)> h) {
      svr.Route(path, [this, h](const Req& r, int fd) {
        ++hits;
        h(r, fd);
      });
    };
    route("/a.tst", [this](const Req&, int fd) { svr.Respond(fd, 200, "image/x-Tst; charset=binary", image); });
    route("/redirect", [](const Req&, int fd) { TestHttpServer::Respond(fd, 302, "text/plain", "", "Location: /a.tst\r\n"); });
    // An error page that looks like an image.
    route("/missing", [](const Req&, int fd) { TestHttpServer::Respond(fd, 404, "image/x-tst", TstBytes(2, 2)); });
    route("/error", [](const Req&, int fd) { TestHttpServer::Respond(fd, 500, "text/plain", "oops"); });
    route("/junk", [](const Req&, int fd) { TestHttpServer::Respond(fd, 200, "text/plain", "this is no image at all"); });
    route("/truncated", [this](const Req&, int fd) {  // the connection drops half-way
      TestHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/x-tst\r\nContent-Length: " +
                                   std::to_string(image.size()) + "\r\nConnection: close\r\n\r\n" +
                                   image.substr(0, image.size() / 2));
    });
    route("/chunked", [this](const Req&, int fd) {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: image/x-tst\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (size_t off = 0; off < image.size(); off += 5000) {
        std::string piece = image.substr(off, 5000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
      }
      TestHttpServer::Send(fd, out + "0\r\n\r\n");
    });
    route("/endless", [this](const Req&, int fd) {
      if (!TestHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/x-tst\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return;
      for (int i = 0; i < 1000 && !svr.stopping(); ++i) {
        std::this_thread::sleep_for(10ms);
        if (!TestHttpServer::Send(fd, "64\r\n" + image.substr(0, 100) + "\r\n")) return;  // the client left
      }
    });
    route("/slow", [this](const Req&, int fd) {
      TestHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/x-tst\r\nContent-Length: " +
                                   std::to_string(image.size()) + "\r\nConnection: close\r\n\r\n");
      for (size_t off = 0; off < image.size() && !svr.stopping(); off += 30000) {
        std::this_thread::sleep_for(10ms);
        if (!TestHttpServer::Send(fd, image.substr(off, 30000))) return;
      }
    });
    route("/auth", [this](const Req& r, int fd) {
      std::lock_guard<std::mutex> l(authMutex);
      lastAuth = r.Header("authorization");
      if (lastAuth == "Basic " + Base64(wantAuth)) TestHttpServer::Respond(fd, 200, "image/x-tst", image);
      else TestHttpServer::Respond(fd, 401, "text/plain", "who?");
    });
    port = svr.port();
    ASSERT_GT(port, 0);
    svr.Start();
  }
  void TearDown() override {
    svr.Stop();
    RemoveFileFormat(kTst);
    ImageIOFinalize();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  TestHttpServer svr;
  int port = 0;
  std::atomic<int> hits{0};
  std::string image;
  std::mutex authMutex;
  std::string wantAuth, lastAuth;
  TempDir dir;
};

}  // namespace

TEST(UrlNames, KindsAndSplitting) {
  EXPECT_EQ(UrlKind("http://x/"), 1);
  EXPECT_EQ(UrlKind("HTTPS://x/"), 2);
  EXPECT_EQ(UrlKind("Ftp://x/"), 3);
  EXPECT_EQ(UrlKind("file:///x"), 0);
  EXPECT_EQ(UrlKind("http:/x"), 0);
  EXPECT_EQ(UrlKind(""), 0);

  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://user:pw@host:8080/dir/a.jpg", true, "host", 8080, "/dir/a.jpg", "user", "pw"},
      {"https://Host/x?y=1", true, "Host", 443, "/x?y=1", "", ""},
      {"ftp://host/dir/pic.JPG", true, "host", 21, "/dir/pic.JPG", "", ""},
      {"http://host/", true, "host", 80, "/", "", ""},
      {"https://host:/x", true, "host", 443, "/x", "", ""},
      // The user information ends at the last "@"; a user alone is a user without password.
      {"http://user@host:8080/x", true, "host", 8080, "/x", "user", ""},
      {"http://u:p@ss@host/x", true, "host", 80, "/x", "u", "p@ss"},
      {"http://u%20v:p%40%3a@host/x", true, "host", 80, "/x", "u v", "p@:"},
      {"http://[::1]:8080/x", true, "[::1]", 8080, "/x", "", ""},
      {"http://host", false, "", 0, "", "", ""},  // no path: nothing to ask for
      {"http://host:abc/x", false, "", 0, "", "", ""},
      {"https://host:0/x", false, "", 0, "", "", ""},
      {"http://host:70000/x", false, "", 0, "", "", ""},
      {"http:///x", false, "", 0, "", "", ""},
      {"http://user@/x", false, "", 0, "", "", ""},
      {"http://ho st/x", false, "", 0, "", "", ""},
      {"http://[::1/x", false, "", 0, "", "", ""},
      {"gopher://host/x", false, "", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TIEUrlParts p;
    ASSERT_EQ(SplitDownloadUrl(c.url, p), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p.Host, c.host);
    EXPECT_EQ(p.Port, c.port);
    EXPECT_EQ(p.Path, c.path);
    EXPECT_EQ(p.User, c.user);
    EXPECT_EQ(p.Password, c.password);
  }
}

TEST_F(UrlTest, LoadsOverHttpByUrlAndByFileName) {
  TImageIO io;
  std::vector<int> progress;
  int finished = 0;
  io.OnProgress = [&](void*, int per) { progress.push_back(per); };
  io.OnFinishWork = [&](void*) { ++finished; };

  ASSERT_TRUE(io.LoadFromURL(Url("/a.tst")));
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.IEBitmap()->Width(), 40);
  EXPECT_EQ(io.IEBitmap()->Height(), 30);
  EXPECT_EQ(io.IEBitmap()->ScanLine(1)[0], uint8_t(40 * 7));
  EXPECT_EQ(io.Params().FileType, kTst);
  EXPECT_EQ(finished, 1);
  // The body's length is known: the download reports rising percentages, then the finish 100.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LT(progress.front(), 100);
  EXPECT_EQ(progress.back(), 100);

  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"file name in any case", "HTTP://127.0.0.1:" + std::to_string(port) + "/a.tst"},
      {"redirect", Url("/redirect")},
      {"no Content-Length", Url("/chunked")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress.clear();
    finished = 0;
    io.IEBitmap()->Allocate(1, 1, ie24RGB);
    ASSERT_TRUE(io.LoadFromFile(c.url));
    EXPECT_FALSE(io.Aborting);
    EXPECT_EQ(io.IEBitmap()->Width(), 40);
    EXPECT_EQ(finished, 1);
  }
  // Without a length there is nothing to count against: only the finish step reports.
  EXPECT_EQ(progress, std::vector<int>{100});

  TMemoryStream ms;
  bool aborting = false;
  std::string ext;
  ASSERT_TRUE(DownloadToStream(Url("/a.tst"), ms, "", "", "", nullptr, nullptr, aborting, ext));
  EXPECT_EQ(ms.Bytes(), std::vector<uint8_t>(image.begin(), image.end()));
  EXPECT_EQ(ext, "xtst");
}

TEST_F(UrlTest, FailedDownloadsSetAborting) {
  RefusingPort refused;
  ASSERT_GT(refused.port(), 0);
  struct Case {
    const char* name;
    std::string url;
    int64_t maxSize;
    bool downloadFails;  // false: the bytes arrive but are no image
  };
  const int64_t big = int64_t(1) << 30;
  const Case cases[] = {
      {"404 with an image body", Url("/missing"), big, true},
      {"500", Url("/error"), big, true},
      {"refused connection", "http://127.0.0.1:" + std::to_string(refused.port()) + "/a.tst", big, true},
      {"truncated body", Url("/truncated"), big, true},
      {"over the size limit", Url("/a.tst"), 1000, true},
      {"over the size limit without length", Url("/chunked"), 1000, true},
      {"unknown scheme", "gopher://127.0.0.1/a.tst", big, true},
      {"no path", "http://127.0.0.1:" + std::to_string(port), big, true},
      {"not an image", Url("/junk"), big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImageIO io;
    int finished = 0;
    io.OnFinishWork = [&](void*) { ++finished; };
    io.DownloadOptions.MaxSize = c.maxSize;
    io.IEBitmap()->Allocate(3, 3, ie24RGB);
    EXPECT_FALSE(io.LoadFromURL(c.url));
    EXPECT_TRUE(io.Aborting);
    if (c.downloadFails) {
      EXPECT_EQ(finished, 1);
    }
    EXPECT_EQ(io.IEBitmap()->Width(), 3);  // nothing half-loaded
  }
  int before = hits;
  TImageIO io;
  EXPECT_FALSE(io.LoadFromFile("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(hits, before);  // refused without any traffic
}

TEST_F(UrlTest, CredentialsGoToTheServerOrToTheProxy) {
  // URL credentials, split at the last "@" and percent-decoded.
  TImageIO io;
  auto want = [this](const std::string& a) {
    std::lock_guard<std::mutex> l(authMutex);
    wantAuth = a;
  };
  want("us er:p@ss");
  EXPECT_TRUE(io.LoadFromURL("http://us%20er:p@ss@127.0.0.1:" + std::to_string(port) + "/auth"));
  want("user:");
  EXPECT_TRUE(io.LoadFromURL("http://user@127.0.0.1:" + std::to_string(port) + "/auth"));
  EXPECT_FALSE(io.LoadFromURL(Url("/auth")));  // none given: 401
  EXPECT_TRUE(io.Aborting);

  // Through a proxy the proxy gets the proxy's credentials and the URL's own are not sent.
  TestHttpServer proxy;
  std::string target, proxyAuth, serverAuth;
  proxy.Fallback([&](const TestHttpServer::Request& r, int fd) {
    target = r.target;
    proxyAuth = r.Header("proxy-authorization");
    serverAuth = r.Header("authorization");
    TestHttpServer::Respond(fd, 200, "image/x-tst", image);
  });
  int pport = proxy.port();
  proxy.Start();
  io.ProxyAddress = "127.0.0.1:" + std::to_string(pport);
  io.ProxyUser = "puser";
  io.ProxyPassword = "ppw";
  const std::string url = "http://u:p@example.invalid:81/dir/b.tst";
  bool ok = io.LoadFromURL(url);
  proxy.Stop();
  EXPECT_TRUE(ok);
  EXPECT_EQ(target, "http://example.invalid:81/dir/b.tst");
  EXPECT_EQ(proxyAuth, "Basic " + Base64("puser:ppw"));
  EXPECT_EQ(serverAuth, "");
}

TEST_F(UrlTest, AsyncDownloadsCanBeAbortedAndAwaited) {
  TIEBitmap target;
  {
    auto io = TImageIO::CreateFromBitmap(target);
    io->AsyncMode = true;
    ASSERT_TRUE(io->LoadFromURL(Url("/endless")));  // queued: returns at once
    while (hits == 0) std::this_thread::sleep_for(1ms);
    auto start = std::chrono::steady_clock::now();
    io->WaitThreads(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(io->Aborting);
    EXPECT_EQ(target.Width(), 0);

    // A slow but finite download in flight when the object goes: destruction waits for it.
    ASSERT_TRUE(io->LoadFromFile(Url("/slow")));
  }
  EXPECT_EQ(target.Width(), 40);
}

TEST_F(UrlTest, HttpsVerifiesTheServerCertificate) {
  const std::string openssl = FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl not installed";
  fs::path www = dir / "www";
  fs::create_directories(www);
  testsupport::WriteFileBytes(www / "c.tst", std::vector<uint8_t>(image.begin(), image.end()));
  auto made = testsupport::Run(openssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes" +
                               " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout " +
                               testsupport::Quote((dir / "key.pem").string()) + " -out " +
                               testsupport::Quote((dir / "cert.pem").string()));
  ASSERT_EQ(made.exitCode, 0) << made.output;
  int sport = FreePort();
  ChildServer server(www, {openssl, "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(sport),
                           "-cert", (dir / "cert.pem").string(), "-key", (dir / "key.pem").string()});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(WaitForPort(sport));
  const std::string url = "https://127.0.0.1:" + std::to_string(sport) + "/c.tst";

  TImageIO io;
  EXPECT_FALSE(io.LoadFromURL(url));  // not signed by an authority this system trusts
  EXPECT_TRUE(io.Aborting);
  io.DownloadOptions.CAFile = (dir / "cert.pem").string();
  ASSERT_TRUE(io.LoadFromFile(url));
  EXPECT_EQ(io.IEBitmap()->Width(), 40);
  // The certificate names 127.0.0.1, not "localhost".
  EXPECT_FALSE(io.LoadFromURL("https://localhost:" + std::to_string(sport) + "/c.tst"));
  EXPECT_TRUE(io.Aborting);
}

TEST_F(UrlTest, LoadsOverFtp) {
  const std::string python = FindProgram("python3");
  if (python.empty() || testsupport::Run(python + " -c 'import pyftpdlib'").exitCode != 0)
    GTEST_SKIP() << "python3-pyftpdlib not installed";
  fs::path root = dir / "ftp";
  fs::create_directories(root / "sub");
  testsupport::WriteFileBytes(root / "sub" / "pic.TST", std::vector<uint8_t>(image.begin(), image.end()));
  int fport = FreePort();
  ChildServer server(root, {python, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(fport), "-d",
                            root.string(), "-u", "reader", "-P", "s3cret"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(WaitForPort(fport));
  const std::string base = "127.0.0.1:" + std::to_string(fport);

  TImageIO io;
  ASSERT_TRUE(io.LoadFromURL("ftp://reader:s3cret@" + base + "/sub/pic.TST"));
  EXPECT_EQ(io.IEBitmap()->Width(), 40);
  io.IEBitmap()->Allocate(1, 1, ie24RGB);
  ASSERT_TRUE(io.LoadFromFile("FTP://reader:s3cret@" + base + "/sub/pic.TST"));
  EXPECT_EQ(io.IEBitmap()->Width(), 40);

  TMemoryStream ms;
  bool aborting = false;
  std::string ext;
  ASSERT_TRUE(
      DownloadToStream("ftp://reader:s3cret@" + base + "/sub/pic.TST", ms, "", "", "", nullptr, nullptr, aborting, ext));
  EXPECT_EQ(ms.Size(), int64_t(image.size()));
  EXPECT_EQ(ext, "tst");

  for (const std::string& bad : {"ftp://reader:s3cret@" + base + "/sub/none.tst", "ftp://reader:wrong@" + base +
                                                                                      "/sub/pic.TST"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(io.LoadFromURL(bad));
    EXPECT_TRUE(io.Aborting);
  }
}
