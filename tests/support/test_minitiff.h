/*
 * Reading finds the byte order and the first IFD, collects the layout tags, then copies out the
 * strips just as they are stored, without decompressing them. Writing puts the header, strips, IFD
 * and longer tag arrays one after another, little-endian whatever the source was. Planar layout
 * and predictor are read but not written, so a rewritten file does not carry them.
 */
#pragma once
// A small classic-TIFF walker and writer for the codec tests' strip-level checks: the layout tags
// and the strips of the first IFD, read from files that libtiff's tools write, and written back.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace testsupport {

// Fields whose tag is absent keep these values; rowsPerStrip 0 stands for absent and becomes the
// height on reading.
struct MiniTiff {
  uint32_t width = 0, height = 0, rowsPerStrip = 0, compression = 1, photometric = 1, fillOrder = 1;
  uint32_t spp = 1, bps = 8, planar = 1, predictor = 1;
  std::vector<std::vector<uint8_t>> strips;
};

// Bytes 01 02 give 258 big-endian and 513 little-endian; at() throws std::out_of_range for an
// offset past the end.
inline uint32_t MiniTiffGet(const std::vector<uint8_t>& f, size_t off, int n, bool be) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(f.at(off + i)) << (be ? 8 * (n - 1 - i) : 8 * i);
  return v;
}

// False means a file under 8 bytes; offsets past the end throw instead. Strips are appended, so
// pass a fresh MiniTiff.
inline bool ReadMiniTiff(const std::filesystem::path& p, MiniTiff& t) {
  auto f = testsupport::ReadFileBytes(p);
  if (f.size() < 8) return false;
  bool be = f[0] == 'M';
  size_t ifd = MiniTiffGet(f, 4, 4, be);
  int n = int(MiniTiffGet(f, ifd, 2, be));
  std::vector<uint32_t> offsets, counts;
  for (int i = 0; i < n; ++i) {
    size_t e = ifd + 2 + 12 * size_t(i);
    uint32_t tag = MiniTiffGet(f, e, 2, be), type = MiniTiffGet(f, e + 2, 2, be), cnt = MiniTiffGet(f, e + 4, 4, be);
    if ((tag < 256 || tag > 279) && tag != 284 && tag != 317) continue;  // only the layout tags
    int sz = type == 3 ? 2 : 4;
    // Values that fit in four bytes sit in the entry itself: two SHORTs do, while three take 6
    // bytes and lie at the offset stored there.
    size_t vo = size_t(cnt) * sz <= 4 ? e + 8 : MiniTiffGet(f, e + 8, 4, be);
    std::vector<uint32_t> vals;
    for (uint32_t k = 0; k < cnt; ++k) vals.push_back(MiniTiffGet(f, vo + k * sz, sz, be));
    switch (tag) {
      case 256: t.width = vals[0]; break;
      case 257: t.height = vals[0]; break;
      case 258: t.bps = vals[0]; break;
      case 259: t.compression = vals[0]; break;
      case 262: t.photometric = vals[0]; break;
      case 266: t.fillOrder = vals[0]; break;
      case 273: offsets = vals; break;
      case 277: t.spp = vals[0]; break;
      case 278: t.rowsPerStrip = vals[0]; break;
      case 279: counts = vals; break;
      case 284: t.planar = vals[0]; break;
      case 317: t.predictor = vals[0]; break;
    }
  }
  // A single-strip file may give a huge row count or none at all.
  if (t.rowsPerStrip == 0 || t.rowsPerStrip > t.height) t.rowsPerStrip = t.height;
  for (size_t i = 0; i < offsets.size(); ++i) {
    // The sum is taken in 64 bits so that a large offset plus count cannot wrap round and pass the
    // check.
    if (uint64_t(offsets[i]) + counts.at(i) > f.size()) throw std::out_of_range("strip past the end of the file");
    t.strips.emplace_back(f.begin() + offsets[i], f.begin() + offsets[i] + counts[i]);
  }
  return true;
}

inline void WriteMiniTiff(const std::filesystem::path& p, const MiniTiff& t, uint32_t t4Options = 0) {
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 0, 0, 0, 0};
  std::vector<uint32_t> offs;
  for (auto& s : t.strips) {
    offs.push_back(uint32_t(f.size()));
    f.insert(f.end(), s.begin(), s.end());
    // The pad byte starts the next block on an even offset and is not part of the strip's byte
    // count.
    if (f.size() & 1) f.push_back(0);
  }
  auto put = [&](std::vector<uint8_t>& v, uint32_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(uint8_t(x >> (8 * i)));
  };
  std::vector<uint8_t> extra;  // arrays follow the IFD
  struct E {
    uint16_t tag, type;
    std::vector<uint32_t> v;
  };
  std::vector<uint32_t> counts;
  for (auto& s : t.strips) counts.push_back(uint32_t(s.size()));
  // TIFF wants the entries in ascending tag order, so a new one belongs in its place; 292 fits at
  // the end. The bit depth is repeated for each sample.
  std::vector<E> es = {{256, 4, {t.width}},     {257, 4, {t.height}},     {258, 3, std::vector<uint32_t>(t.spp, t.bps)},
                       {259, 3, {t.compression}}, {262, 3, {t.photometric}}, {266, 3, {t.fillOrder}},
                       {273, 4, offs},           {277, 3, {t.spp}},         {278, 4, {t.rowsPerStrip}},
                       {279, 4, counts}};
  if (t4Options) es.push_back({292, 4, {t4Options}});
  size_t ifd = f.size();
  for (int i = 0; i < 4; ++i) f[4 + i] = uint8_t(ifd >> (8 * i));
  // The IFD is a 2-byte count, 12 bytes per entry and a 4-byte link: with ten entries the arrays
  // start 126 bytes after it begins.
  size_t extraBase = ifd + 2 + 12 * es.size() + 4;
  put(f, uint32_t(es.size()), 2);
  for (auto& e : es) {
    int sz = e.type == 3 ? 2 : 4;
    put(f, e.tag, 2);
    put(f, e.type, 2);
    put(f, uint32_t(e.v.size()), 4);
    if (e.v.size() * sz <= 4) {
      std::vector<uint8_t> v;
      for (auto x : e.v) put(v, x, sz);
      v.resize(4, 0);
      f.insert(f.end(), v.begin(), v.end());
    } else {
      put(f, uint32_t(extraBase + extra.size()), 4);
      for (auto x : e.v) put(extra, x, sz);
    }
  }
  // A zero link says that no further IFD follows.
  put(f, 0, 4);
  f.insert(f.end(), extra.begin(), extra.end());
  testsupport::WriteFileBytes(p, f);
}

inline std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& strips) {
  std::vector<uint8_t> all;
  for (auto& s : strips) all.insert(all.end(), s.begin(), s.end());
  return all;
}

}  // namespace testsupport
