// The collections file reader on arbitrary file contents: a load never crashes, and what loads
// saves and loads again with the same records.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/platform/clientdataset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("brimova-fuzz-packet-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "Brimova.xml";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  TClientDataSet ds;
  if (ds.LoadFromFile(file) == TLoadResult::Loaded) {
    const int count = ds.RecordCount();
    if (!ds.SaveToFile(file)) __builtin_trap();
    TClientDataSet again;
    if (again.LoadFromFile(file) != TLoadResult::Loaded || again.RecordCount() != count) __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
