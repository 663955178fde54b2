// Tag-level TIFF access: the tags reader of one directory and the in-memory file editor, whose
// pages come from and go to TImageIO.
#include "imageio/tiff/tiffhandler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/metadata/makernote.h"
#include "imageio/registry.h"
#include "platform/byteorder.h"
#include "platform/exceptions.h"
#include "platform/failure.h"
#include "platform/view.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// TIETIFTagsReader

TIETIFTagsReader::TIETIFTagsReader() : fIFD(std::make_unique<TIETIFFIFDReader>()) {}
TIETIFTagsReader::~TIETIFTagsReader() = default;

std::unique_ptr<TIETIFTagsReader> TIETIFTagsReader::CreateFromFile(const fs::path& FileName, int ImageIndex) {
  auto file = std::make_unique<TIEWideFileStream>(FileName, fmOpenRead | fmShareDenyWrite);
  auto r = CreateFromStream(*file, ImageIndex);
  // The reader takes over the file stream because its tag values are read on demand. Moving the
  // pointer does not move the stream object, so fStream stays valid.
  r->fFileStream = std::move(file);
  return r;
}

// The stream is borrowed: the caller must keep it open as long as the reader, or a reader derived
// from it, is in use.
std::unique_ptr<TIETIFTagsReader> TIETIFTagsReader::CreateFromStream(TStream& Stream, int ImageIndex) {
  std::unique_ptr<TIETIFTagsReader> r(new TIETIFTagsReader());
  r->fStream = &Stream;
  int count = 0;
  ReadTiffIfd(Stream, count, ImageIndex, *r->fIFD);
  r->fIFD->Stream = &Stream;
  r->fNumi = count;
  return r;
}

std::unique_ptr<TIETIFTagsReader> TIETIFTagsReader::CreateFromIFD(const TIETIFTagsReader& tagReader, uint16_t IFDTag) {
  std::unique_ptr<TIETIFTagsReader> r(new TIETIFTagsReader());
  r->fStream = tagReader.fStream;
  r->fNumi = tagReader.fNumi;
  TIETIFFIFDReader& src = *tagReader.fIFD;
  TIETIFFIFDReader& dst = *r->fIFD;
  // The new reader shares the stream and the layout settings but does not own the file. A reader
  // made from one that CreateFromFile returned must therefore not be used after that one is gone.
  dst.Stream = src.Stream;
  dst.LittleEndian = src.LittleEndian;
  dst.StreamBase = src.StreamBase;
  dst.IsBigTIFF = src.IsBigTIFF;
  dst.DataPosSize = src.DataPosSize;
  const int64_t offset = src.ReadInteger(IFDTag, 0, 0);
  int count = 0;
  // Without a usable offset the result is a reader with no directory loaded, not a null pointer,
  // so callers tell the cases apart with TagExists.
  if (offset > 0 && dst.Stream) dst.ReadIFD(0, count, offset);
  return r;
}

bool TIETIFTagsReader::TagExists(uint16_t Tag) const { return fIFD->FindTAG(Tag) >= 0; }

int64_t TIETIFTagsReader::TagLength(uint16_t Tag) const {
  const int i = fIFD->FindTAG(Tag);
  return i < 0 ? 0 : fIFD->GetDataLengthInBytes(i);
}

int64_t TIETIFTagsReader::GetInteger(uint16_t Tag) { return fIFD->ReadInteger(Tag, 0, 0); }
int64_t TIETIFTagsReader::GetIntegerIndexed(uint16_t Tag, int64_t Index) { return fIFD->ReadInteger(Tag, Index, 0); }
double TIETIFTagsReader::GetRational(uint16_t Tag) { return fIFD->ReadRational(Tag, 0, 0.0); }
double TIETIFTagsReader::GetRationalIndexed(uint16_t Tag, int64_t Index) { return fIFD->ReadRational(Tag, Index, 0.0); }

std::vector<int64_t> TIETIFTagsReader::GetIntegerArray(uint16_t Tag) {
  std::vector<int64_t> v;
  fIFD->ReadArrayIntegers(v, Tag);
  return v;
}

std::vector<uint8_t> TIETIFTagsReader::GetRawData(uint16_t Tag) {
  std::vector<uint8_t> v;
  fIFD->ReadRawDataAsArrayOfByte(Tag, v);
  return v;
}

std::string TIETIFTagsReader::GetString(uint16_t Tag) { return fIFD->ReadString(Tag, true); }
std::string TIETIFTagsReader::GetMiniString(uint16_t Tag) { return fIFD->ReadString(Tag, true); }

// ---------------------------------------------------------------------------------------------
// Helpers of the editor

namespace {

using TEntry = TIETIFFHandlerEntry;
using TPage = TIETIFFHandlerPage;

constexpr uint16_t kExifIFDTag = 34665, kGpsIFDTag = 34853, kInteropIFDTag = 40965;
constexpr uint16_t kSubIFDsTag = 330;
constexpr uint16_t kMakerNoteTag = 37500;
// The page itself is depth 0. A directory at depth 4 is still read, but reading stops at a
// sub-directory entry inside it.
constexpr int kMaxNesting = 4;

void Put16(uint8_t* p, uint16_t v, bool big) {
  // The value is brought into file order first and copied with memcpy, so p need not be aligned;
  // entry values and offsets in the output often are not.
  v = SwapIf16(v, big);
  std::memcpy(p, &v, 2);
}
void Put32(uint8_t* p, uint32_t v, bool big) {
  v = SwapIf32(v, big);
  std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v, bool big) {
  v = SwapIf64(v, big);
  std::memcpy(p, &v, 8);
}

bool IsSubIFDTag(uint16_t tag) { return tag == kExifIFDTag || tag == kGpsIFDTag || tag == kInteropIFDTag; }

// Byte-count partner of a data-offset tag, or 0 when the tag is not one.
uint16_t DataCountPartner(uint16_t tag, int version) {
  switch (tag) {
    case 273: return 279;
    case 324: return 325;
    case 513: return 514;
    default: break;
  }
  // These pairs count only under version 444, which a little-endian header stores as the bytes BC
  // 01. In other files the same tags are plain values and their numbers are left alone.
  if (version == 444) {
    if (tag == 48320) return 48321;
    if (tag == 48322) return 48323;
  }
  return 0;
}

[[noreturn]] void IndexError(int64_t index) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

// Unsigned integer value i of an entry whose values are integers; 0 for other types.
uint32_t EntryUInt(const TEntry& e, uint32_t i, bool big) {
  // An index past the count gives 0. ResolveDataRefs relies on this when a byte-count list is
  // shorter than its offset list: the missing sizes read as 0 and the blocks stay empty.
  if (i >= e.Count) return 0;
  const uint8_t* b = e.Bytes();
  switch (e.Type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED: return b[i];
    case TIFF_SHORT:
    case TIFF_SSHORT: return LoadOrdered16(b + 2 * size_t(i), big);
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_IFD: return LoadOrdered32(b + 4 * size_t(i), big);
    default: return 0;
  }
}

void SetEntryUInt(TEntry& e, uint32_t i, uint32_t v, bool big) {
  // Values past the count are ignored, so lowering a byte count cannot write outside the partner
  // entry.
  if (i >= e.Count) return;
  uint8_t* b = e.Bytes();
  switch (e.Type) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED: b[i] = uint8_t(v); break;
    case TIFF_SHORT:
    case TIFF_SSHORT: Put16(b + 2 * size_t(i), uint16_t(v), big); break;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_IFD: Put32(b + 4 * size_t(i), v, big); break;
    default: break;
  }
}

bool IsIntegerOffsetType(uint16_t type) {
  return type == TIFF_SHORT || type == TIFF_LONG || type == TIFF_IFD;
}

// ---- reading ----

struct TReadContext {
  TStream& s;
  // Every offset in the structures below counts from this position, so a TIFF embedded in a larger
  // stream reads like one that starts at 0.
  int64_t base = 0;  // stream position of the header; offsets count from here
  int64_t len = 0;   // bytes of the stream from the header on
  bool big = false;
  int version = 42;
  // Bytes that may still be copied: strips shared between offsets or values that overlap could
  // otherwise make a small damaged file fill the memory.
  int64_t budget = 0;

  bool ReadAt(int64_t off, void* dst, int64_t n) {
    // The length is compared with len - off rather than adding off and n, so large values cannot
    // overflow. An offset equal to len passes only with n = 0.
    if (off < 0 || n < 0 || off > len || n > len - off) return false;
    s.Seek(base + off, soBeginning);
    return s.Read(dst, n) == n;
  }
};

bool ReadDirectory(TReadContext& c, uint32_t offset, TPage& out, int depth, std::vector<uint32_t>& ancestors,
                   uint32_t* next);

// Replaces the offsets of strips, tiles and JPEG interchange streams by the blocks they point to.
// A block that reaches past the stream keeps what the stream holds and its byte count is lowered
// to match, so the page written back never claims bytes it does not carry.
void ResolveDataRefs(TReadContext& c, TPage& page) {
  std::vector<size_t> dropped;
  std::map<uint16_t, size_t> partners;  // first entry of each byte-count tag
  std::set<uint16_t> seen;
  // The byte-count entries are collected before any offsets are followed, because a damaged file
  // may list them after, or out of order with, their offset tags. For duplicates, emplace keeps
  // the first.
  for (size_t k = 0; k < page.size(); ++k) {
    const uint16_t t = page[k].Tag;
    if ((t == 279 || t == 325 || t == 514 || t == 48321 || t == 48323) && page[k].Kind == TEntry::Plain)
      partners.emplace(t, k);
  }
  for (size_t k = 0; k < page.size(); ++k) {
    TEntry& e = page[k];
    const uint16_t partnerTag = DataCountPartner(e.Tag, c.version);
    if (partnerTag == 0 || e.Kind != TEntry::Plain) continue;
    // A second StripOffsets (or the like) cannot be meant; it would only multiply the data.
    // Offsets that cannot be followed would dangle when written.
    const int64_t listCost = int64_t(e.Count) * int64_t(sizeof(std::vector<uint8_t>));
    if (!seen.insert(e.Tag).second || !IsIntegerOffsetType(e.Type) || listCost > c.budget) {
      dropped.push_back(k);
      continue;
    }
    c.budget -= listCost;
    const auto found = partners.find(partnerTag);
    // A pointer into the page is fine here because entries are only marked for removal during the
    // loop; erasing at once would shift them under it.
    TEntry* partner = found == partners.end() ? nullptr : &page[found->second];
    std::vector<std::vector<uint8_t>> blocks(e.Count);
    for (uint32_t i = 0; i < e.Count; ++i) {
      const int64_t off = EntryUInt(e, i, c.big);
      // An interchange stream without its length runs to the end of the file, as readers take it.
      const int64_t want = partner                       ? int64_t(EntryUInt(*partner, i, c.big))
                           : e.Tag == 513 && e.Count == 1 && off < c.len ? c.len - off
                                                                         : 0;
      // With 1000 bytes in the stream, an offset of 900 and a byte count of 300, have becomes 100
      // and the partner's count is lowered to 100 below. An exhausted budget shortens blocks in
      // the same way.
      int64_t have = off >= c.len ? 0 : std::min(want, c.len - off);
      have = std::min(have, c.budget);
      if (have > 0) {
        blocks[i].resize(size_t(have));
        if (!c.ReadAt(off, blocks[i].data(), have)) {
          blocks[i].clear();
          have = 0;
        }
      }
      if (!partner && have > 0) {
        // The stream ends at its end-of-image marker after the scan (entropy-coded data never
        // hold FF D9), so the block does not grow each time the file is written back.
        const std::vector<uint8_t>& j = blocks[i];
        // The search for the end marker begins at the start-of-scan marker, since FF D9 may occur
        // by chance in the segments before it. If FF D9 sits at 5000 the block is cut to 5002
        // bytes; if no end is found it keeps its full length.
        size_t m = 0;
        while (m + 1 < j.size() && !(j[m] == 0xFF && j[m + 1] == 0xDA)) ++m;
        while (m + 1 < j.size() && !(j[m] == 0xFF && j[m + 1] == 0xD9)) ++m;
        if (m + 1 < j.size()) {
          blocks[i].resize(m + 2);
          have = int64_t(m + 2);
        }
      }
      c.budget -= have;
      if (partner && have < want) SetEntryUInt(*partner, i, uint32_t(have), c.big);
    }
    // The entry changes only after the loop, as EntryUInt needs the original type and values to
    // find the offsets. From here on Blocks carries the data, and Value and Data are zeros sized
    // for LONG offsets, which WriteDirectory replaces by real positions.
    e.Kind = TEntry::DataRef;
    e.Type = TIFF_LONG;
    std::memset(e.Value, 0, 4);
    e.Data.assign(e.Count > 1 ? size_t(e.Count) * 4 : 0, 0);
    e.Blocks = std::move(blocks);
  }
  // Erased from the back, so the indexes still waiting in the list stay right.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) page.erase(page.begin() + std::ptrdiff_t(*it));
}

void SortByTag(TPage& page) {
  // Stable, so entries with the same tag keep their order and FindTag still finds the one that
  // came first.
  std::stable_sort(page.begin(), page.end(), [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
}

bool ReadDirectory(TReadContext& c, uint32_t offset, TPage& out, int depth, std::vector<uint32_t>& ancestors,
                   uint32_t* next) {
  if (next) *next = 0;
  uint8_t cnt[2];
  // This is the sole failure reported to the caller. Damage further on ends the entry loop, and
  // the entries read so far are kept.
  if (!c.ReadAt(offset, cnt, 2)) return false;
  const uint32_t n = LoadOrdered16(cnt, c.big);
  // Holds the directories on the way down to this one, not all those visited. A sub-directory that
  // points back to one of them would recurse without end, while two entries sharing one directory
  // are allowed.
  ancestors.push_back(offset);
  std::set<uint16_t> subSeen;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t raw[12];
    // Entries cost memory too: directories nested or repeated many times stay bounded.
    if (c.budget < int64_t(sizeof(TEntry)) || !c.ReadAt(int64_t(offset) + 2 + 12 * int64_t(i), raw, 12)) break;
    c.budget -= int64_t(sizeof(TEntry));
    TEntry e;
    e.Tag = LoadOrdered16(raw, c.big);
    e.Type = LoadOrdered16(raw + 2, c.big);
    e.Count = LoadOrdered32(raw + 4, c.big);
    std::memcpy(e.Value, raw + 8, 4);
    // The directories SubIFDs points to are not carried, and their old offsets would dangle.
    if (e.Tag == kSubIFDsTag) continue;
    const uint64_t bytes = uint64_t(e.Count) * uint64_t(TiffTypeSize(e.Type));
    if (IsSubIFDTag(e.Tag) && e.Count == 1 &&
        (e.Type == TIFF_LONG || e.Type == TIFF_IFD || e.Type == TIFF_SLONG || e.Type == TIFF_SHORT)) {
      const uint32_t sub = e.Type == TIFF_SHORT ? LoadOrdered16(e.Value, c.big) : LoadOrdered32(e.Value, c.big);
      // A break gives up the rest of this directory, as does any other sign of damage here; a
      // continue, used for unwanted entries, loses just the one.
      if (depth >= kMaxNesting || std::find(ancestors.begin(), ancestors.end(), sub) != ancestors.end()) break;
      if (!subSeen.insert(e.Tag).second) continue;  // one EXIF (GPS, Interop) directory per list
      TPage nested;
      if (!ReadDirectory(c, sub, nested, depth + 1, ancestors, nullptr)) break;
      e.Kind = TEntry::SubIFD;
      // Set to LONG because WriteDirectory stores a 32-bit position here; a SHORT could not hold
      // it. The old offset is cleared, since Nested now carries the content.
      if (e.Type != TIFF_IFD) e.Type = TIFF_LONG;
      std::memset(e.Value, 0, 4);
      e.Nested = std::move(nested);
    } else if (bytes > 4) {
      const int64_t off = LoadOrdered32(e.Value, c.big);
      // Both tests come before the resize, so a damaged count cannot cause a huge allocation. The
      // count is at most 32 bits, so the product fits 64 bits.
      if (int64_t(bytes) >= c.len || int64_t(bytes) > c.budget) break;
      e.Data.resize(size_t(bytes));
      if (!c.ReadAt(off, e.Data.data(), int64_t(bytes))) break;
      // Remembered for a MakerNote, whose inner offsets may count from the TIFF header: when it is
      // written elsewhere, WriteDirectory needs the old place to work out the shift.
      e.SourcePos = off;
      c.budget -= int64_t(bytes);
    }
    out.push_back(std::move(e));
  }
  ancestors.pop_back();
  if (next) {
    uint8_t nx[4];
    // The position uses the declared number of entries, not the number read, so a page with a
    // damaged entry does not cut off the pages behind it. If the field cannot be read, next stays
    // 0 and the chain ends.
    if (c.ReadAt(int64_t(offset) + 2 + 12 * int64_t(n), nx, 4)) *next = LoadOrdered32(nx, c.big);
  }
  // Runs after the loop, when both halves of each offset and byte-count pair have been read.
  // Nested directories have done this for themselves by then.
  ResolveDataRefs(c, out);
  SortByTag(out);
  return true;
}

struct THeader {
  bool big = false;
  uint16_t version = 42;
  uint32_t firstIFD = 0;
};

bool ReadHeader(TStream& s, THeader& h) {
  uint8_t b[8];
  if (s.Read(b, 8) != 8) return false;
  if (!((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) return false;
  h.big = b[0] == 'M';
  h.version = LoadOrdered16(b + 2, h.big);
  h.firstIFD = LoadOrdered32(b + 4, h.big);
  // Other version numbers pass and are kept in the handler, so that WriteStream can put the same
  // number back.
  return h.version != 43;  // BigTIFF entries would be misread as classic ones
}

bool ReadPages(TStream& s, std::vector<TPage>& pages, THeader& h) {
  const int64_t base = s.Position();
  if (!ReadHeader(s, h)) return false;
  TReadContext c{s};
  c.base = base;
  c.len = std::max<int64_t>(0, s.Size() - base);
  c.big = h.big;
  c.version = h.version;
  // Eight times the stream plus 64 MiB. The budget is shared by the pages of one read, so many
  // pages that point at the same data use it up together.
  c.budget = 8 * c.len + (int64_t(64) << 20);
  std::set<uint32_t> visited;
  uint32_t offset = h.firstIFD;
  // A bad offset, a loop or an unreadable page ends the chain but is no error: the pages before it
  // are returned. The result is true even if no page was found.
  while (offset != 0 && offset < c.len && int(pages.size()) < kMaxIFDChain) {
    if (!visited.insert(offset).second) break;  // a chain that loops
    TPage page;
    uint32_t next = 0;
    std::vector<uint32_t> ancestors;
    if (!ReadDirectory(c, offset, page, 0, ancestors, &next) || page.empty()) break;
    // An old-style JPEG page whose interchange stream carries the image: the strips and the
    // table offsets point into that stream and are rebuilt from it when written.
    const auto has = [&](uint16_t tag) {
      return std::any_of(page.begin(), page.end(), [tag](const TEntry& e) { return e.Tag == tag; });
    };
    const auto comp =
        std::find_if(page.begin(), page.end(), [](const TEntry& e) { return e.Tag == 259 && e.Count >= 1; });
    // Without its length the interchange stream may not hold the whole image: the strips stay.
    if (comp != page.end() && EntryUInt(*comp, 0, c.big) == 6 && has(273) && has(513) && has(514)) {
      std::erase_if(page, [](const TEntry& e) {
        return e.Tag == 273 || e.Tag == 519 || e.Tag == 520 || e.Tag == 521;
      });
    }
    pages.push_back(std::move(page));
    offset = next;
  }
  return true;
}

// ---- writing ----

class TTiffBuilder {
public:
  explicit TTiffBuilder(bool big) : big_(big) {}
  std::vector<uint8_t> out;
  // Set when a position no longer fits 32 bits or a directory has too many entries. Calls then
  // return 0, so callers must test this flag before using a result.
  bool overflow = false;

  void PadEven() {
    if (out.size() & 1) out.push_back(0);
  }
  uint32_t Append(const uint8_t* p, size_t n) {
    // Positions are indexes into out, and they serve as file offsets because WriteStream puts the
    // header at index 0. Nothing is padded here; callers needing an even position call PadEven
    // first.
    const size_t pos = out.size();
    if (pos + n > std::numeric_limits<uint32_t>::max()) {
      overflow = true;
      return 0;
    }
    out.insert(out.end(), p, p + n);
    return uint32_t(pos);
  }
  void Set16(size_t at, uint16_t v) { Put16(out.data() + at, v, big_); }
  void Set32(size_t at, uint32_t v) { Put32(out.data() + at, v, big_); }

  // Writes one directory and its data; returns its position, and in nextSlot the position of its
  // next-directory offset (left 0).
  uint32_t WriteDirectory(const TPage& page, bool isPage, size_t* nextSlot) {
    struct TRow {
      uint16_t tag, type;
      uint32_t count;
      uint8_t value[4];
    };
    // A page that carries only a JPEG interchange stream gets StripOffsets at its start-of-scan
    // marker while it is written, for readers that look for strips.
    const TEntry* jif = nullptr;
    bool hasStrips = false;
    uint32_t sos = 0;
    bool addStrips = false;
    if (isPage) {
      for (const TEntry& e : page) {
        if (e.Tag == 273) hasStrips = true;
        if (e.Tag == 513 && e.Kind == TEntry::DataRef && !e.Blocks.empty()) jif = &e;
      }
      if (jif && !hasStrips) {
        // The search stays within the shorter of the block and its recorded length, so a marker in
        // bytes the length does not cover is not taken.
        size_t limit = jif->Blocks[0].size();
        for (const TEntry& e : page)
          if (e.Tag == 514 && e.Count >= 1) limit = std::min<size_t>(limit, EntryUInt(e, 0, big_));
        const std::vector<uint8_t>& j = jif->Blocks[0];
        for (size_t k = 0; k + 1 < limit; ++k)
          if (j[k] == 0xFF && j[k + 1] == 0xDA) {
            sos = uint32_t(k);
            addStrips = true;
            break;
          }
      }
    }
    const size_t n = page.size() + (addStrips ? 1 : 0);
    if (n > 0xFFFF) {  // the entry count is 16 bits
      overflow = true;
      return 0;
    }
    PadEven();
    const size_t ifd = out.size();
    if (ifd + 2 + 12 * n + 4 > std::numeric_limits<uint32_t>::max()) {
      overflow = true;
      return 0;
    }
    // The directory's space is reserved before its data is appended, so it precedes the data. At
    // position 8 with 10 entries it takes 126 bytes and the data starts at 134. The rows are
    // filled in last, by index, since out may move in memory as it grows.
    out.resize(ifd + 2 + 12 * n + 4, 0);
    std::vector<TRow> rows;
    rows.reserve(n);
    uint32_t jifPos = 0;
    for (const TEntry& e : page) {
      TRow r{e.Tag, e.Type, e.Count, {}};
      switch (e.Kind) {
        case TEntry::Plain:
          if (e.LengthInBytes() > 4) {
            PadEven();
            std::vector<uint8_t> data = e.Data;
            // Makes the stored bytes agree with type and count, filling with zeros, so the entry
            // never claims more than is written.
            data.resize(size_t(e.LengthInBytes()), 0);
            if (e.Tag == kMakerNoteTag && e.Type == TIFF_UNDEFINED && e.SourcePos >= 0) {
              // Its offsets that count from the TIFF header (or the file) follow it here.
              TMemoryStream note(data);
              // PadEven has already run, so out.size() is exactly where Append will put the note.
              // A note read at 1000 and written at 1400 has such offsets raised by 400. Appending
              // anything between the two would make the shift wrong.
              TIETagsHandlerRelocator(note, 0, int64_t(out.size()) - e.SourcePos, !big_, int64_t(data.size()),
                                      e.SourcePos)
                  .Relocate();
              data = note.Bytes();
            }
            Put32(r.value, Append(data.data(), data.size()), big_);
          } else {
            std::memcpy(r.value, e.Value, 4);
          }
          break;
        case TEntry::SubIFD:
          r.count = 1;
          // The nested directory and its data land behind what has been written so far, and the
          // returned position becomes this entry's value. An overflow inside is caught by the test
          // after the switch.
          Put32(r.value, WriteDirectory(e.Nested, false, nullptr), big_);
          break;
        case TEntry::DataRef: {
          std::vector<uint32_t> pos;
          // Each block is written in full, one after the other, and the positions become the new
          // offset list. A single position goes into the entry itself; two or more need at least 8
          // bytes and go out of line.
          for (const auto& b : e.Blocks) pos.push_back(Append(b.data(), b.size()));
          r.type = TIFF_LONG;
          r.count = uint32_t(pos.size());
          if (&e == jif) jifPos = pos.empty() ? 0 : pos[0];
          if (pos.size() == 1) {
            Put32(r.value, pos[0], big_);
          } else if (pos.size() > 1) {
            std::vector<uint8_t> arr(pos.size() * 4);
            for (size_t i = 0; i < pos.size(); ++i) Put32(arr.data() + 4 * i, pos[i], big_);
            PadEven();
            Put32(r.value, Append(arr.data(), arr.size()), big_);
          }
          break;
        }
      }
      if (overflow) return 0;
      rows.push_back(r);
    }
    if (addStrips) {
      TRow r{273, TIFF_LONG, 1, {}};
      // The strip starts inside the stream already written, so no data is duplicated: a stream at
      // 5000 with its marker at 600 gives the offset 5600.
      Put32(r.value, jifPos + sos, big_);
      rows.push_back(r);
    }
    // TIFF wants entries in ascending tag order, and the added StripOffsets row was put at the
    // end. Nested directories, which WriteStream does not sort itself, are put in order here too.
    std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.tag < b.tag; });
    Set16(ifd, uint16_t(n));
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t at = ifd + 2 + 12 * i;
      Set16(at, rows[i].tag);
      Set16(at + 2, rows[i].type);
      Set32(at + 4, rows[i].count);
      std::memcpy(out.data() + at + 8, rows[i].value, 4);
    }
    // WriteStream stores the position of the following page in this slot. Left at 0, it marks the
    // last page.
    if (nextSlot) *nextSlot = ifd + 2 + 12 * n;
    return uint32_t(ifd);
  }

private:
  bool big_;
};

// Writes bytes to a temporary file next to FileName and renames it over FileName; on any failure
// the temporary file is removed and FileName is left as it was.
bool WriteFileAtomically(const fs::path& FileName, const std::vector<uint8_t>& bytes) {
  // A protected file gives false, while a failed write throws EFCreateError. Callers have to
  // expect both.
  if (IEIsReadOnlyFile(FileName)) return false;  // the user protected it
  if (const std::error_code ec = IEReplaceFileBytes(FileName, bytes.data(), bytes.size())) {
    IEReportErrno(ec.value());
    throw EFCreateError("Cannot create file \"" + FileName.string() + "\". " + ec.message());
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIETIFFHandler

TIETIFFHandler::TIETIFFHandler(const fs::path& FileName) { ReadFile(FileName); }
TIETIFFHandler::TIETIFFHandler(TStream& Stream) { ReadStream(Stream); }

bool TIETIFFHandler::ReadFile(const fs::path& FileName) {
  FreeData();
  std::error_code ec;
  if (!fs::is_regular_file(FileName, ec)) return false;
  TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  return ReadStream(f);
}

bool TIETIFFHandler::ReadStream(TStream& Stream) {
  // The old pages are gone even when the new stream cannot be read. With the list empty,
  // InsertTIFFStream accepts either byte order and takes it over.
  FreeData();
  fBigEndian = false;
  fVersion = 42;
  return InsertTIFFStream(Stream, 0);
}

bool TIETIFFHandler::InsertTIFFStream(TStream& Stream, int pageIndex) {
  if (pageIndex < 0 || pageIndex > GetPagesCount()) IndexError(pageIndex);
  std::vector<TPage> pages;
  THeader h;
  if (!ReadPages(Stream, pages, h)) return false;
  // Entries hold their values as raw bytes in file order, and the handler has one order and one
  // version for all its pages. Foreign pages are therefore refused, unless there are none yet to
  // disagree with.
  if (!fPages.empty() && (h.big != fBigEndian || h.version != fVersion)) return false;
  fBigEndian = h.big;
  fVersion = h.version;
  fPages.insert(fPages.begin() + pageIndex, std::make_move_iterator(pages.begin()),
                std::make_move_iterator(pages.end()));
  return true;
}

bool TIETIFFHandler::InsertTIFFFile(const fs::path& FileName, int pageIndex) {
  std::error_code ec;
  if (!fs::is_regular_file(FileName, ec)) return false;
  TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  return InsertTIFFStream(f, pageIndex);
}

bool TIETIFFHandler::InsertPageFromImageIO(TImageIO& IO, int pageIndex) {
  // A JPEG stays JPEG rather than growing into raw pixels.
  if (IO.Params().FileType == ioJPEG) IO.Params().TIFF_Compression = ioTIFF_JPEG;
  TMemoryStream ms;
  IO.SaveToStreamTIFF(ms);
  if (IO.Aborting || ms.Size() == 0) return false;
  ms.SetPosition(0);
  // The index is clamped, so -1 inserts at the front and a large number at the end. The page then
  // passes through the same reader as a file, including its check of byte order and version.
  return InsertTIFFStream(ms, std::clamp(pageIndex, 0, GetPagesCount()));
}

bool TIETIFFHandler::InsertPageAsStream(TStream& Stream, int pageIndex) {
  // The picture is decoded and encoded again as TIFF. InsertTIFFStream, in contrast, takes over
  // the tags and the compressed data as they are.
  TImageIO io;
  if (!io.LoadFromStream(Stream)) return false;
  return InsertPageFromImageIO(io, pageIndex);
}

bool TIETIFFHandler::InsertPageAsFile(const fs::path& FileName, int pageIndex) {
  std::error_code ec;
  if (!fs::is_regular_file(FileName, ec)) return false;
  TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  return InsertPageAsStream(f, pageIndex);
}

bool TIETIFFHandler::InsertPageAsImage(TImageView& Viewer, int pageIndex) {
  TImageIO io;
  io.IEBitmap()->Assign(Viewer.IEBitmap());
  io.Params().SetDpiX(Viewer.DpiX);
  io.Params().SetDpiY(Viewer.DpiY);
  return InsertPageFromImageIO(io, pageIndex);
}

bool TIETIFFHandler::InsertPageAsImage(TImageIO& Viewer, int pageIndex) {
  if (!Viewer.IEBitmap()) return false;
  // Saving may change the record and convert the bitmap: work on copies.
  TImageIO io;
  io.IEBitmap()->Assign(*Viewer.IEBitmap());
  io.AssignParams(Viewer);
  return InsertPageFromImageIO(io, pageIndex);
}

int TIETIFFHandler::InsertPage(int pageIndex) {
  // A negative or too large index means append, and the index really used is returned. The new
  // page has no entries, and WriteStream skips it until a tag is set.
  if (pageIndex < 0 || pageIndex >= GetPagesCount()) pageIndex = GetPagesCount();
  fPages.insert(fPages.begin() + pageIndex, TPage{});
  return pageIndex;
}

int TIETIFFHandler::InsertPage(int pageIndex, const TIETIFFHandler& sourceHandler, int sourcePage) {
  const TPage& src = sourceHandler.Page(sourcePage);
  if (sourceHandler.fBigEndian != fBigEndian || sourceHandler.fVersion != fVersion) {
    // An empty handler adopts the byte order and version of the source; one with pages cannot
    // convert and returns -1. A wrong sourcePage throws before anything changes.
    if (!fPages.empty()) return -1;
    fBigEndian = sourceHandler.fBigEndian;
    fVersion = sourceHandler.fVersion;
  }
  TPage copy = src;  // before inserting: the source may be this handler
  if (pageIndex < 0 || pageIndex >= GetPagesCount()) pageIndex = GetPagesCount();
  fPages.insert(fPages.begin() + pageIndex, std::move(copy));
  return pageIndex;
}

void TIETIFFHandler::DeletePage(int pageIndex) {
  // Called for its range check alone, which throws before erase could be given an iterator outside
  // the list.
  PageRef(pageIndex);
  fPages.erase(fPages.begin() + pageIndex);
}

void TIETIFFHandler::ExchangePage(int Index1, int Index2) { std::swap(PageRef(Index1), PageRef(Index2)); }

void TIETIFFHandler::MovePage(int CurIndex, int NewIndex) {
  PageRef(CurIndex);
  PageRef(NewIndex);
  TPage p = std::move(fPages[size_t(CurIndex)]);
  fPages.erase(fPages.begin() + CurIndex);
  // NewIndex is the place the page has after the move. Moving 0 to 2 in A B C D first leaves B C D
  // and then gives B C A D.
  fPages.insert(fPages.begin() + NewIndex, std::move(p));
}

void TIETIFFHandler::FreeData() { fPages.clear(); }

const TPage& TIETIFFHandler::Page(int pageIndex) const {
  if (pageIndex < 0 || pageIndex >= GetPagesCount()) IndexError(pageIndex);
  return fPages[size_t(pageIndex)];
}

TPage& TIETIFFHandler::PageRef(int pageIndex) {
  if (pageIndex < 0 || pageIndex >= GetPagesCount()) IndexError(pageIndex);
  return fPages[size_t(pageIndex)];
}

const TEntry& TIETIFFHandler::EntryRef(int pageIndex, int tagIndex) const {
  const TPage& p = Page(pageIndex);
  if (tagIndex < 0 || tagIndex >= int(p.size())) IndexError(tagIndex);
  return p[size_t(tagIndex)];
}

TEntry& TIETIFFHandler::EntryRef(int pageIndex, int tagIndex) {
  TPage& p = PageRef(pageIndex);
  if (tagIndex < 0 || tagIndex >= int(p.size())) IndexError(tagIndex);
  return p[size_t(tagIndex)];
}

int TIETIFFHandler::GetTagsCount(int pageIndex) const {
  // The getters below test against this count, so a bad page or tag index gives them a neutral
  // result such as 0 or -1. Methods that go through EntryRef throw out_of_range instead.
  if (pageIndex < 0 || pageIndex >= GetPagesCount()) return 0;
  return int(fPages[size_t(pageIndex)].size());
}

int TIETIFFHandler::GetTagCode(int pageIndex, int tagIndex) const {
  if (tagIndex < 0 || tagIndex >= GetTagsCount(pageIndex)) return -1;
  return fPages[size_t(pageIndex)][size_t(tagIndex)].Tag;
}

int TIETIFFHandler::GetTagType(int pageIndex, int tagIndex) const {
  if (tagIndex < 0 || tagIndex >= GetTagsCount(pageIndex)) return 0;
  return fPages[size_t(pageIndex)][size_t(tagIndex)].Type;
}

int64_t TIETIFFHandler::GetTagLength(int pageIndex, int tagIndex) const {
  if (tagIndex < 0 || tagIndex >= GetTagsCount(pageIndex)) return 0;
  return fPages[size_t(pageIndex)][size_t(tagIndex)].Count;
}

int64_t TIETIFFHandler::GetTagLengthInBytes(int pageIndex, int tagIndex) const {
  if (tagIndex < 0 || tagIndex >= GetTagsCount(pageIndex)) return 0;
  return fPages[size_t(pageIndex)][size_t(tagIndex)].LengthInBytes();
}

int TIETIFFHandler::FindTag(int pageIndex, uint16_t tagCode) const {
  const int n = GetTagsCount(pageIndex);
  for (int i = 0; i < n; ++i)
    if (fPages[size_t(pageIndex)][size_t(i)].Tag == tagCode) return i;
  return -1;
}

std::string TIETIFFHandler::GetTagDescription(int pageIndex, int tagIndex) const {
  return TiffTagDescription(EntryRef(pageIndex, tagIndex).Tag);
}

namespace {
const uint8_t* ValueAt(const TEntry& e, int arrayIndex) {
  // The zero size test matters for unknown types: their values have no known width, so no element
  // can be located. For a SHORT array, index 3 gives byte offset 6.
  if (arrayIndex < 0 || uint32_t(arrayIndex) >= e.Count || TiffTypeSize(e.Type) == 0) IndexError(arrayIndex);
  return e.Bytes() + size_t(arrayIndex) * size_t(TiffTypeSize(e.Type));
}
}  // namespace

int64_t TIETIFFHandler::GetInteger(int pageIndex, int tagIndex, int arrayIndex) const {
  const TEntry& e = EntryRef(pageIndex, tagIndex);
  const uint8_t* p = ValueAt(e, arrayIndex);
  switch (e.Type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_UNDEFINED: return *p;
    // Signed types pass through the signed type of their own width first, so a stored byte 0xFF
    // reads as -1 and not as 255.
    case TIFF_SBYTE: return int8_t(*p);
    case TIFF_SHORT: return LoadOrdered16(p, fBigEndian);
    case TIFF_SSHORT: return int16_t(LoadOrdered16(p, fBigEndian));
    case TIFF_LONG:
    case TIFF_IFD: return LoadOrdered32(p, fBigEndian);
    case TIFF_SLONG: return int32_t(LoadOrdered32(p, fBigEndian));
    default: return 0;
  }
}

double TIETIFFHandler::GetFloat(int pageIndex, int tagIndex, int arrayIndex) const {
  const TEntry& e = EntryRef(pageIndex, tagIndex);
  const uint8_t* p = ValueAt(e, arrayIndex);
  switch (e.Type) {
    case TIFF_RATIONAL: {
      const uint32_t d = LoadOrdered32(p + 4, fBigEndian);
      // A zero denominator is treated as 1, so 72/0 reads as 72 and no infinity reaches the
      // caller.
      return double(LoadOrdered32(p, fBigEndian)) / (d == 0 ? 1.0 : double(d));
    }
    case TIFF_SRATIONAL: {
      const int32_t d = int32_t(LoadOrdered32(p + 4, fBigEndian));
      return double(int32_t(LoadOrdered32(p, fBigEndian))) / (d == 0 ? 1.0 : double(d));
    }
    case TIFF_FLOAT: {
      const uint32_t u = LoadOrdered32(p, fBigEndian);
      float f;
      // The bytes are put in order as an integer and then copied bit for bit; a numeric conversion
      // would change the value.
      std::memcpy(&f, &u, 4);
      return f;
    }
    case TIFF_DOUBLE: {
      const uint64_t u = LoadOrdered64(p, fBigEndian);
      double d;
      std::memcpy(&d, &u, 8);
      return d;
    }
    default: return 0.0;
  }
}

std::string TIETIFFHandler::GetString(int pageIndex, int tagIndex) const {
  const TEntry& e = EntryRef(pageIndex, tagIndex);
  const uint8_t* p = e.Bytes();
  // The type is not checked, so any entry can be read as text. Zero bytes at the end are cut off,
  // while those in the middle stay in the string.
  size_t n = size_t(e.LengthInBytes());
  while (n > 0 && p[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

TIETagValue TIETIFFHandler::GetValue(int pageIndex, int tagIndex, int arrayIndex) const {
  const int type = EntryRef(pageIndex, tagIndex).Type;
  if (type == TIFF_ASCII) return GetString(pageIndex, tagIndex);
  // A string comes back whole, without regard to arrayIndex; numbers are picked by it. A type
  // outside 1 to 12 gives the empty monostate.
  if (type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT || type == TIFF_DOUBLE)
    return GetFloat(pageIndex, tagIndex, arrayIndex);
  if (type >= 1 && type <= 12) return GetInteger(pageIndex, tagIndex, arrayIndex);
  return std::monostate{};
}

uint8_t* TIETIFFHandler::GetValueRAW(int pageIndex, int tagIndex, int arrayIndex) {
  TEntry& e = EntryRef(pageIndex, tagIndex);
  // The pointer leads into the entry itself, so writes change the page. The bytes are in the
  // handler's byte order, and the pointer is valid only until the entry is replaced, moved or
  // deleted.
  return const_cast<uint8_t*>(ValueAt(e, arrayIndex));
}

bool TIETIFFHandler::IsStructuralTag(uint16_t tag) const {
  // These entries carry Nested or Blocks rather than a plain value. The setters refuse them, since
  // a bare number would be an offset into nowhere once the file is laid out anew.
  return IsSubIFDTag(tag) || DataCountPartner(tag, fVersion) != 0;
}

void TIETIFFHandler::ReplaceEntry(TPage& page, TEntry entry) {
  // All entries with this tag are removed, so the new one is unique. It goes to the end of the
  // page, so tag indexes obtained earlier may be wrong afterwards; WriteStream restores the order.
  std::erase_if(page, [&](const TEntry& e) { return e.Tag == entry.Tag; });
  page.push_back(std::move(entry));
}

namespace {
bool AsInteger(const TIETagValue& v, int64_t& out) {
  if (auto i = std::get_if<int64_t>(&v)) {
    out = *i;
    return true;
  }
  if (auto d = std::get_if<double>(&v)) {
    // The limit lies just under the int64_t range of about 9.22e18, where the cast is still
    // defined. Fractions are cut towards zero: 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(*d) || std::fabs(*d) > 9.0e18) return false;
    out = int64_t(std::trunc(*d));
    return true;
  }
  if (auto s = std::get_if<std::string>(&v)) {
    const char* b = s->data();
    return std::from_chars(b, b + s->size(), out).ec == std::errc{};
  }
  return false;
}

bool AsDouble(const TIETagValue& v, double& out) {
  if (auto d = std::get_if<double>(&v)) {
    out = *d;
    return std::isfinite(out);
  }
  int64_t i;
  if (!AsInteger(v, i)) return false;
  out = double(i);
  return true;
}
}  // namespace

bool TIETIFFHandler::SetValue(int pageIndex, uint16_t tagCode, uint16_t tagType, const TIETagValue& value) {
  TPage& page = PageRef(pageIndex);
  // Every refusal below also returns before ReplaceEntry, so a failed call leaves the old entry in
  // place.
  if (IsStructuralTag(tagCode)) return false;
  TEntry e;
  e.Tag = tagCode;
  e.Type = tagType;
  e.Count = 1;
  const bool big = fBigEndian;
  switch (tagType) {
    case TIFF_BYTE:
    case TIFF_SBYTE:
    case TIFF_SHORT:
    case TIFF_SSHORT:
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_IFD: {
      int64_t v;
      if (!AsInteger(value, v)) return false;
      const int size = TiffTypeSize(tagType);
      // The low bits are stored, so -1 as a SHORT becomes 0xFFFF, which reads back as -1 from an
      // SSHORT and as 65535 from a SHORT.
      if (size == 1) e.Value[0] = uint8_t(v);
      else if (size == 2) Put16(e.Value, uint16_t(v), big);
      else Put32(e.Value, uint32_t(v), big);
      break;
    }
    case TIFF_ASCII: {
      const std::string* s = std::get_if<std::string>(&value);
      if (!s || s->size() >= std::numeric_limits<uint32_t>::max()) return false;
      // The count includes the closing zero. "abc" makes 4 bytes and fits inside the entry, while
      // "abcd" makes 5 and goes to Data.
      e.Count = uint32_t(s->size() + 1);
      std::vector<uint8_t> bytes(s->begin(), s->end());
      bytes.push_back(0);
      if (bytes.size() <= 4) std::memcpy(e.Value, bytes.data(), bytes.size());
      else e.Data = std::move(bytes);
      break;
    }
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL: {
      double v;
      if (!AsDouble(value, v)) return false;
      // Four decimals; a smaller denominator for values that would not fit 32 bits with it.
      const double lo = tagType == TIFF_RATIONAL ? 0.0 : double(std::numeric_limits<int32_t>::min());
      const double hi = tagType == TIFF_RATIONAL ? double(std::numeric_limits<uint32_t>::max())
                                                 : double(std::numeric_limits<int32_t>::max());
      // 2.5 is stored as 25000/10000. For an unsigned 300000000 the denominator falls to 10,
      // giving 3000000000/10, the first numerator that fits 32 bits. The clamp then handles what
      // fits with no denominator: a negative value in an unsigned rational becomes 0.
      uint32_t den = 10000;
      while (den > 1 && std::trunc(v * den) > hi) den /= 10;
      while (den > 1 && std::trunc(v * den) < lo) den /= 10;
      const double num = std::clamp(std::trunc(v * den), lo, hi);
      e.Data.resize(8);
      // A negative numerator goes through int32_t first, because converting a negative double
      // straight to an unsigned type is undefined.
      Put32(e.Data.data(), tagType == TIFF_RATIONAL ? uint32_t(num) : uint32_t(int32_t(num)), big);
      Put32(e.Data.data() + 4, den, big);
      break;
    }
    case TIFF_FLOAT: {
      double v;
      if (!AsDouble(value, v)) return false;
      const float f = float(v);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      Put32(e.Value, u, big);
      break;
    }
    case TIFF_DOUBLE: {
      double v;
      if (!AsDouble(value, v)) return false;
      uint64_t u;
      std::memcpy(&u, &v, 8);
      e.Data.resize(8);
      Put64(e.Data.data(), u, big);
      break;
    }
    default: return false;
  }
  ReplaceEntry(page, std::move(e));
  return true;
}

bool TIETIFFHandler::SetValueRAW(int pageIndex, uint16_t tagCode, uint16_t tagType, uint32_t dataNum,
                                 const void* buffer) {
  TPage& page = PageRef(pageIndex);
  const int size = TiffTypeSize(tagType);
  // The upper limit on the type shuts out the 8-byte BigTIFF types, which a classic file cannot
  // hold.
  if (IsStructuralTag(tagCode) || size == 0 || tagType > TIFF_IFD) return false;
  const uint64_t bytes = uint64_t(dataNum) * uint64_t(size);
  if (bytes > (uint64_t(1) << 31)) return false;
  TEntry e;
  e.Tag = tagCode;
  e.Type = tagType;
  e.Count = dataNum;
  if (bytes > 4) e.Data.assign(size_t(bytes), 0);
  // Type, Count and Data must be set before this, because Bytes() leads to the place where the
  // value belongs. The buffer must hold dataNum values in the handler's byte order; with a null
  // buffer the value is zeros.
  if (buffer && bytes > 0) std::memcpy(e.Bytes(), buffer, size_t(bytes));
  ReplaceEntry(page, std::move(e));
  return true;
}

void TIETIFFHandler::DeleteTag(int pageIndex, int tagIndex) {
  EntryRef(pageIndex, tagIndex);
  TPage& p = fPages[size_t(pageIndex)];
  p.erase(p.begin() + tagIndex);
}

void TIETIFFHandler::ChangeTagCode(int pageIndex, int tagIndex, uint16_t newCode) {
  TEntry& e = EntryRef(pageIndex, tagIndex);
  // The code also decides how an entry is written, so a change into or out of a structural tag is
  // silently refused, as it would part the code from the data the entry carries.
  if (e.Kind != TEntry::Plain || IsStructuralTag(e.Tag) || IsStructuralTag(newCode)) return;
  e.Tag = newCode;
}

void TIETIFFHandler::CopyTag(int srcPageIndex, int srcTagIndex, const TIETIFFHandler& source, int dstPageIndex) {
  // Values are copied as raw bytes, so both handlers must share one byte order. Most bad arguments
  // are ignored, but a srcTagIndex past the end throws from EntryRef.
  if (srcPageIndex < 0 || srcPageIndex >= source.GetPagesCount() || dstPageIndex < 0 ||
      dstPageIndex >= GetPagesCount() || srcTagIndex < 0 || source.fBigEndian != fBigEndian)
    return;
  // Copy first: the entry replaced may be the source itself.
  TEntry copy = source.EntryRef(srcPageIndex, srcTagIndex);
  // The copy includes nested directories and data blocks, so the target does not depend on the
  // source afterwards. Structural tags are accepted here because their content comes along.
  ReplaceEntry(fPages[size_t(dstPageIndex)], std::move(copy));
}

bool TIETIFFHandler::WriteStream(TStream& Stream, int page) {
  TTiffBuilder b(fBigEndian);
  b.out.resize(8, 0);
  b.out[0] = b.out[1] = fBigEndian ? 'M' : 'I';
  b.Set16(2, fVersion);
  size_t prevSlot = 4;
  bool any = false;
  // Any index outside the page list, such as -1, selects all pages.
  const bool all = page < 0 || page >= GetPagesCount();
  for (int i = 0; i < GetPagesCount(); ++i) {
    if (!all && i != page) continue;
    // Sorting works on a copy, so writing does not change the tag indexes callers may be holding.
    TPage sorted = fPages[size_t(i)];
    if (sorted.empty()) continue;  // a directory without entries would end the chain for readers
    SortByTag(sorted);
    size_t slot = 0;
    const uint32_t pos = b.WriteDirectory(sorted, true, &slot);
    if (b.overflow) return false;
    // Links the page into the chain: the first position goes to the header field at 4, each later
    // one to the slot the previous page left open. Skipped pages leave prevSlot alone, so the
    // chain has no holes.
    b.Set32(prevSlot, pos);
    prevSlot = slot;
    any = true;
  }
  if (!any) return false;
  // The whole file is built in memory and written in one go, so an overflow leaves the stream
  // untouched. Offsets count from the stream's position at this moment.
  return Stream.Write(b.out.data(), int64_t(b.out.size())) == int64_t(b.out.size());
}

bool TIETIFFHandler::WriteFile(const fs::path& FileName, int page) {
  TMemoryStream ms;
  if (!WriteStream(ms, page)) return false;
  return WriteFileAtomically(FileName, ms.Bytes());
}

void TIETIFFHandler::SaveTagToFile(int pageIndex, int tagIndex, const fs::path& fileName) {
  const TEntry& e = EntryRef(pageIndex, tagIndex);
  std::vector<uint8_t> bytes;
  switch (e.Kind) {
    case TEntry::DataRef:
      // The strips or tiles are joined in list order with nothing between them. For a JPEG
      // interchange stream, which has one block, this yields the stream itself.
      for (const auto& b : e.Blocks) bytes.insert(bytes.end(), b.begin(), b.end());
      break;
    case TEntry::SubIFD: {
      TTiffBuilder b(fBigEndian);
      // No header is written: the directory starts at byte 0 and its offsets count from there.
      b.WriteDirectory(e.Nested, false, nullptr);
      if (b.overflow) throw EWriteError("Stream write error");
      bytes = std::move(b.out);
      break;
    }
    case TEntry::Plain: bytes.assign(e.Bytes(), e.Bytes() + e.LengthInBytes()); break;
  }
  WriteFileAtomically(fileName, bytes);
}

// ---------------------------------------------------------------------------------------------

std::string TiffTagDescription(uint16_t tagCode) {
  struct TName {
    uint16_t code;
    const char* name;
  };
  static const TName kNames[] = {
      {254, "NewSubfileType"}, {255, "SubfileType"}, {256, "ImageWidth"}, {257, "ImageLength"},
      {258, "BitsPerSample"}, {259, "Compression"}, {262, "PhotometricInterpretation"}, {263, "Threshholding"},
      {264, "CellWidth"}, {265, "CellLength"}, {266, "FillOrder"}, {269, "DocumentName"},
      {270, "ImageDescription"}, {271, "Manufacturer"}, {272, "Model"}, {273, "StripOffsets"},
      {274, "Orientation"}, {277, "SamplesPerPixel"}, {278, "RowsPerStrip"}, {279, "StripByteCounts"},
      {280, "MinSampleValue"}, {281, "MaxSampleValue"}, {282, "XResolution"}, {283, "YResolution"},
      {284, "PlanarConfiguration"}, {285, "PageName"}, {286, "XPosition"}, {287, "YPosition"},
      {288, "FreeOffsets"}, {289, "FreeByteCounts"}, {290, "GratResponseUnit"}, {291, "GrayResponseCurve"},
      {292, "T4Options"}, {293, "T6Options"}, {296, "ResolutionUnit"}, {297, "PageNumber"},
      {301, "TransferFunction"}, {305, "Software"}, {306, "DateTime"}, {315, "Artist"},
      {316, "HostComputer"}, {317, "Predictor"}, {318, "WhitePoint"}, {319, "PrimaryChromaticities"},
      {320, "ColorMap"}, {321, "HalftoneHints"}, {322, "TileWidth"}, {323, "TileLength"},
      {324, "TileOffsets"}, {325, "TileByteCounts"}, {326, "BadFaxLines"}, {327, "CleanFaxData"},
      {328, "ConsecutiveBadFaxLines"}, {330, "SubIFDs"}, {332, "InkSet"}, {333, "InkNames"},
      {334, "NumberOfInks"}, {336, "DotRange"}, {337, "TargetPrinter"}, {338, "ExtraSamples"},
      {339, "SampleFormat"}, {340, "SMinSampleValue"}, {341, "SMaxSampleValue"}, {342, "TransferRange"},
      {347, "JPEGTables"}, {512, "JPEGProc"}, {513, "JPEGInterchangeFormat"},
      {514, "JPEGInterchangeFormatLength"}, {515, "JPEGRestartInterval"}, {517, "JPEGLosslessPredictors"},
      {518, "JPEGPointTransforms"}, {519, "JPEGQTables"}, {520, "JPEGDCTables"}, {521, "JPEGACTables"},
      {529, "YCbCrCoefficients"}, {530, "YCbCrSubSampling"}, {531, "YCbCrPositioning"},
      {532, "ReferenceBlackWhite"}, {700, "XMP"}, {32932, "Imaging Wang annot."}, {33432, "Copyright"},
      {33723, "IPTC info"}, {34377, "PhotoshopTags"}, {34665, "Sub EXIF"}, {34675, "ICC Color Profile"},
      {34853, "GPS IFD"}, {37398, "EP Standard"}, {40965, "Interoperability IFD"}, {50706, "DNGVersion"},
  };
  // Adding or removing a name means changing this number too, or the build stops.
  static_assert(std::size(kNames) == 89);
  for (const TName& n : kNames)
    if (n.code == tagCode) return n.name;
  return "Unknown";
}

// The tags carried from an EXIF block to an image page. Tags that describe the layout of the
// pixels, such as size, compression and strips, are not among them, as they must keep describing
// the target.
const uint16_t kTiffExifInjectTags[23] = {271,   272,   306,   274,   282,   283,   296,   305,
                                          315,   318,   531,   319,   529,   532,   33432, 18246,
                                          40091, 40092, 40093, 40094, 40095, 34665, 34853};

bool CopyTiffExifTags(const TIETIFFHandler& ExifBlock, TIETIFFHandler& Target, int PageIndex) {
  if (ExifBlock.GetPagesCount() < 1 || PageIndex < 0 || PageIndex >= Target.GetPagesCount() ||
      ExifBlock.LittleEndian() != Target.LittleEndian())
    return false;
  for (const uint16_t tag : kTiffExifInjectTags) {
    // Only the block's first page is looked at. A tag it lacks leaves the target's own entry as it
    // was; one it has replaces it, and for 34665 and 34853 that means the whole sub-directory.
    const int i = ExifBlock.FindTag(0, tag);
    if (i >= 0) Target.CopyTag(0, i, ExifBlock, PageIndex);
  }
  return true;
}
