#pragma once
// Loading an image file for a wanted display size with the cheapest decoding that still gives
// at least that size (JPEG DCT scaling, half-size or thumbnail decoding of camera raw files, a
// plain load for the rest), and the picture classes through which a toolkit's image loading
// reaches the front end (the toolkit side registers a handler that asks PictureClassFor...).
//
// The routines keep no state: distinct bitmaps may be loaded on distinct threads at once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/registry.h"
#include "platform/bitmap.h"
#include "platform/imageproc.h"

class TImageIO;
class TStream;

// ---- load-at-size routines ----

// The whole image (LoadBitmapForSize with no wanted size).
bool LoadBitmapFromFile(TIEBitmap& Bitmap, const std::filesystem::path& FileName);
// True when an image of more than 2 x 2 pixels was loaded into Bitmap. JPEG (".jpeg", ".jpg",
// ".jpe") and camera raw files decode at the smallest size that still covers Width x Height
// (when both are above 0); anything else loads whole by its extension. Never raises; after a
// failure Bitmap may hold a partial or tiny image.
bool LoadBitmapForSize(TIEBitmap& Bitmap, const std::filesystem::path& FileName, int Width, int Height,
                       bool EnableAdjustOrientation);
// The general routine on a caller's front end. ImageIndex -1 keeps the record's index;
// ByExtension false detects the format by content first.
bool LoadFileForSize(TImageIO& IO, const std::filesystem::path& FileName, int Width, int Height,
                     bool EnableAdjustOrientation, int ImageIndex, bool ByExtension);
bool LoadFileForSizeByExtension(TImageIO& IO, const std::filesystem::path& FileName, int Width, int Height,
                                bool EnableAdjustOrientation);
// JPEG at the largest divisor of 8, 4, 2, 1 that keeps both sides at least Width x Height (the
// fast DCT when Width + Height is below 500). ScaleUsed receives the divisor.
bool LoadJpegForSize(TImageIO& IO, const std::filesystem::path& FileName, int Width, int Height, int& ScaleUsed,
                     bool EnableAdjustOrientation);
// Camera raw at half size for targets up to 1800 x 1400, the embedded thumbnail up to 150 x 100.
// Raises only what is not a std::exception.
bool LoadRawForSize(TImageIO& IO, const std::filesystem::path& FileName, int Width, int Height);
void IOBitmapSize(TImageIO& IO, int& Width, int& Height);
// True unless the front end's bitmap is larger than 2 x 2.
bool IOBitmapTooSmall(TImageIO& IO);

// ---- picture classes ----

// A picture whose loading and saving go through a private front end on its own bitmap.
class TIEGraphicBase {
public:
  TIEGraphicBase();
  virtual ~TIEGraphicBase();
  TIEGraphicBase(const TIEGraphicBase&) = delete;
  TIEGraphicBase& operator=(const TIEGraphicBase&) = delete;

  TImageIO& IO() { return *fio; }
  TIEBitmap& IEBitmap() { return *bmp; }
  const TIEBitmap& IEBitmap() const { return *bmp; }
  // File-type code used for loading and saving (0 for the base class).
  virtual TIOFileType FileType() const { return 0; }
  // Filter for drawing; rfNone (nearest neighbour, fast) at creation.
  TResampleFilter ResampleFilter = rfNone;

  // Copies the other picture's pixels (Assign) or gives this one's to it (AssignTo).
  void Assign(const TIEGraphicBase& Source);
  void AssignTo(TIEGraphicBase& Dest) const;
  bool GetEmpty() const { return false; }
  int GetWidth() const { return bmp->Width(); }
  int GetHeight() const { return bmp->Height(); }
  void SetWidth(int Value) { bmp->SetWidth(Value); }
  void SetHeight(int Value) { bmp->SetHeight(Value); }

  // In this picture's format; false when the front end failed (Aborting).
  bool LoadFromStream(TStream& Stream);
  bool SaveToStream(TStream& Stream);
  // The stored form: a little-endian 32-bit size, then the picture as SaveToStream writes it.
  bool WriteData(TStream& Stream);
  // Reads the stored form; the picture's reader sees only the stored bytes, and the stream ends
  // after them whatever the reader consumed. A size of 0 loads nothing (true).
  bool ReadData(TStream& Stream);

  // Called after the pixels changed (the toolkit side repaints).
  std::function<void()> OnChanged;

private:
  void Changed() {
    if (OnChanged) OnChanged();
  }
  std::unique_ptr<TIEBitmap> bmp;  // declared first: fio works on it
  std::unique_ptr<TImageIO> fio;
};

template <TIOFileType Type>
class TIEGraphicOf : public TIEGraphicBase {
public:
  TIOFileType FileType() const override { return Type; }
};
using TIETIFFImage = TIEGraphicOf<ioTIFF>;
using TIEGIFImage = TIEGraphicOf<ioGIF>;
using TIEJpegImage = TIEGraphicOf<ioJPEG>;
using TIEPCXImage = TIEGraphicOf<ioPCX>;
using TIEBMPImage = TIEGraphicOf<ioBMP>;
using TIEPNGImage = TIEGraphicOf<ioPNG>;
using TIETGAImage = TIEGraphicOf<ioTGA>;
using TIEPXMImage = TIEGraphicOf<ioPXM>;
using TIEJP2Image = TIEGraphicOf<ioJP2>;
using TIEJ2KImage = TIEGraphicOf<ioJ2K>;
using TIEPSDImage = TIEGraphicOf<ioPSD>;

// One registered extension of a picture class.
struct TIEPictureFormat {
  const char* Extension;    // upper case, no dot
  const char* Description;
  TIOFileType FileType;
  std::unique_ptr<TIEGraphicBase> (*Create)();
};

// Every extension of the eleven classes in registration order ("BMP" is left to the toolkit).
const std::vector<TIEPictureFormat>& PictureFormats();
// Registration happens on the main thread; lookups may come from any thread.
void RegisterPictureFormats();
void UnregisterPictureFormats() noexcept;
bool PictureFormatsRegistered();
// The registered format of a file name's extension (any case), or null (also while unregistered).
const TIEPictureFormat* PictureFormatByExtension(const std::filesystem::path& FileName);
// A new picture of the class registered for the extension, or null.
std::unique_ptr<TIEGraphicBase> CreatePictureForFile(const std::filesystem::path& FileName);
