// iotool's verbs that work on several images or edit existing files: thumbnails through the
// load-at-size routines, every page or frame through the multi-image component, EXIF and IPTC
// written into existing JPEG and TIFF files without re-encoding, and TIFF page editing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/loadatsize.h"
#include "imageio/metadata/markers.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "imageio/tiff/tiffhandler.h"
#include "iotool.h"
#include "platform/bitmap.h"
#include "platform/imageproc.h"
#include "platform/streams.h"
#include "platform/view.h"

namespace iotool {

namespace {

// TIFF tag that holds a page's IPTC datasets. InjectIptc writes it with the UNDEFINED field type
// below, whose count is in bytes, so the buffer's size is passed as the count.
constexpr uint16_t kIptcTag = 33723;
constexpr uint16_t kTypeUndefined = 7;

// Where an edit goes: -o, or the input itself (which must then be a local file).
std::string EditOutput(const Options& o) {
  // Needs Args[0] to be the file. The verbs call this before they read the target, so a URL
  // without -o is refused early.
  const std::string out = o.Output.empty() ? o.Args[0] : o.Output;
  if (IsUrl(out)) throw UsageError(out + ": a URL cannot be rewritten; give -o OUT");
  return out;
}

// Takes a finished result only: edits are built in memory first, so an edit that fails leaves the
// file on disk as it was, even when it is rewritten in place.
void WriteStreamAtomically(const std::string& path, TMemoryStream& data) { WriteFileAtomically(path, data.Bytes()); }

// Detection looks at the content, not the extension. The second rewind lets the editor that
// follows read from the first byte.
TIOFileType ContentType(TStream& s) {
  s.SetPosition(0);
  const TIOFileType t = DetectStreamType(s);
  s.SetPosition(0);
  return t;
}

// The parameters and metadata of the file whose metadata is to be written (FILE, or --from SRC).
void ReadMetadataSource(TImageIO& io, const Options& o) {
  // Default options keep the command's own -p and --frame away from this read: InjectExif applies
  // -p afterwards, and --frame picks the page of the target, not of the source.
  Options plain;
  ReadParams(io, o.From.empty() ? o.Args[0] : o.From, plain);
}

// A TIFF file held by the page editor.
void ReadTiff(TIETIFFHandler& h, const std::string& name) {
  std::unique_ptr<TStream> in = ReadInput(name);
  if (!h.ReadStream(*in)) throw ToolError(name, "not a classic TIFF file (BigTIFF files are not edited)");
}

// The limit is inclusive. For a file of 3 pages, insert passes 3, so "3" appends, while delete and
// extract pass 2 and refuse it. Text such as "2x" is a usage error (exit code 2); a number past
// the limit concerns the file (exit code 1).
int PageArg(const std::string& text, const std::string& file, int limit) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || v < 0) throw UsageError("page \"" + text + "\" is not a number from 0 up");
  if (v > limit)
    throw ToolError(file, "has no page " + text + " (pages 0.." + std::to_string(limit) + " can be given here)");
  return int(v);
}

}  // namespace

int Thumb(const Options& o) {
  int w = 0, h = 0;
  char x = 0, rest = 0;
  // The fourth conversion is there to catch trailing text: "160x120" fills three fields,
  // "160x120p" four and "160x" two, so only exactly three passes.
  if (std::sscanf(o.Args[2].c_str(), "%d%c%d%c", &w, &x, &h, &rest) != 3 || (x != 'x' && x != 'X') || w < 1 ||
      h < 1 || w > 65535 || h > 65535)
    throw UsageError("thumb: size \"" + o.Args[2] + "\" is not WIDTHxHEIGHT (160x120)");
  // Must stay alive until the load is done, because a downloaded input's temporary file goes away
  // with it.
  std::unique_ptr<LocalFile> in = LocalInput(o.Args[0]);
  TIEBitmap bmp;
  LoadForSize(bmp, o.Args[0], in->Path, w, h, o);
  // The load gives at least the wanted size where it can decode smaller; fit it into the box.
  const double scale = std::min(double(w) / bmp.Width(), double(h) / bmp.Height());
  // Only shrinks; a smaller picture keeps its size. A 1000x500 bitmap for 160x120 has the scale
  // min(0.16, 0.24) = 0.16 and becomes 160x80.
  if (scale < 1) {
    // A very flat picture could round to nothing: 1000x2 at 0.16 gives a height of 0.32, which is
    // kept at 1.
    const int nw = std::max(1, int(std::lround(bmp.Width() * scale)));
    const int nh = std::max(1, int(std::lround(bmp.Height() * scale)));
    IEResample(bmp, nw, nh, rfLanczos3);
  }
  std::unique_ptr<TImageIO> io = TImageIO::CreateFromBitmap(bmp);
  SaveOutput(*io, o.Args[1], o);
  return 0;
}

int ConvertAll(const Options& o) {
  const std::string& in = o.Args[0];
  const std::filesystem::path out = o.Args[1];
  TImageMView view;
  // The component loads into the view: bitmaps come from the view and parameters from the
  // component, under the same index.
  TImageMIO mio(&view);
  mio.NativePixelFormat = o.Native;
  // A load that succeeds but yields no images counts as a failure too.
  if (!mio.LoadFromFile(in, true) || view.ImageCount() == 0) throw ToolError(in, LoadFailureReason(in, o, mio.FailureText()));
  if (TImageMIO::MultiFileTypeByExtension(out) != 0) {
    SaveOutput(mio, out, o);
    return 0;
  }
  ApplySaveOptions(mio, o);
  // A single-image format: one numbered file per image.
  for (int k = 0; k < view.ImageCount(); ++k) {
    // The number goes before the extension and starts at 0: "dir/a.png" gives "dir/a-0.png",
    // "dir/a-1.png". A single image also gets "-0".
    std::filesystem::path name = out.parent_path() / (out.stem().string() + "-" + std::to_string(k));
    name += out.extension();
    std::unique_ptr<TImageIO> io = TImageIO::CreateFromBitmap(view.GetBitmap(k));
    // The bitmap brings only pixels, so each image's own parameters are copied over before saving.
    io->AssignParams(*mio.GetParams(k));
    SaveOutput(*io, name.string(), o);
  }
  return 0;
}

int InjectExif(const Options& o) {
  const std::string& target = o.Args[0];
  const std::string out = EditOutput(o);
  TImageIO io;
  ReadMetadataSource(io, o);
  // Applied after the source is read, so values given with -p win over the ones it held.
  ApplyProps(io.Params(), o);
  // Marks the set as present even when the source had no EXIF and the values come from -p alone.
  io.Params().EXIF_HasEXIFData = true;
  std::unique_ptr<TStream> in = ReadInput(target);
  TMemoryStream result;
  const TIOFileType t = ContentType(*in);
  if (t == ioJPEG) {
    if (!io.InjectJpegEXIFStream(*in, result))
      throw ToolError(target, "cannot take an EXIF block (no APP0 or APP1 segment, damaged markers, or a block "
                              "over 64 KB)");
  } else if (t == ioTIFF) {
    // Without --frame the value is -1, which means the first page here.
    const int page = std::max(o.Frame, 0);
    if (!InjectTIFFEXIF(io, *in, result, page))
      throw ToolError(target, "cannot take the EXIF tags (a BigTIFF file, or no page " +
                                  std::to_string(page) + ")");
  } else {
    throw ToolError(target, "EXIF is written into existing JPEG and TIFF files only");
  }
  WriteStreamAtomically(out, result);
  return 0;
}

int InjectIptc(const Options& o) {
  const std::string& target = o.Args[0];
  const std::string out = EditOutput(o);
  TImageIO io;
  ReadMetadataSource(io, o);
  // A reference into io's own parameters: the changes below are what the JPEG branch injects and
  // the TIFF branch serializes. With --from, the list starts from that file's datasets.
  TIEIPTCInfoList& list = io.Params().IPTC_Info();
  // The first value given for a dataset replaces the ones the file had; later ones add to it.
  std::set<std::pair<int, int>> replaced;
  for (const IptcSet& s : o.Iptc) {
    // The insert succeeds only the first time a dataset is seen. With 2:25=a and then 2:25=b, the
    // first removes every old 2:25 and the second just adds, leaving a and b. The index is looked
    // up again after each deletion because positions shift.
    if (replaced.insert({s.Record, s.DataSet}).second)
      for (int i = list.IndexOf(s.Record, s.DataSet); i >= 0; i = list.IndexOf(s.Record, s.DataSet))
        list.DeleteItem(i);
    list.AddStringItem(s.Record, s.DataSet, s.Text);
  }
  std::unique_ptr<TStream> in = ReadInput(target);
  TMemoryStream result;
  const TIOFileType t = ContentType(*in);
  if (t == ioJPEG) {
    if (!io.InjectJpegIPTCStream(*in, result))
      throw ToolError(target, "cannot take an IPTC block (damaged markers, or a block over 64 KB)");
  } else if (t == ioTIFF) {
    // The datasets go into the page's IPTC tag through the TIFF editor; nothing else changes.
    TIETIFFHandler h;
    if (!h.ReadStream(*in)) throw ToolError(target, "not a classic TIFF file (BigTIFF files are not edited)");
    const int page = std::max(o.Frame, 0);
    if (page >= h.GetPagesCount()) throw ToolError(target, "has no page " + std::to_string(page));
    const std::vector<uint8_t> iim = list.SaveToStandardBuffer(false);
    // With no datasets left, the tag is removed rather than written empty; a page without the tag
    // stays unchanged.
    if (iim.empty()) {
      const int idx = h.FindTag(page, kIptcTag);
      if (idx >= 0) h.DeleteTag(page, idx);
    } else if (!h.SetValueRAW(page, kIptcTag, kTypeUndefined, uint32_t(iim.size()), iim.data())) {
      throw ToolError(target, "cannot take the IPTC tag");
    }
    if (!h.WriteStream(result)) throw ToolError(out, "cannot be written (over 4 GB?)");
  } else {
    throw ToolError(target, "IPTC is written into existing JPEG and TIFF files only");
  }
  WriteStreamAtomically(out, result);
  return 0;
}

int Pages(const Options& o) {
  const std::string sub = o.Args.empty() ? "" : o.Args[0];
  // The counts include the sub-verb itself, so "list FILE.tif" is 2. Each branch calls this before
  // it touches its arguments.
  auto need = [&](size_t min, size_t max, const char* form) {
    if (o.Args.size() < min || o.Args.size() > max) throw UsageError(std::string("usage: iotool pages ") + form);
  };
  if (sub == "list") {
    need(2, 2, "list FILE.tif");
    TIETIFFHandler h;
    ReadTiff(h, o.Args[1]);
    std::printf("pages=%d\n", h.GetPagesCount());
    for (int k = 0; k < h.GetPagesCount(); ++k) {
      // A tag the page lacks prints as 0, so every line has the same fields.
      auto tag = [&](uint16_t code) -> long long {
        const int i = h.FindTag(k, code);
        return i < 0 ? 0 : (long long)h.GetInteger(k, i);
      };
      std::printf("page=%d width=%lld height=%lld bits=%lld compression=%lld\n", k, tag(256), tag(257), tag(258),
                  tag(259));
    }
    return 0;
  }
  // The file edited is the second argument; -o and in-place rewriting work on it.
  Options edit = o;
  // Dropping the sub-verb puts the file at Args[0], where EditOutput looks for it. The branches
  // still index the full list in o.
  if (o.Args.size() >= 2) edit.Args.erase(edit.Args.begin());
  if (sub == "insert") {
    need(3, 4, "insert FILE.tif SRC [N] [-o OUT]");
    const std::string& file = o.Args[1];
    const std::string out = EditOutput(edit);
    TIETIFFHandler h;
    ReadTiff(h, file);
    // Without N the new pages go after the last one.
    const int at = o.Args.size() == 4 ? PageArg(o.Args[3], file, h.GetPagesCount()) : h.GetPagesCount();
    const std::string& src = o.Args[2];
    std::unique_ptr<TStream> s = ReadInput(src);
    const TIOFileType t = ContentType(*s);
    if (t == 0) throw ToolError(src, "not an image format this build reads");
    // A TIFF source can bring several pages and is inserted directly; another format is first
    // turned into a TIFF page.
    if (t == ioTIFF) {
      if (!h.InsertTIFFStream(*s, at))
        throw ToolError(src, "its pages cannot join " + file + " (another byte order, BigTIFF, or damaged)");
    } else if (!h.InsertPageAsStream(*s, at)) {
      throw ToolError(src, "cannot be read or saved as a TIFF page (Aborting)");
    }
    TMemoryStream result;
    if (!h.WriteStream(result)) throw ToolError(out, "cannot be written (over 4 GB?)");
    WriteStreamAtomically(out, result);
    return 0;
  }
  if (sub == "delete") {
    need(3, 3, "delete FILE.tif N [-o OUT]");
    const std::string& file = o.Args[1];
    const std::string out = EditOutput(edit);
    TIETIFFHandler h;
    ReadTiff(h, file);
    const int page = PageArg(o.Args[2], file, h.GetPagesCount() - 1);
    // The number has already passed the range check, so with one page it can only be 0, as the
    // message says.
    if (h.GetPagesCount() == 1) throw ToolError(file, "page 0 is its only page (a TIFF file needs one)");
    h.DeletePage(page);
    TMemoryStream result;
    if (!h.WriteStream(result)) throw ToolError(out, "cannot be written");
    WriteStreamAtomically(out, result);
    return 0;
  }
  if (sub == "extract") {
    // The output is a required argument here, so -o is not consulted and the source is not
    // rewritten by default.
    need(4, 4, "extract FILE.tif N OUT.tif");
    const std::string& file = o.Args[1];
    TIETIFFHandler h;
    ReadTiff(h, file);
    const int page = PageArg(o.Args[2], file, h.GetPagesCount() - 1);
    TMemoryStream result;
    if (!h.WriteStream(result, page)) throw ToolError(o.Args[3], "cannot be written (the page holds no tags)");
    WriteStreamAtomically(o.Args[3], result);
    return 0;
  }
  // Reached with no sub-verb or an unknown one.
  throw UsageError("usage: iotool pages list|insert|delete|extract ... (iotool --help)");
}

}  // namespace iotool
