/*
 * Loads pictures with less work when only a small size is wanted, and wraps a bitmap and its
 * TImageIO into picture objects for individual formats. The size routines pass their wishes
 * through the TImageIO's parameter record, so settings must be made before the load call and
 * persist in that record afterwards. Failures come back as false, and a bitmap with a side of 2
 * pixels or less counts as one. The picture objects load and save through their own TImageIO and
 * can store themselves in a stream behind a length. A fixed table maps file extensions to these
 * classes, but lookups find nothing until the formats are registered.
 */
#include "imageio/loadatsize.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

bool IsJpegName(const fs::path& FileName) {
  const std::string ext = IEExtractFileExtLower(FileName);
  return ext == ".jpeg" || ext == ".jpg" || ext == ".jpe";
}

bool IsRawName(const fs::path& FileName) { return ExtensionMatchesType(FileName, ioRAW); }

// A window of another stream: reads stop at the window's end, so a reader cannot consume the
// data that follows a stored picture.
class TBoundedReadStream : public TStream {
public:
  // Keeps a reference to src without owning it, so src must outlive the window.
  TBoundedReadStream(TStream& src, int64_t base, int64_t size) : src_(src), base_(base), size_(size) {}
  int64_t Read(void* buffer, int64_t count) override {
    // Seek may have put pos_ past the end, which reads as end of data. Otherwise the count is
    // clipped: at position 90 of 100, a request for 50 bytes gets 10.
    if (count <= 0 || pos_ >= size_) return 0;
    count = std::min(count, size_ - pos_);
    // Positioned anew for each read, so the window does not depend on where the source was left.
    src_.SetPosition(base_ + pos_);
    const int64_t n = src_.Read(buffer, count);
    if (n > 0) pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Offsets from the end are added: size 100 with offset -10 gives 90. Results below 0 become 0,
    // while positions past the end are kept.
    int64_t p = origin == soBeginning ? offset : origin == soCurrent ? pos_ + offset : size_ + offset;
    pos_ = std::max<int64_t>(0, p);
    return pos_;
  }
  int64_t Size() override { return size_; }
  void SetSize(int64_t) override {}

private:
  TStream& src_;
  int64_t base_, size_;
  int64_t pos_ = 0;
};

}  // namespace

// ---- load-at-size routines ----------------------------------------------------------------

void IOBitmapSize(TImageIO& IO, int& Width, int& Height) {
  // Without a bitmap the size stays 0 x 0, which IOBitmapTooSmall reports as too small.
  Width = Height = 0;
  if (TIEBitmap* b = IO.IEBitmap()) {
    Width = b->Width();
    Height = b->Height();
  }
}

bool IOBitmapTooSmall(TImageIO& IO) {
  int w, h;
  IOBitmapSize(IO, w, h);
  // Both sides must exceed 2: 3 x 3 passes, 100 x 2 does not.
  return !(w > 2 && h > 2);
}

// With a positive size the record asks for automatic scaling, otherwise for the full size.
// ScaleUsed is 1 unless the load succeeds, and then tells the scale that was applied.
bool LoadJpegForSize(TImageIO& IO, const fs::path& FileName, int Width, int Height, int& ScaleUsed,
                     bool EnableAdjustOrientation) {
  ScaleUsed = 1;
  try {
    TIOParamsVals& p = IO.Params();
    if (Width > 0 && Height > 0) {
      // The wanted size travels to the loader in the same fields that describe an image.
      p.Width = Width;
      p.Height = Height;
      // The sum decides: 200 x 200 gives 400 and takes the fast method, 300 x 200 gives 500 and
      // keeps the method already in the record.
      p.JPEG_Scale = ioJPEG_AUTOCALC;
      // Small thumbnails cannot show the fast DCT's loss of precision.
      if (Width + Height < 500) p.JPEG_DCTMethod = ioJPEG_IFAST;
    } else {
      p.JPEG_Scale = ioJPEG_FULLSIZE;
    }
    p.SetEnableAdjustOrientation(EnableAdjustOrientation);
    IO.LoadFromFileJpeg(FileName);
    if (IO.Aborting || IOBitmapTooSmall(IO)) return false;  // "Load Error"
    ScaleUsed = p.JPEG_Scale_Used;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool LoadRawForSize(TImageIO& IO, const fs::path& FileName, int Width, int Height) {
  try {
    TIOParamsVals& p = IO.Params();
    // Both limits must hold: 1800 x 1400 still asks for half size, 1801 x 1400 does not.
    p.RAW_HalfSize = Width <= 1800 && Height <= 1400;
    // Up to 150 x 100 the thumbnail stored in the file is enough, and the RAW loader is then
    // called directly.
    p.SetRAW_GetExifThumbnail(Width <= 150 && Height <= 100);
    if (p.RAW_GetExifThumbnail()) IO.LoadFromFileRAW(FileName);
    else IO.LoadFromFile(FileName, -1);
    return !IO.Aborting && !IOBitmapTooSmall(IO);
  } catch (const std::exception&) {
    return false;
  }
}

// Picks the route by extension. With a positive size, RAW and JPEG files go to their own routines;
// everything else is loaded whole. ImageIndex and ByExtension have an effect only on that last
// route.
bool LoadFileForSize(TImageIO& IO, const fs::path& FileName, int Width, int Height, bool EnableAdjustOrientation,
                     int ImageIndex, bool ByExtension) {
  try {
    const bool sized = Width > 0 && Height > 0;
    if (sized && IsRawName(FileName)) return LoadRawForSize(IO, FileName, Width, Height);
    if (sized && ExtensionMatchesType(FileName, ioJPEG)) {
      int scaleUsed = 1;
      return LoadJpegForSize(IO, FileName, Width, Height, scaleUsed, EnableAdjustOrientation);
    }
    TIOParamsVals& p = IO.Params();
    // The same IO may have served a small load before, so the reduced scale, fast DCT, half size
    // and thumbnail settings are all put back first.
    p.JPEG_Scale = ioJPEG_FULLSIZE;
    p.JPEG_DCTMethod = ioJPEG_ISLOW;
    p.SetEnableAdjustOrientation(EnableAdjustOrientation);
    p.RAW_HalfSize = false;
    p.SetRAW_GetExifThumbnail(false);
    // -1 leaves the index that is already in the record.
    if (ImageIndex != -1) p.SetImageIndex(ImageIndex);
    if (ByExtension) IO.LoadFromFile(FileName, -1);
    else IO.LoadFromFileAuto(FileName);
    return !IO.Aborting && !IOBitmapTooSmall(IO);
  } catch (...) {
    return false;
  }
}

bool LoadFileForSizeByExtension(TImageIO& IO, const fs::path& FileName, int Width, int Height,
                                bool EnableAdjustOrientation) {
  return LoadFileForSize(IO, FileName, Width, Height, EnableAdjustOrientation, -1, true);
}

// Works through a temporary TImageIO attached to the caller's bitmap, so the picture arrives in
// Bitmap directly and nothing is copied back.
bool LoadBitmapForSize(TIEBitmap& Bitmap, const fs::path& FileName, int Width, int Height,
                       bool EnableAdjustOrientation) {
  try {
    std::unique_ptr<TImageIO> io = TImageIO::CreateFromBitmap(Bitmap);
    if (IsJpegName(FileName) || IsRawName(FileName))
      return LoadFileForSizeByExtension(*io, FileName, Width, Height, EnableAdjustOrientation);
    // Any other format is loaded whole by its extension; a 2 x 2 image counts as a failure too,
    // as on the fast paths.
    return io->LoadFromFile(FileName, -1) && !IOBitmapTooSmall(*io);
  } catch (...) {
    return false;
  }
}

bool LoadBitmapFromFile(TIEBitmap& Bitmap, const fs::path& FileName) {
  // The negative size switches the reduced-size routes off, so JPEG and RAW files are read whole
  // as well.
  return LoadBitmapForSize(Bitmap, FileName, -1, -1, false);
}

// ---- picture classes ----------------------------------------------------------------------

TIEGraphicBase::TIEGraphicBase() : bmp(std::make_unique<TIEBitmap>()), fio(TImageIO::CreateFromBitmap(*bmp)) {}

TIEGraphicBase::~TIEGraphicBase() {
  fio.reset();  // before the bitmap it works on
}

// Takes over the pixels only; nothing is copied from the source's TImageIO.
void TIEGraphicBase::Assign(const TIEGraphicBase& Source) {
  if (&Source == this) return;
  bmp->Assign(*Source.bmp);
  Changed();
}

void TIEGraphicBase::AssignTo(TIEGraphicBase& Dest) const { Dest.Assign(*this); }

bool TIEGraphicBase::LoadFromStream(TStream& Stream) {
  const bool ok = fio->LoadFromStreamFormat(Stream, FileType());
  // Called after a failed load too, since the bitmap may have been altered by then.
  Changed();
  return ok && !fio->Aborting;
}

bool TIEGraphicBase::SaveToStream(TStream& Stream) {
  fio->SaveToStream(Stream, FileType());
  return !fio->Aborting;
}

// Writes a 4-byte length, low byte first, followed by the encoded picture. The picture is encoded
// to memory because its length has to come first: 300 bytes are announced as 2C 01 00 00.
bool TIEGraphicBase::WriteData(TStream& Stream) {
  TMemoryStream mem;
  if (!SaveToStream(mem)) return false;
  const int64_t n = mem.Size();
  // ReadData takes the length as a signed 32-bit number, so a larger one would come back negative.
  if (n > INT32_MAX) return false;
  const uint32_t v = uint32_t(n);
  const uint8_t size[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  bool aborting = false;
  return SafeStreamWrite(Stream, aborting, size, 4) && SafeStreamWrite(Stream, aborting, mem.Memory(), n);
}

// Counterpart of WriteData. Once the length is read and the data is all there, Stream ends up
// right behind the stored picture, whether or not it could be decoded.
bool TIEGraphicBase::ReadData(TStream& Stream) {
  uint8_t b[4];
  if (Stream.Read(b, 4) != 4) return false;
  const int32_t size = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  // No picture was stored: this is a success, the current bitmap stays and only the length is
  // consumed.
  if (size <= 0) return true;
  const int64_t start = Stream.Position();
  if (Stream.Remaining() < size) {
    Stream.Seek(0, soEnd);
    return false;  // truncated: the stored picture is not all there
  }
  bool ok;
  {
    // Keeps the format reader from running into whatever follows the picture in Stream.
    TBoundedReadStream window(Stream, start, size);
    ok = LoadFromStream(window);
  }
  // A reader may stop before the end of its data, so the position is set from the stored length.
  Stream.SetPosition(start + size);
  return ok;
}

namespace {

// Gives every class a creator of the same signature, so the table can hold plain function
// references.
template <class T>
std::unique_ptr<TIEGraphicBase> Make() {
  return std::make_unique<T>();
}

std::atomic<bool> gPictureFormatsRegistered{false};

}  // namespace

// Built on the first call and kept until the program ends, so pointers to its rows stay valid.
// Extensions are in upper case without a dot, the form the lookup compares with; several may share
// one class.
const std::vector<TIEPictureFormat>& PictureFormats() {
  static const std::vector<TIEPictureFormat> table = {
      {"TIF", "TIFF Bitmap", ioTIFF, Make<TIETIFFImage>},
      {"TIFF", "TIFF Bitmap", ioTIFF, Make<TIETIFFImage>},
      {"FAX", "TIFF Bitmap", ioTIFF, Make<TIETIFFImage>},
      {"G3N", "TIFF Bitmap", ioTIFF, Make<TIETIFFImage>},
      {"G3F", "TIFF Bitmap", ioTIFF, Make<TIETIFFImage>},
      {"GIF", "CompuServe Bitmap", ioGIF, Make<TIEGIFImage>},
      {"JPG", "JPEG Bitmap", ioJPEG, Make<TIEJpegImage>},
      {"JPEG", "JPEG Bitmap", ioJPEG, Make<TIEJpegImage>},
      {"JPE", "JPEG Bitmap", ioJPEG, Make<TIEJpegImage>},
      {"PCX", "PaintBrush", ioPCX, Make<TIEPCXImage>},
      {"DIB", "Windows Bitmap", ioBMP, Make<TIEBMPImage>},
      {"RLE", "Windows Bitmap", ioBMP, Make<TIEBMPImage>},
      {"PNG", "Portable Network Graphics", ioPNG, Make<TIEPNGImage>},
      {"TGA", "Targa Bitmap", ioTGA, Make<TIETGAImage>},
      {"TARGA", "Targa Bitmap", ioTGA, Make<TIETGAImage>},
      {"VDA", "Targa Bitmap", ioTGA, Make<TIETGAImage>},
      {"ICB", "Targa Bitmap", ioTGA, Make<TIETGAImage>},
      {"VST", "Targa Bitmap", ioTGA, Make<TIETGAImage>},
      {"PIX", "Targa Bitmap", ioTGA, Make<TIETGAImage>},
      {"PXM", "Portable Pixmap, GreyMap, BitMap", ioPXM, Make<TIEPXMImage>},
      {"PPM", "Portable Pixmap, GreyMap, BitMap", ioPXM, Make<TIEPXMImage>},
      {"PGM", "Portable Pixmap, GreyMap, BitMap", ioPXM, Make<TIEPXMImage>},
      {"PBM", "Portable Pixmap, GreyMap, BitMap", ioPXM, Make<TIEPXMImage>},
      {"JP2", "JPEG2000", ioJP2, Make<TIEJP2Image>},
      {"J2K", "JPEG2000 Code Stream", ioJ2K, Make<TIEJ2KImage>},
      {"JPC", "JPEG2000 Code Stream", ioJ2K, Make<TIEJ2KImage>},
      {"J2C", "JPEG2000 Code Stream", ioJ2K, Make<TIEJ2KImage>},
      {"PSD", "Adobe PSD", ioPSD, Make<TIEPSDImage>},
  };
  return table;
}

// Only switches lookups on; the table itself does not depend on it and can be read at any time.
void RegisterPictureFormats() { gPictureFormatsRegistered.store(true, std::memory_order_release); }

void UnregisterPictureFormats() noexcept { gPictureFormatsRegistered.store(false, std::memory_order_release); }

bool PictureFormatsRegistered() { return gPictureFormatsRegistered.load(std::memory_order_acquire); }

// Null when the formats are not registered or the extension is not listed. "photo.Jpg" is reduced
// to "JPG" before comparing.
const TIEPictureFormat* PictureFormatByExtension(const fs::path& FileName) {
  if (!PictureFormatsRegistered()) return nullptr;
  std::string ext = IEExtractFileExtLower(FileName);
  // Covers both no extension and a lone dot.
  if (ext.size() < 2) return nullptr;
  ext.erase(0, 1);
  for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const TIEPictureFormat& f : PictureFormats())
    if (ext == f.Extension) return &f;
  return nullptr;
}

// Goes by the name alone: the file is not opened, and the caller receives an object still to be
// loaded, or null.
std::unique_ptr<TIEGraphicBase> CreatePictureForFile(const fs::path& FileName) {
  const TIEPictureFormat* f = PictureFormatByExtension(FileName);
  return f ? f->Create() : nullptr;
}
