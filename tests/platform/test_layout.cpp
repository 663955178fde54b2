/*
 * Walks the library's source folders line by line, reduces each #include to its header name and
 * fails the test for every name that matches a Qt pattern.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <string>

namespace fs = std::filesystem;

namespace {

// The header name of an #include line, or "" for other lines.
std::string IncludedName(const std::string& line) {
  // Blanks may stand on both sides of the '#': in "  #  include <QtCore/qglobal.h>" the '#' is at
  // 2, the word at 5 and the '<' at 13.
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return "";
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
  i = line.find_first_of("<\"", i + 7);
  if (i == std::string::npos) return "";
  size_t e = line.find_first_of(">\"", i + 1);
  // Without a closing delimiter the rest of the line is the name.
  return line.substr(i + 1, e == std::string::npos ? std::string::npos : e - i - 1);
}

bool IsQtHeader(const std::string& name) {
  // The cast matters: isupper is undefined for negative char values.
  if (name.size() >= 2 && name[0] == 'Q' && std::isupper(static_cast<unsigned char>(name[1]))) return true;  // <QString>
  if (name.rfind("Qt", 0) == 0 && name.find('/') != std::string::npos) return true;                      // <QtCore/...>
  return name == "qglobal.h" || name == "qobject.h";
}

}  // namespace

// The image library is headless: no Qt header may appear under its source folders.
TEST(Layout, NoQtIncludesInTheLibrary) {
  // Two levels up from the data folder: /a/tests/data gives /a/src.
  const fs::path root = fs::path(BRIMOVA_TEST_DATA).parent_path().parent_path() / "src";
  ASSERT_TRUE(fs::exists(root / "platform")) << root;
  EXPECT_TRUE(IsQtHeader(IncludedName("#include <QString>")));
  EXPECT_TRUE(IsQtHeader(IncludedName("  #  include <QtCore/qglobal.h>")));
  EXPECT_FALSE(IsQtHeader(IncludedName("#include \"platform/bitmap.h\"")));
  int files = 0;
  for (const char* area : {"platform", "imageio", "formats"}) {
    if (!fs::exists(root / area)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / area)) {
      const std::string ext = e.path().extension().string();
      if (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".inc") continue;
      ++files;
      std::ifstream in(e.path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        ++n;
        // EXPECT, not ASSERT, so one run lists every offending line.
        EXPECT_FALSE(IsQtHeader(IncludedName(line))) << e.path() << ":" << n << ": " << line;
      }
    }
  }
  // Without this, a scan that found no sources would pass.
  EXPECT_GT(files, 0);
}
