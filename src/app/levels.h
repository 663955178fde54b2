#pragma once
// Rebuilding product images level by level. A product image travels as a small base image and
// residual layers; each level makes the image 4/3 as wide (guided by a width layer), trims a few
// columns, makes it 4/3 as high (guided by a height layer) and trims a few rows. The level code,
// nine digits in the thumbnail's EXIF UserComment, gives the number of levels and the trims.
//
// Everything here works on 24-bit bitmaps (blue, green, red bytes; channels independent) and
// uses no Qt, so that it can be benchmarked with the image library alone.
//
// Every routine checks what it reads: a bitmap that is not 24-bit, a layer that is too small or
// a trim larger than the image makes it answer false (or an error code) and leaves the image as
// it was, so a damaged download never leads to an access outside a bitmap.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bitmap.h"

class TImageView;

// v taken as a signed 16-bit number, then limited to 0..255.
uint8_t ClampByte(int v);

// Guided steps: the width step needs a layer at least W div 3 wide and H high (its columns are
// taken right-aligned, its rows from the top); the height step a layer at least W wide and
// H div 3 high (columns from the left, rows bottom-aligned). The W mod 3 leftmost columns (top
// rows) of the image take no part; the result is 4 x (W div 3) wide (high). An alpha channel is
// dropped: the rebuilt pixels have none.
bool UpscaleWidthWithLayer(TIEBitmap& image, const TIEBitmap& layer);
bool UpscaleHeightWithLayer(TIEBitmap& image, const TIEBitmap& layer);
// Predicted steps of the enhancement level (no layer).
bool UpscaleWidth(TIEBitmap& image);
bool UpscaleHeight(TIEBitmap& image);
// 2 x 2 block smoothing in place: blocks whose four values all lie within `threshold` of their
// mean are pulled towards their outer neighbours, within threshold/2 of the mean.
bool SmoothBlocks(TIEBitmap& image, int16_t threshold);

// The same on views (the main view and a download slot's view).
bool UpscaleWidthWithLayer(TImageView& main, TImageView& layer);
bool UpscaleHeightWithLayer(TImageView& main, TImageView& layer);
bool UpscaleWidth(TImageView& view);
bool UpscaleHeight(TImageView& view);
bool SmoothBlocks(TImageView& view, int16_t threshold);

// [0] = number of residual levels L, [1..4] = columns trimmed after the width step of levels
// 1..4, [5..8] = rows trimmed after the height step of levels 1..4.
using TLevelTable = std::array<uint8_t, 9>;

// The table of a nine-digit number, filled digit by digit from the lowest.
TLevelTable LevelTableFromNumber(uint32_t n);

// True when the comment, with every character up to the blank (and zero bytes) trimmed from
// both ends, is exactly nine decimal digits. Signs and hex forms are refused: they would give
// digits outside 0..9.
bool IsLevelCodeText(std::u16string_view comment);
bool IsLevelCodeText(std::string_view comment);
// Fills the table from a comment; false (table untouched) when it carries no level code.
bool LevelTableFromComment(std::u16string_view comment, TLevelTable& table);

// The number of levels to rebuild: L limited by the user's highest level setting (3, 4 or 5:
// "Level 3" allows two residual levels, "Level 4" three, "Level 5" four) and by the four layer
// pairs that exist.
int LimitLevels(int levels, int userMaxLevelSetting);
// The count the level icon shows: the base image counts as a level.
inline int LevelIconCount(int levels) { return levels + 1; }

enum class TLevelResult {
  lrOK,
  lrBadImage,        // the image is not a 24-bit bitmap
  lrBadWidthLayer,   // width layer missing, too small or not 24-bit
  lrBadHeightLayer,  // height layer missing, too small or not 24-bit
  lrBadTrim,         // a trim larger than the upscaled image
  lrNoMemory,
};

// One level: the width step with its layer, `trimWidth` columns cut on the right, the height
// step with its layer, `trimHeight` rows cut at the bottom. Every input is checked before any
// pixel changes; on an error the image is left as it was. The trims are folded into the steps,
// so the result equals the plain steps followed by the crops without their extra copies.
TLevelResult RebuildLevel(TIEBitmap& image, const TIEBitmap& widthLayer, const TIEBitmap& heightLayer,
                          int trimWidth, int trimHeight);
// Size after a level: (4 x (W div 3) - trimWidth) x (4 x (H div 3) - trimHeight).
inline int LevelWidth(int w, int trimWidth) { return 4 * (w / 3) - trimWidth; }
inline int LevelHeight(int h, int trimHeight) { return 4 * (h / 3) - trimHeight; }

// The enhancement level of "Max Level +": SmoothBlocks(8), then the predicted width and height
// steps, without trims.
TLevelResult EnhanceImage(TIEBitmap& image);

// Threads a large rebuild may use (the calling thread included): 0, the default, uses the CPUs
// the process may run on that other work leaves idle; 1 keeps every rebuild on the calling
// thread. Small results always stay on it. The bytes do not depend on it.
void SetLevelThreads(int threads);

// The widest vector code the steps may use: 512, 256, 128 or 0 for plain code; by default
// what the CPU has. The bytes do not depend on it (tests compare the code paths).
void SetLevelVectorLimit(int bits);

// A short English text for an error code, for the fetch's message.
std::string LevelResultText(TLevelResult r);

// Colours of the level icon's five elements (1 = the small box, 2..4 the growing rectangles,
// 5 the frame).
enum class TLevelIconColor { licLime, licGreen, licGreyText, licRed, licOrange };
// Element i (1..5) of DrawLevelIcon(product, count, levels, error, grey).
TLevelIconColor LevelIconElementColor(int i, bool product, int count, int levels, bool error, bool grey);
