// iotool: the image library's command line. Loads, saves and converts images with the format
// options of the parameter record (by name), reads parameters and metadata without decoding
// pixels, makes thumbnails, injects EXIF and IPTC into existing files and edits TIFF pages.
// Tests, benchmarks and comparisons with other programs use it too.
// Exit codes: 0 success, 1 the work failed (one line names the file and the reason), 2 usage.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "imageio/format_module.h"
#include "imageio/imageio.h"
#include "imageio/loadatsize.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/urlload.h"
#include "iotool.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/failure.h"
#include "platform/streams.h"
#include "platform/textutil.h"
#include "platform/view.h"

namespace iotool {

namespace {

// The file a verb last opened or created, for an error that does not name one.
std::string gLastFile;

const char kHelp[] =
    "usage: iotool [options] VERB ARGS...\n"
    "\n"
    "Verbs (IN may be a file name or an http://, https:// or ftp:// URL):\n"
    "  convert IN OUT            load IN and save OUT in the format of OUT's extension\n"
    "  decode IN OUT.pam         load IN and write its pixels as PAM (16-bit samples kept)\n"
    "  info IN                   type, size, bits, resolution and page count, read without\n"
    "                            decoding pixels (--full decodes them)\n"
    "  meta IN                   EXIF, GPS, IPTC, XMP and ICC as NAME=value lines, read without\n"
    "                            decoding pixels (--full decodes them)\n"
    "  detect IN                 the file type found by content (0: none)\n"
    "  thumb IN OUT WxH          an image that fits in W x H, decoded at the smallest size that\n"
    "                            covers it (JPEG scaling, camera raw half size or thumbnail)\n"
    "  params [PREFIX]           the parameter names -p accepts, their types and defaults\n"
    "  exif FILE                 write EXIF into an existing JPEG or TIFF without re-encoding: the\n"
    "                            file's own EXIF (or --from SRC's), changed by -p EXIF_...=...\n"
    "  iptc FILE                 write IPTC into an existing JPEG or TIFF without re-encoding: the\n"
    "                            file's own datasets (or --from SRC's), changed by --iptc\n"
    "  pages list FILE.tif       the pages of a TIFF file and their sizes\n"
    "  pages insert FILE.tif SRC [N]\n"
    "                            insert the pages of SRC (a TIFF, or an image of any format)\n"
    "                            before page N (default: after the last)\n"
    "  pages delete FILE.tif N   delete page N\n"
    "  pages extract FILE.tif N OUT.tif\n"
    "                            copy page N into a new file (no re-encoding)\n"
    "  tiff none|lzw|zip|packbits|g4|jpeg IN OUT.tif\n"
    "                            save IN as TIFF with that compression\n"
    "  time N IN                 median time of N loads of IN, in milliseconds\n"
    "\n"
    "Options:\n"
    "  -p NAME=VALUE             set a parameter of the record by name, before the load and again\n"
    "                            before the save (repeatable; see 'iotool params')\n"
    "  --frame N, --page N       load image N of a multi-image file (the first is 0)\n"
    "  --native                  keep native pixel formats (grey, palette, 16 bits per sample)\n"
    "  --all                     convert: every page or frame; OUT of a multi-image format (TIFF,\n"
    "                            GIF, ICO, DCX, DICOM, PDF, PostScript) takes them all, any other\n"
    "                            OUT is numbered (out-0.png, out-1.png, ...)\n"
    "  --full                    info, meta: decode the pixels too\n"
    "  --dicom-syntax NAME|UID   DICOM transfer syntax of the save: explicit (little-endian),\n"
    "                            big-endian, rle, jpeg (baseline, 8 bits), jpeg2000, or its UID\n"
    "  --iptc R:D=TEXT           iptc: set dataset D of record R (2:120=caption; repeat a dataset\n"
    "                            to give it several values)\n"
    "  --from SRC                exif, iptc: take the metadata from SRC instead of FILE\n"
    "  -o OUT                    exif, iptc, pages insert|delete: write OUT instead of rewriting\n"
    "                            FILE (needed when FILE is a URL)\n"
    "  -h, --help                this text\n";

int ParseIndex(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || !end || *end || errno || v < 0 || v > 1000000000)
    throw UsageError(std::string(what) + " \"" + text + "\" is not a number from 0 up");
  return int(v);
}

// Options may stand anywhere on the line; everything else is the verb and its arguments.
Options ParseCommandLine(int argc, char** argv, std::string& verb, bool& help) {
  Options o;
  std::vector<std::string> positional;
  auto value = [&](int& i, const std::string& opt) -> std::string {
    if (i + 1 >= argc) throw UsageError(opt + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "-p" || a == "--param") {
      const std::string kv = value(i, a);
      const size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError(a + " \"" + kv + "\": expected NAME=VALUE");
      o.Props.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (a == "--frame" || a == "--page") {
      o.Frame = ParseIndex(value(i, a), a.c_str());
    } else if (a == "--native") {
      o.Native = true;
    } else if (a == "--all") {
      o.All = true;
    } else if (a == "--full") {
      o.Full = true;
    } else if (a == "-o") {
      o.Output = value(i, a);
    } else if (a == "--from") {
      o.From = value(i, a);
    } else if (a == "--dicom-syntax") {
      o.DicomSyntax = value(i, a);
    } else if (a == "--iptc") {
      const std::string kv = value(i, a);
      IptcSet s;
      int used = 0;
      if (std::sscanf(kv.c_str(), "%d:%d=%n", &s.Record, &s.DataSet, &used) != 2 || used == 0 || s.Record < 1 ||
          s.Record > 255 || s.DataSet < 0 || s.DataSet > 255)
        throw UsageError("--iptc \"" + kv + "\": expected RECORD:DATASET=TEXT (2:120=caption)");
      s.Text = kv.substr(size_t(used));
      o.Iptc.push_back(s);
    } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
      throw UsageError("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (!positional.empty()) {
    verb = positional.front();
    o.Args.assign(positional.begin() + 1, positional.end());
  }
  return o;
}

}  // namespace

std::string LoadFailureReason(const std::string& name, const Options& o, const std::string& libraryText) {
  if (IsUrl(name))
    return libraryText.empty() ? "cannot be downloaded, or is not an image this build reads (Aborting)"
                               : "cannot be read: " + libraryText;
  std::error_code ec;
  if (!std::filesystem::exists(name, ec)) return "no such file";
  if (std::filesystem::is_directory(name, ec)) return "is a folder, not a file";
  if (DetectFileType(name, false) == 0 && !HasRegisteredReader(name, true))
    return "not an image format this build reads (Aborting)";
  // What the reader said of its refusal: too large, not supported, damaged, no such image.
  if (!libraryText.empty()) return "cannot be read: " + libraryText;
  if (o.Frame > 0) {
    const int count = FileFrameCount(name);
    if (count > 0 && o.Frame >= count)
      return "has no image " + std::to_string(o.Frame) + " (it holds " + std::to_string(count) + ", the first is 0)";
  }
  return "cannot be read: damaged data or options the reader refuses (Aborting)";
}

namespace {

// Whether -p TIFF_COMPRESSION (or its text twin) asks for a compression.
bool AsksTiffCompression(const Options& o) {
  for (const auto& [name, value] : o.Props)
    if (UpperCase(name).rfind("TIFF_COMPRESSION", 0) == 0) return true;
  return false;
}

// Why a save that set Aborting failed, from what the name asks for.
std::string SaveFailureReason(const std::string& name, bool several, const std::string& libraryText) {
  const std::string ext = IEExtractFileExtLower(name);
  if (ext.empty()) return "has no extension to choose the format by";
  if (ext == ".btf") return "BigTIFF files are read, not written, by this build (.tif writes a TIFF file)";
  // Names the front end saves by although no registry row lists them.
  static const char* const kSavedByName[] = {".jpf", ".pnm", ".win"};
  const TIEFileFormatInfo* row = FormatInfoByExtension(ext);
  if (!row && std::find(std::begin(kSavedByName), std::end(kSavedByName), ext) == std::end(kSavedByName))
    return "no image format has the extension " + ext;
  if (row && !row->WriteFunction) return row->FullName + " files are read, not written, by this build";
  if (!libraryText.empty()) return "cannot be written: " + libraryText;
  return several ? "cannot be written: the writer refused the images or their options (Aborting)"
                 : "cannot be written: the writer refused the image or its options (Aborting)";
}

// The DICOM transfer syntax given by its name here or by its UID. The writer stores explicit
// little-endian for any syntax it has no encoder for, so only the ones it writes are taken: a
// file must not claim to be what it is not.
TIEDicomCompression DicomSyntax(const std::string& text) {
  static const struct {
    const char* Name;
    TIEDicomCompression Value;
    bool Written;
  } kNames[] = {{"implicit", iedcUncompressed_Implicit, false},
                {"explicit", iedcUncompressed, true},
                {"big-endian", iedcUncompressed_BE, true},
                {"rle", iedcRLE, true},
                {"lossless", iedcLSJPEG1, false},
                {"lossless-sv1", iedcLSJPEG2, false},
                {"jpeg", iedcJPEG, true},
                {"jpeg12", iedcJPEG12Bit, false},
                {"jpeg2000", iedcJPEG2000, true}};
  const std::string t = LowerCase(text);
  int found = -1;
  for (const auto& n : kNames)
    if (t == n.Name || text == IEDicomTransferSyntax(n.Value)) found = int(&n - kNames);
  if (found >= 0 && kNames[found].Written) return kNames[found].Value;
  throw UsageError("--dicom-syntax " + text +
                   ": not a transfer syntax the DICOM writer writes (explicit, big-endian, rle, jpeg, jpeg2000, "
                   "or their UIDs)");
}

void NeedArgs(const Options& o, size_t n, size_t max, const char* form) {
  if (o.Args.size() < n || o.Args.size() > max) throw UsageError(std::string("usage: iotool ") + form);
}

int Run(int argc, char** argv) {
  std::string verb;
  bool help = false;
  Options o = ParseCommandLine(argc, argv, verb, help);
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (verb.empty()) throw UsageError("no verb given (iotool --help lists them)");
  CheckProps(o);
  if (!o.DicomSyntax.empty()) DicomSyntax(o.DicomSyntax);
  if (o.All && (verb != "convert" || o.Frame >= 0)) throw UsageError("--all goes with convert, without --frame");

  if (verb == "detect") {
    NeedArgs(o, 1, 1, "detect IN");
    // 0 means "a file of no format this build knows", never "no file".
    if (IsUrl(o.Args[0])) {
      std::unique_ptr<TStream> s = ReadInput(o.Args[0]);
      std::printf("%d\n", int(DetectStreamType(*s)));
    } else {
      CheckInputFile(o.Args[0]);
      std::printf("%d\n", int(DetectFileType(o.Args[0], false)));
    }
    return 0;
  }
  if (verb == "info") {
    NeedArgs(o, 1, 1, "info IN [--full]");
    return Info(o);
  }
  if (verb == "meta") {
    NeedArgs(o, 1, 1, "meta IN [--full]");
    return Meta(o);
  }
  if (verb == "decode") {
    NeedArgs(o, 2, 2, "decode IN OUT.pam");
    TImageIO io;
    LoadInput(io, o.Args[0], o);
    CheckOutputFolder(o.Args[1]);
    return WritePam(*io.IEBitmap(), o.Args[1]) ? 0 : 1;
  }
  if (verb == "convert") {
    NeedArgs(o, 2, 2, "convert IN OUT");
    if (o.All) return ConvertAll(o);
    // Layers live in a view: with one attached, a layered document loads as its layers and a
    // layered format writes them (without one only the merged picture would pass). Other outputs
    // keep the file's own merged picture. The view outlives the I/O object attached to it.
    TImageView layers;
    TImageIO io;
    const TIEFormatModule* out = FormatModule(FileTypeByExtension(IEExtractFileExtLower(o.Args[1])));
    bool loaded = false;
    if (out && out->WriteLayers) {
      io.SetAttachedImage(&layers);
      io.Params().PSD_LoadLayers = true;
      try {
        LoadInput(io, o.Args[0], o);
        loaded = true;
      } catch (const ToolError&) {
        // Layers that cannot be read: the document's merged picture, as any other output gets.
        io.SetAttachedImage(nullptr);
        io.Params().PSD_LoadLayers = false;
      }
    }
    if (!loaded) LoadInput(io, o.Args[0], o);
    SaveOutput(io, o.Args[1], o);
    return 0;
  }
  if (verb == "tiff") {
    NeedArgs(o, 3, 3, "tiff none|lzw|zip|packbits|g4|jpeg IN OUT.tif");
    // LZW and Deflate are written with the horizontal predictor.
    static const struct {
      const char* Name;
      TIOTIFFCompression Code;
    } kCodes[] = {{"none", ioTIFF_UNCOMPRESSED}, {"lzw", ioTIFF_LZW},         {"zip", ioTIFF_ZIP},
                  {"packbits", ioTIFF_PACKBITS}, {"g4", ioTIFF_G4FAX},       {"jpeg", ioTIFF_JPEG}};
    const auto* c = std::find_if(std::begin(kCodes), std::end(kCodes),
                                 [&](const auto& k) { return o.Args[0] == k.Name; });
    if (c == std::end(kCodes)) throw UsageError("tiff: unknown compression \"" + o.Args[0] + "\"");
    TImageIO io;
    LoadInput(io, o.Args[1], o);
    io.Params().TIFF_Compression = c->Code;
    ApplyProps(io.Params(), o);
    const int asked = int(io.Params().TIFF_Compression);
    CheckOutputFolder(o.Args[2]);
    try {
      io.SaveToFileTIFF(o.Args[2]);
    } catch (const std::exception& e) {
      throw ToolError(o.Args[2], ExceptionReason(e, "cannot be written"));
    }
    if (io.Aborting)
      throw ToolError(o.Args[2], "cannot be written: the writer refused the image or its options (Aborting)");
    // The record says what was written; a page the coding cannot take is written otherwise.
    WarnTiffCoding(o.Args[2], asked, int(io.Params().TIFF_Compression));
    return 0;
  }
  if (verb == "thumb") {
    NeedArgs(o, 3, 3, "thumb IN OUT WxH");
    return Thumb(o);
  }
  if (verb == "params") {
    NeedArgs(o, 0, 1, "params [PREFIX]");
    return ListParams(o);
  }
  if (verb == "exif") {
    NeedArgs(o, 1, 1, "exif FILE [-o OUT] [--from SRC] [-p EXIF_NAME=VALUE]...");
    return InjectExif(o);
  }
  if (verb == "iptc") {
    NeedArgs(o, 1, 1, "iptc FILE [-o OUT] [--from SRC] [--iptc R:D=TEXT]...");
    return InjectIptc(o);
  }
  if (verb == "pages") return Pages(o);
  if (verb == "time") {
    NeedArgs(o, 2, 2, "time N IN");
    const int n = ParseIndex(o.Args[0], "time: the count");
    if (n < 1 || n > 1000000) throw UsageError("time: the count must be 1 to 1000000");
    TImageIO io;
    std::vector<double> ms;
    for (int k = 0; k < n; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      LoadInput(io, o.Args[1], o);
      auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::nth_element(ms.begin(), ms.begin() + ptrdiff_t(ms.size() / 2), ms.end());
    std::printf("%.3f\n", ms[ms.size() / 2]);
    return 0;
  }
  throw UsageError("unknown verb \"" + verb + "\" (iotool --help lists them)");
}

}  // namespace

bool IsUrl(const std::string& name) { return UrlKind(name) != 0; }

std::unique_ptr<TStream> ReadInput(const std::string& name, std::string* suggestedExt) {
  auto mem = std::make_unique<TMemoryStream>();
  if (IsUrl(name)) {
    bool aborting = false;
    std::string ext;
    if (!DownloadToStream(name, *mem, "", "", "", nullptr, nullptr, aborting, ext))
      throw ToolError(name, "cannot be downloaded (refused, not found, or cut short)");
    if (suggestedExt) *suggestedExt = ext;
  } else {
    CheckInputFile(name);
    try {
      mem->LoadFromFile(name);
    } catch (const std::exception& e) {
      throw ToolError(name, ExceptionReason(e, "cannot be read"));
    }
    if (suggestedExt) *suggestedExt = IEExtractFileExtLower(name);
  }
  mem->SetPosition(0);
  return mem;
}

LocalFile::~LocalFile() {
  if (Temporary) {
    std::error_code ec;
    std::filesystem::remove(Path, ec);
  }
}

std::unique_ptr<LocalFile> LocalInput(const std::string& name) {
  auto f = std::make_unique<LocalFile>();
  if (!IsUrl(name)) {
    CheckInputFile(name);
    f->Path = name;
    return f;
  }
  std::string ext;
  std::unique_ptr<TStream> data = ReadInput(name, &ext);
  // The loaders choose by extension first: keep the one of the URL's path, else the server's.
  std::string urlExt = IEExtractFileExtLower(std::filesystem::path(name.substr(0, name.find_first_of("?#"))));
  if (urlExt.size() < 2 || urlExt.size() > 6 || urlExt.find('/') != std::string::npos) urlExt.clear();
  if (urlExt.empty() && !ext.empty()) urlExt = (ext[0] == '.' ? "" : ".") + ext;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = ".";
  f->Path = dir / ("iotool-" + std::to_string(getpid()) + "-download" + urlExt);
  f->Temporary = true;
  auto& mem = static_cast<TMemoryStream&>(*data);
  mem.SaveToFile(f->Path);
  return f;
}

namespace {

// What every load takes from the command line: native pixel formats, the image asked for and the
// -p parameters.
void PrepareLoad(TImageIO& io, const Options& o) {
  io.SetNativePixelFormat(o.Native);
  if (o.Frame >= 0) io.Params().SetImageIndex(o.Frame);
  ApplyProps(io.Params(), o);
}

}  // namespace

void LoadInput(TImageIO& io, const std::string& name, const Options& o) {
  PrepareLoad(io, o);
  if (IsUrl(name)) NoteFile(name);
  else CheckInputFile(name);
  if (!io.LoadFromFile(name)) throw ToolError(name, LoadFailureReason(name, o, io.FailureText()));
}

void ApplySaveOptions(TIOParamsVals& p, const Options& o) {
  ApplyProps(p, o);
  // An EXIF field given for the save is meant to be written: writers skip the EXIF block of a
  // record that says it has none (unless the user said so with EXIF_HASEXIF itself).
  bool exif = false, said = false;
  for (const auto& [name, value] : o.Props) {
    const std::string n = UpperCase(name);
    exif = exif || n.rfind("EXIF_", 0) == 0;
    said = said || n == "EXIF_HASEXIF";
  }
  if (exif && !said) p.EXIF_HasEXIFData = true;
  if (!o.DicomSyntax.empty()) p.SetDICOM_Compression(DicomSyntax(o.DicomSyntax));
}

// The reason an exception of a save or a load gives, after what could not be done (`doing`,
// unless the exception says it better), without the file name it may repeat.
std::string ExceptionReason(const std::exception& e, const std::string& doing) {
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const EIEOutOfMemory*>(&e))
    return doing + ": not enough memory";
  std::string text = e.what();
  std::string what = doing;
  if (dynamic_cast<const EFCreateError*>(&e)) what = "cannot be created";
  if (dynamic_cast<const EFOpenError*>(&e)) what = "cannot be opened";
  // Stream errors read: Cannot create file "NAME". REASON
  const size_t q = text.rfind("\". ");
  if (q != std::string::npos && text.find('"') < q) text = text.substr(q + 3);
  return what + ": " + text;
}

void CheckInputFile(const std::string& name) {
  NoteFile(name);
  std::error_code ec;
  const auto st = std::filesystem::status(name, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw ToolError(name, "cannot be opened: " + ec.message());
  if (!std::filesystem::exists(st)) throw ToolError(name, "no such file");
  if (std::filesystem::is_directory(st)) throw ToolError(name, "is a folder, not a file");
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) throw ToolError(name, std::string("cannot be opened: ") + std::strerror(errno));
  std::fclose(f);
}

void CheckOutputFolder(const std::string& name) {
  if (name.empty()) throw UsageError("the output file name is empty");
  NoteFile(name);
  std::error_code ec;
  if (std::filesystem::is_directory(name, ec)) throw ToolError(name, "is a folder; give a file name");
  const std::filesystem::path dir = std::filesystem::path(name).parent_path();
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
  if (std::filesystem::exists(dir, ec))
    throw ToolError(name, "cannot be created: " + dir.string() + " is not a folder");
  throw ToolError(name, "cannot be created: the folder " + dir.string() + " does not exist");
}

void WarnTiffCoding(const std::string& name, int asked, int written, int page) {
  static const char* const kNames[] = {"none", "ccitt1d", "g3", "g3-2d", "g4", "lzw",
                                       "oldjpeg", "jpeg", "packbits", "zip", "deflate"};
  auto text = [](int c) { return c >= 0 && c < int(std::size(kNames)) ? kNames[c] : "?"; };
  if (asked < 0 || asked == written) return;
  const std::string which = page < 0 ? "the page" : "page " + std::to_string(page);
  std::fprintf(stderr, "iotool: %s: %s cannot be coded as %s; written as %s instead\n", name.c_str(), which.c_str(),
               text(asked), text(written));
}

void SaveOutput(TImageIO& io, const std::string& name, const Options& o) {
  CheckOutputFolder(name);
  ApplySaveOptions(io.Params(), o);
  const int asked = AsksTiffCompression(o) ? int(io.Params().TIFF_Compression) : -1;
  try {
    io.SaveToFile(name);
  } catch (const std::exception& e) {
    throw ToolError(name, ExceptionReason(e, "cannot be written"));
  }
  if (io.Aborting) throw ToolError(name, SaveFailureReason(name, false, io.FailureText()));
  // The record says what was written; a page the coding cannot take is written otherwise.
  if (io.Params().FileType == ioTIFF)
    WarnTiffCoding(name, asked, int(io.Params().TIFF_Compression));
}

void ApplySaveOptions(TImageMIO& mio, const Options& o) {
  bool delay = false;
  for (const auto& [name, value] : o.Props) delay = delay || UpperCase(name) == "GIF_DELAYTIME";
  TImageMView* view = mio.AttachedMView();
  for (int k = 0; k < mio.ParamsCount(); ++k) {
    TIOParamsVals& p = *mio.GetParams(k);
    ApplySaveOptions(p, o);
    // The grid's delay (milliseconds) is what the GIF writer stores: a delay given here replaces
    // the one the frames were loaded with.
    if (delay && view && k < view->ImageCount()) view->SetImageDelayTime(k, p.GIF_DelayTime * 10);
  }
}

void SaveOutput(TImageMIO& mio, const std::filesystem::path& out, const Options& o) {
  const std::string name = out.string();
  CheckOutputFolder(name);
  ApplySaveOptions(mio, o);
  std::vector<int> asked(size_t(mio.ParamsCount()), -1);
  if (AsksTiffCompression(o))
    for (int k = 0; k < mio.ParamsCount(); ++k) asked[size_t(k)] = int(mio.GetParams(k)->TIFF_Compression);
  try {
    mio.SaveToFile(out);
  } catch (const std::exception& e) {
    throw ToolError(name, ExceptionReason(e, "cannot be written"));
  }
  if (mio.Aborting) throw ToolError(name, SaveFailureReason(name, true, mio.FailureText()));
  if (TImageMIO::MultiFileTypeByExtension(out) != ioTIFF) return;
  for (int k = 0; k < mio.ParamsCount() && k < int(asked.size()); ++k)
    WarnTiffCoding(name, asked[size_t(k)], int(mio.GetParams(k)->TIFF_Compression), mio.ParamsCount() > 1 ? k : -1);
}

void LoadForSize(TIEBitmap& bmp, const std::string& name, const std::filesystem::path& path, int w, int h,
                 const Options& o) {
  if (LoadBitmapForSize(bmp, path, w, h, true) && !bmp.IsEmpty()) return;
  // The sized load refuses images of 2 x 2 pixels or less and goes by the extension alone; the
  // whole load goes by the extension and then by the content.
  TImageIO io;
  io.Params().SetEnableAdjustOrientation(true);
  PrepareLoad(io, o);
  if (!io.LoadFromFile(path) || io.IEBitmap()->IsEmpty())
    throw ToolError(name, LoadFailureReason(path.string(), o, io.FailureText()));
  bmp.Swap(*io.IEBitmap());
}

void WriteFileAtomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // As the library's saves do: a file nobody may write to is not replaced behind its back, a link
  // keeps leading to the rewritten file, and the file keeps its permissions, owner and group.
  if (IEIsReadOnlyFile(path)) throw ToolError(path.string(), "is read-only; it was left as it was");
  IEClearFailure();
  if (!ReplaceFileWithBytes(path, bytes.data(), bytes.size())) {
    const std::string why = IETakeFailure().Text();
    throw ToolError(path.string(), "cannot be written" + (why.empty() ? std::string() : ": " + why));
  }
}

void NoteFile(const std::string& name) { gLastFile = name; }

int RunAndReport(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "iotool: %s\n", e.what());
    return 2;
  } catch (const ToolError& e) {
    std::fprintf(stderr, "iotool: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    // Whatever else stops a verb concerns the file it was working on.
    const std::string reason = ExceptionReason(e, "failed");
    if (gLastFile.empty()) std::fprintf(stderr, "iotool: %s\n", reason.c_str());
    else std::fprintf(stderr, "iotool: %s: %s\n", gLastFile.c_str(), reason.c_str());
    return 1;
  }
}

void ReadParams(TImageIO& io, const std::string& name, const Options& o) {
  if (o.Frame >= 0) io.Params().SetImageIndex(o.Frame);
  ApplyProps(io.Params(), o);
  if (IsUrl(name)) {
    std::unique_ptr<TStream> s = ReadInput(name);
    io.ParamsFromStream(*s);
  } else {
    CheckInputFile(name);
    io.ParamsFromFile(name);
    // A file whose name does not match its content is read by its content, as loads do.
    if (io.Params().FileType == 0) {
      const TIOFileType t = DetectFileType(name, false);
      if (t != 0) io.ParamsFromFileFormat(name, t);
    }
  }
  if (io.Params().FileType == 0) throw ToolError(name, LoadFailureReason(name, o, io.FailureText()));
}

}  // namespace iotool

int main(int argc, char** argv) {
  ImageIOInitialize();
  const int rc = iotool::RunAndReport(argc, argv);
  std::fflush(stdout);
  ImageIOFinalize();
  return rc;
}
