// Content detection: names the type of a stream or file from its first bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "imageio/format_module.h"
#include "imageio/registry.h"
#include "imageio/tiff/tiff_write.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace {

// The installed module's content test of a file type, or null (not recognised).
TIEStreamTest TestOf(TIOFileType t) {
  const TIEFormatModule* m = FormatModule(t);
  return m ? m->IsStream : nullptr;
}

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
    yes = off >= 0 && off < rem && ProbeAt(Stream, p + 4, TestOf(ioLYR)) && ProbeAt(Stream, p + off, IsIevStream);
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
      // HD Photo files have a TIFF-like header, and camera files TIFF structure: both before TIFF.
      if (ProbeAt(Stream, p, IsHdPhotoStream)) return ioHDP;
      // A TIFF header whose directory cannot be found is a damaged TIFF, never another format
      // (a JPEG strip near the start would otherwise pass the JPEG test).
      const bool tiffHeader = got >= 4 && ((h[0] == 'I' && h[1] == 'I' && (h[2] == 42 || h[2] == 43) && h[3] == 0) ||
                                           (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && (h[3] == 42 || h[3] == 43)));
      if ((tiffHeader || ProbeAt(Stream, p, TestOf(ioTIFF))) && !ProbeAt(Stream, p, IsCameraRawTiffStream))
        return ioTIFF;
      if (rem > 8 && ProbeAt(Stream, p, TestOf(ioPNG))) return ioPNG;
      // The order of the remaining tests; the video and vector files' tests are the registry's own.
      static constexpr struct {
        TIOFileType type;
        TIEStreamTest own;
      } kMiddle[] = {
          {ioDICOM, nullptr}, {ioICO, nullptr}, {ioCUR, nullptr}, {ioTGA, nullptr},       {ioPXM, nullptr},
          {ioJP2, nullptr},   {ioJ2K, nullptr}, {ioAVI, IsAviStream}, {ioDCX, nullptr},   {ioWMF, nullptr},
          {ioEMF, nullptr},   {ioPSD, nullptr}, {ioIEV, IsIevStream}, {ioLYR, nullptr},   {ioALL, IsAllStream},
          {ioJPEG, nullptr},  // an SOI within the first 150 bytes
      };
      for (const auto& m : kMiddle)
        if (ProbeAt(Stream, p, m.own ? m.own : TestOf(m.type))) return m.type;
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
      if (ProbeAt(Stream, p, TestOf(ioRAW))) return ioRAW;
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
  // Videos: the frames their stream holds, from the media back end (0 without it).
  if (IEMediaFileType(FileName) != 0) return int(std::clamp<int64_t>(IEMediaFrameCount(FileName), 0, INT32_MAX));
  TIEFileFormatInfo* row = FormatInfoByExtension(IEExtractFileExtLower(FileName));
  if (!row || row->FileType == 0) return 0;
  const TIEFormatModule* m = FormatModule(row->FileType);
  if (m && m->FrameCount) {
    try {
      return m->FrameCount(FileName);
    } catch (...) {
      return 0;
    }
  }
  switch (row->FileType) {
    // Multi-image formats that cannot be counted in this build.
    case ioTIFF: case ioGIF: case ioICO: case ioPDF: case ioDCX: case ioDICOM: case ioHDP: return 0;
    default: return 1;
  }
}
