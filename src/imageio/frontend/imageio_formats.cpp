// The per-format load and save operations, by file type, as the dispatchers call them. An
// empty line means the format is not loaded or saved through the dispatchers (they then fail
// the operation with Aborting).
#include "imageio/imageio.h"

#include <array>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Counting loads (TIFF, GIF) report success as the dispatchers expect it: not Aborting.
#define IE_OPS(LoadF, LoadS, SaveF, SaveS)                                                   \
  ops.LoadFile = [](TImageIO& io, const fs::path& f) { return (void)io.LoadF(f), !io.Aborting; }; \
  ops.LoadStream = [](TImageIO& io, TStream& s) { return (void)io.LoadS(s), !io.Aborting; };     \
  ops.SaveFile = [](TImageIO& io, const fs::path& f) { io.SaveF(f); };                          \
  ops.SaveStream = [](TImageIO& io, TStream& s) { io.SaveS(s); };
// For types that can only be read: the save entries stay empty. The comma runs the load first and
// reads Aborting afterwards; what the load itself returned is dropped.
#define IE_LOAD_OPS(LoadF, LoadS)                                                            \
  ops.LoadFile = [](TImageIO& io, const fs::path& f) { return (void)io.LoadF(f), !io.Aborting; }; \
  ops.LoadStream = [](TImageIO& io, TStream& s) { return (void)io.LoadS(s), !io.Aborting; };

// Starts from empty operations and fills in those the type has. The lambdas capture nothing and
// take the object as an argument, so one table serves every TImageIO.
TImageIO::TFormatOps MakeTable(TIOFileType type) {
  TImageIO::TFormatOps ops;
  switch (type) {
    // The page count is lost here: a TIFF of 3 pages gives true, and so would a count of 0 as long
    // as Aborting is clear.
    case ioTIFF: IE_OPS(LoadFromFileTIFF, LoadFromStreamTIFF, SaveToFileTIFF, SaveToStreamTIFF) break;
    case ioGIF: IE_OPS(LoadFromFileGIF, LoadFromStreamGIF, SaveToFileGIF, SaveToStreamGIF) break;
    case ioJPEG: IE_OPS(LoadFromFileJpeg, LoadFromStreamJpeg, SaveToFileJpeg, SaveToStreamJpeg) break;
    case ioPCX: IE_OPS(LoadFromFilePCX, LoadFromStreamPCX, SaveToFilePCX, SaveToStreamPCX) break;
    case ioBMP: IE_OPS(LoadFromFileBMP, LoadFromStreamBMP, SaveToFileBMP, SaveToStreamBMP) break;
    case ioICO: IE_OPS(LoadFromFileICO, LoadFromStreamICO, SaveToFileICO, SaveToStreamICO) break;
    case ioCUR: IE_LOAD_OPS(LoadFromFileCUR, LoadFromStreamCUR) break;
    case ioPNG: IE_OPS(LoadFromFilePNG, LoadFromStreamPNG, SaveToFilePNG, SaveToStreamPNG) break;
    case ioWMF:  // metafiles load as an import at their own size, background transparent
    case ioEMF:
      // The import's own result is passed on here, not derived from Aborting as in the macros.
      ops.LoadFile = [](TImageIO& io, const fs::path& f) { return io.ImportMetafile(f, -1, -1, true); };
      ops.LoadStream = [](TImageIO& io, TStream& s) { return io.ImportMetafile(s, -1, -1, true); };
      break;
    case ioTGA: IE_OPS(LoadFromFileTGA, LoadFromStreamTGA, SaveToFileTGA, SaveToStreamTGA) break;
    case ioPXM: IE_OPS(LoadFromFilePXM, LoadFromStreamPXM, SaveToFilePXM, SaveToStreamPXM) break;
    case ioJP2: IE_OPS(LoadFromFileJP2, LoadFromStreamJP2, SaveToFileJP2, SaveToStreamJP2) break;
    case ioJ2K: IE_OPS(LoadFromFileJ2K, LoadFromStreamJ2K, SaveToFileJ2K, SaveToStreamJ2K) break;
    case ioWBMP: IE_OPS(LoadFromFileWBMP, LoadFromStreamWBMP, SaveToFileWBMP, SaveToStreamWBMP) break;
    case ioPS:  // write only
      ops.SaveFile = [](TImageIO& io, const fs::path& f) { io.SaveToFilePS(f); };
      ops.SaveStream = [](TImageIO& io, TStream& s) { io.SaveToStreamPS(s); };
      break;
    case ioPDF:
      ops.SaveFile = [](TImageIO& io, const fs::path& f) { io.SaveToFilePDF(f); };
      ops.SaveStream = [](TImageIO& io, TStream& s) { io.SaveToStreamPDF(s); };
      break;
    case ioDCX: IE_OPS(LoadFromFileDCX, LoadFromStreamDCX, SaveToFileDCX, SaveToStreamDCX) break;
    case ioRAW: IE_LOAD_OPS(LoadFromFileRAW, LoadFromStreamRAW) break;
    case ioBMPRAW: IE_OPS(LoadFromFileBMPRAW, LoadFromStreamBMPRAW, SaveToFileBMPRAW, SaveToStreamBMPRAW) break;
    case ioPSD: IE_OPS(LoadFromFilePSD, LoadFromStreamPSD, SaveToFilePSD, SaveToStreamPSD) break;
    case ioIEV:
      // The type goes along because the same pair of loaders serves ioIEV and ioALL; they store it
      // as the FileType of the parameters.
      ops.LoadFile = [](TImageIO& io, const fs::path& f) { return io.LoadVectorFile(f, ioIEV); };
      ops.LoadStream = [](TImageIO& io, TStream& s) { return io.LoadVectorStream(s, ioIEV); };
      break;
    case ioLYR: IE_OPS(LoadFromFileLYR, LoadFromStreamLYR, SaveToFileLYR, SaveToStreamLYR) break;
    case ioALL:
      ops.LoadFile = [](TImageIO& io, const fs::path& f) { return io.LoadVectorFile(f, ioALL); };
      ops.LoadStream = [](TImageIO& io, TStream& s) { return io.LoadVectorStream(s, ioALL); };
      break;
    case ioDICOM: IE_OPS(LoadFromFileDICOM, LoadFromStreamDICOM, SaveToFileDICOM, SaveToStreamDICOM) break;
    case ioHDP: IE_OPS(LoadFromFileHDP, LoadFromStreamHDP, SaveToFileHDP, SaveToStreamHDP) break;
    default: break;
  }
  return ops;
}

// Built at the first call, and only once even when threads race for it. The reference is to the
// live array, so SetFormatOps changes what later lookups see. Those assignments take no lock: make
// them before other threads load or save.
std::array<TImageIO::TFormatOps, 30>& Table() {
  static std::array<TImageIO::TFormatOps, 30> table = [] {
    std::array<TImageIO::TFormatOps, 30> t{};
    // The limit 30 stands in the array types, this loop and both range checks, and has to change
    // in all of them together.
    for (int i = 0; i < 30; ++i) t[size_t(i)] = MakeTable(i);
    return t;
  }();
  return table;
}

}  // namespace

// An entry in range is returned by reference, so a caller that keeps it sees later replacements. A
// type of -1 or 30 gives the shared empty line, the same as a format without operations.
const TImageIO::TFormatOps& TImageIO::FormatOps(TIOFileType Type) {
  static const TFormatOps empty;
  if (Type < 0 || Type >= 30) return empty;
  return Table()[size_t(Type)];
}

// Replaces the whole line, for every TImageIO in the process. An operation left empty in Ops is
// switched off, not inherited: to change SaveFile alone, copy FormatOps(Type), set SaveFile in the
// copy and pass that. Types outside 0 to 29 are ignored.
void TImageIO::SetFormatOps(TIOFileType Type, const TFormatOps& Ops) {
  if (Type >= 0 && Type < 30) Table()[size_t(Type)] = Ops;
}
