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

namespace fs = std::filesystem;

fs::path IESaveTempName(const fs::path& Target) {
  static std::atomic<unsigned> counter{0};
  fs::path name = Target.filename();
  name += ".~" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
  return Target.parent_path() / name;
}

void IERemoveStaleSaveTemps(const fs::path& Target) {
  const std::string prefix = Target.filename().string() + ".~";
  const fs::path dir = Target.has_parent_path() ? Target.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() <= prefix.size() + 6 || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - 4, 4, ".tmp") != 0)
      continue;
    // "<pid>-<counter>" between the prefix and ".tmp", digits only.
    const std::string mid = n.substr(prefix.size(), n.size() - prefix.size() - 4);
    const size_t dash = mid.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 9 || dash + 1 == mid.size() ||
        mid.find_first_not_of("0123456789", 0) != dash || mid.find_first_not_of("0123456789", dash + 1) != std::string::npos)
      continue;
    const pid_t pid = pid_t(std::stol(mid.substr(0, dash)));
    if (pid <= 0 || pid == ::getpid()) continue;  // this process may be saving it right now
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its maker still runs
    std::error_code rm;
    if (it->is_regular_file(rm)) fs::remove(it->path(), rm);
  }
}

fs::path IECreateSaveTemp(const fs::path& Target) {
  IERemoveStaleSaveTemps(Target);
  fs::path tmp = IESaveTempName(Target);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw EFCreateError("Cannot create file \"" + Target.string() + "\". " + std::strerror(errno));
  // The new file keeps the old one's permissions (it is made private).
  struct stat st {};
  ::fchmod(fd, ::stat(Target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
  ::close(fd);
  return tmp;
}
