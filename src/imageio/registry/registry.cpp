// The format registry, its lookups, and the start-up and shut-down of the I/O core.
#include "imageio/registry.h"


#include "imageio/format_module.h"
#include "platform/settings.h"
#include "platform/textutil.h"

namespace {

// Owns the rows, so a pointer returned by a lookup dangles once its row is removed or the table is
// freed or rebuilt.
std::unique_ptr<TIEFileFormatList> gFileFormats;

// Splits "TIF;TIFF" into its pieces; an empty text has none (so "" never matches a row).
std::vector<std::string> SplitExtensions(const std::string& exts) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "TIF;TIFF" the first pass cuts at 3 and restarts at 4, and the second runs to the end at 8
  // and sets start to 9, ending the loop. A trailing ';' adds no piece, but two in a row give an
  // empty one.
  while (start < exts.size()) {
    size_t semi = exts.find(';', start);
    if (semi == std::string::npos) semi = exts.size();
    out.push_back(exts.substr(start, semi - start));
    start = semi + 1;
  }
  return out;
}

// Expects lower case with the dot. On false, type is left unwritten, so a caller that passes an
// uninitialised variable must test the result before reading it.
bool IsVideoExt(const std::string& extWithDot, TIOFileType& type) {
  if (extWithDot == ".avi") type = ioAVI;
  else if (extWithDot == ".mpe" || extWithDot == ".mpg" || extWithDot == ".mpeg") type = ioMPEG;
  else if (extWithDot == ".wmv") type = ioWMV;
  else return false;
  return true;
}

}  // namespace

TIOFileType IEMediaFileType(const std::filesystem::path& FileName) {
  TIOFileType type = 0;
  return IsVideoExt(IEExtractFileExtLower(FileName), type) ? type : 0;
}

TIEFileFormatInfo::TIEFileFormatInfo(TIOFileType fileType, std::string fullName, std::string extensions,
                                     std::string suitableExtension, bool internalFormat,
                                     TPreviewParams dialogPage, TIEReadImageStream readFunction,
                                     TIEWriteImageStream writeFunction, TIETryImageStream tryFunction)
    : FileType(fileType),
      FullName(std::move(fullName)),
      Extensions(std::move(extensions)),
      SuitableExtension(std::move(suitableExtension)),
      InternalFormat(internalFormat),
      DialogPage(dialogPage),
      ReadFunction(readFunction),
      WriteFunction(writeFunction),
      TryFunction(tryFunction) {}

TIEFileFormatList* FileFormats() { return gFileFormats.get(); }

void IEPlaceholderRead(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&, bool) {}
void IEPlaceholderWrite(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&) {}
bool IEPlaceholderTry(TStream&, int) { return false; }

std::string IEExtractFileExtLower(const std::filesystem::path& FileName) {
  // Only the last suffix counts: "scan.tar.GZ" gives ".gz", and a name such as ".profile" has no
  // extension.
  return LowerCase(FileName.extension().string());
}

TIEFileFormatInfo* FormatInfoByType(TIOFileType FileType) {
  // Type 0 is refused up front, since a default-constructed row carries 0 and must not be found by
  // it.
  if (FileType == 0 || !gFileFormats) return nullptr;
  for (auto& row : *gFileFormats)
    if (row->FileType == FileType) return row.get();
  return nullptr;
}

int FormatExtensionCount(TIOFileType FileType) {
  TIEFileFormatInfo* row = FormatInfoByType(FileType);
  return row ? int(SplitExtensions(row->Extensions).size()) : 0;
}

std::string FormatExtensionAt(TIOFileType FileType, int Index) {
  TIEFileFormatInfo* row = FormatInfoByType(FileType);
  // A negative index has to be refused before the cast to size_t below, which would turn it into a
  // huge value.
  if (!row || Index < 0) return {};
  auto pieces = SplitExtensions(row->Extensions);
  return size_t(Index) < pieces.size() ? pieces[size_t(Index)] : std::string();
}

// Takes the extension with or without its dot and in either case: ".TIFF" becomes "tiff" and finds
// the TIFF row. The first matching row in registration order wins, so an added row cannot take
// over an extension that an earlier row lists.
TIEFileFormatInfo* FormatInfoByExtension(const std::string& Ext) {
  std::string e = LowerCase(Ext);
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  // Tested after the dot is stripped, so "." finds nothing, just like an empty text.
  if (e.empty() || !gFileFormats) return nullptr;
  for (auto& row : *gFileFormats)
    for (const std::string& x : SplitExtensions(row->Extensions))
      if (LowerCase(x) == e) return row.get();
  return nullptr;
}

std::string FormatExtensionMask(TIOFileType FileType) {
  TIEFileFormatInfo* row = FormatInfoByType(FileType);
  if (!row) return {};
  std::string out;
  // Each piece brings its own ';', and the last one is dropped below: "BMP;DIB;RLE" becomes
  // "*.bmp;*.dib;*.rle".
  for (const std::string& x : SplitExtensions(row->Extensions)) out += "*." + LowerCase(x) + ";";
  if (!out.empty()) out.pop_back();
  return out;
}

std::string FormatFilterText(bool ForReading, bool ForWriting, bool IncludeVideo) {
  std::string out;
  if (gFileFormats) {
    for (auto& row : *gFileFormats) {
      // A row without extensions, such as the raw bitmap one, has an empty mask and would add a
      // stray ';'.
      if (row->Extensions.empty()) continue;
      // With both flags set, a row needs only one of the two functions to be listed.
      if ((ForWriting && row->WriteFunction) || (ForReading && row->ReadFunction))
        out += FormatExtensionMask(row->FileType) + ";";
    }
  }
  // The video masks don't depend on the registry. When both flags are set, ForReading decides and
  // the longer list is used.
  if (IncludeVideo) out += ForReading ? "*.avi;*.mpe;*.mpg;*.mpeg;*.wmv;" : "*.avi;";
  if (!out.empty()) out.pop_back();
  return out;
}

void AddFileFormat(std::unique_ptr<TIEFileFormatInfo> FileFormatInfo) {
  if (!FileFormatInfo) return;
  if (!gFileFormats) gFileFormats = std::make_unique<TIEFileFormatList>();
  // Without a ';' find returns npos and substr takes the whole text; with no extensions at all the
  // field stays empty.
  if (FileFormatInfo->SuitableExtension.empty())
    FileFormatInfo->SuitableExtension = FileFormatInfo->Extensions.substr(0, FileFormatInfo->Extensions.find(';'));
  // Growing the vector moves the owning pointers, not the rows, so row pointers handed out earlier
  // stay valid, while iterators over the list may not.
  gFileFormats->push_back(std::move(FileFormatInfo));
}

// Removes just the first row of the type and destroys it. The loop must end right after erase,
// which invalidates its iterator.
void RemoveFileFormat(TIOFileType FileType) {
  if (!gFileFormats) return;
  for (auto it = gFileFormats->begin(); it != gFileFormats->end(); ++it) {
    if ((*it)->FileType == FileType) {
      gFileFormats->erase(it);
      return;
    }
  }
}

// Builds the table afresh, so rows added before this call are lost; custom formats must be added
// after it.
void RegisterInternalFormats() {
  struct Row {
    TIOFileType type;
    const char* name;
    const char* exts;
    const char* suitable;
    // A set of option-page bits, 0 for none: ppTIFF has ordinal 3, so its bit is 8.
    TPreviewParams page;
    bool r, w;
  };
  // Row order is the search order of the lookups and the order of the filter text. The HD Photo
  // row must stay last because of the break in the loop below.
  static const Row rows[] = {
      {ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", "tiff", PreviewParamBit(ppTIFF), true, true},
      {ioGIF, "CompuServe Bitmap", "GIF", "gif", PreviewParamBit(ppGIF), true, true},
      {ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", "jpeg", PreviewParamBit(ppJPEG), true, true},
      {ioPCX, "PaintBrush", "PCX", "pcx", PreviewParamBit(ppPCX), true, true},
      {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", "bmp", PreviewParamBit(ppBMP), true, true},
      {ioBMPRAW, "Raw Bitmap", "", "", 0, true, true},
      {ioICO, "Windows Icon", "ICO", "ico", 0, true, true},
      {ioCUR, "Windows Cursor", "CUR", "cur", 0, true, false},
      {ioPNG, "Portable Network Graphics", "PNG", "png", PreviewParamBit(ppPNG), true, true},
      {ioDICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2", "dicom", 0, true, true},
      {ioWMF, "Windows Metafile", "WMF", "wmf", 0, true, false},
      {ioEMF, "Enhanced Windows Metafile", "EMF", "emf", 0, true, false},
      {ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", "targa", PreviewParamBit(ppTGA), true, true},
      {ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", "pxm", 0, true, true},
      {ioWBMP, "Wireless Bitmap", "WBMP", "wbmp", 0, true, true},
      {ioJP2, "JPEG2000", "JP2", "jp2", PreviewParamBit(ppJ2000), true, true},
      {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", "j2k", PreviewParamBit(ppJ2000), true, true},
      {ioPS, "PostScript Level 2", "PS;EPS", "eps", 0, false, true},
      {ioPDF, "Adobe PDF", "PDF", "pdf", 0, false, true},
      {ioDCX, "Multipage PCX", "DCX", "dcx", 0, true, true},
      {ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", "raw", 0, true, false},
      {ioPSD, "Photoshop PSD", "PSD;PSB", "psd", 0, true, true},
      {ioIEV, "Vectorial objects", "IEV", "iev", 0, true, true},
      {ioLYR, "Layers", "LYR", "lyr", 0, true, true},
      {ioALL, "Layers and objects", "ALL", "all", 0, true, true},
      {ioHDP, "Microsoft HD Photo", "WDP;HDP;JXR", "hdp", 0, true, true},
  };
  gFileFormats = std::make_unique<TIEFileFormatList>();
  for (const Row& r : rows) {
    // This leaves the loop instead of skipping one row, so a row placed after HD Photo would
    // vanish along with it.
    if (r.type == ioHDP && !IsWicAvailable()) break;
    auto info = std::make_unique<TIEFileFormatInfo>();
    info->FileType = r.type;
    info->FullName = r.name;
    info->Extensions = r.exts;
    info->SuitableExtension = r.suitable;
    info->DialogPage = r.page;
    // The placeholder does no reading; being non-null is what marks the format as readable for
    // HasRegisteredReader and FormatFilterText. The writer pointer works likewise, so the cursor
    // row can be read but not written.
    info->ReadFunction = r.r ? IEPlaceholderRead : nullptr;
    info->WriteFunction = r.w ? IEPlaceholderWrite : nullptr;
    // As this test answers no, the registry loop in DetectStreamType passes over these rows, and
    // their content is recognised by the tests that run outside that loop.
    info->TryFunction = IEPlaceholderTry;
    // DetectFileType lets the extension alone decide the type for rows where this is false; here
    // the content has the say.
    info->InternalFormat = true;
    AddFileFormat(std::move(info));
  }
}

void UpdateGifCapability() {
  TIEFileFormatInfo* row = FormatInfoByType(ioGIF);
  // The row is missing before registration or after its removal, and then there is nothing to
  // mark.
  if (!row) return;
  const TIEImageGlobalSettings& g = IEGlobalSettings();
  // A null hook clears the pointer, so GIF drops out of the matching filter list; setting the hook
  // and calling again restores it.
  row->ReadFunction = g.DefGIF_LZWDECOMPFUNC ? IEPlaceholderRead : nullptr;
  row->WriteFunction = g.DefGIF_LZWCOMPFUNC ? IEPlaceholderWrite : nullptr;
}

void FreeFileFormats() { gFileFormats.reset(); }

bool HasRegisteredReader(const std::filesystem::path& FileName, bool IncludeVideo) {
  std::string ext = IEExtractFileExtLower(FileName);
  TIOFileType video;
  // Video extensions are settled here by the caller's flag, before the registry is asked, even if
  // a row lists the same extension.
  if (IsVideoExt(ext, video)) return IncludeVideo;
  TIEFileFormatInfo* row = FormatInfoByExtension(ext);
  return row && row->ReadFunction;
}

TIOFileType FileTypeByExtension(const std::string& Ext) {
  // A registry row takes precedence over the fixed video list below.
  if (TIEFileFormatInfo* row = FormatInfoByExtension(Ext)) return row->FileType;
  std::string e = LowerCase(Ext);
  // IsVideoExt compares with the dot included, so "WMV" has to become ".wmv" first.
  if (!e.empty() && e[0] != '.') e.insert(0, 1, '.');
  TIOFileType video;
  // AVI is left out here: ".avi" gives 0 unless a row lists it, whereas IEMediaFileType names it
  // ioAVI.
  if (IsVideoExt(e, video) && video != ioAVI) return video;
  return 0;
}

bool ExtensionMatchesType(const std::filesystem::path& FileName, TIOFileType FileType) {
  std::string ext = IEExtractFileExtLower(FileName);
  // The three video types are matched against the fixed extension list, without needing a registry
  // row.
  if (FileType == ioAVI || FileType == ioMPEG || FileType == ioWMV) {
    TIOFileType video;
    return IsVideoExt(ext, video) && video == FileType;
  }
  TIEFileFormatInfo* row = FormatInfoByType(FileType);
  // Rejects "" and a lone "." (a name ending in a dot); substr(1) on an empty string would throw.
  if (!row || ext.size() < 2) return false;
  std::string e = ext.substr(1);
  for (const std::string& x : SplitExtensions(row->Extensions))
    if (LowerCase(x) == e) return true;
  return false;
}

// The HD Photo row exists only when its module is installed (its codec library built in).
bool IsWicAvailable() { return FormatModule(ioHDP) != nullptr; }
