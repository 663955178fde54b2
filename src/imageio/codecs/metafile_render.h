#pragma once
// Windows metafiles (WMF, placeable or plain, and EMF) as raster images: libwmf turns WMF
// records and libemf2svg EMF records into SVG, which librsvg draws onto a transparent surface.
// Both converters draw what SVG can express: lines, curves, polygons, fills, text (with the
// fonts found on this system) and embedded bitmaps; raster operations other than copy, and
// EMF+ records beyond what libemf2svg reads, are not drawn.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class TStream;

// The size a metafile's header states, in pixels at 96 per inch: the bounding box of a
// placeable WMF or the frame of an EMF. False (Width, Height 0) when the bytes are neither
// or state no positive size (a plain WMF states none).
bool ReadMetafileHeaderSize(const uint8_t* Data, size_t Size, int& Width, int& Height, bool& Enhanced);

class TIEMetafile {
public:
  // Takes the bytes of a WMF or EMF file; false (and an empty metafile) when they are neither
  // or cannot be converted.
  bool LoadFromBytes(std::vector<uint8_t> Bytes);
  bool LoadFromStream(TStream& Stream);  // from the position to the end
  bool LoadFromFile(const std::filesystem::path& FileName);
  bool Empty() const { return svg_.empty(); }
  bool Enhanced() const { return enhanced_; }
  // Native size in pixels (96 per inch); 0 x 0 when empty.
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Draws the metafile stretched to W x H onto a transparent surface: Pixels receives W x H
  // premultiplied B, G, R, A quadruples, top row first. False when it cannot be drawn.
  bool Render(int W, int H, std::vector<uint8_t>& Pixels) const;

private:
  std::string svg_;
  bool enhanced_ = false;
  int width_ = 0, height_ = 0;
};
