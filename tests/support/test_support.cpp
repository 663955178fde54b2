#include "test_support.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() /
                 ("brimova-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

CommandResult Run(const std::string& command) {
  CommandResult r;
  std::string full = command + " 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) r.output.append(buf.data(), n);
  int status = pclose(f);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool HaveTool(const std::string& name) {
  return Run("command -v " + Quote(name) + " >/dev/null").exitCode == 0;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

fs::path CorpusDir() { return fs::path(BRIMOVA_TESTDATA_DIR) / "corpus"; }
fs::path CorpusFile(const std::string& relative) { return CorpusDir() / relative; }

std::vector<fs::path> CorpusFiles(const std::vector<std::string>& extensions) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(CorpusDir(), ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(CorpusDir(), ec)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path TestData(const std::string& relative) { return fs::path(BRIMOVA_TEST_DATA) / relative; }

std::vector<uint8_t> ReadFileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void CopyWritable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n == 0) return std::numeric_limits<double>::infinity();
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return std::numeric_limits<double>::infinity();
  double mse = se / double(n);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

namespace {
// Reads the next header token of a PNM file, skipping comments.
bool Token(std::istream& in, std::string& tok) {
  tok.clear();
  int c;
  while ((c = in.get()) != EOF) {
    if (c == '#') {
      while ((c = in.get()) != EOF && c != '\n') {
      }
      continue;
    }
    if (std::isspace(c)) {
      if (!tok.empty()) return true;
      continue;
    }
    tok += char(c);
  }
  return !tok.empty();
}
}  // namespace

bool ReadPnm(const fs::path& p, Pnm& out) {
  std::ifstream in(p, std::ios::binary);
  std::string magic, t;
  if (!Token(in, magic)) return false;
  int maxval = 255;
  if (magic == "P5" || magic == "P6") {
    std::string w, h, m;
    if (!Token(in, w) || !Token(in, h) || !Token(in, m)) return false;
    out.width = std::stoi(w);
    out.height = std::stoi(h);
    maxval = std::stoi(m);
    out.channels = magic == "P5" ? 1 : 3;
  } else if (magic == "P7") {
    while (Token(in, t) && t != "ENDHDR") {
      std::string v;
      if (t == "TUPLTYPE") {
        Token(in, v);
        continue;
      }
      if (!Token(in, v)) return false;
      if (t == "WIDTH") out.width = std::stoi(v);
      else if (t == "HEIGHT") out.height = std::stoi(v);
      else if (t == "DEPTH") out.channels = std::stoi(v);
      else if (t == "MAXVAL") maxval = std::stoi(v);
    }
  } else {
    return false;
  }
  if (maxval != 255 || out.width <= 0 || out.height <= 0 || out.channels <= 0) return false;
  out.data.resize(size_t(out.width) * out.height * out.channels);
  in.read(reinterpret_cast<char*>(out.data.data()), static_cast<std::streamsize>(out.data.size()));
  return size_t(in.gcount()) == out.data.size();
}

}  // namespace testsupport
