// The per-format load and save operations, by file type. Each format's module plugs its
// operations into its line here when it lands; an empty line means the format cannot be read
// or written in this build (the dispatchers then fail the operation with Aborting).
#include "imageio/imageio.h"

#include <array>

namespace {

TImageIO::TFormatOps MakeTable(TIOFileType type) {
  TImageIO::TFormatOps ops;
  // A format's line, once its module lands, reads for example:
  //   case ioJPEG:
  //     ops.LoadFile = [](TImageIO& io, const std::filesystem::path& f) { return io.LoadFromFileJpeg(f); };
  //     ...
  switch (type) {
    case ioTIFF: break;
    case ioGIF: break;
    case ioJPEG: break;
    case ioPCX: break;
    case ioBMP: break;
    case ioICO: break;
    case ioCUR: break;
    case ioPNG: break;
    case ioWMF: break;
    case ioEMF: break;
    case ioTGA: break;
    case ioPXM: break;
    case ioJP2: break;
    case ioJ2K: break;
    case ioWBMP: break;
    case ioPS: break;
    case ioPDF: break;
    case ioDCX: break;
    case ioRAW: break;
    case ioBMPRAW: break;
    case ioPSD: break;
    case ioIEV: break;
    case ioLYR: break;
    case ioALL: break;
    case ioDICOM: break;
    case ioHDP: break;
    default: break;
  }
  return ops;
}

std::array<TImageIO::TFormatOps, 30>& Table() {
  static std::array<TImageIO::TFormatOps, 30> table = [] {
    std::array<TImageIO::TFormatOps, 30> t{};
    for (int i = 0; i < 30; ++i) t[size_t(i)] = MakeTable(i);
    return t;
  }();
  return table;
}

}  // namespace

const TImageIO::TFormatOps& TImageIO::FormatOps(TIOFileType Type) {
  static const TFormatOps empty;
  if (Type < 0 || Type >= 30) return empty;
  return Table()[size_t(Type)];
}

void TImageIO::SetFormatOps(TIOFileType Type, const TFormatOps& Ops) {
  if (Type >= 0 && Type < 30) Table()[size_t(Type)] = Ops;
}
