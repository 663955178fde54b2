#pragma once
// What the writers of palette, grey and bilevel files need to know of a bitmap's colours, read
// from its pixels (through the palette of an ie8p bitmap), never from the record's depth: a
// two-colour image is bilevel only when its two colours are exactly black and white.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/bitmap.h"

// Distinct 24-bit colours in order of first appearance, at most 256 (palette indexes), in a
// small open-addressing set: adding and finding cost one probe or two per pixel.
class TIEColourSet {
public:
  // Index of the colour, or -1.
  int Find(TRGB c) const {
    const uint32_t key = Key(c);
    for (int s = Slot(key);; s = (s + 1) & (kSlots - 1)) {
      if (keys_[size_t(s)] == key) return vals_[size_t(s)];
      if (keys_[size_t(s)] == 0) return -1;
    }
  }
  // Index of the colour, adding it when new; -1 when it would be colour number limit + 1
  // (limit taken to at most 256). A run of one colour costs no probe.
  int Add(TRGB c, int limit = 256) {
    const uint32_t key = Key(c);
    if (key == lastKey_) return lastIndex_;
    int s = Slot(key);
    for (; keys_[size_t(s)] != 0; s = (s + 1) & (kSlots - 1))
      if (keys_[size_t(s)] == key) return Remember(key, vals_[size_t(s)]);
    if (int(colours_.size()) >= std::min(limit, 256)) return -1;
    keys_[size_t(s)] = key;
    vals_[size_t(s)] = uint8_t(colours_.size());
    colours_.push_back(c);
    return Remember(key, int(colours_.size()) - 1);
  }
  int Count() const { return int(colours_.size()); }
  const std::vector<TRGB>& Colours() const { return colours_; }

private:
  static constexpr int kSlots = 1024;  // four times the most colours held
  static uint32_t Key(TRGB c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b | 1u << 24; }  // 0: empty
  static int Slot(uint32_t key) { return int((key * 2654435761u) >> 22); }
  int Remember(uint32_t key, int index) {
    lastKey_ = key;
    lastIndex_ = index;
    return index;
  }
  std::array<uint32_t, kSlots> keys_{};
  std::array<uint8_t, kSlots> vals_{};
  std::vector<TRGB> colours_;
  uint32_t lastKey_ = 0;
  int lastIndex_ = -1;
};

struct TIEColourUse {
  bool BlackWhite = false;  // every pixel exactly black or exactly white
  bool Grey = false;        // every pixel has equal red, green and blue
  int Colours = 0;          // distinct colours, counted up to 257 (257: more than 256)
  // Smallest depth of 1, 2, 4 or 8 bits whose even grey ramp (0 .. 2^n - 1 scaled to 0 .. 255)
  // holds every grey level exactly; 0 when the content is not grey.
  int GreyRampBits = 0;
  // Whether `bits` bits of grey hold the content exactly (true for 8 and more on grey content).
  bool GreyFits(int bits) const { return Grey && GreyRampBits > 0 && GreyRampBits <= std::max(bits, 1); }
  // Whether one bit as black and white suits the content: it is black and white, or it holds
  // more colours than two and is reduced as asked. Two other colours want a two-entry palette.
  bool BilevelHolds() const { return BlackWhite || Colours > 2; }
  // The depth for a palette of `bits` bits whose grey content would be reduced to the even ramp:
  // 8 when the levels would fit the palette but not the ramp, else `bits`.
  int DepthFor(int bits) const {
    return Grey && bits < 8 && Colours <= (1 << bits) && !GreyFits(bits) ? 8 : bits;
  }
};

// One pass over the pixels. ie16g and ie48RGB count by their top bytes; CMYK, CIELab and float
// bitmaps are seen through 24-bit colour.
TIEColourUse IEColourUse(const TIEBitmap& bmp);
