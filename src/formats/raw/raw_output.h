#pragma once
// The output stage of the raw reader, apart from LibRaw so that it can be checked on its own.
// The input is LibRaw's processed image: 4 unsigned 16-bit values per pixel, R, G, B and a
// fourth slot that we fill with the pixel's brightness index.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/bitmap.h"

constexpr int kRawHistogramBins = 8192;

// Brightness index of each pixel, written into its fourth value: half the length of the
// (R, G, B) vector, clipped to 65535. With the curve below, a grey pixel whose index sits at the
// white level comes out at 255 (the white level is about twice that index, and 442 = 255 x sqrt 3).
// Returns the 8192-bin histogram of index >> 3.
std::vector<uint32_t> RawBrightnessIndex(uint16_t (*Image)[4], size_t Pixels);

// White level: the histogram summed from bin 8191 down towards bin 1; the first bin whose running
// sum exceeds Trunc(Fraction x Width x Height) gives white = bin x 16 (at least 1).
int RawWhiteLevel(const std::vector<uint32_t>& Histogram, int Width, int Height, double Fraction);

// curve[0] = 0; curve[i] = (2i / white)^(gamma - 1) x bright x 442 / white (x 65535/255 when
// Sixteen). Out-of-range gamma or brightness values are taken as given.
std::vector<float> RawToneCurve(double Gamma, double Bright, int White, bool Sixteen);

// The image (IWidth x IHeight) through the curve into Bitmap: ie48RGB (R,G,B) when Native, else
// ie24RGB (B,G,R); Trim pixels cut from each border; each pixel repeated AspectH times across
// and each row AspectV times down. False (Bitmap empty) when nothing is left after the trim.
// With ConsumeImage the image's memory is handed back to the system as its rows are used (its
// contents read as zero afterwards), so that the image and the bitmap are never both whole.
bool RawOutputBitmap(const uint16_t (*Image)[4], int IWidth, int IHeight, int Trim, int AspectH, int AspectV,
                     bool Native, const std::vector<float>& Curve, TIEBitmap& Bitmap, bool ConsumeImage = false);

// The horizontal and vertical repeat factors of a pixel aspect ratio (width / height).
std::array<int, 2> RawAspectFactors(double PixelAspect);
