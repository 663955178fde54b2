#pragma once
// iotool's pieces: the parsed command line, its one-line errors, and the verbs of each file.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class TImageIO;
class TImageMIO;
class TIOParamsVals;
class TIEBitmap;
class TStream;

namespace iotool {

// A failure the user must see: "iotool: <subject>: <reason>" on one line, exit code 1.
struct ToolError : std::runtime_error {
  ToolError(const std::string& subject, const std::string& reason) : std::runtime_error(subject + ": " + reason) {}
};
// A command line that cannot be run: same line form, exit code 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct IptcSet {
  int Record = 2, DataSet = 0;
  std::string Text;
};

struct Options {
  std::vector<std::pair<std::string, std::string>> Props;  // -p NAME=VALUE, in order
  int Frame = -1;                                          // --frame / --page
  bool Native = false;                                     // --native
  bool All = false;                                        // --all
  bool Full = false;                                       // --full
  std::string Output;                                      // -o
  std::string From;                                        // --from
  std::string DicomSyntax;                                 // --dicom-syntax
  std::vector<IptcSet> Iptc;                               // --iptc R:D=TEXT
  std::vector<std::string> Args;                           // positional arguments after the verb
};

// ---- iotool.cpp: inputs, loads and saves shared by the verbs ----
// Runs the command line; every failure is one line on stderr: "iotool: <file>: <reason>".
int RunAndReport(int argc, char** argv);
// Remembers the file a verb works on, for the error line of a failure that does not name it.
void NoteFile(const std::string& name);
bool IsUrl(const std::string& name);
// The reason an exception gives, after what could not be done ("cannot be written"), for the
// error line of the file it concerns.
std::string ExceptionReason(const std::exception& e, const std::string& doing);
// A local input that can be opened; ToolError ("no such file", "is a folder", ...) otherwise.
void CheckInputFile(const std::string& name);
// An output whose folder exists; ToolError otherwise.
void CheckOutputFolder(const std::string& name);
// The whole input in memory: a downloaded URL or a local file. ToolError when neither can be had.
std::unique_ptr<TStream> ReadInput(const std::string& name, std::string* suggestedExt = nullptr);
// A local file holding the input (a URL is downloaded into a temporary file that lives as long
// as the returned object).
struct LocalFile {
  std::filesystem::path Path;
  bool Temporary = false;
  LocalFile() = default;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();
};
std::unique_ptr<LocalFile> LocalInput(const std::string& name);
// Loads the input with the options that act on loading (--frame, --native, -p); ToolError with
// the reason when it fails.
void LoadInput(TImageIO& io, const std::string& name, const Options& o);
// Why a load of the input failed, for the error line.
std::string LoadFailureReason(const std::string& name, const Options& o, const std::string& libraryText = std::string());
// The options that act on saving: -p and --dicom-syntax.
void ApplySaveOptions(TIOParamsVals& p, const Options& o);
// The same for every image of a grid (a GIF delay given with -p replaces the grid's delays).
void ApplySaveOptions(TImageMIO& mio, const Options& o);
// Applies the options that act on saving (-p, --dicom-syntax) and saves; ToolError on failure.
// A TIFF page written with another compression than -p asked for gets a warning line.
void SaveOutput(TImageIO& io, const std::string& name, const Options& o);
// The same for all images of a grid into one multi-image file.
void SaveOutput(TImageMIO& mio, const std::filesystem::path& out, const Options& o);
// The warning line of a TIFF page that was written with another compression than asked for
// (asked -1: nothing was asked); page -1 for a single page.
void WarnTiffCoding(const std::string& name, int asked, int written, int page = -1);
// The image of a local file at about w x h (JPEG scaling, camera raw half size or thumbnail),
// else the whole image; ToolError naming `name` when neither loads.
void LoadForSize(TIEBitmap& bmp, const std::string& name, const std::filesystem::path& path, int w, int h,
                 const Options& o);
// Writes bytes to a file through a temporary file in the same folder.
void WriteFileAtomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// Parameters (no pixels) of an input, by its extension and then by content.
void ReadParams(TImageIO& io, const std::string& name, const Options& o);

// ---- iotool_props.cpp: parameters by name ----
// Checks every -p against a scratch record first: an unknown name or a value the record does not
// take as given is a UsageError naming it. Enumerations with a text twin (TIFF_COMPRESSION and
// TIFF_COMPRESSIONSTR...) also take the twin's names.
void CheckProps(Options& o);
void ApplyProps(TIOParamsVals& p, const Options& o);
int ListParams(const Options& o);

// ---- iotool_print.cpp ----
bool WritePam(TIEBitmap& bmp, const std::string& path);
void PrintMeta(TIOParamsVals& p);
int Info(const Options& o);
int Meta(const Options& o);

// ---- iotool_edit.cpp: verbs that edit files or work on several images ----
int Thumb(const Options& o);
int ConvertAll(const Options& o);
int InjectExif(const Options& o);
int InjectIptc(const Options& o);
int Pages(const Options& o);

}  // namespace iotool
