#pragma once
// Small helpers shared by the tests: temporary folders, running peer programs, corpus paths.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temp folder, removed with its contents on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs a shell command and returns its exit code and output.
CommandResult Run(const std::string& command);

// Pages of each TIFF file as libtiff lists them (one "=== TIFF directory" line of tiffinfo per
// page), for many files in one tiffinfo run. A file tiffinfo did not reach (it died on an earlier
// one) is asked about on its own.
std::vector<int> LibtiffPageCounts(const std::vector<std::filesystem::path>& files);

// identify's line for each input ("file[page]": one image each) in the given -format, empty
// where it could not read the input. identify stops at the first input it cannot read, so the
// rest go to a further run: one process for a batch that reads cleanly, not one per file.
std::vector<std::string> MagickIdentify(const std::vector<std::string>& inputs, const std::string& format);

// `convert <input> <options> <output>` for each input ("file[page]": one image each), with as few
// convert runs as the inputs allow: the outputs (named by position, in dir, with outExt as their
// suffix), an empty path where convert wrote nothing. An output may come with an error that a
// convert of that input alone would have exited on: use it only to find inputs that need no
// further look.
std::vector<std::filesystem::path> MagickConvertEach(const std::vector<std::string>& inputs,
                                                     const std::string& options,
                                                     const std::filesystem::path& dir, const std::string& outExt);

// ImageMagick's reading of each input as "width height colourspace pixel-signature" (by
// MagickIdentify): equal strings mean the same pixels.
std::vector<std::string> MagickSignatures(const std::vector<std::string>& inputs);

// True when a program is on the PATH.
bool HaveTool(const std::string& name);

// Quotes a string for the shell.
std::string Quote(const std::string& s);

// The public test images (the corpus folder), and a file inside it.
std::filesystem::path CorpusDir();
std::filesystem::path CorpusFile(const std::string& relative);

// Every corpus file whose name ends with one of the given extensions (lower-case, with the dot).
std::vector<std::filesystem::path> CorpusFiles(const std::vector<std::string>& extensions);

// The small fixtures committed under tests/data.
std::filesystem::path TestData(const std::string& relative);

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& p);
void WriteFileBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
// Copies a (read-only) corpus file to stand for a user's own file: the copy is writable, so saves
// and edits onto it are not refused as onto a protected file.
void CopyWritable(const std::filesystem::path& from, const std::filesystem::path& to);

// PSNR in dB between two 8-bit sample arrays of the same length (infinity when identical).
double Psnr(const uint8_t* a, const uint8_t* b, size_t n);

// A PAM/PPM/PGM file (P5, P6 or P7, maxval 255) read into interleaved 8-bit samples.
struct Pnm {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> data;
};
bool ReadPnm(const std::filesystem::path& p, Pnm& out);

}  // namespace testsupport
