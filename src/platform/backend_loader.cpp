/*
 * Opens shared libraries at run time and remembers each outcome by name for the life of the
 * process. A back-end module is searched for in a list of directories, and its entry point
 * supplies the table handed to callers; a system library is left to the dynamic loader's own
 * search. Failures are remembered too, so a later call repeats the stored error instead of trying
 * again.
 */
#include "platform/backend_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Serialises both loaders and is held while a module's entry point runs, so an entry point must
// not call back into either loader: the mutex is not recursive.
std::mutex gMutex;

struct TLoaded {
  void* handle = nullptr;
  const void* table = nullptr;
  std::string path;
  std::string error;
};

// Directories holding the modules, in search order.
std::vector<std::string> BackendDirs() {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("BRIMOVA_BACKEND_DIR"); env && *env) dirs.emplace_back(env);
  char exe[4096];
  // readlink adds no terminator, so the string is built from the returned length; a failure gives
  // -1 and skips this directory.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, size_t(n));
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos) dirs.push_back(dir.substr(0, slash) + "/../lib/brimova");
  }
#ifdef BRIMOVA_BACKEND_BUILD_DIR
  dirs.emplace_back(BRIMOVA_BACKEND_BUILD_DIR);
#endif
  return dirs;
}

// Call straight after the failing dlopen: reading dlerror clears the message, and another dl call
// could replace it.
std::string DlError() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

}  // namespace

const void* LoadBackendModule(const char* Name, int Version, std::string* Error) {
  std::lock_guard<std::mutex> lock(gMutex);
  static std::map<std::string, TLoaded> loaded;
  auto [it, fresh] = loaded.try_emplace(Name);
  TLoaded& m = it->second;
  if (fresh) {
    const std::string file = std::string("brimova_") + Name + ".so";
    const std::string entry = std::string("BrimovaBackend_") + Name;
    std::string tried;
    for (const std::string& dir : BackendDirs()) {
      const std::string path = dir + "/" + file;
      // Only a missing file moves the search on. A file that exists but fails to load ends it, so
      // the error names that file.
      if (::access(path.c_str(), F_OK) != 0) {
        tried += (tried.empty() ? "" : ", ") + dir;
        continue;
      }
      // RTLD_LOCAL: the heavy libraries' symbols stay out of the global namespace.
      m.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!m.handle) {
        m.error = "cannot load " + path + ": " + DlError();
        break;
      }
      using TEntry = const void* (*)();
      auto fn = reinterpret_cast<TEntry>(::dlsym(m.handle, entry.c_str()));
      m.table = fn ? fn() : nullptr;
      m.path = path;
      if (!m.table) m.error = path + " has no entry point " + entry;
      break;
    }
    if (!m.handle && m.error.empty()) m.error = "back-end module " + file + " not found (looked in " + tried + ")";
  }
  if (!m.table) {
    if (Error) *Error = m.error;
    return nullptr;
  }
  // A module left from another build of the program must not be called through the wrong table.
  if (const int found = *static_cast<const int*>(m.table); found != Version) {
    if (Error)
      *Error = m.path + " has interface version " + std::to_string(found) + ", this program needs " +
               std::to_string(Version);
    return nullptr;
  }
  return m.table;
}

void* LoadSystemLibrary(const char* SoName, std::string* Error) {
  std::lock_guard<std::mutex> lock(gMutex);
  // Separate from the module cache, so equal names cannot collide.
  static std::map<std::string, TLoaded> loaded;
  auto [it, fresh] = loaded.try_emplace(SoName);
  TLoaded& m = it->second;
  if (fresh) {
    m.handle = ::dlopen(SoName, RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) m.error = "cannot load " + std::string(SoName) + ": " + DlError();
  }
  if (!m.handle && Error) *Error = m.error;
  return m.handle;
}

// Accepts a null Library, so the result of a failed load can be passed straight in.
void* ResolveSymbol(void* Library, const char* Symbol) { return Library ? ::dlsym(Library, Symbol) : nullptr; }
