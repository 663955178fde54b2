// Every writer on a full disk: the save reports failure (Aborting) and leaves no file behind.
// In process, a stream that takes no byte past a given size stands for the disk, cut at several
// places up to the very last byte (codecs that write their final blocks on release are caught
// there). Where the machine lets us mount one, a tiny tmpfs in a private mount namespace runs the
// same saves onto a real file system.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Takes writes only below `limit`: what a disk with that much room left does.
class TFullDiskStream : public TMemoryStream {
public:
  explicit TFullDiskStream(int64_t limit) : limit_(limit) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t room = std::max<int64_t>(0, limit_ - Position());
    return TMemoryStream::Write(buffer, std::min(count, room));
  }

private:
  int64_t limit_;
};

// A noisy colour picture, so that no writer squeezes it into a few bytes.
TIEBitmap Noise(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.ScanLine(y);
    for (int x = 0; x < 3 * w; ++x) {
      s = s * 1103515245u + 12345u;
      p[x] = uint8_t(s >> 23);
    }
  }
  return b;
}

struct TSaveType {
  int type;
  const char* name;
};
// Every file type the front end writes to a stream.
const TSaveType kStreamTypes[] = {
    {ioTIFF, "TIFF"}, {ioGIF, "GIF"},   {ioJPEG, "JPEG"}, {ioPCX, "PCX"},     {ioBMP, "BMP"},       {ioICO, "ICO"},
    {ioPNG, "PNG"},   {ioTGA, "Targa"}, {ioPXM, "PNM"},   {ioJP2, "JP2"},     {ioJ2K, "J2K"},       {ioWBMP, "WBMP"},
    {ioPS, "PS"},     {ioPDF, "PDF"},   {ioDCX, "DCX"},   {ioPSD, "PSD"},     {ioLYR, "Layers"},    {ioDICOM, "DICOM"},
    {ioHDP, "HDPhoto"},
};

}  // namespace

TEST(WritersOnFullDisk, ShortWritesFailTheSaveWhereverTheyHappen) {
  TImageIO io;
  for (const TSaveType& t : kStreamTypes) {
    SCOPED_TRACE(t.name);
    *io.IEBitmap() = Noise(48, 40);
    TMemoryStream whole;
    io.SaveToStream(whole, t.type);
    ASSERT_FALSE(io.Aborting);
    const int64_t size = whole.Size();
    ASSERT_GT(size, 8);
    for (int64_t cut : {int64_t(0), size / 2, size - 1}) {
      *io.IEBitmap() = Noise(48, 40);
      TFullDiskStream full(cut);
      io.SaveToStream(full, t.type);
      EXPECT_TRUE(io.Aborting) << "room for " << cut << " of " << size << " bytes";
    }
  }
}

TEST(WritersOnFullDisk, FileSavesOnATinyTmpfsFailAndLeaveNothing) {
  TempDir dir;
  const fs::path mnt = dir / "disk";
  fs::create_directory(mnt);
  const std::vector<std::string> exts = {"jpg", "jp2", "j2k", "jpf", "pcx", "dcx", "gif", "tif", "png", "bmp", "tga",
                                         "ppm", "ico", "wbmp", "ps",  "eps", "pdf", "psd", "psb", "lyr", "hdp", "dcm"};
  // A child in a mount namespace of its own mounts the tmpfs (nothing outside sees it, and it
  // goes with the child), saves a 256 x 192 noise picture, bigger than the 4 KiB disk in every
  // format, under each name, and reports the outcome and what was left on the disk.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", mnt.c_str(), "tmpfs", 0, "size=4k") != 0)
      _exit(77);
    std::string report;
    for (const std::string& e : exts) {
      TImageIO io;
      *io.IEBitmap() = Noise(256, 192);
      try {
        io.SaveToFile(mnt / ("out." + e));
      } catch (...) {
        // A save that raises has set Aborting too: both tell the caller.
      }
      report += e + " " + (io.Aborting ? "failed" : "saved");
      for (const auto& entry : fs::directory_iterator(mnt)) {
        report += " " + entry.path().filename().string();
        fs::remove(entry.path());
      }
      report += "\n";
    }
    const ssize_t n = write(fds[1], report.data(), report.size());
    _exit(n == ssize_t(report.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::istringstream lines(out);
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string ext, outcome, left;
    words >> ext >> outcome;
    std::getline(words, left);
    EXPECT_EQ(outcome, "failed") << ext << ": the save must report the failure";
    EXPECT_EQ(left, "") << ext << ": files left on the full disk";
    ++seen;
  }
  EXPECT_EQ(seen, exts.size()) << out;
}
