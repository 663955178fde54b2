// Content detection: names the type of a stream or file from its first bytes.
#include <array>
#include <cstring>
#include <system_error>

#include "imageio/jpeg.h"
#include "imageio/registry.h"
#include "imageio/tiff_write.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace {

using TIEStreamTest = bool (*)(TStream&);
using TIEFrameCounter = int (*)(const std::filesystem::path&);

// Content tests and frame counters that belong to the formats' own modules. A slot stays null
// (the format is not recognised) until its module lands and plugs its routine in here.
constexpr TIEStreamTest kIsHdPhotoStream = IsHdPhotoStream;  // HD Photo
constexpr TIEStreamTest kIsTiffStream = IsTiffStream;
constexpr TIEStreamTest kIsCameraRawTiffStream = IsCameraRawTiffStream;
constexpr TIEStreamTest kIsPngStream = nullptr;            // PNG
constexpr TIEStreamTest kIsDicomStream = nullptr;          // DICOM
constexpr TIEStreamTest kIsIcoStream = nullptr;            // icons
constexpr TIEStreamTest kIsCurStream = nullptr;            // cursors
constexpr TIEStreamTest kIsTgaStream = nullptr;            // Targa
constexpr TIEStreamTest kIsPxmStream = nullptr;            // PBM/PGM/PPM
constexpr TIEStreamTest kIsJp2Stream = nullptr;            // JPEG 2000
constexpr TIEStreamTest kIsJ2kStream = nullptr;            // JPEG 2000
constexpr TIEStreamTest kIsDcxStream = nullptr;            // DCX
constexpr TIEStreamTest kIsWmfStream = nullptr;            // metafiles
constexpr TIEStreamTest kIsEmfStream = nullptr;            // metafiles
constexpr TIEStreamTest kIsPsdStream = nullptr;            // PSD
constexpr TIEStreamTest kIsLayersStream = nullptr;         // layered-image file
constexpr TIEStreamTest kFindJpegSoi = IsJpegStream;  // FF D8 FF in the first 150 positions
constexpr TIEStreamTest kIsCameraRawStream = nullptr;      // camera raw

constexpr TIEFrameCounter kTiffPageCount = static_cast<int (*)(const std::filesystem::path&)>(GetTiffImageCount);
constexpr TIEFrameCounter kGifFrameCount = nullptr;   // GIF
constexpr TIEFrameCounter kIcoImageCount = nullptr;   // icons
constexpr TIEFrameCounter kPdfPageCount = nullptr;    // PDF
constexpr TIEFrameCounter kDcxPageCount = nullptr;    // DCX
constexpr TIEFrameCounter kDicomFrameCount = nullptr; // DICOM
constexpr TIEFrameCounter kHdpFrameCount = nullptr;   // HD Photo

// Runs a test at position p and puts the position back, whatever happens.
bool ProbeAt(TStream& s, int64_t p, TIEStreamTest test) {
  if (!test) return false;
  bool yes = false;
  try {
    s.SetPosition(p);
    yes = test(s);
  } catch (...) {
    yes = false;
  }
  s.SetPosition(p);
  return yes;
}

// Reads up to n bytes at the current position into a zero-filled buffer; returns the count.
template <size_t N>
int64_t ReadHead(TStream& s, std::array<uint8_t, N>& buf) {
  buf.fill(0);
  int64_t got = s.Read(buf.data(), int64_t(N));
  return got < 0 ? 0 : got;
}

}  // namespace

bool IsAviStream(TStream& Stream) {
  int64_t p = Stream.Position();
  std::array<uint8_t, 12> h;
  bool yes = ReadHead(Stream, h) == 12 && std::memcmp(h.data(), "RIFF", 4) == 0 &&
             std::memcmp(h.data() + 8, "AVI ", 4) == 0;
  Stream.SetPosition(p);
  return yes;
}

bool IsIevStream(TStream& Stream) {
  int64_t p = Stream.Position();
  std::array<uint8_t, 4> h;
  bool yes = ReadHead(Stream, h) == 4 && std::memcmp(h.data(), "IEV", 3) == 0 && h[3] >= '1' && h[3] <= 'U';
  Stream.SetPosition(p);
  return yes;
}

bool IsAllStream(TStream& Stream) {
  int64_t p = Stream.Position();
  int64_t rem = Stream.Size() - p;
  std::array<uint8_t, 4> h;
  bool yes = false;
  if (ReadHead(Stream, h) == 4) {
    int32_t off = int32_t(uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24);
    // The objects' offset must lie inside the stream (a negative one would point before it).
    yes = off >= 0 && off < rem && ProbeAt(Stream, p + 4, kIsLayersStream) && ProbeAt(Stream, p + off, IsIevStream);
  }
  Stream.SetPosition(p);
  return yes;
}

TIOFileType DetectStreamType(TStream& Stream) {
  int64_t p = 0;
  try {
    p = Stream.Position();
  } catch (...) {
    return 0;
  }
  TIOFileType result = 0;
  try {
    // Guards count the bytes from p, not the whole stream: a short tail must not pass.
    const int64_t rem = Stream.Size() - p;
    std::array<uint8_t, 16> h;
    const int64_t got = ReadHead(Stream, h);
    Stream.SetPosition(p);
    auto tagIs = [&](const char* tag) {  // tag text followed by a NUL byte
      size_t n = std::strlen(tag);
      return got > int64_t(n) && std::memcmp(h.data(), tag, n) == 0 && h[n] == 0;
    };
    auto probes = [&]() -> TIOFileType {
      if (rem > 12 && tagIs("JFIF")) return ioJPEG;
      if (rem > 13 && got >= 3 && std::memcmp(h.data(), "GIF", 3) == 0) return ioGIF;
      if (rem > 12 && tagIs("PCX2")) return ioPCX;
      if (rem > 4 && tagIs("PCX")) return ioPCX;
      if (rem > 14 && got >= 2 && h[0] == 'B' && h[1] == 'M') return ioBMP;
      if (rem > 128 && got >= 2 && h[0] == 0x0A && h[1] <= 5) return ioPCX;
      if (rem > 12 && tagIs("TIFF")) return ioTIFF;
      if (ProbeAt(Stream, p, kIsHdPhotoStream)) return ioHDP;
      if (ProbeAt(Stream, p, kIsTiffStream) && !ProbeAt(Stream, p, kIsCameraRawTiffStream)) return ioTIFF;
      if (rem > 8 && ProbeAt(Stream, p, kIsPngStream)) return ioPNG;
      static constexpr struct {
        TIEStreamTest test;
        TIOFileType type;
      } kMiddle[] = {
          {kIsDicomStream, ioDICOM}, {kIsIcoStream, ioICO}, {kIsCurStream, ioCUR},   {kIsTgaStream, ioTGA},
          {kIsPxmStream, ioPXM},     {kIsJp2Stream, ioJP2}, {kIsJ2kStream, ioJ2K},   {IsAviStream, ioAVI},
          {kIsDcxStream, ioDCX},     {kIsWmfStream, ioWMF}, {kIsEmfStream, ioEMF},   {kIsPsdStream, ioPSD},
          {IsIevStream, ioIEV},      {kIsLayersStream, ioLYR}, {IsAllStream, ioALL}, {kFindJpegSoi, ioJPEG},
      };
      for (const auto& m : kMiddle)
        if (ProbeAt(Stream, p, m.test)) return m.type;
      if (TIEFileFormatList* rows = FileFormats()) {
        for (auto& row : *rows) {
          if (!row->TryFunction) continue;
          bool yes = false;
          try {
            Stream.SetPosition(p);
            yes = row->TryFunction(Stream, row->FileType);
          } catch (...) {
          }
          Stream.SetPosition(p);
          if (yes) return row->FileType;
        }
      }
      if (ProbeAt(Stream, p, kIsCameraRawStream)) return ioRAW;
      return 0;
    };
    result = probes();
  } catch (...) {
    result = 0;
  }
  try {
    Stream.SetPosition(p);
  } catch (...) {
  }
  return result;
}

TIOFileType DetectFileType(const std::filesystem::path& FileName, bool CheckExtension) {
  if (FileName.empty()) return 0;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(FileName, ec)) return 0;
  TIOFileType t = 0;
  try {
    TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    TIEBufferedReadStream bs(fs, 8192);
    t = DetectStreamType(bs);
  } catch (...) {
    t = 0;
  }
  TIEFileFormatInfo* row = FormatInfoByExtension(IEExtractFileExtLower(FileName));
  if (row && row->FileType == ioRAW && t == ioTIFF) t = ioRAW;
  if (row && !row->InternalFormat) return row->FileType;
  if (CheckExtension && t != 0) {
    if (!row) return 0;
    // Icons and cursors may carry each other's extension; any other mismatch is refused.
    if ((t == ioICO || t == ioCUR) && (row->FileType == ioICO || row->FileType == ioCUR)) return row->FileType;
    if (row->FileType != t) return 0;
  }
  return t;
}

int FileFrameCount(const std::filesystem::path& FileName) {
  TIEFileFormatInfo* row = FormatInfoByExtension(IEExtractFileExtLower(FileName));
  // Video and files without a row need media support, which this build does not have.
  if (!row || row->FileType == 0 || row->FileType == ioAVI) return 0;
  auto count = [&](TIEFrameCounter c) {
    if (!c) return 0;
    try {
      return c(FileName);
    } catch (...) {
      return 0;
    }
  };
  switch (row->FileType) {
    case ioTIFF: return count(kTiffPageCount);
    case ioGIF: return count(kGifFrameCount);
    case ioICO: return count(kIcoImageCount);
    case ioPDF: return count(kPdfPageCount);
    case ioDCX: return count(kDcxPageCount);
    case ioDICOM: return count(kDicomFrameCount);
    case ioHDP: return count(kHdpFrameCount);
    default: return 1;
  }
}
