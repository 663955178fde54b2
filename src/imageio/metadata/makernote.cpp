#include "imageio/metadata/makernote.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/byteorder.h"

namespace {

struct TRow {
  const char* sig;
  size_t len;
  TIEMakerNoteBase base;
  TIEMakerNoteHeader header;
  TIEMakerNoteByteOrder order;
};

// Searched in this order; the first signature that matches the note's first bytes wins.
constexpr TRow kRows[] = {
    {"SONY CAM \0\0\0", 12, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"SONY DSC \0\0\0", 12, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Nikon\0\x02\x10\0\0", 10, iemnTIFFHeader, iemnTIFF, ieboFromTIFFHeader},
    {"QVC\0\0\0", 6, iemnAbsolute, iemnNONE, ieboBigEndian},
    {"EPSON\0\x01\0", 8, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Nikon\0\x01\0", 8, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Panasonic\0\0\0", 12, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"FUJIFILM", 8, iemnTIFFHeader, iemnIFDOFFSET, ieboLittleEndian},
    {"LEICA\0\0\0", 8, iemnTIFFHeader, iemnNONE, ieboFromEXIF},
    {"OLYMP\0\x02\0", 8, iemnEXIFSegment, iemnNONE, ieboFromEXIF},
};

TIEEXIFMakerNoteDeviceInfo Recognise(const uint8_t* note, size_t size) {
  TIEEXIFMakerNoteDeviceInfo info;
  for (const TRow& r : kRows) {
    const size_t n = std::min(size, r.len);
    if (std::memcmp(note, r.sig, n) == 0) {
      info.signature.assign(r.sig, r.len);
      info.base = r.base;
      info.headerType = r.header;
      info.byteOrder = r.order;
      return info;
    }
  }
  return info;  // default row: no signature, absolute offsets, the EXIF block's byte order
}

void Put16(uint8_t* p, uint16_t v, bool le) {
  if (le) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  } else {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  }
}
void Put32(uint8_t* p, uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) p[le ? i : 3 - i] = uint8_t(v >> (8 * i));
}

// Reverses the byte order of n values of a field type in place (text and byte types stay).
void SwapValues(uint8_t* p, int64_t n, int type) {
  int unit;
  switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
      unit = 2;
      break;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
      unit = 4;
      break;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
      unit = 4;
      n *= 2;
      break;
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
      unit = 8;
      break;
    default:
      return;
  }
  for (int64_t i = 0; i < n; ++i) std::reverse(p + i * unit, p + (i + 1) * unit);
}

// Values that fit in the 4-byte field sit there; swap them where they are.
void SwapInline(uint8_t* field, int type, uint32_t count) {
  const int ts = TiffTypeSize(type);
  if (ts <= 0 || ts > 4) return;
  SwapValues(field, std::min<int64_t>(count, 4 / ts), type);
}

}  // namespace

TIETagsHandler::TIETagsHandler() { ResetReader(); }

void TIETagsHandler::ResetReader() {
  fIFD.Clear();
  fIFD.Stream = &fData;
  fIFD.LittleEndian = true;
  fIFD.StreamBase = 0;
  fIFD.IsBigTIFF = false;
  fIFD.DataPosSize = 4;
}

void TIETagsHandler::Clear() {
  fUnparsedData.clear();
  fUnparsedData.shrink_to_fit();
  fEXIFMakerInfo = TIEEXIFMakerNoteDeviceInfo();
  fData.Clear();
  fData.Bytes().shrink_to_fit();
  ResetReader();
}

void TIETagsHandler::Assign(const TIETagsHandler& Source) {
  if (&Source == this) return;
  Clear();
  fData.Bytes() = Source.fData.Bytes();
  Update();
  fUnparsedData = Source.fUnparsedData;
  fEXIFMakerInfo = Source.fEXIFMakerInfo;
}

void TIETagsHandler::SetUnparsedData(const void* data, int32_t length) {
  if (!data || length <= 0) {
    fUnparsedData.clear();
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  fUnparsedData.assign(p, p + length);
}

void TIETagsHandler::Update() {
  ResetReader();
  const std::vector<uint8_t>& d = fData.Bytes();
  if (d.size() < 2) return;
  const size_t n = std::min<size_t>(LoadLE16(d.data()), (d.size() - 2) / 12);
  fIFD.IFD.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = d.data() + 2 + 12 * i;
    TTIFFTAG& t = fIFD.IFD[i];
    t.IdTag = LoadLE16(e);
    t.DataType = LoadLE16(e + 2);
    t.DataNum = LoadLE32(e + 4);
    std::memcpy(&t.DataPos, e + 8, 4);  // inline values keep their (little-endian) bytes
    if (TiffTypeSize(t.DataType) * uint64_t(t.DataNum) > 4) t.DataPos = LoadLE32(e + 8);
  }
  fIFD.NumTags = int(n);
}

void TIETagsHandler::ReadFromStream(TStream& Stream, int64_t size, bool littleEndian, int64_t exifSegmentPos,
                                    const TIETagsHandlerAddTagFunc& addTagFunc) {
  Clear();
  if (size <= 1) return;
  try {
    const int64_t P = Stream.Position();
    // A note cannot be longer than what the stream holds after it.
    size = std::min(size, Stream.Size() - P);
    if (size <= 1) return;
    fUnparsedData.resize(size_t(size));
    if (Stream.Read(fUnparsedData.data(), size) != size) {
      Clear();
      return;
    }
    const uint8_t* note = fUnparsedData.data();
    fEXIFMakerInfo = Recognise(note, size_t(size));
    const int64_t S = int64_t(fEXIFMakerInfo.signature.size());

    int64_t ifd = S, H = 0;
    switch (fEXIFMakerInfo.headerType) {
      case iemnTIFF:
        if (S + 8 > size) {
          Clear();
          return;
        }
        std::memcpy(fEXIFMakerInfo.TIFFHeader.data(), note + S, 8);
        ifd = S + 8;
        H = S;
        break;
      case iemnIFDOFFSET:
        if (S + 4 > size) {
          Clear();
          return;
        }
        ifd = LoadLE32(note + S);
        break;
      case iemnNONE:
        break;
    }

    bool le = littleEndian;
    switch (fEXIFMakerInfo.byteOrder) {
      case ieboFromTIFFHeader:
        le = fEXIFMakerInfo.TIFFHeader[0] == 'I' && fEXIFMakerInfo.TIFFHeader[1] == 'I';
        break;
      case ieboLittleEndian:
        le = true;
        break;
      case ieboBigEndian:
        le = false;
        break;
      case ieboFromEXIF:
        break;
    }

    if (ifd < 0 || ifd + 2 > size) {
      Clear();
      return;
    }
    const int64_t count = LoadOrdered16(note + ifd, !le);
    if (count > kMaxEntries || size < count * 12) {
      Clear();
      return;
    }
    // Only entries wholly inside the note are taken.
    const int64_t fit = (size - ifd - 2) / 12;
    const int64_t n = std::min(count, fit);

    // Out-of-line copies are bounded so that entries sharing one big block cannot blow up the
    // repacked form.
    const int64_t dataBudget = 2 * size + 65536;
    int64_t dataUsed = 0;

    std::vector<uint8_t>& out = fData.Bytes();
    out.assign(size_t(2 + 12 * n), 0);
    Put16(out.data(), uint16_t(n), true);
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* raw = note + ifd + 2 + 12 * i;
      if (addTagFunc) addTagFunc(P + ifd + 2 + 12 * i, le, raw);
      const uint16_t tag = LoadOrdered16(raw, !le);
      const uint16_t type = LoadOrdered16(raw + 2, !le);
      uint32_t cnt = LoadOrdered32(raw + 4, !le);
      uint8_t field[4];
      std::memcpy(field, raw + 8, 4);
      const int64_t bytes = int64_t(TiffTypeSize(type)) * int64_t(cnt);
      if (bytes > 4) {
        const int64_t value = LoadOrdered32(raw + 8, !le);
        int64_t at;
        switch (fEXIFMakerInfo.base) {
          case iemnAbsolute:
            at = value - P;
            break;
          case iemnTIFFHeader:
            at = value + H;
            break;
          default:
            at = value - exifSegmentPos;
            break;
        }
        if (at < 0 || at > size || bytes > size - at || dataUsed + bytes > dataBudget) {
          cnt = 0;
          std::memset(field, 0, 4);
        } else {
          const size_t pos = out.size();
          out.insert(out.end(), note + at, note + at + bytes);
          if (!le) SwapValues(out.data() + pos, cnt, type);
          dataUsed += bytes;
          Put32(field, uint32_t(pos), true);
        }
      } else if (!le) {
        SwapInline(field, type, cnt);
      }
      uint8_t* e = out.data() + 2 + 12 * i;
      Put16(e, tag, true);
      Put16(e + 2, type, true);
      Put32(e + 4, cnt, true);
      std::memcpy(e + 8, field, 4);
    }
    fData.Seek(0, soEnd);
    Update();
  } catch (...) {
    Clear();
  }
}

int64_t TIETagsHandler::WriteToStream(TStream& Stream, int64_t exifSegmentPos) const {
  const std::vector<uint8_t>& d = fData.Bytes();
  if (d.size() < 2) return 0;
  const int64_t n = std::min<int64_t>(LoadLE16(d.data()), int64_t(d.size() - 2) / 12);
  if (n <= 0) return 0;
  const TIEEXIFMakerNoteDeviceInfo& info = fEXIFMakerInfo;
  const int64_t B = Stream.Position();
  const int64_t S = int64_t(info.signature.size());

  // Entries go out in the order the note is read back in: a TIFF header's order, the row's
  // fixed order, else little-endian (the order of the EXIF blocks written here).
  bool le = true;
  if (info.headerType == iemnTIFF)
    le = info.TIFFHeader[0] == 'I' && info.TIFFHeader[1] == 'I';
  else if (info.byteOrder == ieboBigEndian)
    le = false;
  // Offsets of the TIFF-header kind count from the embedded header, or from the note's start
  // when there is none (as they are read).
  const int64_t H = info.headerType == iemnTIFF ? S : 0;
  auto offsetFor = [&](int64_t x) -> int64_t {  // x: position inside the note
    switch (info.base) {
      case iemnAbsolute:
        return B + x;
      case iemnTIFFHeader:
        return x - H;
      default:
        return B + x + exifSegmentPos;
    }
  };
  auto fits32 = [](int64_t v) { return v >= 0 && v <= int64_t(std::numeric_limits<uint32_t>::max()); };

  std::vector<uint8_t> out(info.signature.begin(), info.signature.end());
  if (info.headerType == iemnTIFF) {
    const size_t h = out.size();
    out.insert(out.end(), info.TIFFHeader.begin(), info.TIFFHeader.end());
    const int64_t ifdOff = offsetFor(S + 8);
    if (!fits32(ifdOff)) return 0;
    Put32(out.data() + h + 4, uint32_t(ifdOff), le);
  } else if (info.headerType == iemnIFDOFFSET) {
    out.resize(out.size() + 4);
    Put32(out.data() + S, uint32_t(S + 4), true);
  }
  const size_t ifdAt = out.size();
  out.resize(ifdAt + 2 + 12 * size_t(n) + 4, 0);
  Put16(out.data() + ifdAt, uint16_t(n), le);

  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* src = d.data() + 2 + 12 * i;
    const uint16_t tag = LoadLE16(src);
    const uint16_t type = LoadLE16(src + 2);
    uint32_t cnt = LoadLE32(src + 4);
    uint8_t field[4];
    std::memcpy(field, src + 8, 4);
    const int64_t bytes = int64_t(TiffTypeSize(type)) * int64_t(cnt);
    if (bytes > 4) {
      const int64_t from = LoadLE32(src + 8);
      bool ok = from <= int64_t(d.size()) && bytes <= int64_t(d.size()) - from;
      if (ok && int64_t(out.size()) + bytes >= kMaxWrittenSize) return 0;  // too large to keep
      if (ok) {
        if ((B + int64_t(out.size())) & 1) out.push_back(0);
        const int64_t x = int64_t(out.size());
        const int64_t value = offsetFor(x);
        ok = fits32(value);
        if (ok) {
          out.insert(out.end(), d.begin() + from, d.begin() + from + bytes);
          if (!le) SwapValues(out.data() + x, cnt, type);
          Put32(field, uint32_t(value), le);
        }
      }
      if (!ok) {
        // Values we do not hold are not pointed at.
        cnt = 0;
        std::memset(field, 0, 4);
      }
    } else if (!le) {
      SwapInline(field, type, cnt);
    }
    uint8_t* e = out.data() + ifdAt + 2 + 12 * i;
    Put16(e, tag, le);
    Put16(e + 2, type, le);
    Put32(e + 4, cnt, le);
    std::memcpy(e + 8, field, 4);
  }

  if (int64_t(out.size()) >= kMaxWrittenSize) return 0;
  const int64_t written = Stream.Write(out.data(), int64_t(out.size()));
  if (written != int64_t(out.size())) {
    Stream.SetPosition(B);
    return 0;
  }
  return written;
}

bool TIETagsHandler::TagExists(uint16_t tag) const { return fIFD.FindTAG(tag) >= 0; }

int64_t TIETagsHandler::TagLength(uint16_t tag) const {
  const int i = fIFD.FindTAG(tag);
  return i < 0 ? 0 : fIFD.GetDataLengthInBytes(i);
}

int64_t TIETagsHandler::GetIntegerIndexed(uint16_t tag, int64_t index) const { return fIFD.ReadInteger(tag, index, 0); }

double TIETagsHandler::GetRationalIndexed(uint16_t tag, int64_t index) const { return fIFD.ReadRational(tag, index, 0); }

std::vector<int64_t> TIETagsHandler::GetIntegerArray(uint16_t tag) const {
  std::vector<int64_t> v;
  fIFD.ReadArrayIntegers(v, tag);
  return v;
}

std::vector<uint8_t> TIETagsHandler::GetRawData(uint16_t tag) const {
  std::vector<uint8_t> v;
  fIFD.ReadRawDataAsArrayOfByte(tag, v);
  return v;
}

std::string TIETagsHandler::GetString(uint16_t tag) const { return fIFD.ReadString(tag, true); }

std::string TIETagsHandler::GetMiniString(uint16_t tag) const { return fIFD.ReadString(tag, true); }

bool TIETagsHandlerRelocator::Relocate() {
  struct TEntry {
    int64_t pos;
    bool le;
    uint8_t raw[12];
  };
  std::vector<TEntry> entries;
  if (Position < 0 || Position >= Stream.Size()) return false;
  Stream.SetPosition(Position);
  const int64_t size = Size >= 0 ? Size : Stream.Size() - Position;
  TagsHandler.ReadFromStream(Stream, size, LittleEndian, 0, [&](int64_t pos, bool le, const uint8_t* tag) {
    TEntry e{pos, le, {}};
    std::memcpy(e.raw, tag, 12);
    entries.push_back(e);
  });
  if (TagsHandler.IsEmpty()) return false;
  // Offsets counted from the note itself do not change when the note moves.
  if (TagsHandler.EXIFMakerInfo().base == iemnTIFFHeader) return true;
  std::vector<std::pair<int64_t, uint32_t>> moved;
  for (const TEntry& e : entries) {
    const int64_t bytes = int64_t(TiffTypeSize(LoadOrdered16(e.raw + 2, !e.le))) * LoadOrdered32(e.raw + 4, !e.le);
    if (bytes <= 4) continue;
    const int64_t v = int64_t(LoadOrdered32(e.raw + 8, !e.le)) + Offset;
    if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max())) return false;
    moved.emplace_back(e.pos + 8, uint32_t(v));
  }
  for (const auto& [pos, v] : moved) {
    uint8_t b[4];
    Put32(b, v, entries.front().le);
    Stream.SetPosition(pos);
    if (Stream.Write(b, 4) != 4) return false;
  }
  return true;
}
