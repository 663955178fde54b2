// Multi-image loads of URLs from a server on 127.0.0.1: pages straight from the download, other
// formats through a temporary file that is removed afterwards, and failed downloads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Compared before and after a load, so temporary files already left by other runs do not disturb
// the result. If the temp directory cannot be opened, the error goes into ec and the iterator is
// at its end, which gives an empty set instead of an exception.
std::set<std::string> OurTempFiles() {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
    if (e.path().filename().string().rfind("brimova-url-", 0) == 0) out.insert(e.path().string());
  return out;
}

// A small HTTP/1.1 server on 127.0.0.1 answering GET by path (404 for unknown paths).
class TinyServer {
public:
  // The port is left at zero in the address, so bind picks a free one and getsockname reads it
  // back for Port(). The thread starts last: by then the socket is listening and fd_ is set, and a
  // client that connects before the first accept waits in the backlog.
  explicit TinyServer(std::map<std::string, std::pair<std::string, std::string>> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve polls and accepts on fd_, so the thread must be joined before the socket is closed. The
  // 50 ms poll timeout lets an idle loop notice stop_ soon.
  ~TinyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // One recv may return only part of the request, so reading goes on to the blank line that
      // ends the headers. A GET has no body to read after it.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      // For "GET /m.tif HTTP/1.1", sp1 is 3 and sp2 is 10, so substr(4, 6) gives "/m.tif". A
      // request without a space gives an empty path and, as no such route is registered, a 404.
      const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      auto it = routes_.find(path);
      std::string head, body;
      if (it == routes_.end()) {
        head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        body = it->second.second;
        head = "HTTP/1.1 200 OK\r\nContent-Type: " + it->second.first +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      }
      const std::string out = head + body;
      // send may take only part of a large body, hence the loop. MSG_NOSIGNAL turns a client that
      // hung up into an error return, where SIGPIPE would end the test process.
      for (size_t done = 0; done < out.size();) {
        const ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += size_t(n);
      }
      ::close(c);
    }
  }
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Bytes(TMemoryStream& s) { return std::string(s.Bytes().begin(), s.Bytes().end()); }

}  // namespace

TEST(MIOUrl, PagesAndSingleImagesLoadFromTheServerUnderTheirUrl) {
  ImageIOInitialize();
  // A two-page TIFF and a JPEG, made here.
  TImageMView src;
  for (int i = 0; i < 2; ++i) {
    const int idx = src.AppendImage();
    // The pages are 12 and 13 pixels wide, so the width check after loading also proves that the
    // second page is in second place.
    src.GetItem(idx).bitmap = std::make_unique<TIEBitmap>(12 + i, 9, ie24RGB);
    src.GetItem(idx).bitmap->Fill(TRGB{uint8_t(i * 100), 50, 7});
  }
  TImageMIO writer(&src);
  TMemoryStream tif;
  writer.SaveToStreamTIFF(tif);
  ASSERT_FALSE(writer.Aborting);
  TImageIO jio;
  jio.IEBitmap()->Allocate(16, 16, ie24RGB);
  TMemoryStream jpg;
  jio.SaveToStream(jpg, ioJPEG);
  ASSERT_FALSE(jio.Aborting);
  const std::string tifBody = Bytes(tif), jpgBody = Bytes(jpg);

  TinyServer server({{"/m.tif", {"image/tiff", tifBody}}, {"/one", {"image/jpeg", jpgBody}}});
  const int port = server.Port();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const auto before = OurTempFiles();
  TImageMView v;
  TImageMIO mio(&v);
  int finished = 0;
  mio.OnFinishWork = [&](void*) { ++finished; };
  EXPECT_TRUE(mio.LoadFromURL(base + "/m.tif"));
  ASSERT_EQ(v.ImageCount(), 2);
  EXPECT_EQ(mio.GetParams(1)->FileName, base + "/m.tif");
  EXPECT_EQ(v.GetBitmap(1).Width(), 13);

  // LoadFromFile must recognise a URL too, whatever the case of its scheme, and keep the spelling
  // it was given as the FileName. The path has no extension to tell the format by.
  const std::string one = "HTTP://127.0.0.1:" + std::to_string(port) + "/one";
  EXPECT_TRUE(mio.LoadFromFile(one));
  ASSERT_EQ(v.ImageCount(), 3);
  EXPECT_EQ(mio.GetParams(2)->FileName, one);
  EXPECT_EQ(v.GetBitmap(2).Width(), 16);
  EXPECT_TRUE(mio.LoadingFileName().empty());
  EXPECT_EQ(OurTempFiles(), before);  // the temporary copy is gone

  // A failed download still reports the end of work exactly once, sets Aborting and leaves the
  // three loaded images in place.
  const int finishedBefore = finished;
  EXPECT_FALSE(mio.LoadFromURL(base + "/missing.tif"));
  EXPECT_TRUE(mio.Aborting);
  EXPECT_EQ(v.ImageCount(), 3);
  EXPECT_EQ(finished, finishedBefore + 1);

  ImageIOFinalize();
}
