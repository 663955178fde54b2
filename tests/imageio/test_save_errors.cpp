// File saves that the system refuses: each names its own cause, the old file survives, and the
// temporary files of saves that were killed are cleared by the next save in their folder. A save
// replaces the file a link leads to and keeps its permissions.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/streams.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The message of the save's exception, or "" when it raised none.
std::string SaveMessage(const fs::path& target, bool& aborting) {
  TImageIO io;
  io.IEBitmap()->Allocate(300, 300, ie24RGB);
  try {
    io.SaveToFile(target);
  } catch (const std::exception& e) {
    aborting = io.Aborting;
    return e.what();
  }
  aborting = io.Aborting;
  return "";
}

TEST(SaveErrors, EachCauseIsNamed) {
  testsupport::TempDir dir;
  const fs::path readOnly = dir / "ro.bmp";
  testsupport::WriteFileBytes(readOnly, {1, 2, 3});
  ::chmod(readOnly.c_str(), 0444);
  fs::create_directory(dir / "folder.bmp");
  fs::create_symlink("loop2.bmp", dir / "loop1.bmp");
  fs::create_symlink("loop1.bmp", dir / "loop2.bmp");
  struct Case {
    fs::path target;
    const char* cause;
  };
  const Case cases[] = {
      {readOnly, "read-only"},
      {dir / "missing" / "a.bmp", "No such file or directory"},
      {dir / "folder.bmp", "Is a directory"},
      {dir / "loop1.bmp", "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    bool aborting = false;
    const std::string msg = SaveMessage(c.target, aborting);
    EXPECT_TRUE(aborting);
    EXPECT_NE(msg.find("\"" + c.target.string() + "\""), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Success"), std::string::npos) << msg;
  }
  EXPECT_EQ(testsupport::ReadFileBytes(readOnly), (std::vector<uint8_t>{1, 2, 3}));
  // A rewrite of bytes gives the same causes.
  const uint8_t bytes[3] = {4, 5, 6};
  errno = 0;  // what earlier work left there is no answer
  EXPECT_EQ(IEReplaceFileBytes(dir / "loop1.bmp", bytes, sizeof bytes).value(), ELOOP);
  for (const auto& [target, said] : {std::pair<fs::path, std::string>{readOnly, "permission denied: the file is read-only"},
                                     {dir / "loop1.bmp", "refused by the system: Too many levels of symbolic links"}}) {
    IEClearFailure();
    EXPECT_FALSE(ReplaceFileWithBytes(target, bytes, sizeof bytes));
    EXPECT_EQ(IETakeFailure().Text(), said);
  }
  EXPECT_EQ(testsupport::ReadFileBytes(readOnly), (std::vector<uint8_t>{1, 2, 3}));

  // A write the system cuts short (here a file size limit, as a full disk would): the reason of
  // the failing write, and nothing left behind. Run in a child, whose limit is its own.
  const fs::path big = dir / "big.bmp";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    bool aborting = false;
    std::string msg = SaveMessage(big, aborting);
    if (aborting) msg += "|aborting";
    [[maybe_unused]] const ssize_t n = ::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[1024] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  const std::string msg(buf, size_t(std::max<ssize_t>(n, 0)));
  EXPECT_NE(msg.find("File too large"), std::string::npos) << msg;
  EXPECT_NE(msg.find("|aborting"), std::string::npos) << msg;
  EXPECT_FALSE(fs::exists(big));
}

// A multi-image save of one 20x10 page to target; true when it raised nothing.
bool SaveGrid(const fs::path& target) {
  TImageMView v;
  const int idx = v.AppendImage();
  auto bmp = std::make_unique<TIEBitmap>();
  bmp->Allocate(20, 10, ie24RGB);
  v.GetItem(idx).bitmap = std::move(bmp);
  TImageMIO mio(&v);
  try {
    mio.SaveToFileTIFF(target, false);
  } catch (const std::exception&) {
    return false;
  }
  return !mio.Aborting;
}

TEST(SaveErrors, TemporariesOfKilledSavesAreRemovedByTheNextSave) {
  // Single and multi-image saves name their temporaries alike and clear those of killed saves,
  // whatever target they were for.
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> save;
  } savers[] = {
      {"a.bmp", [](const fs::path& t) {
         bool aborting = true;
         return SaveMessage(t, aborting).empty() && !aborting;
       }},
      {"a.tif", SaveGrid},
  };
  for (const auto& saver : savers) {
    SCOPED_TRACE(saver.name);
    testsupport::TempDir dir;
    const fs::path target = dir / saver.name;
    const std::string name = saver.name;
    // A save killed before its rename leaves "<name>.~<pid>-<n>.tmp" of a process that is gone.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path stale = dir / (name + ".~" + std::to_string(gone) + "-0.tmp");
    const fs::path running = dir / (name + ".~" + std::to_string(::getppid()) + "-3.tmp");  // its maker still runs
    const fs::path other = dir / ("b" + name.substr(1) + ".~" + std::to_string(gone) + "-0.tmp");  // another target's
    const fs::path mine = dir / ("my.txt.~" + std::to_string(gone) + "-x.tmp");  // not of this naming
    // A dead process's temporary that belongs to another user (or another machine's user on a
    // shared folder) is not ours to remove.
    const fs::path foreign = dir / (name + ".~" + std::to_string(gone) + "-7.tmp");
    for (const fs::path& p : {stale, running, other, mine, foreign})
      testsupport::WriteFileBytes(p, std::vector<uint8_t>(100, 0));
    const bool canGiveAway = ::geteuid() == 0 && ::chown(foreign.c_str(), 4321, 4321) == 0;
    EXPECT_TRUE(saver.save(target));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_EQ(fs::exists(foreign), canGiveAway);
  }
}

// Every way of saving a file: a single image, a multi-image document, a rewrite of bytes.
const struct {
  const char* name;
  std::function<bool(const fs::path&)> save;
} kSavers[] = {
    {"a.bmp", [](const fs::path& t) {
       bool aborting = true;
       return SaveMessage(t, aborting).empty() && !aborting;
     }},
    {"a.tif", SaveGrid},
    {"a.bin", [](const fs::path& t) {
       const uint8_t bytes[5] = {1, 2, 3, 4, 5};
       return ReplaceFileWithBytes(t, bytes, sizeof bytes);
     }},
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
}

TEST(SaveTargets, TheOldFilesPermissionsAreKept) {
  for (const auto& saver : kSavers) {
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0664)}) {
      SCOPED_TRACE(std::string(saver.name) + " " + std::to_string(mode));
      testsupport::TempDir dir;
      const fs::path target = dir / saver.name;
      testsupport::WriteFileBytes(target, {9, 9, 9});
      ASSERT_EQ(::chmod(target.c_str(), mode), 0);
      ASSERT_TRUE(saver.save(target));
      EXPECT_NE(testsupport::ReadFileBytes(target), (std::vector<uint8_t>{9, 9, 9}));
      EXPECT_EQ(ModeOf(target), mode);
    }
  }
}

// Only a privileged process may give a file away, so only one can see the owner kept.
TEST(SaveTargets, TheOldFilesOwnerAndGroupAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a process that may change a file's owner";
  for (const auto& saver : kSavers) {
    SCOPED_TRACE(saver.name);
    testsupport::TempDir dir;
    const fs::path target = dir / saver.name;
    testsupport::WriteFileBytes(target, {9, 9, 9});
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(saver.save(target));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
  }
}

TEST(SaveTargets, ALinkStaysALinkAndItsTargetIsRewritten) {
  for (const auto& saver : kSavers) {
    SCOPED_TRACE(saver.name);
    testsupport::TempDir dir;
    fs::create_directory(dir / "real");
    const fs::path file = dir / "real" / saver.name;
    testsupport::WriteFileBytes(file, {9, 9, 9});
    ::chmod(file.c_str(), 0600);
    // A relative link to a link to the file: the chain is followed to its end.
    const fs::path first = dir / (std::string("link-") + saver.name);
    const fs::path second = dir / (std::string("mid-") + saver.name);
    fs::create_symlink(fs::path("real") / saver.name, second);
    fs::create_symlink(second.filename(), first);
    ASSERT_TRUE(saver.save(first));
    EXPECT_TRUE(fs::is_symlink(first));
    EXPECT_TRUE(fs::is_symlink(second));
    EXPECT_NE(testsupport::ReadFileBytes(file), (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_EQ(ModeOf(file), mode_t(0600));
    // No temporary left beside the link or the file.
    for (const fs::path& folder : {dir.path(), dir / "real"})
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();

    // A link whose file does not exist yet: the file is made where the link points.
    const fs::path dangling = dir / (std::string("new-") + saver.name);
    fs::create_symlink(fs::path("real") / ("made-" + std::string(saver.name)), dangling);
    ASSERT_TRUE(saver.save(dangling));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_TRUE(fs::is_regular_file(dir / "real" / ("made-" + std::string(saver.name))));
  }
}

}  // namespace
