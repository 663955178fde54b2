#pragma once
// Basic value types shared by the whole image library.
#include <bit>
#include <cstdint>
#include <string>

static_assert(std::endian::native == std::endian::little, "the image code assumes a little-endian machine");

// A colour of three bytes in the order blue, green, red (palettes, colour maps).
struct TRGB {
  uint8_t b = 0, g = 0, r = 0;
  bool operator==(const TRGB&) const = default;
};
static_assert(sizeof(TRGB) == 3);

// 16 bits per channel, red first (the layout of ie48RGB pixels).
struct TRGB48 {
  uint16_t r = 0, g = 0, b = 0;
  bool operator==(const TRGB48&) const = default;
};
static_assert(sizeof(TRGB48) == 6);

// Four inks; in ieCMYK bitmaps every ink is stored inverted (255 - ink).
struct TCMYK {
  uint8_t c = 0, m = 0, y = 0, k = 0;
  bool operator==(const TCMYK&) const = default;
};

// L (0..255 for 0..100), a and b as signed bytes.
struct TCIELab {
  uint8_t l = 0;
  int8_t a = 0, b = 0;
};

// Byte strings hold bytes as found in files (ANSI / Windows-1252 text where a format stores text).
using AnsiString = std::string;
// UTF-16 text, only where a format stores it.
using WideString = std::u16string;

// Days since 1899-12-30, the fraction being the time of day.
using TDateTime = double;
