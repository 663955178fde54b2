#pragma once
// Test data for the level rebuild: turns a photo into a product image (a base image, residual
// layers and a level code) whose rebuild gives the photo back, and reference versions of the
// level steps written literally from their definition (slow, in place, with the 12-pixel offset)
// to check the fast ones against. Test code only; include productgen.cpp once per test program.
#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "app/levels.h"
#include "platform/bitmap.h"

namespace productgen {

struct Product {
  TIEBitmap base;
  // Slots 1..8 in order: "1h", "1v", "2h", "2v", "3h", "3v", "4h", "4v" (index 0 = "1h").
  std::array<TIEBitmap, 8> layers;
  int levels = 0;
  TLevelTable table{};
  std::string levelCode;  // nine digits, as in the thumbnail's EXIF UserComment
};

// The layer name of slot 1..8: "1h", "1v", ... "4v".
std::string LayerSuffix(int slot);

// Makes a product of 0..4 levels whose rebuild gives `photo` (24-bit) within rounding. The
// trims are the few columns and rows each level needs to land on the photo's size; the layers
// are computed against the rebuild as it goes, so rounding does not pile up over the levels.
Product MakeProduct(const TIEBitmap& photo, int levels);

// Writes the product as the service stores it, as JPEG files in `dir`: "<name>.jpg" (base),
// "<name>_1h.jpg" .. "<name>_4v.jpg" (the layers of its levels) and "<name>_tn.jpg" (a thumbnail
// whose EXIF UserComment is the level code). False when a file could not be written.
bool SaveProductFiles(const Product& p, const std::filesystem::path& dir, const std::string& name, int quality = 98);

// Rebuilds a product with the viewer's routines; false on the first step that fails.
bool Rebuild(const Product& p, TIEBitmap& out, int levels = -1);

// Reference steps (any layer may be null for the predicted steps).
void RefWidthStep(TIEBitmap& image, const TIEBitmap* layer);
void RefHeightStep(TIEBitmap& image, const TIEBitmap* layer);
void RefSmoothBlocks(TIEBitmap& image, int threshold);

// A photo file decoded by djpeg (JPEG) or ImageMagick's convert to PPM, as a 24-bit bitmap.
bool LoadPhoto(const std::filesystem::path& file, TIEBitmap& out);

// A 24-bit bitmap of random bytes, or of smooth random content (more like a photo).
TIEBitmap RandomBitmap(int w, int h, std::mt19937& rng);
TIEBitmap SmoothBitmap(int w, int h, std::mt19937& rng);

// True when both are 24-bit of one size with the same pixels.
bool SamePixels(const TIEBitmap& a, const TIEBitmap& b);
// PSNR over the pixels of two 24-bit bitmaps of one size.
double PsnrOf(const TIEBitmap& a, const TIEBitmap& b);

}  // namespace productgen
