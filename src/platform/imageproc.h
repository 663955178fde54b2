#pragma once
// Image operations of the platform layer: resampling, flips and rotation, fractions for
// RATIONAL values, two-colour conversion, inversion and histogram matching.
#include <cstdint>

#include "platform/bitmap.h"

enum TResampleFilter {
  rfNone,        // nearest neighbour
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfLinear,
  rfFastLinear,  // the quick bilinear filter used by default
  rfBilinear,
  rfBicubic,
};

// Resamples src to newW x newH into dst (dst may be src). Formats ie1g, ie8p and other
// non-RGB formats are resampled through ie24RGB (ie1g with rfNone stays ie1g); ie8g, ie16g,
// ie24RGB, ie32RGB and ie48RGB keep their format. The alpha channel is resampled alongside.
void IEResample(const TIEBitmap& src, TIEBitmap& dst, int newW, int newH, TResampleFilter filter);
inline void IEResample(TIEBitmap& bmp, int newW, int newH, TResampleFilter filter) {
  IEResample(bmp, bmp, newW, newH, filter);
}

// Unsharp sharpening of a 24-bit image; intensity 1..100, neighbourhood radius 1..n.
void IESharpen(TIEBitmap& bmp, int intensity = 10, int neighbourhood = 4);

// Horizontal flip mirrors each row; vertical flip mirrors the row order.
void IEFlipHorizontal(TIEBitmap& bmp);
void IEFlipVertical(TIEBitmap& bmp);
// Rotates counter-clockwise by angle degrees. Multiples of 90 are exact; other angles rotate
// through ie24RGB with a black background and no antialiasing, enlarging the canvas.
void IERotate(TIEBitmap& bmp, double angle);

// Inverts every pixel (ie1g bits, grey levels, colour channels).
void IENegative(TIEBitmap& bmp);

// Per-channel histogram matching: maps each colour channel of bmp (ie24RGB) so that its
// histogram matches the same channel of ref (ie24RGB).
void IEMatchHistogram(TIEBitmap& bmp, const TIEBitmap& ref);

// A 1-bit copy of src: with exactly two colours the brighter one (by the grey coefficients)
// becomes 1; otherwise grey threshold `threshold`.
void IEConvertToBW(const TIEBitmap& src, TIEBitmap& dst, int threshold = 128);

// Grey level of a colour with the global grey coefficients (RedToGrayCoef, ... in percent).
uint8_t IEGrayOf(const TRGB& c);

// A double as a RATIONAL: continued fraction expansion that stops as soon as the fraction is
// within 5e-9 of the value or a term would pass 31 bits; the sign goes to the numerator, a
// whole number gives denominator 1.
void FloatToRational(double value, int32_t& numerator, int32_t& denominator);
