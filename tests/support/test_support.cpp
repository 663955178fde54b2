/*
 * Gives the tests temporary folders, shell commands, corpus lookups, whole-file reads and writes,
 * and image comparison. The wrappers for tiffinfo, identify and convert build one command line for
 * many inputs, with names passed through Quote, and start it through Run. They then match the
 * results to the inputs in order and go back for those that a run did not reach, so a bad file
 * costs extra runs but does not shift the results of the others.
 */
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

// create_directory returns false for a folder that already exists, so a leftover one is not
// adopted: another random number is tried, up to 100 times.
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
  // With an error code remove_all reports a failure quietly; an exception leaving a destructor
  // would end the program.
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
  // exitCode is -1 when the shell was ended by a signal, the same value as when popen fails.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<int> LibtiffPageCounts(const std::vector<fs::path>& files) {
  // -1 marks a file that the shared run did not reach, unlike 0, which means reached but without
  // pages. The last loop replaces each -1, so callers do not see it.
  std::vector<int> counts(files.size(), -1);
  if (files.empty()) return counts;
  std::string cmd = "tiffinfo";
  for (const auto& f : files) cmd += " " + Quote(f.string());
  // With more than one file, tiffinfo heads each file's part "File <name>:", even for a file it
  // cannot open.
  const std::string out = Run(cmd + " 2>/dev/null").output;
  std::istringstream in(out);
  std::string line;
  size_t at = files.size();  // the file whose part is being read
  size_t next = 0;
  while (std::getline(in, line)) {
    // Only the next expected name counts as a heading, so a path listed twice gets two separate
    // counts. Lines before the first heading belong to no file, as at is still out of range.
    if (files.size() > 1 && next < files.size() && line == "File " + files[next].string() + ":") {
      at = next++;
      counts[at] = 0;
    } else if (files.size() == 1) {
      // A lone file has no heading, so any output at all counts as its part.
      at = 0;
      if (counts[0] < 0) counts[0] = 0;
    }
    if (at < files.size() && line.find("=== TIFF directory") != std::string::npos) ++counts[at];
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (counts[i] < 0) {
      const auto r = Run("tiffinfo " + Quote(files[i].string()) + " 2>/dev/null | grep -c '=== TIFF directory'");
      counts[i] = std::atoi(r.output.c_str());
    }
  return counts;
}

std::vector<std::string> MagickIdentify(const std::vector<std::string>& inputs, const std::string& format) {
  std::vector<std::string> lines(inputs.size());
  // One line per input, in order, each naming its file: a line is never taken for another input.
  size_t from = 0;
  // Each round moves from on by at least one, so the loop ends. With five inputs and the third
  // unreadable, the first run fills 0 and 1, the second starts at 2 and gets nothing, and the
  // third starts at 3.
  while (from < inputs.size()) {
    std::string cmd = "identify -format " + Quote("@id %i|" + format + "\\n");
    for (size_t i = from; i < inputs.size(); ++i) cmd += " " + Quote(inputs[i]);
    const std::string out = Run(cmd + " 2>/dev/null").output;
    std::istringstream in(out);
    std::string line;
    size_t at = from;
    while (at < inputs.size() && std::getline(in, line)) {
      // The @id mark tells the formatted lines from other text in the output.
      if (line.rfind("@id ", 0) != 0) continue;
      const size_t bar = line.find('|');
      const std::string& input = inputs[at];
      // The name is compared without its page suffix: for a.tif[0] the line must say a.tif. A
      // different name means that this input was passed over, so the reading stops before results
      // can slip by one.
      if (bar == std::string::npos || line.compare(4, bar - 4, input, 0, input.rfind('[')) != 0) break;
      lines[at++] = line.substr(bar + 1);
    }
    // identify stops after an input it cannot read wholly, whether it printed its line or not:
    // the first input without a line starts the next run, unless it started this one (then it
    // is the one that failed, and stays empty).
    from = at == from ? at + 1 : at;
  }
  return lines;
}

// Use a fresh dir for each call: links and outputs already there stay in place, and an old output
// would be taken for a new one.
std::vector<fs::path> MagickConvertEach(const std::vector<std::string>& inputs, const std::string& options,
                                       const fs::path& dir, const std::string& outExt) {
  std::vector<fs::path> outs(inputs.size());
  // Each input is reached through a link named by its position, so that its output is named so
  // too ("%t": the input's name without folder and suffix), whatever inputs went before it.
  const fs::path in = dir / "convert-in", out = dir / "convert-out";
  fs::create_directories(in);
  fs::create_directories(out);
  std::vector<std::string> linked(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // For a first input a.tif[2] the link is 0.tif, and [2] is put back after it on the command
    // line. Keeping the suffix leaves ImageMagick its hint about the format.
    const size_t bracket = inputs[i].rfind('[');
    const fs::path file = inputs[i].substr(0, bracket);
    const fs::path link = in / (std::to_string(i) + file.extension().string());
    std::error_code ec;
    // The target has to be absolute, because a relative one would be looked up from the link's own
    // folder.
    fs::create_symlink(fs::absolute(file), link, ec);
    linked[i] = link.string() + (bracket == std::string::npos ? "" : inputs[i].substr(bracket));
  }
  size_t from = 0;
  while (from < inputs.size()) {
    std::string cmd = "convert";
    for (size_t i = from; i < inputs.size(); ++i) cmd += " " + Quote(linked[i]);
    Run(cmd + " " + options + " -set filename:t '%t' +adjoin " + Quote((out / ("%[filename:t]" + outExt)).string()) +
        " 2>/dev/null");
    // Outputs are accepted up to the first gap, and the next run starts at that gap.
    size_t at = from;
    for (; at < inputs.size(); ++at) {
      const fs::path o = out / (std::to_string(at) + outExt);
      if (!fs::exists(o)) break;
      outs[at] = o;
    }
    // convert stops at an input it cannot read at all: go on after it.
    from = at == from ? at + 1 : at;
  }
  return outs;
}

// An unreadable input gives an empty string, so two failed reads also compare equal: check for
// empty first.
std::vector<std::string> MagickSignatures(const std::vector<std::string>& inputs) {
  return MagickIdentify(inputs, "%w %h %[colorspace] %#");
}

bool HaveTool(const std::string& name) {
  return Run("command -v " + Quote(name) + " >/dev/null").exitCode == 0;
}

// Nothing is special to the shell inside single quotes except the quote itself, which is closed,
// escaped and reopened: it's becomes 'it'\''s'.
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

// A missing corpus gives an empty list rather than an exception.
std::vector<fs::path> CorpusFiles(const std::vector<std::string>& extensions) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(CorpusDir(), ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(CorpusDir(), ec)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    // tolower needs a value that is not negative, hence unsigned char; lowering the suffix lets
    // .TIF match .tif.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) out.push_back(e.path());
  }
  // Directory order is unspecified, so sorting keeps the list the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

fs::path TestData(const std::string& relative) { return fs::path(BRIMOVA_TEST_DATA) / relative; }

// A file that cannot be opened gives an empty vector, the same as an empty file.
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
  // The add option sets the owner's two bits and leaves the other permissions as they were.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

// Four samples of which one differs by 2 give a mean square error of 1, so about 48.13 dB. Zero
// samples count as identical.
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
      // Just one whitespace character is consumed after a token. ReadPnm depends on this: the
      // pixels start right after the one that follows the last header token, and skipping more
      // could swallow samples.
      if (!tok.empty()) return true;
      continue;
    }
    tok += char(c);
  }
  return !tok.empty();
}
}  // namespace

// On false, out may already hold part of the header. A size that is not a number makes std::stoi
// throw instead.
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
  // The sizes are checked before the resize, where a negative one would turn into a huge length.
  if (maxval != 255 || out.width <= 0 || out.height <= 0 || out.channels <= 0) return false;
  out.data.resize(size_t(out.width) * out.height * out.channels);
  in.read(reinterpret_cast<char*>(out.data.data()), static_cast<std::streamsize>(out.data.size()));
  // A 4 x 2 image with 3 channels needs 24 bytes: fewer is a failure, while anything after them is
  // ignored.
  return size_t(in.gcount()) == out.data.size();
}

}  // namespace testsupport
