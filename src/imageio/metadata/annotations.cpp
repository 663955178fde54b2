/*
 * Converts image annotations between memory and their stored forms. One class parses a stream of
 * typed blocks into a list of marks, each with fixed-size attributes and, depending on its type,
 * points, text or a picture, and writes the list back in the same layout; the pictures pass
 * through the packed-DIB functions at the end. The other class holds its annotation as opaque
 * bytes, which sit behind a signature in buffers and TIFF tags but behind a 32-bit length in
 * streams. Sizes found in the input are checked against the bytes present before data is copied.
 */
#include "imageio/metadata/annotations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "imageio/metadata/tiffifd.h"
#include "platform/settings.h"
#include "platform/byteorder.h"

namespace {

// Stores the low byte first whatever the machine's byte order: 0x12345678 becomes 78 56 34 12. The
// four bytes from `at` must already exist.
void PutLE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}
void AddLE32(std::vector<uint8_t>& v, uint32_t x) {
  v.resize(v.size() + 4);
  PutLE32(v, v.size() - 4, x);
}
void AddLE16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// Block types: 5 starts a mark, 6 adds a named block to the current mark, 2 gives a named block
// that serves marks lacking their own.
constexpr uint32_t kBlockDefaultNamed = 2, kBlockMark = 5, kBlockMarkNamed = 6;
// Creation scale that font heights are brought to.
constexpr double kTextScale = 7500;

// Named blocks kept while a mark is read, by name.
using TNamedBlocks = std::map<std::string, std::vector<uint8_t>>;

// The mark's own block wins over the default of the same name; null when neither exists. The
// pointer is good only until the map entry is changed or cleared.
const std::vector<uint8_t>* FindBlock(const TNamedBlocks& mark, const TNamedBlocks& defaults, const char* name) {
  auto it = mark.find(name);
  if (it != mark.end()) return &it->second;
  it = defaults.find(name);
  return it != defaults.end() ? &it->second : nullptr;
}

// Converting an out-of-range double to an integer is undefined in C++, so NaN becomes 0 and larger
// values stop at the int32 limits.
int32_t ClampToInt32(double v) {
  if (!(v == v)) return 0;
  return int32_t(std::clamp(v, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

void AddNamedBlock(std::vector<uint8_t>& out, uint32_t type, const char* name, const std::vector<uint8_t>& data) {
  AddLE32(out, type);
  // The 12 covers the 8-byte name and the 4-byte data size that follow, not the data itself.
  AddLE32(out, 12);
  char n[8] = {};
  // strncpy fills short names with zeros. An 8-letter name such as OiAnoDat uses the whole field
  // and has no terminator, which the reader allows for.
  std::strncpy(n, name, 8);
  out.insert(out.end(), n, n + 8);
  AddLE32(out, uint32_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// The closing zero is part of the data, so it counts in the block's size.
std::vector<uint8_t> ZText(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIEImagingObject

uint32_t TIEImagingObject::GetUInt(int offset) const {
  // A field that would reach past the attributes reads as 0; SetUInt likewise ignores such a
  // write.
  if (offset < 0 || offset + 4 > int(attrib.size())) return 0;
  return LoadLE32(attrib.data() + offset);
}

void TIEImagingObject::SetUInt(int offset, uint32_t v) {
  if (offset < 0 || offset + 4 > int(attrib.size())) return;
  for (int i = 0; i < 4; ++i) attrib[size_t(offset + i)] = uint8_t(v >> (8 * i));
}

// The picture is owned through a unique_ptr, so a copy needs a bitmap of its own; points, text and
// attributes copy by value.
TIEImagingObject::TIEImagingObject(const TIEImagingObject& o)
    : attrib(o.attrib), points(o.points), text(o.text),
      image(o.image ? std::make_unique<TIEBitmap>(*o.image) : nullptr) {}

TIEImagingObject& TIEImagingObject::operator=(const TIEImagingObject& o) {
  if (this != &o) {
    attrib = o.attrib;
    points = o.points;
    text = o.text;
    image = o.image ? std::make_unique<TIEBitmap>(*o.image) : nullptr;
  }
  return *this;
}

// ---------------------------------------------------------------------------------------------
// TIEImagingAnnot

TIEImagingObject* TIEImagingAnnot::Objects(int idx) {
  return idx >= 0 && idx < ObjectsCount() ? fObjects[size_t(idx)].get() : nullptr;
}

const TIEImagingObject* TIEImagingAnnot::Objects(int idx) const {
  return idx >= 0 && idx < ObjectsCount() ? fObjects[size_t(idx)].get() : nullptr;
}

// Objects are held by pointer, so the returned reference stays valid when later additions make the
// list grow.
TIEImagingObject& TIEImagingAnnot::AddObject() {
  fObjects.push_back(std::make_unique<TIEImagingObject>());
  return *fObjects.back();
}

void TIEImagingAnnot::Assign(const TIEImagingAnnot& Source) {
  if (&Source == this) return;
  // The copies are completed before the old list is replaced, so an exception while copying leaves
  // this object's marks intact.
  std::vector<std::unique_ptr<TIEImagingObject>> copy;
  copy.reserve(Source.fObjects.size());
  for (const auto& o : Source.fObjects) copy.push_back(std::make_unique<TIEImagingObject>(*o));
  fObjects = std::move(copy);
}

void TIEImagingAnnot::LoadFromStandardBuffer(const void* buffer, int64_t buflen) {
  // A null or empty buffer returns before Clear, so the present marks are kept.
  if (!buffer || buflen <= 0) return;
  Clear();
  const auto* b = static_cast<const uint8_t*>(buffer);
  TNamedBlocks defaults, mark;
  std::array<uint8_t, oian::kSize> attrib{};
  bool pending = false;

  // A mark's named blocks follow its attributes, so it can be built only when the next mark starts
  // or the input ends. `pending` makes a second call harmless.
  auto finishMark = [&]() {
    if (!pending) return;
    pending = false;
    const uint32_t type = LoadLE32(attrib.data());
    // Type 0 and values beyond int32 create no object, and their named blocks are dropped with
    // them.
    if (type < 1 || type > uint32_t(std::numeric_limits<int32_t>::max())) return;
    TIEImagingObject& o = AddObject();
    o.attrib = attrib;
    if (type == ieiaImageEmbedded) {
      if (const auto* dib = FindBlock(mark, defaults, "OiDIB"))
        o.image = IEDIBToBitmap(dib->data(), int64_t(dib->size()));
    } else if (type == ieiaStraightLine || type == ieiaFreehandLine) {
      const auto* d = FindBlock(mark, defaults, "OiAnoDat");
      // Two counts precede the points and the second is the one used. It is limited by the block
      // size: 24 bytes hold (24 - 8) / 8 = 2 points, even if the count says 1000.
      if (d && d->size() >= 8) {
        // The used count, as far as the block holds points.
        const uint64_t used = std::min<uint64_t>(LoadLE32(d->data() + 4), (d->size() - 8) / 8);
        o.points.resize(size_t(used));
        for (size_t i = 0; i < used; ++i) {
          o.points[i].x = int32_t(LoadLE32(d->data() + 8 + 8 * i));
          o.points[i].y = int32_t(LoadLE32(d->data() + 12 + 8 * i));
        }
      }
    } else if (type >= ieiaTypedText && type <= ieiaAttachANote) {
      const auto* d = FindBlock(mark, defaults, "OiAnText");
      if (d && d->size() >= 16) {
        const uint8_t* t = d->data() + 16;
        const size_t n = d->size() - 16;
        // The text ends at the first zero or, if there is none, at the end of the block; the
        // stored length field is not relied on.
        const size_t len = size_t(std::find(t, t + n, uint8_t(0)) - t);
        o.text.assign(t, t + len);
        int32_t scale = int32_t(LoadLE32(d->data() + 8));
        if (scale == 0) scale = int32_t(kTextScale);
        // Font heights given at another creation scale are brought to the common one.
        const double h = o.GetInt(oian::lfHeight);
        // Two steps, each truncated: down to scale 1000, then up to 7500. A height of -12 at scale
        // 1000 gives -12, then 7.5 * 12 = 90, stored as -90; the paired minus signs keep the
        // original sign.
        const double atScale = std::trunc(1000.0 / scale * h);
        o.SetInt(oian::lfHeight, ClampToInt32(-std::trunc(kTextScale / 1000.0 * -atScale)));
      }
    }
  };

  // The first 8 bytes are a header whose second integer tells the integer size. When it is 0,
  // named blocks carry 4 more bytes before their data.
  int64_t pos = 8;
  const bool intSize32 = buflen >= 8 && LoadLE32(b + 4) != 0;
  while (pos + 8 <= buflen) {
    const uint32_t blockType = LoadLE32(b + pos);
    pos += 8;
    if (blockType == kBlockMark) {
      // Close the previous mark before its named blocks are cleared; the defaults stay for the
      // marks to come.
      finishMark();
      mark.clear();
      // Cut attributes end the parsing. `pending` is still false here, so the final finishMark
      // does not add a half-read mark.
      if (pos + oian::kSize > buflen) break;
      std::memcpy(attrib.data(), b + pos, oian::kSize);
      pending = true;
      pos += oian::kSize;
    } else if (blockType == kBlockDefaultNamed || blockType == kBlockMarkNamed) {
      const int64_t head = 8 + 4 + (intSize32 ? 0 : 4);
      if (pos + head > buflen) break;
      const uint8_t* nm = b + pos;
      const std::string name(reinterpret_cast<const char*>(nm), size_t(std::find(nm, nm + 8, uint8_t(0)) - nm));
      // Held in 64 bits so that a size above 2^31 stays positive and fails the check against the
      // remaining length.
      const int64_t n = LoadLE32(b + pos + 8);
      pos += head;
      if (n > buflen - pos) break;
      TNamedBlocks& into = blockType == kBlockDefaultNamed ? defaults : mark;
      // Group, index and file-name texts are not part of the marks as kept here.
      if (name == "OiAnoDat" || name == "OiDIB" || name == "OiAnText")
        into[name].assign(b + pos, b + pos + n);
      // Skips the data of ignored names too, so the next block header is found.
      pos += n;
    }
  }
  // The last mark has no successor to close it. It is also kept when a damaged named block stopped
  // the loop, with the blocks read up to there.
  finishMark();
  UserChanged = false;
}

std::vector<uint8_t> TIEImagingAnnot::SaveToStandardBuffer() const {
  std::vector<uint8_t> out;
  // No marks give an empty buffer, not a bare header.
  if (fObjects.empty()) return out;
  AddLE32(out, 0);
  AddLE32(out, 1);  // 32-bit integers
  AddNamedBlock(out, kBlockDefaultNamed, "OiGroup", ZText("0"));
  AddNamedBlock(out, kBlockDefaultNamed, "OiIndex", ZText("1"));
  const TIEImageGlobalSettings& g = IEGlobalSettings();
  for (size_t i = 0; i < fObjects.size(); ++i) {
    const TIEImagingObject& o = *fObjects[i];
    AddLE32(out, kBlockMark);
    AddLE32(out, oian::kSize);
    out.insert(out.end(), o.attrib.begin(), o.attrib.end());
    const uint32_t type = o.uType();
    if (type == ieiaImageEmbedded) {
      std::vector<uint8_t> d;
      // Eight integers make 32 bytes; the resize below pads the block with zeros to 56.
      for (uint32_t v : {1u, 1000u, uint32_t(g.SystemDPIX), uint32_t(g.SystemDPIY), uint32_t(g.SystemDPIX),
                         uint32_t(g.SystemDPIY), 0u, 0u})
        AddLE32(d, v);
      d.resize(56, 0);
      AddNamedBlock(out, kBlockMarkNamed, "OiAnoDat", d);
      // An image mark without image keeps its attributes only.
      if (o.image && !o.image->IsEmpty()) AddNamedBlock(out, kBlockMarkNamed, "OiDIB", IEBitmapToDIB(*o.image, 200, 200));
    } else if (type == ieiaStraightLine || type == ieiaFreehandLine) {
      std::vector<uint8_t> d;
      // The count goes out twice to fill both fields; the loader skips the first and reads the
      // second.
      AddLE32(d, uint32_t(o.points.size()));
      AddLE32(d, uint32_t(o.points.size()));
      for (const auto& p : o.points) {
        AddLE32(d, uint32_t(p.x));
        AddLE32(d, uint32_t(p.y));
      }
      AddNamedBlock(out, kBlockMarkNamed, "OiAnoDat", d);
    } else if (type >= ieiaTypedText && type <= ieiaAttachANote) {
      std::vector<uint8_t> d;
      AddLE32(d, 0);
      AddLE32(d, 1000);
      // Loading brings font heights to this scale, so the attributes can be written unchanged
      // beside it. It lies at offset 8 and the text at 16, where the loader looks for them.
      AddLE32(d, uint32_t(kTextScale));
      AddLE32(d, uint32_t(o.text.size()));
      d.insert(d.end(), o.text.begin(), o.text.end());
      d.push_back(0);
      AddNamedBlock(out, kBlockMarkNamed, "OiAnText", d);
    }
    AddNamedBlock(out, kBlockMarkNamed, "OiGroup", ZText("0"));
    // Each mark gets its position in the list as its index text, "0" for the first.
    AddNamedBlock(out, kBlockMarkNamed, "OiIndex", ZText(std::to_string(i)));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TIEImageAnnot

bool TIEImageAnnot::BufferContainsImageAnnot(const void* buffer, int64_t buflen) {
  // A null or short buffer gives false before the signature is compared.
  return buffer && buflen >= kSignatureLength && std::memcmp(buffer, kSignature, kSignatureLength) == 0;
}

bool TIEImageAnnot::TIFFContainsImageAnnot(TStream& Stream, int ImageIndex) {
  // Looking up the directory moves the stream, so the caller's position is put back afterwards.
  const int64_t keep = Stream.Position();
  bool found = false;
  const int tag = IEGlobalSettings().ObjectsTIFFTag;
  // TIFF tags are 16-bit numbers; a setting outside 1 to 65535 means no lookup and the answer
  // false.
  if (tag > 0 && tag <= 0xFFFF) {
    TIETIFFIFDReader r;
    int count = 0;
    if (ReadTiffIfd(Stream, count, ImageIndex, r) && r.FindTAG(uint16_t(tag)) >= 0) {
      std::vector<uint8_t> raw;
      r.ReadRawDataAsArrayOfByte(uint16_t(tag), raw);
      found = BufferContainsImageAnnot(raw.data(), int64_t(raw.size()));
    }
  }
  Stream.SetPosition(keep);
  return found;
}

bool TIEImageAnnot::TIFFContainsImageAnnot(const std::filesystem::path& FileName, int ImageIndex) {
  TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  return TIFFContainsImageAnnot(f, ImageIndex);
}

void TIEImageAnnot::LoadFromBuffer(const void* buffer, int64_t buflen) {
  // Clearing comes first, so a buffer without the signature leaves the object empty instead of
  // keeping old data. The signature itself is not stored.
  Clear();
  if (!BufferContainsImageAnnot(buffer, buflen)) return;
  const auto* p = static_cast<const uint8_t*>(buffer);
  fData.assign(p + kSignatureLength, p + buflen);
}

std::vector<uint8_t> TIEImageAnnot::SaveToBuffer() const {
  std::vector<uint8_t> out;
  // Without data not even the signature is written, which lets callers take an empty result as
  // nothing to store.
  if (fData.empty()) return out;
  out.reserve(kSignatureLength + fData.size());
  out.insert(out.end(), kSignature, kSignature + kSignatureLength);
  out.insert(out.end(), fData.begin(), fData.end());
  return out;
}

void TIEImageAnnot::SaveToStream(TStream& Stream) const {
  // The stream form has no signature: a 32-bit length in the machine's byte order, then the bytes.
  // An empty annotation still writes its length of 0.
  int32_t n = int32_t(fData.size());
  Stream.WriteBuffer(&n, 4);
  if (n > 0) Stream.WriteBuffer(fData.data(), n);
}

bool TIEImageAnnot::LoadFromStream(TStream& Stream) {
  Clear();
  int32_t n = 0;
  if (Stream.Read(&n, 4) != 4) return false;
  // The length is checked against what the stream still holds before memory is taken for it.
  if (n < 0 || n > Stream.Remaining()) return false;
  fData.resize(size_t(n));
  if (n > 0 && Stream.Read(fData.data(), n) != n) {
    Clear();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Packed DIBs

std::unique_ptr<TIEBitmap> IEDIBToBitmap(const uint8_t* dib, int64_t length) {
  // Returns null for headers, depths or sizes it cannot handle. A pure black and white 1-bit
  // picture becomes ie1g; other accepted ones become ie24RGB, 8-bit grey included.
  if (!dib || length < 12) return nullptr;
  const uint32_t hsize = LoadLE32(dib);
  int64_t w, h;
  int bits;
  uint32_t compression = 0, colorsUsed = 0;
  int paletteEntry;
  if (hsize == 12) {  // core header
    w = LoadLE16(dib + 4);
    // The old 12-byte header has 16-bit sizes and 3-byte palette entries; the longer ones have
    // 32-bit sizes and 4-byte entries.
    h = int16_t(LoadLE16(dib + 6));
    bits = LoadLE16(dib + 10);
    paletteEntry = 3;
  } else {
    // Guarantees the 40 bytes from which the fields below are read; longer headers are accepted
    // and their extra fields skipped.
    if (hsize < 40 || int64_t(hsize) > length) return nullptr;
    w = int32_t(LoadLE32(dib + 4));
    h = int32_t(LoadLE32(dib + 8));
    bits = LoadLE16(dib + 14);
    compression = LoadLE32(dib + 16);
    colorsUsed = LoadLE32(dib + 32);
    paletteEntry = 4;
  }
  const bool topDown = h < 0;
  // A negative height means the top row is stored first. In 64 bits even the lowest int32 can be
  // negated, and the range check then refuses it.
  if (topDown) h = -h;
  if (w <= 0 || h <= 0 || w > std::numeric_limits<int32_t>::max() || h > std::numeric_limits<int32_t>::max())
    return nullptr;
  if (compression != 0) return nullptr;  // compressed DIBs are not used by annotation marks
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return nullptr;

  int64_t nColors = 0;
  // A count of 0 or one too large for the depth means a full palette: at 8 bits, 16 gives 16
  // entries, while 0 or 300 gives 256.
  if (bits <= 8) nColors = (colorsUsed > 0 && colorsUsed <= (1u << bits)) ? colorsUsed : (1 << bits);
  const int64_t palAt = hsize;
  const int64_t pixAt = palAt + nColors * paletteEntry;
  // Rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 words, so
  // 32 bytes. The size check that follows divides by the height instead of multiplying, which
  // rules out overflow.
  const int64_t rowBytes = ((w * bits + 31) / 32) * 4;
  // The pixels must all be there before anything is allocated.
  if (pixAt > length || rowBytes > (length - pixAt) / h) return nullptr;

  // Zero-filled to the full 256 entries, so a pixel index beyond a short palette reads a zero
  // colour and stays inside the array.
  TRGB pal[256] = {};
  for (int64_t i = 0; i < nColors; ++i) {
    const uint8_t* p = dib + palAt + i * paletteEntry;
    pal[i] = TRGB{p[0], p[1], p[2]};
  }
  auto isColor = [](const TRGB& c, uint8_t v) { return c.r == v && c.g == v && c.b == v; };
  // The two colours may come in either order; the order is evened out when the pixels are set.
  const bool blackWhite = bits == 1 && ((isColor(pal[0], 0) && isColor(pal[1], 255)) ||
                                        (isColor(pal[0], 255) && isColor(pal[1], 0)));

  auto bmp = std::make_unique<TIEBitmap>();
  if (!bmp->TryAllocate(int(w), int(h), blackWhite ? ie1g : ie24RGB)) return nullptr;
  for (int64_t y = 0; y < h; ++y) {
    // Bottom-up pictures are flipped: with h = 3, output row 0 comes from stored row 2.
    const uint8_t* src = dib + pixAt + (topDown ? y : h - 1 - y) * rowBytes;
    if (blackWhite) {
      const bool oneIsWhite = isColor(pal[1], 255);
      for (int64_t x = 0; x < w; ++x) {
        // The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1, shifted right by
        // 5.
        const bool bit = (src[x >> 3] >> (7 - (x & 7))) & 1;
        bmp->SetPixels_ie1g(int(x), int(y), bit == oneIsWhite);
      }
      continue;
    }
    TRGB* dst = reinterpret_cast<TRGB*>(bmp->ScanLine(int(y)));
    for (int64_t x = 0; x < w; ++x) {
      switch (bits) {
        case 1:
          dst[x] = pal[(src[x >> 3] >> (7 - (x & 7))) & 1];
          break;
        case 4:
          // Even pixels lie in the high half of the byte, odd ones in the low half.
          dst[x] = pal[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F];
          break;
        case 8:
          dst[x] = pal[src[x]];
          break;
        case 24:
          dst[x] = TRGB{src[3 * x], src[3 * x + 1], src[3 * x + 2]};
          break;
        default:
          // The fourth byte of a 32-bit pixel is dropped.
          dst[x] = TRGB{src[4 * x], src[4 * x + 1], src[4 * x + 2]};
          break;
      }
    }
  }
  return bmp;
}

std::vector<uint8_t> IEBitmapToDIB(const TIEBitmap& bitmap, int dpiX, int dpiY) {
  std::vector<uint8_t> out;
  if (bitmap.IsEmpty()) return out;
  const TIEPixelFormat pf = bitmap.PixelFormat();
  // ie1g, ie8p and ie8g keep their depth; other formats are written as 24-bit colour through
  // GetPixelRGB.
  const int bits = pf == ie1g ? 1 : (pf == ie8p || pf == ie8g) ? 8 : 24;
  const int nColors = bits == 1 ? 2 : bits == 8 ? 256 : 0;
  const int64_t w = bitmap.Width(), h = bitmap.Height();
  const int64_t rowBytes = ((w * bits + 31) / 32) * 4;
  out.reserve(size_t(40 + 4 * nColors + rowBytes * h));
  AddLE32(out, 40);
  AddLE32(out, uint32_t(w));
  AddLE32(out, uint32_t(h));  // bottom-up
  AddLE16(out, 1);
  AddLE16(out, uint16_t(bits));
  AddLE32(out, 0);  // BI_RGB
  AddLE32(out, uint32_t(rowBytes * h));
  // The header wants pixels per metre and an inch is 0.0254 m: 200 dpi becomes 7874.
  AddLE32(out, uint32_t(std::lround(dpiX / 0.0254)));
  AddLE32(out, uint32_t(std::lround(dpiY / 0.0254)));
  AddLE32(out, uint32_t(nColors));
  AddLE32(out, 0);
  // Palette entries are blue, green, red and a zero byte. Index 1 is white for 1-bit pictures, and
  // grey ones get a ramp where entry i has the value i.
  for (int i = 0; i < nColors; ++i) {
    TRGB c;
    if (bits == 1)
      c = i ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    else if (pf == ie8p)
      c = bitmap.Palette()[i];
    else
      c = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    out.push_back(c.b);
    out.push_back(c.g);
    out.push_back(c.r);
    out.push_back(0);
  }
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  // The positive height in the header promises bottom-up rows, so the last row goes out first.
  for (int64_t y = h - 1; y >= 0; --y) {
    // The buffer is reused and 1-bit pixels are only ORed in, so old bits must be cleared; this
    // also zeroes the padding.
    std::fill(row.begin(), row.end(), 0);
    for (int64_t x = 0; x < w; ++x) {
      if (bits == 1) {
        if (bitmap.Pixels_ie1g(int(x), int(y))) row[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      } else if (bits == 8) {
        row[size_t(x)] = bitmap.ScanLine(int(y))[x];
      } else {
        const TRGB c = bitmap.GetPixelRGB(int(x), int(y));
        row[size_t(3 * x)] = c.b;
        row[size_t(3 * x + 1)] = c.g;
        row[size_t(3 * x + 2)] = c.r;
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}
