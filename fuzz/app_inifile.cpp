// The settings file reader on arbitrary file contents: reads never crash, and a write keeps the
// file readable.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/platform/inifile.h"

// Puts the input in a file because TIniFile is given a path, reads each listed key both as text
// and as a number, then writes one value and reads it back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("brimova-fuzz-ini-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "BrimovaViewer.ini";
  {
    // The inner block closes the stream, so the bytes are written out before TIniFile gets the
    // path.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  TIniFile ini(file);
  for (const auto& section : ini.ReadSections())
    for (const auto& key : ini.ReadSection(section)) {
      (void)ini.ReadString(section, key, "");
      (void)ini.ReadInteger(section, key, 0);
    }
  (void)ini.ReadBool("General", "Lock", false);
  // A write that reports failure is accepted. The default 0 differs from 3, so a lost value traps
  // too.
  if (ini.WriteInteger("General", "Thumbnail Size", 3) && ini.ReadInteger("General", "Thumbnail Size", 0) != 3)
    __builtin_trap();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
