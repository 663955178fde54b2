#include "imageio/metadata/makernote.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/byteorder.h"

namespace {

struct TRow {
  const char* sig;
  size_t len;  // bytes of the note that form its signature
  TIEMakerNoteBase base;
  TIEMakerNoteHeader header;
  TIEMakerNoteByteOrder order;
  size_t match = 0;  // bytes compared (0: the whole signature); the rest is the note's own
  int bomAt = -1;    // where an "II"/"MM" mark inside the signature gives the byte order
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
    // Variants of the rows above and other makers' headers in front of an ordinary IFD.
    {"Nikon\0\x02", 10, iemnTIFFHeader, iemnTIFF, ieboFromTIFFHeader, 7},
    {"OLYMP\0\x01\0", 8, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"OLYMPUS\0", 12, iemnTIFFHeader, iemnNONE, ieboFromEXIF, 8, 8},
    {"OM SYSTEM\0\0\0", 16, iemnTIFFHeader, iemnNONE, ieboFromEXIF, 12, 12},
    {"SANYO\0\x01\0", 8, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"RICOH\0\0\0", 8, iemnAbsolute, iemnNONE, ieboFromEXIF},
    {"Ricoh", 8, iemnAbsolute, iemnNONE, ieboFromEXIF, 5},
    {"SIGMA\0\0\0", 10, iemnAbsolute, iemnNONE, ieboFromEXIF, 8},
    {"FOVEON\0\0", 10, iemnAbsolute, iemnNONE, ieboFromEXIF, 8},
    {"GENIC\0", 18, iemnAbsolute, iemnNONE, ieboFromEXIF, 6},
    {"GE\0\0", 18, iemnAbsolute, iemnNONE, ieboFromEXIF, 4},
    {"MOT\0", 8, iemnAbsolute, iemnNONE, ieboFromEXIF, 4},
    {"AOC\0", 6, iemnAbsolute, iemnNONE, ieboFromEXIF, 4, 4},
    {"PENTAX \0", 10, iemnTIFFHeader, iemnNONE, ieboFromEXIF, 8, 8},
    {"Apple iOS\0", 14, iemnTIFFHeader, iemnNONE, ieboBigEndian, 10},
    {"JVC ", 4, iemnAbsolute, iemnNONE, ieboFromEXIF},
};

TIEEXIFMakerNoteDeviceInfo Recognise(const uint8_t* note, size_t size) {
  TIEEXIFMakerNoteDeviceInfo info;
  for (const TRow& r : kRows) {
    const size_t m = r.match ? r.match : r.len;
    if (size < r.len && r.match) continue;
    const size_t n = std::min(size, m);
    if (std::memcmp(note, r.sig, n) == 0) {
      info.signature.assign(reinterpret_cast<const char*>(note), std::min(size, r.len));
      info.base = r.base;
      info.headerType = r.header;
      info.byteOrder = r.order;
      if (r.bomAt >= 0 && size >= size_t(r.bomAt) + 2) {
        if (note[r.bomAt] == 'I' && note[r.bomAt + 1] == 'I') info.byteOrder = ieboLittleEndian;
        if (note[r.bomAt] == 'M' && note[r.bomAt + 1] == 'M') info.byteOrder = ieboBigEndian;
      }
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

// A note that takes its byte order from the EXIF block around it may have been carried into a
// block of the other order (and is kept in its own): its entry count tells. The order given is
// kept unless its count is impossible and the other order's is not.
bool NoteOrder(const uint8_t* note, int64_t size, int64_t ifd, bool le) {
  if (ifd < 0 || ifd + 2 > size) return le;
  auto plausible = [&](int64_t n) { return n >= 1 && n <= TIETagsHandler::kMaxEntries && ifd + 2 + 12 * n <= size; };
  if (plausible(LoadOrdered16(note + ifd, !le))) return le;
  return plausible(LoadOrdered16(note + ifd, le)) ? !le : le;
}

// How a note's bytes can be moved: opaque notes are copied as they are; a walkable IFD whose
// offsets count from the TIFF header (absolute) must have them moved with the note; offsets that
// count from a point inside the note stay valid wherever the note goes.
struct TNoteLayout {
  enum { Opaque, Absolute, Relative } kind = Opaque;
  bool le = true;
  int64_t start = 0;  // the IFD's position in the note
  int64_t rel = 0;    // for Relative: the note position offsets count from
  bool olympus = false;
  bool nikon = false;
  bool orderFromExif = false;  // the note has no byte order of its own
  bool unsigned_ = false;      // no signature in front of the directory
};

bool IsOlympusSubTag(uint16_t tag) {
  switch (tag) {
    case 0x2010: case 0x2020: case 0x2030: case 0x2031: case 0x2040: case 0x2050: case 0x3000:
      return true;
    default:
      return false;
  }
}

// Olympus keeps its sub-directories as blocks of undefined bytes, each an IFD whose offsets
// count like the note's own.
bool IsNoteSubBlock(const TNoteLayout& L, uint16_t tag, uint16_t type) {
  return L.olympus && type == TIFF_UNDEFINED && IsOlympusSubTag(tag);
}

bool IsNoteSubIfd(const TNoteLayout& L, uint16_t tag, uint16_t type, uint32_t cnt) {
  if (type == TIFF_IFD && cnt == 1) return true;
  if (L.nikon && (tag == 0x0011 || tag == 0x0e10) && type == TIFF_LONG && cnt == 1) return true;  // preview, scan
  if (!L.olympus || type != TIFF_LONG || cnt != 1) return false;
  switch (tag) {
    case 0x2010: case 0x2020: case 0x2030: case 0x2031: case 0x2040: case 0x2050: case 0x3000:
      return true;
    default:
      return false;
  }
}

// Entries whose value is an offset from the start of the file rather than a pointer to their
// data: Canon's original decision data offset (signature-less notes only).
bool IsInlineOffset(const TNoteLayout& L, uint16_t tag, uint16_t type, uint32_t cnt) {
  return L.unsigned_ && tag == 0x0083 && type == TIFF_LONG && cnt == 1;
}

// The original decision data open with four 0xFF bytes and a 32-bit version (1 to 3, in either
// byte order).
bool IsDecisionData(const std::vector<uint8_t>& note, int64_t x) {
  if (x < 0 || x + 8 > int64_t(note.size())) return false;
  const uint8_t* p = note.data() + x;
  if (p[0] != 0xFF || p[1] != 0xFF || p[2] != 0xFF || p[3] != 0xFF) return false;
  const uint32_t le = LoadOrdered32(p + 4, false), be = LoadOrdered32(p + 4, true);
  return (le >= 1 && le <= 3) || (be >= 1 && be <= 3);
}

// Where in the note the decision data of a file offset lie. `guess` is the offset taken from the
// note's origin in the TIFF structure; in a JPEG the structure starts some bytes into the file,
// so the data lie that far before: the nearest block at or before the guess. -1: not in the note.
int64_t DecisionDataAt(const std::vector<uint8_t>& note, int64_t guess) {
  for (int64_t x = std::min<int64_t>(guess, int64_t(note.size()) - 8); x >= 0; --x)
    if (IsDecisionData(note, x)) return x;
  return -1;
}

// Ricoh keeps a big-endian directory in an undefined block behind a 20-byte text; its offsets
// count like the note's own. The directory's position in the note, or -1.
constexpr char kRicohInfo[] = "[Ricoh Camera Info]";
int64_t InnerBigEndianIfd(const std::vector<uint8_t>& note, uint16_t tag, uint16_t type, int64_t x, int64_t bytes) {
  if (tag != 0x2001 || type != TIFF_UNDEFINED || bytes < 22 || x < 0 || x + bytes > int64_t(note.size())) return -1;
  return std::memcmp(note.data() + x, kRicohInfo, sizeof(kRicohInfo) - 1) == 0 ? x + 20 : -1;
}

// Counts the out-of-line values of the IFD at `start` that lie inside the note (in) and outside
// it (out) when offsets are read with `toNote` (offset -> note position). False when the bytes
// are no IFD.
template <typename F>
bool ProbeIfd(const uint8_t* note, int64_t size, int64_t start, bool le, bool strictTypes, F toNote, int& in, int& out) {
  if (start < 0 || start + 2 > size) return false;
  const int64_t count = LoadOrdered16(note + start, !le);
  if (count < 1 || count > TIETagsHandler::kMaxEntries || start + 2 + 12 * count > size) return false;
  const int64_t dirEnd = start + 2 + 12 * count;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* e = note + start + 2 + 12 * i;
    const uint16_t type = LoadOrdered16(e + 2, !le);
    const int ts = TiffTypeSize(type);
    if (ts <= 0 || type > TIFF_IFD) {
      if (strictTypes) return false;
      continue;
    }
    const int64_t bytes = int64_t(ts) * LoadOrdered32(e + 4, !le);
    if (bytes <= 4) continue;
    const int64_t x = toNote(int64_t(LoadOrdered32(e + 8, !le)));
    // A value never lies in the note's own header or directory: a reading that puts one there
    // counts from the wrong place.
    if (x >= dirEnd && x <= size && bytes <= size - x)
      ++in;
    else
      ++out;
  }
  return true;
}

// The displacement d (note position = offset + d) that puts every out-of-line value of the IFD
// at `start` inside the note, taking the one that starts the values right after the directory
// where several do. False when no displacement does, or there are no such values.
bool FitDelta(const uint8_t* note, int64_t size, int64_t start, bool le, int64_t& d) {
  if (start < 0 || start + 2 > size) return false;
  const int64_t count = LoadOrdered16(note + start, !le);
  if (count < 1 || count > TIETagsHandler::kMaxEntries || start + 2 + 12 * count > size) return false;
  int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  int64_t minOffset = std::numeric_limits<int64_t>::max();
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* e = note + start + 2 + 12 * i;
    const int ts = TiffTypeSize(LoadOrdered16(e + 2, !le));
    if (ts <= 0) continue;
    const int64_t bytes = int64_t(ts) * LoadOrdered32(e + 4, !le);
    if (bytes <= 4) continue;
    const int64_t o = LoadOrdered32(e + 8, !le);
    lo = std::max(lo, start + 2 + 12 * count - o);  // past the directory
    hi = std::min(hi, size - bytes - o);
    minOffset = std::min(minOffset, o);
  }
  if (minOffset == std::numeric_limits<int64_t>::max() || lo > hi) return false;
  const int64_t afterIfd = start + 2 + 12 * count + 4;
  d = std::clamp(afterIfd - minOffset, lo, hi);
  return true;
}

// `origin`: the note's own position in the offset space of its file (-1 unknown).
TNoteLayout FindLayout(const uint8_t* note, int64_t size, bool exifLE, int64_t origin) {
  TNoteLayout L;
  const TIEEXIFMakerNoteDeviceInfo info = Recognise(note, size_t(size));
  const int64_t S = int64_t(info.signature.size());
  int64_t H = 0;
  L.start = S;
  L.le = exifLE;
  L.olympus = info.signature.rfind("OLYMP", 0) == 0;
  L.nikon = info.signature.rfind("Nikon", 0) == 0;
  L.unsigned_ = S == 0;
  if (info.headerType == iemnTIFF) {
    if (S + 8 > size) return L;
    L.start = S + 8;
    H = S;
  } else if (info.headerType == iemnIFDOFFSET) {
    if (S + 4 > size) return L;
    L.start = LoadLE32(note + S);
  }
  L.orderFromExif = info.byteOrder == ieboFromEXIF;
  switch (info.byteOrder) {
    case ieboFromTIFFHeader: L.le = S + 1 < size && note[S] == 'I' && note[S + 1] == 'I'; break;
    case ieboLittleEndian: L.le = true; break;
    case ieboBigEndian: L.le = false; break;
    case ieboFromEXIF: L.le = NoteOrder(note, size, L.start, L.le); break;
  }
  const bool known = S > 0;
  int inA = 0, outA = 0, inR = 0, outR = 0;
  if (info.base == iemnTIFFHeader) {
    if (!ProbeIfd(note, size, L.start, L.le, !known, [&](int64_t v) { return v + H; }, inR, outR)) return L;
    L.kind = TNoteLayout::Relative;
    L.rel = H;
    return L;
  }
  // Offsets from the TIFF header; some cameras count them from the note instead.
  const bool isIfd = ProbeIfd(note, size, L.start, L.le, !known,
                              [&](int64_t v) { return origin < 0 ? int64_t(-1) : v - origin; }, inA, outA);
  if (!isIfd) return L;
  ProbeIfd(note, size, L.start, L.le, !known, [&](int64_t v) { return v; }, inR, outR);
  int64_t delta = 0;
  if (origin >= 0 && outA == 0) {
    L.kind = TNoteLayout::Absolute;
  } else if (outR == 0 && inR > inA) {
    L.kind = TNoteLayout::Relative;
  } else if (inA == 0 && FitDelta(note, size, L.start, L.le, delta)) {
    // Offsets that count from some other point of the note (past its header, say): every value
    // lies inside it from there, so the note keeps them wherever it goes.
    L.kind = TNoteLayout::Relative;
    L.rel = delta;
  } else if ((known || inA > 0) && origin >= 0) {
    L.kind = TNoteLayout::Absolute;  // the entries that point outside are dropped when moved
  }
  return L;
}

// One entry of a note's IFD, as the offset walks below see it.
struct TNoteEntry {
  uint8_t* e;  // the 12 bytes of the entry
  uint16_t tag, type;
  uint32_t cnt;
  int64_t bytes;  // the value's size
  bool sub;       // the value is a sub-IFD
};

// Calls Visit for each entry of a known type of the IFD at `start`; an IFD too deep, out of the
// note or with more entries than it can hold is left alone.
template <class F>
void ForEachNoteEntry(std::vector<uint8_t>& note, const TNoteLayout& L, int64_t start, int depth, F&& Visit) {
  const int64_t size = int64_t(note.size());
  if (depth > 4 || start < 0 || start + 2 > size) return;
  const int64_t count = LoadOrdered16(note.data() + start, !L.le);
  if (count > TIETagsHandler::kMaxEntries || start + 2 + 12 * count > size) return;
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* e = note.data() + start + 2 + 12 * i;
    const uint16_t tag = LoadOrdered16(e, !L.le);
    const uint16_t type = LoadOrdered16(e + 2, !L.le);
    const uint32_t cnt = LoadOrdered32(e + 4, !L.le);
    const int ts = TiffTypeSize(type);
    if (ts <= 0) continue;
    Visit(TNoteEntry{e, tag, type, cnt, int64_t(ts) * cnt, IsNoteSubIfd(L, tag, type, cnt)});
  }
}

// Moves the absolute offsets of a note from `from` (its old origin) to `to`. Values outside the
// note are no longer reachable once it moves: their entries become empty rather than stale.
void ShiftIfd(std::vector<uint8_t>& note, const TNoteLayout& L, int64_t start, int64_t from, int64_t to, int depth) {
  const int64_t size = int64_t(note.size());
  ForEachNoteEntry(note, L, start, depth, [&](const TNoteEntry& n) {
    uint8_t* e = n.e;
    if (IsInlineOffset(L, n.tag, n.type, n.cnt)) {
      // A value that is itself an offset into the file: moved with the note while its data lie
      // in it, else cleared rather than left pointing at whatever is there now (a note that does
      // not move keeps it). It is kept as a TIFF offset here; a JPEG writer adds where the TIFF
      // structure starts in its file.
      const int64_t v = LoadOrdered32(e + 8, !L.le);
      if (v == 0) return;
      const int64_t x = DecisionDataAt(note, v - from);
      const int64_t moved = to + x;
      const bool inside = x >= 0 && moved >= 0 && moved <= int64_t(std::numeric_limits<uint32_t>::max());
      if (!inside && from == to) return;  // not moved: it still points where it did
      Put32(e + 8, inside ? uint32_t(moved) : 0u, L.le);
      return;
    }
    if (n.bytes <= 4 && !n.sub) return;
    const int64_t x = int64_t(LoadOrdered32(e + 8, !L.le)) - from;
    const int64_t need = n.sub ? 2 : n.bytes;
    const int64_t moved = to + x;
    if (x < 0 || x > size || need > size - x || moved < 0 || moved > int64_t(std::numeric_limits<uint32_t>::max())) {
      if (from == to) return;  // not moved: it still points where it did
      Put32(e + 4, 0, L.le);
      Put32(e + 8, 0, L.le);
      return;
    }
    if (n.sub || IsNoteSubBlock(L, n.tag, n.type)) ShiftIfd(note, L, x, from, to, depth + 1);
    const int64_t inner = n.sub ? -1 : InnerBigEndianIfd(note, n.tag, n.type, x, n.bytes);
    if (inner >= 0) {
      TNoteLayout B = L;
      B.le = false;
      B.olympus = B.nikon = B.unsigned_ = false;
      ShiftIfd(note, B, inner, from, to, depth + 1);
    }
    Put32(e + 8, uint32_t(moved), L.le);
  });
}

// A note whose offsets count from inside itself stays valid wherever it goes, except for values
// it pointed at outside its own bytes (some cameras do): those entries become empty.
void DropOutside(std::vector<uint8_t>& note, const TNoteLayout& L, int64_t start, int depth) {
  const int64_t size = int64_t(note.size());
  ForEachNoteEntry(note, L, start, depth, [&](const TNoteEntry& n) {
    if (n.bytes <= 4 && !n.sub) return;
    const int64_t x = int64_t(LoadOrdered32(n.e + 8, !L.le)) + L.rel;
    const int64_t need = n.sub ? 2 : n.bytes;
    if (x < 0 || x > size || need > size - x) {
      Put32(n.e + 4, 0, L.le);
      Put32(n.e + 8, 0, L.le);
    } else if ((n.sub || IsNoteSubBlock(L, n.tag, n.type)) && x != start) {
      DropOutside(note, L, x, depth + 1);
    }
  });
}

void ShiftNote(std::vector<uint8_t>& note, const TNoteLayout& L, int64_t from, int64_t to) {
  if (L.kind == TNoteLayout::Relative) {
    DropOutside(note, L, L.start, 0);
    return;
  }
  if (L.kind != TNoteLayout::Absolute) return;
  // Even a note that stays where it was is walked: a file offset becomes a TIFF offset.
  ShiftIfd(note, L, L.start, from, to, 0);
  // A trailer of byte-order mark and the note's own offset lets readers find a moved note's
  // base: it follows the note.
  const size_t n = note.size();
  if (n >= 8) {
    uint8_t* t = note.data() + n - 8;
    const bool tle = t[0] == 'I' && t[1] == 'I' && t[2] == 0x2A && t[3] == 0;
    const bool tbe = t[0] == 'M' && t[1] == 'M' && t[2] == 0 && t[3] == 0x2A;
    if ((tle || tbe) && int64_t(LoadOrdered32(t + 4, tbe)) == from && to >= 0 &&
        to <= int64_t(std::numeric_limits<uint32_t>::max()))
      Put32(t + 4, uint32_t(to), tle);
  }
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
  fSourceOffset = -1;
  fReadLittleEndian = true;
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
  fSourceOffset = Source.fSourceOffset;
  fReadLittleEndian = Source.fReadLittleEndian;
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
    fSourceOffset = P;
    fReadLittleEndian = littleEndian;
    // From here a note whose entries cannot be read keeps its raw bytes.
    auto dropEntries = [&]() {
      fData.Clear();
      ResetReader();
    };
    const uint8_t* note = fUnparsedData.data();
    fEXIFMakerInfo = Recognise(note, size_t(size));
    const int64_t S = int64_t(fEXIFMakerInfo.signature.size());

    int64_t ifd = S, H = 0;
    switch (fEXIFMakerInfo.headerType) {
      case iemnTIFF:
        if (S + 8 > size) {
          dropEntries();
          return;
        }
        std::memcpy(fEXIFMakerInfo.TIFFHeader.data(), note + S, 8);
        ifd = S + 8;
        H = S;
        break;
      case iemnIFDOFFSET:
        if (S + 4 > size) {
          dropEntries();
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
        le = NoteOrder(note, size, ifd, le);
        break;
    }

    if (ifd < 0 || ifd + 2 > size) {
      dropEntries();
      return;
    }
    const int64_t count = LoadOrdered16(note + ifd, !le);
    if (count > kMaxEntries || size < count * 12) {
      dropEntries();
      return;
    }
    // Only entries wholly inside the note are taken.
    const int64_t fit = (size - ifd - 2) / 12;
    const int64_t n = std::min(count, fit);

    TNoteLayout layout;
    bool fromNote = false;
    auto valueAt = [&](int64_t value) -> int64_t {
      if (fromNote) return value + layout.rel;
      switch (fEXIFMakerInfo.base) {
        case iemnAbsolute: return value - P;
        case iemnTIFFHeader: return value + H;
        default: return value - exifSegmentPos;
      }
    };
    // Some cameras give their note a length a few bytes short of its last value: a value that
    // starts inside the note and runs past its end is still the note's, and the bytes it needs
    // are taken with it (while the stream has them).
    const int64_t stated = size;
    auto needed = [&]() {
      int64_t need = stated;
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* raw = note + ifd + 2 + 12 * i;
        const int64_t bytes =
            int64_t(TiffTypeSize(LoadOrdered16(raw + 2, !le))) * int64_t(LoadOrdered32(raw + 4, !le));
        if (bytes <= 4) continue;
        const int64_t at = valueAt(LoadOrdered32(raw + 8, !le));
        if (at >= 0 && at < stated && at + bytes > stated) need = std::max(need, at + bytes);
      }
      return need;
    };
    auto takeBytes = [&](int64_t need) {
      if (need < size) {
        fUnparsedData.resize(size_t(need));
        size = need;
      } else if (need > size && need < kMaxWrittenSize && need <= Stream.Size() - P) {
        fUnparsedData.resize(size_t(need));
        if (Stream.Read(fUnparsedData.data() + size, need - size) == need - size) {
          size = need;
        } else {
          fUnparsedData.resize(size_t(size));
        }
      }
      note = fUnparsedData.data();
    };
    if (fEXIFMakerInfo.base != iemnAbsolute) {
      takeBytes(needed());
    } else {
      // Offsets the table takes as absolute may count from the note itself: where its values lie
      // tells (never in its own directory), the bytes past its end among them. The layout is
      // told from the bytes either reading needs; the note keeps those of the reading it takes.
      int64_t need = needed();
      fromNote = true;
      need = std::max(need, needed());
      takeBytes(need);
      layout = FindLayout(note, size, littleEndian, P);
      fromNote = layout.kind == TNoteLayout::Relative;
      const int64_t keep = needed();
      if (keep != size) {
        takeBytes(keep);
        layout = FindLayout(note, size, littleEndian, P);
        fromNote = layout.kind == TNoteLayout::Relative;
      }
    }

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
        const int64_t at = valueAt(LoadOrdered32(raw + 8, !le));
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
    fData.Clear();
    ResetReader();
  }
}

int64_t TIETagsHandler::WriteToStream(TStream& Stream, int64_t exifSegmentPos) const {
  const bool repacked = fData.Bytes().size() >= 2 && LoadLE16(fData.Bytes().data()) > 0;
  if (!fUnparsedData.empty()) {
    const int64_t B = Stream.Position();
    std::vector<uint8_t> note = fUnparsedData;
    const TNoteLayout L = FindLayout(note.data(), int64_t(note.size()), fReadLittleEndian, fSourceOffset);
    // Absolute offsets cannot be moved without knowing where they counted from. A note keeps its
    // own byte order, even one that took it from a big-endian EXIF block: its opaque blocks hold
    // numbers in that order too, and readers tell the order from the directory's entry count.
    const bool movable = L.kind != TNoteLayout::Absolute || fSourceOffset >= 0;
    if (movable && int64_t(note.size()) < kMaxWrittenSize) {
      ShiftNote(note, L, fSourceOffset, B);
      const int64_t written = Stream.Write(note.data(), int64_t(note.size()));
      if (written == int64_t(note.size())) return written;
      Stream.SetPosition(B);
      return 0;
    }
    if (!repacked) return 0;
  }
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

namespace {

// What became of a note handed to EditAbsoluteNote.
enum class TNoteEdit { Failed, Opaque, NotAbsolute, Unchanged, Written };

// Reads the note of Size bytes at Position of Stream (at Origin in the space its offsets count
// in) and, when its offsets are absolute, lets Edit change its bytes; Edit says whether it did,
// and a changed note is written back in place.
template <class F>
TNoteEdit EditAbsoluteNote(TStream& Stream, int64_t Position, int64_t Size, bool LittleEndian, int64_t Origin,
                           F&& Edit) {
  if (Position < 0 || Size <= 1 || Size > Stream.Size() - Position) return TNoteEdit::Failed;
  std::vector<uint8_t> note(static_cast<size_t>(Size));
  Stream.SetPosition(Position);
  if (Stream.Read(note.data(), Size) != Size) return TNoteEdit::Failed;
  const TNoteLayout L = FindLayout(note.data(), Size, LittleEndian, Origin);
  if (L.kind == TNoteLayout::Opaque) return TNoteEdit::Opaque;
  if (L.kind != TNoteLayout::Absolute) return TNoteEdit::NotAbsolute;
  if (!Edit(note, L)) return TNoteEdit::Unchanged;
  Stream.SetPosition(Position);
  return Stream.Write(note.data(), Size) == Size ? TNoteEdit::Written : TNoteEdit::Failed;
}

}  // namespace

bool TIETagsHandlerRelocator::Relocate() {
  if (Position < 0 || Position >= Stream.Size()) return false;
  const int64_t size = std::min(Size >= 0 ? Size : Stream.Size() - Position, Stream.Size() - Position);
  auto shift = [&](std::vector<uint8_t>& note, const TNoteLayout& L) {
    ShiftNote(note, L, Origin, Origin + Offset);
    return true;
  };
  const TNoteEdit r = EditAbsoluteNote(Stream, Position, size, LittleEndian, Origin, shift);
  // A note whose offsets count from inside itself needs no change; one that is no IFD cannot move.
  return r == TNoteEdit::Written || r == TNoteEdit::NotAbsolute;
}

bool MakeNoteFileOffsets(TStream& Stream, int64_t Position, int64_t Size, bool LittleEndian, int64_t Origin,
                         int64_t FileBase) {
  if (FileBase == 0) return false;
  auto toFile = [&](std::vector<uint8_t>& note, const TNoteLayout& L) {
    bool changed = false;
    ForEachNoteEntry(note, L, L.start, 0, [&](const TNoteEntry& n) {
      if (!IsInlineOffset(L, n.tag, n.type, n.cnt)) return;
      const int64_t v = LoadOrdered32(n.e + 8, !L.le);
      const int64_t moved = v + FileBase;
      if (v == 0 || !IsDecisionData(note, v - Origin) || moved < 0 ||
          moved > int64_t(std::numeric_limits<uint32_t>::max()))
        return;
      Put32(n.e + 8, uint32_t(moved), L.le);
      changed = true;
    });
    return changed;
  };
  return EditAbsoluteNote(Stream, Position, Size, LittleEndian, Origin, toFile) == TNoteEdit::Written;
}
