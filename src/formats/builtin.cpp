// The built-in format modules: one line per descriptor. Each folder under src/formats (and the
// JPEG and TIFF modules of the I/O core) exports its descriptors from its public header; the
// order of this list does not matter (detection keeps its own order of types).
#include "imageio/format_module.h"

#define IE_BUILTIN_FORMATS(X) \
  X(JpegFormatModule)         \
  X(TiffFormatModule)         \
  X(PxmFormatModule)          \
  X(WbmpFormatModule)         \
  X(BmpRawFormatModule)       \
  X(WmfFormatModule)          \
  X(EmfFormatModule)          \
  X(TgaFormatModule)          \
  X(Jp2FormatModule)          \
  X(J2kFormatModule)          \
  X(PsFormatModule)           \
  X(PdfFormatModule)          \
  X(PsdFormatModule)          \
  X(LyrFormatModule)          \
  X(GifFormatModule)          \
  X(PcxFormatModule)          \
  X(DcxFormatModule)          \
  X(RawFormatModule)          \
  X(HdpFormatModule)          \
  X(PngFormatModule)          \
  X(BmpFormatModule)          \
  X(IcoFormatModule)          \
  X(CurFormatModule)          \
  X(DicomFormatModule)

#define IE_DECLARE(f) const TIEFormatModule& f();
IE_BUILTIN_FORMATS(IE_DECLARE)
#undef IE_DECLARE

void InstallBuiltinFormatModules() {
#define IE_INSTALL(f)                                              \
  {                                                                \
    const TIEFormatModule& m = f();                                \
    if (!m.Available || m.Available()) InstallBuiltinFormatModule(m); \
  }
  IE_BUILTIN_FORMATS(IE_INSTALL)
#undef IE_INSTALL
}
