// Page operations on existing TIFF files (count, insert, replace, delete) and the content tests
// of TIFF, camera-raw TIFF and HD Photo streams.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <unistd.h>

#include "imageio/tiff/tiff_write.h"
#include "platform/exceptions.h"
#include "platform/streams.h"

namespace {

// ---- byte access in the file's order ----
struct TOrder {
  // False means the file is big-endian. One object serves both the reading of the source and the
  // writing of the copy, so the output keeps the input's byte order and value arrays can be copied
  // raw, without conversion.
  bool le = true;
  uint16_t U16(const uint8_t* p) const { return le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]); }
  uint32_t U32(const uint8_t* p) const {
    // Each byte is widened to uint32_t before the shift, because an int shifted left by 24 would
    // reach the sign bit for bytes of 0x80 and above.
    return le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
              : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
  }
  void Put16(uint8_t* p, uint16_t v) const {
    if (le) {
      p[0] = uint8_t(v);
      p[1] = uint8_t(v >> 8);
    } else {
      p[0] = uint8_t(v >> 8);
      p[1] = uint8_t(v);
    }
  }
  void Put32(uint8_t* p, uint32_t v) const {
    // Byte i, counted from the lowest, goes to p[i] or p[3 - i]. For 0x01020304 the first round
    // writes 0x04 to p[0] in little-endian order and to p[3] in big-endian order.
    for (int i = 0; i < 4; ++i) p[le ? i : 3 - i] = uint8_t(v >> (8 * i));
  }
};

// Rebuilds a classic TIFF held in memory, page by page.
class TPageCopier {
public:
  // The source is held by reference, so the caller's buffer must outlive the copier. The caller
  // also has to put the 8-byte header into Out() before the first CopyIfd; that keeps position 0
  // free to mean failure.
  TPageCopier(const std::vector<uint8_t>& src, TOrder o) : src_(src), o_(o) {
    out_.reserve(src.size());
    // Data shared between pages or entries would be copied once per reference: a file that
    // grows past this is refused rather than blown up.
    limit_ = 2 * uint64_t(src.size()) + 65536;
  }

  std::vector<uint8_t>& Out() { return out_; }
  bool Failed() const { return overflow_; }

  // Copies the directory at `pos` with its data; returns its new position, 0 on damage.
  uint32_t CopyIfd(uint32_t pos, int depth, bool page) {
    if (depth > 4 || pos < 8 || uint64_t(pos) + 2 > src_.size()) return 0;
    const uint32_t n = o_.U16(&src_[pos]);
    // A directory takes 2 bytes of count, 12 per entry and 4 for the next offset, so 10 entries
    // need 126 bytes. The sum is done in 64 bits because a position near 4 GiB would wrap in 32.
    if (uint64_t(pos) + 2 + 12ull * n + 4 > src_.size()) return 0;
    std::vector<uint8_t> ifd(2 + 12 * size_t(n) + 4, 0);
    size_t kept = 0;
    std::vector<uint32_t> stripCounts;
    if (page) {
      // Strip and tile sizes first: the data copy needs them.
      for (uint16_t tag : {uint16_t(279), uint16_t(325)})
        if (const uint8_t* e = Find(pos, n, tag)) {
          if (!Values(e, stripCounts)) return 0;
        }
    }
    const uint8_t* jpegLen = Find(pos, n, 514);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = &src_[pos + 2 + 12 * size_t(i)];
      // The slot depends on the number of entries kept, not on i. An entry that is dropped leaves
      // kept alone, so the next one overwrites its slot and the new directory has no gaps.
      uint8_t* d = &ifd[2 + 12 * kept];
      std::memcpy(d, e, 12);
      const uint16_t tag = o_.U16(e);
      const uint16_t type = o_.U16(e + 2);
      const uint32_t count = o_.U32(e + 4);
      const int ts = TiffTypeSize(type);
      if (tag == 330) continue;  // sub-images are not carried over
      if (ts <= 0) {  // unknown type: its size is unknown, the entry stays as it is
        ++kept;
        continue;
      }
      const uint64_t bytes = uint64_t(ts) * count;
      if (page && (tag == 273 || tag == 324)) {
        std::vector<uint32_t> offs;
        // Offsets and sizes must pair one to one. A page whose image data cannot be followed is
        // refused as a whole, unlike an ordinary entry, which is just dropped.
        if (!Values(e, offs) || offs.size() != stripCounts.size()) return 0;
        for (size_t k = 0; k < offs.size(); ++k) {
          if (uint64_t(offs[k]) + stripCounts[k] > src_.size()) return 0;
          offs[k] = Append(&src_[offs[k]], stripCounts[k]);
        }
        // The new positions may not fit a SHORT, so the list is written as LONG whatever it was.
        // Two SHORT offsets fit inside the entry, but as LONG they need 8 bytes and move out of
        // line.
        o_.Put16(d + 2, TIFF_LONG);
        if (offs.size() == 1) {
          o_.Put32(d + 8, offs[0]);
        } else {
          std::vector<uint8_t> b(offs.size() * 4);
          for (size_t k = 0; k < offs.size(); ++k) o_.Put32(&b[4 * k], offs[k]);
          o_.Put32(d + 8, Append(b.data(), b.size()));
        }
        ++kept;
        continue;
      }
      if ((tag == 34665 || tag == 34853 || tag == 40965) && count == 1 && bytes <= 4) {
        // The sub-directory is written first and its new position then replaces the old one in
        // this entry. The growing depth ends pointers that lead back to the same directory.
        const uint32_t sub = CopyIfd(o_.U32(e + 8), depth + 1, false);
        if (sub == 0) continue;  // a damaged sub-directory is dropped, not copied as garbage
        o_.Put32(d + 8, sub);
        ++kept;
        continue;
      }
      if (tag == 513 && jpegLen) {
        std::vector<uint32_t> len;
        const uint32_t at = o_.U32(e + 8);
        if (Values(jpegLen, len) && len.size() == 1 && uint64_t(at) + len[0] <= src_.size()) {
          o_.Put32(d + 8, Append(&src_[at], len[0]));
          ++kept;
        }
        continue;
      }
      if (bytes > 4) {
        const uint32_t at = o_.U32(e + 8);
        // Values outside the file are not invented: the entry is dropped.
        if (uint64_t(at) + bytes > src_.size()) continue;
        o_.Put32(d + 8, Append(&src_[at], size_t(bytes)));
      }
      ++kept;
    }
    o_.Put16(ifd.data(), uint16_t(kept));
    ifd.resize(2 + 12 * kept + 4);  // next offset 0; the caller links pages
    // The directory goes out after the data it refers to, since only then are all its offsets and
    // its final entry count known.
    const uint32_t at = Append(ifd.data(), ifd.size());
    // An Append that failed earlier has left 0 as an offset in some entry. The flag stays set, so
    // this one test discards such a directory.
    return overflow_ ? 0 : at;
  }

  // Position of the next-IFD field of the directory at `ifd` in the output.
  size_t NextField(uint32_t ifd) const { return ifd + 2 + 12 * size_t(o_.U16(&out_[ifd])); }

private:
  const uint8_t* Find(uint32_t pos, uint32_t n, uint16_t tag) const {
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = &src_[pos + 2 + 12 * size_t(i)];
      if (o_.U16(e) == tag) return e;
    }
    return nullptr;
  }
  // SHORT or LONG values of an entry (inline or out of line), bounded by the data.
  bool Values(const uint8_t* e, std::vector<uint32_t>& v) const {
    const uint16_t type = o_.U16(e + 2);
    const uint32_t count = o_.U32(e + 4);
    if (type != TIFF_SHORT && type != TIFF_LONG) return false;
    const int ts = type == TIFF_SHORT ? 2 : 4;
    const uint64_t bytes = uint64_t(ts) * count;
    const uint8_t* p;
    if (bytes <= 4) {
      p = e + 8;
    } else {
      const uint32_t at = o_.U32(e + 8);
      if (uint64_t(at) + bytes > src_.size()) return false;
      p = &src_[at];
    }
    // The resize comes after the bounds check, so a damaged count cannot ask for more values than
    // the source has bytes for.
    v.resize(count);
    for (uint32_t i = 0; i < count; ++i) v[i] = ts == 2 ? o_.U16(p + 2 * size_t(i)) : o_.U32(p + 4 * size_t(i));
    return true;
  }
  // Appends at an even position; returns that position.
  uint32_t Append(const uint8_t* data, size_t n) {
    // The extra 1 leaves room for the padding byte. Once set, the flag makes every later call fail
    // too, so a partly copied page cannot be continued.
    if (overflow_ || out_.size() + n + 1 > limit_ || out_.size() + n + 1 > UINT32_MAX) {
      overflow_ = true;
      return 0;
    }
    if (out_.size() & 1) out_.push_back(0);
    const size_t at = out_.size();
    out_.insert(out_.end(), data, data + n);
    return uint32_t(at);
  }

  const std::vector<uint8_t>& src_;
  TOrder o_;
  std::vector<uint8_t> out_;
  uint64_t limit_ = 0;
  bool overflow_ = false;
};

// Writes bytes through a temporary file and renames it over `target`; false (target untouched)
// on any failure or when the user made `target` read-only.
bool ReplaceFile(const std::filesystem::path& target, const std::vector<uint8_t>& bytes) {
  return ReplaceFileWithBytes(target, bytes.data(), bytes.size());
}

bool LoadWhole(const std::filesystem::path& f, TMemoryStream& ms) {
  try {
    ms.LoadFromFile(f);
    return true;
  } catch (...) {
    return false;
  }
}

// The directory 0 of a TIFF at the stream's position, read through a small read-ahead buffer.
bool ReadIfd0(TStream& s, TIETIFFIFDReader& r, bool classicOnly) {
  bool le;
  int64_t off;
  int osize;
  bool big;
  const int64_t base = s.Position();
  if (!ReadTiffHeader(s, nullptr, le, off, osize, big)) return false;
  if (classicOnly && big) return false;
  r.Clear();
  // The reader keeps a pointer to the stream, so the stream must stay alive for as long as the
  // caller asks the reader for tags.
  r.Stream = &s;
  r.StreamBase = base;
  r.LittleEndian = le;
  r.IsBigTIFF = big;
  r.DataPosSize = osize;
  int count = 0;
  return r.ReadIFD(0, count, off);
}

// Puts the stream back where it stood when the scope ends, on a return as well as on an exception.
// The destructor swallows errors because a throw during unwinding would end the program.
struct TPosKeeper {
  TStream& s;
  int64_t pos;
  explicit TPosKeeper(TStream& st) : s(st), pos(st.Position()) {}
  ~TPosKeeper() {
    try {
      s.SetPosition(pos);
    } catch (...) {
    }
  }
};

}  // namespace

int GetTiffImageCount(TStream& Stream) {
  TPosKeeper keep(Stream);
  try {
    // Declared after the position keeper and so destroyed before it, which makes the restored
    // position the last thing done to the caller's stream.
    TIEBufferedReadStream s(Stream, 4096, true);
    bool le;
    int64_t off;
    int osize;
    bool big;
    if (!ReadTiffHeader(s, nullptr, le, off, osize, big)) return 0;
    TIETIFFIFDReader r;
    r.Stream = &s;
    r.StreamBase = 0;
    r.LittleEndian = le;
    r.IsBigTIFF = big;
    r.DataPosSize = osize;
    int count = 0;
    r.ReadIFD(0, count, off);
    return count;
  } catch (...) {
    return 0;
  }
}

int GetTiffImageCount(const std::filesystem::path& FileName) {
  try {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    return GetTiffImageCount(f);
  } catch (...) {
    return 0;
  }
}

int DeleteTiffPages(TStream& Stream, std::span<const int> Pages) {
  const int64_t base = Stream.Position();
  const int64_t size = Stream.Size() - base;
  // Offsets in a classic TIFF have 32 bits, so a longer stream is refused; anything under 8 bytes
  // cannot hold the header.
  if (size < 8 || size > int64_t(UINT32_MAX)) return 0;
  std::vector<uint8_t> src(static_cast<size_t>(size));
  if (Stream.Read(src.data(), size) != size) {
    Stream.SetPosition(base);
    return 0;
  }
  Stream.SetPosition(base);
  TOrder o;
  if (src[0] == 'I' && src[1] == 'I')
    o.le = true;
  else if (src[0] == 'M' && src[1] == 'M')
    o.le = false;
  else
    return 0;
  if (o.U16(&src[2]) != 42) return 0;  // BigTIFF pages are not rewritten here

  // As a set, the list may be unsorted and hold duplicates. Numbers that match no page have no
  // effect.
  const std::set<int> drop(Pages.begin(), Pages.end());
  TPageCopier cp(src, o);
  cp.Out().assign(src.begin(), src.begin() + 8);
  // Position of the offset field that must receive the next kept page: first the one in the
  // header, then the next field of the page copied last. Dropped pages are skipped in the chain
  // this way.
  size_t link = 4;
  o.Put32(&cp.Out()[4], 0);
  std::set<uint32_t> seen;
  uint32_t off = o.U32(&src[4]);
  int index = 0, kept = 0;
  // An offset met before means the chain loops, and the walk ends there. The index counts dropped
  // pages as well, so the caller's numbers refer to the file as it was.
  while (off != 0 && seen.insert(off).second && index < kMaxIFDChain) {
    if (uint64_t(off) + 2 > src.size()) return 0;
    const uint32_t n = o.U16(&src[off]);
    if (uint64_t(off) + 2 + 12ull * n + 4 > src.size()) return 0;
    const uint32_t next = o.U32(&src[off + 2 + 12 * size_t(n)]);
    if (!drop.count(index)) {
      const uint32_t at = cp.CopyIfd(off, 0, true);
      if (at == 0 || cp.Failed()) return 0;
      o.Put32(&cp.Out()[link], at);
      link = cp.NextField(at);
      ++kept;
    }
    off = next;
    ++index;
  }
  if (kept == 0) return 0;  // a TIFF needs one page; refuse rather than leave an empty file
  const std::vector<uint8_t>& out = cp.Out();
  // Nothing is written until the whole copy has succeeded, so the failures above leave the content
  // as it was. SetSize then cuts off the old tail when the result is shorter.
  Stream.SetPosition(base);
  Stream.WriteBuffer(out.data(), int64_t(out.size()));
  Stream.SetSize(base + int64_t(out.size()));
  Stream.SetPosition(base);
  return kept;
}

int DeleteTiffPage(TStream& Stream, int Index) {
  const int pages[1] = {Index};
  return DeleteTiffPages(Stream, pages);
}

int DeleteTiffPagesInFile(const std::filesystem::path& FileName, std::span<const int> Pages) {
  TMemoryStream ms;
  if (!LoadWhole(FileName, ms)) return 0;
  const int before = GetTiffImageCount(ms);
  ms.SetPosition(0);
  const int kept = DeleteTiffPages(ms, Pages);
  // When no page was dropped the file is not rewritten and its page count is returned.
  if (kept == 0 || kept == before) return kept == before ? kept : 0;
  return ReplaceFile(FileName, ms.Bytes()) ? kept : 0;
}

int DeleteTiffPageInFile(const std::filesystem::path& FileName, int Index) {
  const int pages[1] = {Index};
  return DeleteTiffPagesInFile(FileName, pages);
}

int InsertTiffPageToFile(const std::filesystem::path& FileName, TIEBitmap& Bitmap, TProgressRec& Progress,
                         TIOParamsVals& Params) {
  TMemoryStream ms;
  std::error_code ec;
  const bool exists = std::filesystem::exists(FileName, ec);
  if (exists && !LoadWhole(FileName, ms)) {
    Progress.Aborting = true;
    return 0;
  }
  int pages;
  try {
    pages = EncodeTiffStream(ms, exists, &Bitmap, Progress, Params);
  } catch (...) {
    Progress.Aborting = true;
    return 0;
  }
  if (Progress.Aborting || pages == 0) return 0;
  if (!ReplaceFile(FileName, ms.Bytes())) {
    Progress.Aborting = true;
    return 0;
  }
  return pages;
}

int ReplaceTiffPageInFile(const std::filesystem::path& FileName, int Index, TIEBitmap& Bitmap,
                          TProgressRec& Progress, TIOParamsVals& Params) {
  TMemoryStream ms;
  if (!LoadWhole(FileName, ms)) {
    Progress.Aborting = true;
    return 0;
  }
  const int before = GetTiffImageCount(ms);
  if (Index < 0 || Index >= before) {
    Progress.Aborting = true;
    return 0;
  }
  // The new page goes in at Index and pushes the old one to Index + 1, which is then deleted. With
  // 3 pages and Index 1, encoding must give 4 pages and deleting page 2 brings back 3. The index
  // stays set in the caller's Params.
  Params.SetTIFF_ImageIndex(Index);
  int pages;
  try {
    ms.SetPosition(0);
    pages = EncodeTiffStream(ms, true, &Bitmap, Progress, Params);
    if (Progress.Aborting || pages != before + 1) {
      Progress.Aborting = true;
      return 0;
    }
    ms.SetPosition(0);
    pages = DeleteTiffPage(ms, Index + 1);
  } catch (...) {
    Progress.Aborting = true;
    return 0;
  }
  // The file on disk is touched only here, after both steps gave the expected page counts in
  // memory.
  if (pages != before || !ReplaceFile(FileName, ms.Bytes())) {
    Progress.Aborting = true;
    return 0;
  }
  return pages;
}

bool IsTiffStream(TStream& Stream) {
  TPosKeeper keep(Stream);
  try {
    TIEBufferedReadStream s(Stream, 1024, true);
    if (s.Size() <= 20) return false;
    TIETIFFIFDReader r;
    if (!ReadIfd0(s, r, false)) return false;
    return r.FindTAG(256) >= 0 && r.FindTAG(257) >= 0;
  } catch (...) {
    return false;
  }
}

bool IsCameraRawTiffStream(TStream& Stream) {
  TPosKeeper keep(Stream);
  try {
    TIEBufferedReadStream s(Stream, 1024, true);
    TIETIFFIFDReader r;
    if (!ReadIfd0(s, r, true)) return false;
    const int dng = r.FindTAG(50706);
    // The version tag counts only with its proper form of four bytes; a tag with the same number
    // but another type or length is ignored.
    if (dng >= 0 && r.GetDataType(dng) == TIFF_BYTE && r.GetDataNum(dng) == 4) return true;
    const int ph = r.FindTAG(262);
    if (ph >= 0 && r.GetDataType(ph) == TIFF_SHORT && r.GetDataNum(ph) == 1) {
      const int64_t v = r.ReadInteger(262, 0, 0);
      if (v == 32803 || v == 34892) return true;
    }
    if (r.FindTAG(330) >= 0 && r.FindTAG(37398) >= 0) {
      // With both tags present, a first directory smaller than 200 in both directions is taken for
      // a preview, the main image being in a sub-directory.
      const int64_t w = r.ReadInteger(256, 0, 0), h = r.ReadInteger(257, 0, 0);
      if (w < 200 && h < 200) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool IsHdPhotoStream(TStream& Stream) {
  TPosKeeper keep(Stream);
  try {
    const int64_t base = Stream.Position();
    uint8_t h[8];
    if (Stream.Size() - base <= 8 || Stream.Read(h, 8) != 8) return false;
    if (h[0] != 'I' || h[1] != 'I') return false;
    // The offset is put together in little-endian order because only the II mark was let through.
    // The version bytes h[2] and h[3] are not tested; the five tags below decide.
    const uint32_t off = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
    TIEBufferedReadStream s(Stream, 1024, false);
    TIETIFFIFDReader r;
    r.Stream = &s;
    // This buffer is opened with false and the base is passed to the reader, whereas
    // GetTiffImageCount opens it with true and uses base 0. The two settings belong together.
    r.StreamBase = base;
    r.LittleEndian = true;
    int count = 0;
    if (off == 0 || !r.ReadIFD(0, count, off)) return false;
    for (uint16_t t : {uint16_t(48256), uint16_t(48257), uint16_t(48129), uint16_t(48320), uint16_t(48321)})
      if (r.FindTAG(t) < 0) return false;
    return true;
  } catch (...) {
    return false;
  }
}
