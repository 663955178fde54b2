// The icon and cursor descriptors for the front end.
#include <vector>

#include "formats/ico/ico.h"

namespace {

// Adapts the icon and cursor codecs to the plain function pointers a format descriptor holds.
// Single images go through the read and write functions here, which turn a decoder's exception
// into Progress.Aborting, so a caller has to check that flag after a read. Multi-image icons go
// through a document writer that must see Begin, then Add per image, then End.
void ReadIco(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
             std::unique_ptr<TIEMask>& Mask) {
  try {
    // With Strict256 off, a 256 x 256 image that fills only its top corner is accepted instead of
    // raising.
    DecodeIcoStream(Stream, Bitmap, Params, false, Progress, Mask, false, false);
  } catch (...) {
    Progress.Aborting = true;  // "Unsupported pixel format": a file load reports it as a failure
  }
}

void ReadIcoParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap none;
  std::unique_ptr<TIEMask> mask;
  try {
    // Preview and NoMask are on, so the bitmap and mask are only placeholders for the call; the
    // results are what lands in Params.
    DecodeIcoStream(Stream, none, Params, true, Progress, mask, true, false);
  } catch (...) {
    Progress.Aborting = true;
  }
}

void WriteIco(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress) {
  // The leading sizes with a width, and as many bit counts.
  std::vector<TSize> sizes;
  std::vector<int32_t> bits;
  // The first width of zero or less ends the list: widths 32, 16, 0, 48 give two images, and the
  // 48 is ignored.
  for (size_t i = 0; i < Params.ICO_Sizes.size() && Params.ICO_Sizes[i].cx > 0; ++i) {
    sizes.push_back(Params.ICO_Sizes[i]);
    bits.push_back(Params.ICO_BitCount[i]);
  }
  EncodeIcoStream(Stream, Bitmap, Params, Progress, sizes, bits);
}

void ReadCur(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TProgressRec& Progress,
             std::unique_ptr<TIEMask>& Mask) {
  try {
    DecodeCurStream(Stream, Bitmap, Params, false, Progress, Mask, false);
  } catch (...) {
    Progress.Aborting = true;
  }
}

void ReadCurParams(TStream& Stream, TIOParamsVals& Params, TProgressRec& Progress) {
  TIEBitmap none;
  std::unique_ptr<TIEMask> mask;
  try {
    DecodeCurStream(Stream, none, Params, true, Progress, mask, true);
  } catch (...) {
    Progress.Aborting = true;
  }
}

// The test is a template argument so that each instance is a plain function a descriptor can point
// to. A file that can't be opened or read counts as 0 images.
template <bool (*Test)(TStream&)>
int CountOf(const std::filesystem::path& FileName) {
  try {
    TIEWideFileStream s(FileName, fmOpenRead | fmShareDenyWrite);
    // Test restores the position, so the count is read from the same directory header.
    return Test(s) ? GetIcoImageCount(s) : 0;
  } catch (...) {
    return 0;
  }
}

int IcoPageCount(TStream& Stream) { return IsIcoStream(Stream) ? GetIcoImageCount(Stream) : 0; }

// A list of images saved as one icon file, each image at its own size.
class TIcoDocumentWriter final : public TMIODocumentWriter {
public:
  void Begin(TStream& Stream, TIOParamsVals& /*FirstParams*/, int Count, TProgressRec& Progress) override {
    fWriter.Begin(Stream, Count, Progress);
  }
  void Add(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int /*Index*/, TProgressRec& Progress) override {
    fWriter.Add(Stream, Bitmap, Params, Progress);
  }
  void End(TStream& Stream, TIOParamsVals& /*DocumentParams*/, TProgressRec& Progress) override {
    fWriter.End(Stream, Progress);
  }

private:
  // Carries the directory entries from Begin to End, so each document needs its own writer object.
  TIcoMultiWriter fWriter;
};

std::unique_ptr<TMIODocumentWriter> NewIcoDocumentWriter() { return std::make_unique<TIcoDocumentWriter>(); }

}  // namespace

const TIEFormatModule& IcoFormatModule() {
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d;
    d.FileType = ioICO;
    d.IsStream = IsIcoStream;
    d.FrameCount = CountOf<IsIcoStream>;
    d.Read = ReadIco;
    d.ReadParams = ReadIcoParams;
    d.Write = WriteIco;
    d.Pages.PageCount = IcoPageCount;
    // The same reader serves pages, since ICO_ImageIndex in Params picks the image.
    d.Pages.ReadPage = ReadIco;
    d.Pages.Writer = NewIcoDocumentWriter;
    return d;
  }();
  return m;
}

const TIEFormatModule& CurFormatModule() {
  // Pages keeps its defaults: cursors get no page reader or document writer here, and no Write
  // either.
  static constexpr TIEFormatModule m = [] {
    TIEFormatModule d;
    d.FileType = ioCUR;
    d.IsStream = IsCurStream;
    d.FrameCount = CountOf<IsCurStream>;
    d.Read = ReadCur;
    d.ReadParams = ReadCurParams;
    return d;
  }();
  return m;
}
