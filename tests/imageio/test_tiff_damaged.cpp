// Damaged TIFF pages fail for every compression: strips past the end of the file, and files cut
// short anywhere in their strips (laid out with the IFD first, so that the cut leaves the tags).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds the value from its highest byte down, so the byte at `at` ends up lowest: 2A 00 with n =
// 2 gives 42. With n = 8 the upper half shifts out and the low 32 bits remain.
uint32_t Get(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
  return v;
}
// Writes into bytes b already has, so the caller sizes the buffer first. n stays at 4 or below,
// because shifting a 32-bit value by 32 is undefined.
void Put(Bytes& b, size_t at, int n, uint32_t v) {
  for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

struct TLaidOut {
  Bytes file;
  std::vector<size_t> stripOffsetAt;  // where each strip's offset is stored
  // Header, IFD and values all lie before this offset, so a cut at or after it keeps the tags
  // whole.
  size_t dataStart = 0;
};

// Rewrites a little-endian single-page TIFF as header, IFD, out-of-line values, then the strips.
TLaidOut IfdFirst(const Bytes& in) {
  // Bytes per value, indexed by TIFF field type: 3 (SHORT) takes 2 and 5 (RATIONAL) takes 8. Types
  // above 12 are outside the table.
  static const int kSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  const size_t ifd = Get(in, 4, 4);
  const unsigned n = Get(in, ifd, 2);
  struct E {
    uint16_t tag, type;
    uint32_t count;
    Bytes value;
  };
  std::vector<E> es;
  for (unsigned i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    E x{uint16_t(Get(in, e, 2)), uint16_t(Get(in, e + 2, 2)), Get(in, e + 4, 4), {}};
    const size_t bytes = size_t(kSize[x.type]) * x.count;
    // Values of up to 4 bytes sit in the entry itself, longer ones where it points: three SHORTs
    // take 6 bytes, so the pointer is followed.
    const size_t from = bytes > 4 ? Get(in, e + 8, 4) : e + 8;
    // At least 4 bytes are kept, because the inline branch below copies 4 whatever the value's
    // length.
    x.value.assign(in.begin() + long(from), in.begin() + long(from + std::max<size_t>(bytes, 4)));
    es.push_back(x);
  }
  auto values = [&](uint16_t tag) {
    std::vector<uint32_t> v;
    for (const E& x : es)
      if (x.tag == tag)
        for (uint32_t i = 0; i < x.count; ++i) v.push_back(Get(x.value, i * size_t(kSize[x.type]), kSize[x.type]));
    return v;
  };
  const auto offsets = values(273), counts = values(279);
  TLaidOut out;
  Bytes& f = out.file;
  f.assign(8 + 2 + 12 * es.size() + 4, 0);
  f[0] = f[1] = 'I', Put(f, 2, 2, 42), Put(f, 4, 4, 8), Put(f, 8, 2, uint32_t(es.size()));
  size_t offsetsValue = 0;
  for (size_t i = 0; i < es.size(); ++i) {
    const size_t e = 10 + 12 * i;
    Put(f, e, 2, es[i].tag), Put(f, e + 2, 2, es[i].type), Put(f, e + 4, 4, es[i].count);
    const size_t bytes = size_t(kSize[es[i].type]) * es[i].count;
    size_t at = e + 8;
    if (bytes > 4) {
      at = f.size();
      Put(f, e + 8, 4, uint32_t(at));
      f.insert(f.end(), es[i].value.begin(), es[i].value.end());
      if (f.size() % 2) f.push_back(0);
    } else {
      std::memcpy(f.data() + at, es[i].value.data(), 4);
    }
    // The strips have no position yet, so the place of their offsets is noted for later. With one
    // strip it is inside the entry, with more it is among the values after the IFD.
    if (es[i].tag == 273) offsetsValue = at;
  }
  out.dataStart = f.size();
  for (size_t s = 0; s < offsets.size(); ++s) {
    out.stripOffsetAt.push_back(offsetsValue + 4 * s);
    // The new offset is f.size() before the strip is appended, so this must come before the
    // insert. The step of 4 needs StripOffsets stored as LONG.
    Put(f, offsetsValue + 4 * s, 4, uint32_t(f.size()));
    f.insert(f.end(), in.begin() + offsets[s], in.begin() + offsets[s] + counts[s]);
  }
  return out;
}

// A fresh TImageIO per call keeps an earlier Aborting flag from deciding this result.
bool Loads(const fs::path& f) {
  TImageIO io;
  return io.LoadFromFile(f) && !io.Aborting;
}

TEST(TiffDamaged, StripsPastTheEndOrCutShortFailForEveryCompression) {
  testsupport::TempDir dir;
  const std::map<std::string, TIOTIFFCompression> kinds = {
      {"none", ioTIFF_UNCOMPRESSED}, {"lzw", ioTIFF_LZW},   {"packbits", ioTIFF_PACKBITS},
      {"deflate", ioTIFF_DEFLATE},   {"jpeg", ioTIFF_JPEG}, {"g4", ioTIFF_G4FAX},
  };
  for (const auto& [name, compression] : kinds) {
    SCOPED_TRACE(name);
    TImageIO io;
    const bool bw = compression == ioTIFF_G4FAX;
    io.IEBitmap()->Allocate(96, 96, bw ? ie1g : ie24RGB);
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < io.IEBitmap()->Rowlen(); ++x) io.IEBitmap()->ScanLine(y)[x] = uint8_t(x * 7 + y * 3);
    io.Params().TIFF_Compression = compression;
    io.Params().TIFF_StripCount = 4;
    const fs::path saved = dir / (name + ".tif");
    io.SaveToFile(saved);
    ASSERT_FALSE(io.Aborting);
    const TLaidOut intact = IfdFirst(testsupport::ReadFileBytes(saved));
    const fs::path f = dir / (name + "-variant.tif");
    testsupport::WriteFileBytes(f, intact.file);
    ASSERT_TRUE(Loads(f));  // the rewritten layout itself is sound

    for (size_t strip : {size_t(0), intact.stripOffsetAt.size() - 1}) {
      Bytes b = intact.file;
      Put(b, intact.stripOffsetAt[strip], 4, uint32_t(b.size() + 1000));
      testsupport::WriteFileBytes(f, b);
      EXPECT_FALSE(Loads(f)) << "strip " << strip << " past the end";
    }
    for (int percent : {10, 50, 90}) {
      const size_t data = intact.file.size() - intact.dataStart;
      // With 1000 bytes of strip data, 10 percent keeps the tags and the first 100 bytes; even at
      // 90 the last strip loses its end.
      Bytes b(intact.file.begin(), intact.file.begin() + long(intact.dataStart + data * size_t(percent) / 100));
      testsupport::WriteFileBytes(f, b);
      EXPECT_FALSE(Loads(f)) << "cut at " << percent << "%";
    }
  }
}

}  // namespace
