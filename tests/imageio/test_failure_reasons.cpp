// A failed load or save says what happened, in one form: damaged, too large, not supported (and
// what), no such image, no space left.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "test_minitiff.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

void Noise(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, ie24RGB);
  uint32_t x = 7;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * 3; ++i) b.ScanLine(y)[i] = uint8_t((x = x * 1103515245 + 12345) >> 16);
}

std::string LoadReason(const fs::path& f, int index = 0) {
  TImageIO io;
  io.Params().SetImageIndex(index);
  bool ok = false;
  try {
    ok = io.LoadFromFile(f);
  } catch (const std::exception&) {  // a file that cannot be opened raises as well
  }
  EXPECT_FALSE(ok) << f;
  EXPECT_EQ(io.FailureText().empty(), ok);
  return io.FailureText();
}

TEST(FailureReasons, LoadsSayWhatHappened) {
  testsupport::TempDir dir;
  TImageIO io;
  Noise(*io.IEBitmap(), 40, 30);
  io.SaveToFile(dir / "a.png");
  ASSERT_FALSE(io.Aborting);
  EXPECT_TRUE(io.FailureText().empty());
  std::vector<uint8_t> png = testsupport::ReadFileBytes(dir / "a.png");
  png.resize(png.size() / 2);
  testsupport::WriteFileBytes(dir / "cut.png", png);

  testsupport::MiniTiff t;
  t.width = 4, t.height = 2, t.rowsPerStrip = 2, t.compression = 34676;  // a coding not read here
  t.strips.push_back(std::vector<uint8_t>(64, 1));
  testsupport::WriteMiniTiff(dir / "odd.tif", t);

  EXPECT_EQ(LoadReason(dir / "cut.png"), "damaged data");
  EXPECT_EQ(LoadReason(dir / "a.png", 1), "no such image: image 1 (the file holds 1, the first is 0)");
  EXPECT_EQ(LoadReason(dir / "odd.tif").rfind("not supported: TIFF compression 34676", 0), 0u)
      << LoadReason(dir / "odd.tif");
  // A file the system will not open is no damaged one.
  EXPECT_EQ(LoadReason(dir / "missing.png"), "refused by the system: No such file or directory");
  testsupport::WriteFileBytes(dir / "locked.png", testsupport::ReadFileBytes(dir / "a.png"));
  ::chmod((dir / "locked.png").c_str(), 0);
  if (::geteuid() != 0) EXPECT_EQ(LoadReason(dir / "locked.png"), "permission denied");  // root reads it anyway
  // A success clears what the failure before it said.
  EXPECT_TRUE(io.LoadFromFile(dir / "a.png"));
  EXPECT_TRUE(io.FailureText().empty());

  // A large picture, then a small file whose reader stops before any size: the first one's size
  // is no sign of a bomb in the second.
  const int side = 2100;
  std::vector<uint8_t> pbm;
  for (char c : "P4\n" + std::to_string(side) + " " + std::to_string(side) + "\n") pbm.push_back(uint8_t(c));
  pbm.resize(pbm.size() + size_t((side + 7) / 8) * side, 0x55);
  testsupport::WriteFileBytes(dir / "big.pbm", pbm);
  std::vector<uint8_t> junk(2000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 131 + 7);
  testsupport::WriteFileBytes(dir / "junk.png", junk);
  ASSERT_TRUE(io.LoadFromFile(dir / "big.pbm"));
  EXPECT_FALSE(io.LoadFromFile(dir / "junk.png"));
  EXPECT_EQ(io.FailureText(), "damaged data");
}

// Calls refused before any reader or writer runs say why too, and never repeat what the call
// before them said.
TEST(FailureReasons, RefusalsBeforeAnyReaderOrWriterSayWhy) {
  testsupport::TempDir dir;
  testsupport::WriteFileBytes(dir / "cut.png", std::vector<uint8_t>(64, 0x5a));
  testsupport::WriteFileBytes(dir / "a.xyz", std::vector<uint8_t>(64, 0x5a));
  TImageIO io;
  const struct {
    fs::path file;
    const char* said;
  } loads[] = {
      {dir / "cut.png", "damaged data"},
      {dir / "a.xyz", "not supported: no reader for this file type"},
  };
  for (const auto& l : loads) {
    EXPECT_FALSE(io.LoadFromFile(l.file));
    EXPECT_EQ(io.FailureText(), l.said) << l.file;
  }

  TImageMView v;
  auto bmp = std::make_unique<TIEBitmap>();
  Noise(*bmp, 16, 8);
  v.GetItem(v.AppendImage()).bitmap = std::move(bmp);
  TImageMIO mio(&v);
  testsupport::WriteFileBytes(dir / "ro.avi", {1});
  ::chmod((dir / "ro.avi").c_str(), 0444);
  const struct {
    std::function<void()> save;
    const char* said;
  } saves[] = {
      {[&] { mio.SaveToFile(dir / "a.xyz"); }, "not supported: no writer for this file type"},
      {[&] { mio.SaveToFileAVI(dir / "a.avi", "DIB "); }, ""},
      {[&] { mio.SaveToFileAVI(dir / "b.avi", "ZZZZ"); }, "not supported: this build has no AVI encoder for ZZZZ"},
      {[&] { mio.SaveToFileAVI(dir / "c.avi", "DIB "); }, ""},
      {[&] { mio.SaveToFileAVI(dir / "ro.avi", "DIB "); }, "permission denied: the file is read-only"},
  };
  for (const auto& c : saves) {
    c.save();
    EXPECT_EQ(mio.Aborting, *c.said != 0) << c.said;
    EXPECT_EQ(mio.FailureText(), c.said);
  }
}

TEST(FailureReasons, SavesOnAFullDiskSayNoSpaceAlike) {
  // A tiny tmpfs in a mount namespace of a child's own stands for the full disk; a single and a
  // multi-image save onto it must give the same reason.
  testsupport::TempDir dir;
  const fs::path mnt = dir / "disk";
  fs::create_directory(mnt);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", mnt.c_str(), "tmpfs", 0, "size=4k") != 0)
      ::_exit(77);
    std::string said;
    {
      TImageIO io;
      Noise(*io.IEBitmap(), 256, 192);
      try {
        io.SaveToFile(mnt / "one.bmp");
      } catch (...) {
      }
      said += io.FailureText() + "|";
    }
    {
      TImageMView v;
      for (int i = 0; i < 2; ++i) {
        auto bmp = std::make_unique<TIEBitmap>();
        Noise(*bmp, 256, 192);
        v.GetItem(v.AppendImage()).bitmap = std::move(bmp);
      }
      TImageMIO mio(&v);
      try {
        mio.SaveToFileTIFF(mnt / "pages.tif");
      } catch (...) {
      }
      said += mio.FailureText();
    }
    [[maybe_unused]] const ssize_t n = ::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(said, "no space left on the device|no space left on the device");
}

}  // namespace

// Work whose failure is tolerated (an EXIF thumbnail) neither hides nor replaces the reason of the
// operation around it.
TEST(FailureReasons, ToleratedWorkLeavesTheOuterReport) {
  IEClearFailure();
  {
    const TIEFailureScope thumbnail;
    IEReportFailure(TIEFailure::Unsupported, "a thumbnail's coding");
  }
  EXPECT_EQ(IETakeFailure().Kind, TIEFailure::None);
  IEReportFailure(TIEFailure::Damaged);
  {
    const TIEFailureScope thumbnail;
    IEReportFailure(TIEFailure::Unsupported, "a thumbnail's coding");
  }
  EXPECT_EQ(IETakeFailure().Text(), "damaged data");
}
