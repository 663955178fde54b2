#pragma once
// ICC colour profiles (colour transforms through LittleCMS 2), the row colour converter that is
// the default ConvertColorFunction, and the CMYK pixel helpers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/bitmap.h"
#include "platform/ie_types.h"
#include "platform/settings.h"

class TStream;

// Global: the CMYK helpers convert through the built-in CMYK press profile when set.
extern std::atomic<bool> UseCMYKProfile;

// False makes every profile invalid and every conversion take the formula path (as when no colour
// engine is available).
void IESetColorEngineAvailable(bool available);
bool IEColorEngineAvailable();

class TIEICC {
public:
  explicit TIEICC(bool UseLCMS = false);  // the argument has no effect
  ~TIEICC();
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  // Keeps a copy of the bytes and opens them.
  void LoadFromBuffer(const void* buffer, int64_t bufferlen);
  // StandardICC: the rest of the stream is the profile; otherwise a 32-bit little-endian length
  // precedes the bytes. False (profile cleared) when the stream holds fewer bytes than announced.
  bool LoadFromStream(TStream& Stream, bool StandardICC);
  bool LoadFromFile(const std::filesystem::path& FileName);
  // The length (without StandardICC) and the bytes (the built-in sRGB profile writes the colour
  // engine's sRGB bytes, so that it reads back as a working profile).
  void SaveToStream(TStream& Stream, bool StandardICC) const;
  // Copies the bytes and opens them; IsApplied is not copied.
  void Assign(const TIEICC& Source);
  void Clear();

  // The colour engine opened the profile.
  bool IsValid() const;
  // The profile's data colour space agrees with a row format (an empty colour space agrees with all).
  bool CheckTransform(TIEColorSpace InputFormat) const;

  bool InitTransform(TIEICC& Destination, TIEColorSpace InputFormat, TIEColorSpace OutputFormat, int Intent,
                     int Flags);
  // Frees the cached transform; a used transform marks the profile applied.
  void FreeTransform();
  bool IsTransforming() const;
  // Converts one row of ImageWidth pixels to the destination profile; false (output untouched) when
  // no transform can be made or the output format cannot be written.
  bool Transform(TIEICC& Destination, TIEColorSpace InputFormat, TIEColorSpace OutputFormat, int Intent,
                 int Flags, const void* InputBuffer, void* OutputBuffer, int ImageWidth);
  // Every row of a bitmap into a second one sized like it (Apply) or in place (Apply2).
  bool Apply(TIEBitmap& SourceBitmap, TIEColorSpace SourceFormat, TIEBitmap& DestinationBitmap,
             TIEColorSpace DestinationFormat, TIEICC& DestinationProfile, int Intent, int Flags);
  bool Apply2(TIEBitmap& Bitmap, TIEColorSpace SourceFormat, TIEColorSpace DestinationFormat,
              TIEICC& DestinationProfile, int Intent, int Flags);
  // Converts the bitmap to DestPixelFormat through this profile and DestProfile; false (bitmap
  // unchanged) when a format is not supported or the transform fails.
  bool ConvertBitmap(TIEBitmap& Bitmap, TIEPixelFormat DestPixelFormat, TIEICC& DestProfile);

  void Assign_sRGBProfile();
  void Assign_AdobeRGB1998();
  // False when the built-in CMYK profile is not available (the profile is then empty).
  bool Assign_CMYKProfile();
  // These only clear the profile.
  void Assign_LabProfile(double WhitePoint_x, double WhitePoint_y, double WhitePoint_Y_);
  void Assign_LabProfileFromTemp(int TempK);
  void Assign_LabProfileD50();
  void Assign_XYZProfile();

  const uint8_t* Raw() const { return fRaw.empty() ? nullptr : fRaw.data(); }
  int64_t RawLength() const { return int64_t(fRaw.size()); }
  const AnsiString& Copyright() const { return fCopyright; }
  const AnsiString& Description() const { return fDescription; }
  const AnsiString& InputColorSpace() const { return fInputColorSpace; }
  const AnsiString& OutputColorSpace() const { return fOutputColorSpace; }
  void* MSTransform() const { return fMSTransform; }
  bool IsApplied() const { return fApplied; }

private:
  void OpenRaw();
  void ParseHeader();
  void CloseProfile();

  std::vector<uint8_t> fRaw;
  void* fMSProfile = nullptr;  // cmsHPROFILE
  bool fBuiltinSRGB = false;   // opened as the built-in sRGB profile (no bytes)
  bool fApplied = false;
  TIEColorSpace fInputFormat = iecmsRGB;
  TIEColorSpace fOutputFormat = iecmsRGB;
  TIEICC* fDestination = nullptr;
  int fIntent = 0;
  int fFlags = 0;
  void* fMSTransform = nullptr;  // cmsHTRANSFORM
  bool fTransformUsed = false;
  bool fInitFailed = false;  // the cached parameters could not make a transform
  int fInChannels = 0, fOutChannels = 0;
  std::vector<uint16_t> fInBuf, fOutBuf;  // row buffers, reused while the transform is cached
  AnsiString fCopyright;
  AnsiString fDescription;
  AnsiString fInputColorSpace;
  AnsiString fOutputColorSpace;
};

// One row between two colour spaces by the fixed formulas (no profiles). A pair it cannot convert
// gives a zero-filled output row; an unknown output format leaves the output alone.
void ConvertColorByFormula(const void* InputBuffer, TIEColorSpace InputFormat, void* OutputBuffer,
                           TIEColorSpace OutputFormat, int ImageWidth);
bool IsConvertibleColorSpace(TIEColorSpace Format);

// Bytes of the built-in profiles (empty when not available).
const std::vector<uint8_t>& IEAdobeRGB1998ProfileData();
// The CMYK press profile is read from the system (IECMYKProfilePath) on first use.
const std::vector<uint8_t>& IECMYKProfileData();
const char* IECMYKProfilePath();

// CMYK helpers; CMYK bytes are stored inverted (255 = no ink). A packed value holds its bytes in
// memory order (byte 0 in the low byte).
bool EnsureCmykTransforms();
void CmykToBgr(uint32_t cmyk, uint8_t* bgr);
// weights: one per pixel (null for none); each output byte then moves toward its converted value
// by (converted - current) * weight >> 18.
void CmykRowToBgr(const uint8_t* input, uint8_t* output, int count, const int32_t* weights = nullptr);
void CmykRowToBgrIcc(const uint8_t* input, uint8_t* output, int count, TIEICC& profile,
                     const int32_t* weights = nullptr);
uint32_t BgrToCmyk(uint32_t bgr);
