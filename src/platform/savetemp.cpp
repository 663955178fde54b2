#include "platform/savetemp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/exceptions.h"
#include "platform/failure.h"

namespace fs = std::filesystem;

namespace {

// "<anything>.~<pid>-<counter>.tmp": the pid of its maker, or 0 when Name is no save temporary.
pid_t SaveTempOwner(const std::string& Name) {
  const size_t mark = Name.rfind(".~");
  if (mark == std::string::npos || mark == 0 || Name.size() < mark + 8 ||
      Name.compare(Name.size() - 4, 4, ".tmp") != 0)
    return 0;
  const std::string mid = Name.substr(mark + 2, Name.size() - mark - 6);
  const size_t dash = mid.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 9 || dash + 1 == mid.size() ||
      mid.find_first_not_of("0123456789") != dash || mid.find_first_not_of("0123456789", dash + 1) != std::string::npos)
    return 0;
  return pid_t(std::stol(mid.substr(0, dash)));
}

fs::path FolderOf(const fs::path& File) { return File.has_parent_path() ? File.parent_path() : fs::path("."); }

// "<name>.~<pid>-<n>.tmp" beside Dest, the resolved destination (the final rename stays on one
// file system).
fs::path SaveTempName(const fs::path& Dest) {
  static std::atomic<unsigned> counter{0};
  fs::path name = Dest.filename();
  name += ".~" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
  return Dest.parent_path() / name;
}

// Removes the save temporaries in Dest's folder whose process no longer exists.
void RemoveStaleSaveTemps(const fs::path& Dest) {
  std::error_code ec;
  for (fs::directory_iterator it(FolderOf(Dest), ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = SaveTempOwner(it->path().filename().string());
    if (pid <= 0 || pid == ::getpid()) continue;  // not one, or this process may be saving it right now
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its maker still runs
    // Only this user's own plain files: another user's (or another machine's, on a shared
    // folder, whose process numbers mean nothing here) are left alone.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

}  // namespace

fs::path IESaveDestination(const fs::path& Target) {
  fs::path p = Target;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : FolderOf(p) / next;
  }
  return fs::path();
}

fs::path IECreateSaveTemp(const fs::path& Target) {
  const fs::path dest = IESaveDestination(Target);
  if (dest.empty()) {
    IEReportErrno(ELOOP);
    const std::string why = std::strerror(ELOOP);
    errno = ELOOP;  // callers that take the reason from errno find this one
    throw EFCreateError("Cannot create file \"" + Target.string() + "\". " + why);
  }
  RemoveStaleSaveTemps(dest);
  const fs::path tmp = SaveTempName(dest);
  // Private while it is written over an existing file; IECommitSaveTemp gives it the old mode.
  struct stat st {};
  const bool replaces = ::stat(dest.c_str(), &st) == 0;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, replaces ? 0600 : 0666);
  if (fd < 0) {
    const int err = errno;
    IEReportErrno(err);
    const std::string what = "Cannot create file \"" + Target.string() + "\". " + std::strerror(err);
    errno = err;
    throw EFCreateError(what);
  }
  ::close(fd);
  return tmp;
}

std::error_code IECommitSaveTemp(const fs::path& Temp, const fs::path& Target) {
  const fs::path dest = IESaveDestination(Target);
  if (dest.empty()) return std::error_code(ELOOP, std::generic_category());
  struct stat old {};
  if (::stat(dest.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode_t mode = old.st_mode & 07777;
    // Through a descriptor of the temporary itself: a name swapped for a link meanwhile (in a
    // folder others may write) is refused, not followed to a file the old rights would then fit.
    const int fd = ::open(Temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
      ::close(fd);
      return std::error_code(EINVAL, std::generic_category());
    }
    // Owner and group first: a change of owner clears the set-id bits that chmod then restores.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, uid_t(-1), old.st_gid) != 0) {
      // The group's rights are not handed to another group.
      if (::fstat(fd, &now) != 0 || now.st_gid != old.st_gid) mode &= ~mode_t(S_ISGID | S_IRWXG);
    }
    const bool modeSet = ::fchmod(fd, mode) == 0;
    const int err = errno;
    ::close(fd);
    if (!modeSet) return std::error_code(err, std::generic_category());
  }
  std::error_code ec;
  fs::rename(Temp, dest, ec);
  return ec;
}
