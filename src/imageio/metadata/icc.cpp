/*
 * Converts pixel rows and bitmaps between colour spaces, either through lcms2 profiles or by fixed
 * formulas. A TIEICC keeps the raw profile bytes, the engine handle opened from them and one
 * cached transform, which the first converted row builds and later rows reuse. On that path a row
 * is widened to 16-bit values, run through the engine and narrowed to the output layout. The CMYK
 * helpers share one pair of transforms for the whole process and fall back to arithmetic when the
 * profile switch is off or the pair could not be made. The formula converter at the end needs no
 * profile object and sends pairs without a B,G,R side through a B,G,R row.
 */
#include "imageio/metadata/icc.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/streams.h"
#include "platform/textutil.h"
#include "platform/byteorder.h"

extern const uint8_t kAdobeRGB1998Profile[];
extern const size_t kAdobeRGB1998ProfileSize;

// Read on every CMYK helper call, so a change takes effect with the next pixel or row; while it is
// false the helpers use plain arithmetic.
std::atomic<bool> UseCMYKProfile{false};

namespace {

// Consulted only when a profile is opened or the CMYK helpers are made; handles that are already
// open keep working after it changes.
std::atomic<bool> g_engineAvailable{true};

// Profiles larger than this are not colour profiles anyone embeds; refuse them before allocating.
constexpr int64_t kMaxProfileSize = 64 * 1024 * 1024;

// Bytes one pixel takes in a row, not its channel count: iecmsCMYK6 has six 8-bit inks, iecmsRGB48
// three 16-bit samples. A value outside the list gives 0.
int BytesPerPixel(TIEColorSpace f) {
  switch (f) {
    case iecmsRGB: case iecmsBGR: case iecmsCIELab: case iecmsYCBCR: return 3;
    case iecmsCMYK: return 4;
    case iecmsCMYK6: case iecmsRGB48: case iecmsRGB48_SE: return 6;
    case iecmsGray8: return 1;
  }
  return 0;
}

// The colour space a row format holds, for matching against a profile.
cmsColorSpaceSignature SpaceOf(TIEColorSpace f) {
  switch (f) {
    case iecmsCMYK: case iecmsCMYK6: return cmsSigCmykData;
    case iecmsCIELab: return cmsSigLabData;
    case iecmsGray8: return cmsSigGrayData;
    case iecmsYCBCR: return cmsSigYCbCrData;
    default: return cmsSigRgbData;
  }
}

// Channels handed to the engine. iecmsCMYK6 counts as 4 because ExpandRow passes on only its first
// four inks.
int ChannelsOf(TIEColorSpace f) {
  switch (f) {
    case iecmsCMYK: case iecmsCMYK6: return 4;
    case iecmsGray8: return 1;
    default: return 3;
  }
}

// Describes interleaved 16-bit samples to lcms2. Every TIEICC transform uses this depth on both
// sides, so the 8-bit layouts matter only to ExpandRow and WriteRow.
cmsUInt32Number Format16(cmsColorSpaceSignature space, int channels) {
  return COLORSPACE_SH(cmsUInt32Number(_cmsLCMScolorSpace(space))) | CHANNELS_SH(cmsUInt32Number(channels)) |
         BYTES_SH(2);
}

// Outputs a transform can write.
bool OutputWritable(TIEColorSpace f) { return f != iecmsYCBCR && f != iecmsCMYK6; }

// Row of 8-bit pixels to 16-bit colour values (ink amounts for CMYK).
void ExpandRow(const uint8_t* in, TIEColorSpace fmt, uint16_t* out, int width) {
  // Multiplying by 257 repeats the byte in both halves, so the full range is reached exactly: 0
  // stays 0, 128 becomes 0x8080 and 255 becomes 65535.
  switch (fmt) {
    case iecmsRGB:
    case iecmsYCBCR:
      for (int i = 0; i < width * 3; ++i) out[i] = uint16_t(in[i] * 257);
      break;
    case iecmsBGR:
      for (int x = 0; x < width; ++x, in += 3, out += 3) {
        out[0] = uint16_t(in[2] * 257);
        out[1] = uint16_t(in[1] * 257);
        out[2] = uint16_t(in[0] * 257);
      }
      break;
    // iecmsCMYK bytes are stored inverted, 255 meaning no ink, while the engine wants ink amounts:
    // 255 becomes 0 and 0 becomes 65535.
    case iecmsCMYK:
      for (int i = 0; i < width * 4; ++i) out[i] = uint16_t(65535 - 257 * in[i]);
      break;
    // These bytes are ink amounts already, so nothing is inverted. The input steps by six and the
    // output by four, which drops the last two inks.
    case iecmsCMYK6:
      for (int x = 0; x < width; ++x, in += 6, out += 4)
        for (int c = 0; c < 4; ++c) out[c] = uint16_t(in[c] * 257);
      break;
    case iecmsCIELab:
      // a, b: signed bytes to the 16-bit ICC encoding (0 at 0x8080)
      for (int x = 0; x < width; ++x, in += 3, out += 3) {
        out[0] = uint16_t(in[0] * 257);
        // The int8_t cast brings the sign back before the shift to a positive range: byte 0xFF is
        // -1, giving 127 * 257 = 0x7F7F, just below neutral.
        out[1] = uint16_t((int(int8_t(in[1])) + 128) * 257);
        out[2] = uint16_t((int(int8_t(in[2])) + 128) * 257);
      }
      break;
    case iecmsGray8:
      for (int i = 0; i < width; ++i) out[i] = uint16_t(in[i] * 257);
      break;
    case iecmsRGB48:
      // The samples are already 16-bit in host order; copying bytes avoids any demand on the
      // alignment of the input row.
      std::memcpy(out, in, size_t(width) * 6);
      break;
    case iecmsRGB48_SE:
      // The high byte comes first in this layout, and building the value by shifts gives the same
      // result on any host byte order.
      for (int i = 0; i < width * 3; ++i) out[i] = uint16_t((in[2 * i] << 8) | in[2 * i + 1]);
      break;
  }
}

// Counterpart of ExpandRow. The 8-bit layouts keep the high byte of each value, which returns an
// expanded byte n unchanged, since n * 257 >> 8 is n.
void WriteRow(const uint16_t* in, TIEColorSpace fmt, uint8_t* out, int width) {
  switch (fmt) {
    case iecmsBGR:
      for (int x = 0; x < width; ++x, in += 3, out += 3) {
        out[0] = uint8_t(in[2] >> 8);
        out[1] = uint8_t(in[1] >> 8);
        out[2] = uint8_t(in[0] >> 8);
      }
      break;
    case iecmsRGB:
      for (int i = 0; i < width * 3; ++i) out[i] = uint8_t(in[i] >> 8);
      break;
    case iecmsCMYK:
      // Turns ink amounts back into the inverted storage form: full ink 65535 gives 255 ^ 255 = 0.
      for (int i = 0; i < width * 4; ++i) out[i] = uint8_t((in[i] >> 8) ^ 255);
      break;
    case iecmsCIELab:
      for (int x = 0; x < width; ++x, in += 3, out += 3) {
        out[0] = uint8_t(in[0] >> 8);
        // Undoes the offset of the 16-bit encoding: 0x8080 has the high byte 128, which becomes a
        // signed 0.
        out[1] = uint8_t(int8_t(int(in[1] >> 8) - 128));
        out[2] = uint8_t(int8_t(int(in[2] >> 8) - 128));
      }
      break;
    case iecmsGray8:
      for (int i = 0; i < width; ++i) out[i] = uint8_t(in[i] >> 8);
      break;
    case iecmsRGB48:
      std::memcpy(out, in, size_t(width) * 6);
      break;
    case iecmsRGB48_SE:
      for (int i = 0; i < width * 3; ++i) {
        out[2 * i] = uint8_t(in[i] >> 8);
        out[2 * i + 1] = uint8_t(in[i]);
      }
      break;
    // Nothing is written for these two; InitTransform turns them down through OutputWritable
    // before a row can get here.
    case iecmsCMYK6:
    case iecmsYCBCR:
      break;
  }
}

// Text of a 'desc', 'text' or 'mluc' tag, bounded by the tag.
AnsiString TagText(const uint8_t* tag, uint32_t size, uint32_t textOffset) {
  // A 'mluc' tag holds a record count at 8, a record size at 12 and the records from 16 on. Each
  // record has a four-byte language and country code, then the text length and the text offset,
  // counted from the start of the tag.
  if (size >= 8 && std::memcmp(tag, "mluc", 4) == 0) {
    if (size < 16) return {};
    uint32_t count = LoadBE32(tag + 8), recSize = LoadBE32(tag + 12);
    // A record needs 12 bytes for its three fields. The sum is made in 64 bits so that a huge
    // record size cannot wrap round and pass the test.
    if (count == 0 || recSize < 12 || uint64_t(16) + recSize > size) return {};
    // The US English record when there is one, else the first.
    uint64_t rec = 16;
    // The count comes from the data, so the tag size limits the walk as well: with size 40 and
    // 12-byte records, those ending at 28 and 40 are looked at and a third, ending at 52, is not.
    for (uint64_t i = 0; i < count && 16 + (i + 1) * recSize <= size; ++i)
      if (std::memcmp(tag + 16 + i * recSize, "enUS", 4) == 0) {
        rec = 16 + i * recSize;
        break;
      }
    uint32_t len = LoadBE32(tag + rec + 4), off = LoadBE32(tag + rec + 8);
    if (uint64_t(off) + len > size) return {};
    std::u16string s;
    // UTF-16 units are stored high byte first. The i + 1 < len test leaves out an odd last byte,
    // and a zero unit ends the text early.
    for (uint32_t i = 0; i + 1 < len; i += 2) {
      char16_t c = char16_t((tag[off + i] << 8) | tag[off + i + 1]);
      if (c == 0) break;
      s += c;
    }
    return Utf16ToUtf8(s);
  }
  // The other tag types hold 8-bit text at the offset the caller gives. The text ends at a zero
  // byte or at the end of the tag, whichever comes first, so a missing terminator is harmless.
  if (size <= textOffset) return {};
  const char* p = reinterpret_cast<const char*>(tag + textOffset);
  size_t n = strnlen(p, size - textOffset);
  if (n >= 1000) return {};
  return AnsiString(p, n);
}

// Gives null for empty or oversized data as well as for bytes the engine refuses. The caller owns
// the handle and has to close it.
cmsHPROFILE OpenMem(const std::vector<uint8_t>& raw) {
  if (raw.empty() || raw.size() > size_t(kMaxProfileSize)) return nullptr;
  return cmsOpenProfileFromMem(raw.data(), cmsUInt32Number(raw.size()));
}

}  // namespace

void IESetColorEngineAvailable(bool available) { g_engineAvailable = available; }
bool IEColorEngineAvailable() { return g_engineAvailable; }

const std::vector<uint8_t>& IEAdobeRGB1998ProfileData() {
  static const std::vector<uint8_t> data(kAdobeRGB1998Profile, kAdobeRGB1998Profile + kAdobeRGB1998ProfileSize);
  return data;
}

const char* IECMYKProfilePath() { return BRIMOVA_CMYK_PROFILE; }

const std::vector<uint8_t>& IECMYKProfileData() {
  // The press profile is the system's (not shipped with the program); read once, and left empty
  // when it is missing or implausible, so that CMYK goes by formula.
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d;
    std::ifstream f(IECMYKProfilePath(), std::ios::binary);
    if (!f) return d;
    f.seekg(0, std::ios::end);
    const std::streamoff len = f.tellg();
    // A failed tellg gives -1 and is caught here too. An ICC header alone takes 128 bytes, so
    // anything shorter cannot be a profile.
    if (len < 128 || len > (64 << 20)) return d;
    d.resize(size_t(len));
    f.seekg(0);
    // A short read drops everything, so callers see either the whole file or an empty vector.
    if (!f.read(reinterpret_cast<char*>(d.data()), len)) d.clear();
    return d;
  }();
  return data;
}

// ---------------------------------------------------------------------------------------------
// TIEICC

TIEICC::TIEICC(bool UseLCMS) { (void)UseLCMS; }

TIEICC::~TIEICC() { Clear(); }

// Drops the transform together with the profile it was built from. Unlike FreeTransform it does
// not record in fApplied that rows were converted.
void TIEICC::CloseProfile() {
  if (fMSTransform) {
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fMSTransform));
    fMSTransform = nullptr;
  }
  if (fMSProfile) {
    cmsCloseProfile(static_cast<cmsHPROFILE>(fMSProfile));  // errors on close do not matter
    fMSProfile = nullptr;
  }
}

// Returns the object to its empty state. FreeTransform runs first because it may set fApplied,
// which is then reset below. It also returns early when there is no transform, so fDestination and
// fInitFailed are cleared here explicitly.
void TIEICC::Clear() {
  FreeTransform();
  fDestination = nullptr;
  fInitFailed = false;
  CloseProfile();
  fRaw.clear();
  // clear() alone keeps the capacity, which for a large profile would stay allocated.
  fRaw.shrink_to_fit();
  fBuiltinSRGB = false;
  fApplied = false;
  fCopyright.clear();
  fDescription.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  fInBuf.clear();
  fOutBuf.clear();
}

// Works on the raw bytes alone, so the colour spaces and texts are filled in even when the engine
// is off or rejects the profile. The input space is the signature at 16, the output space the one
// at 20.
void TIEICC::ParseHeader() {
  fCopyright.clear();
  fDescription.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  const size_t len = fRaw.size();
  if (len <= 128) return;
  const uint8_t* p = fRaw.data();
  fInputColorSpace.assign(reinterpret_cast<const char*>(p + 16), 4);
  fOutputColorSpace.assign(reinterpret_cast<const char*>(p + 20), 4);
  if (len < 132) return;
  uint32_t count = LoadBE32(p + 128);
  // An implausible tag count skips the texts, but the two colour spaces read above stay.
  if (count > 1000) return;
  // Only entries that lie wholly inside the profile are read.
  uint64_t entries = std::min<uint64_t>(count, (len - 132) / 12);
  // Tag entries are 12 bytes each from 132 on: signature, offset, size. A profile of 156 bytes has
  // room for (156 - 132) / 12 = 2 of them, whatever its count says.
  for (uint64_t i = 0; i < entries; ++i) {
    const uint8_t* e = p + 132 + i * 12;
    uint32_t off = LoadBE32(e + 4), size = LoadBE32(e + 8);
    // The first entry whose data reach past the end stops the scan; texts found before it are
    // kept.
    if (uint64_t(off) + size > len) break;
    // The text offsets passed on differ by type: 'text' data begin after 8 bytes of signature and
    // reserved space, 'desc' data have a 4-byte length after that and begin at 12.
    if (std::memcmp(e, "cprt", 4) == 0 && size <= 999)
      fCopyright = TagText(p + off, size, 8);
    else if (std::memcmp(e, "desc", 4) == 0 && size < 1000)
      fDescription = TagText(p + off, size, 12);
  }
}

// Expects fRaw to be filled. When the engine is off or refuses the bytes, fMSProfile stays null
// while fRaw is kept, so the profile can still be saved or copied.
void TIEICC::OpenRaw() {
  CloseProfile();
  fDestination = nullptr;
  fInitFailed = false;
  if (g_engineAvailable) fMSProfile = OpenMem(fRaw);
  ParseHeader();
}

// The object is emptied before the input is checked, so null, empty or oversized input leaves it
// empty. The buffer must not point into this object's own fRaw, which Clear releases.
void TIEICC::LoadFromBuffer(const void* buffer, int64_t bufferlen) {
  Clear();
  if (!buffer || bufferlen <= 0 || bufferlen > kMaxProfileSize) return;
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  fRaw.assign(b, b + bufferlen);
  OpenRaw();
}

// With StandardICC the rest of the stream is the profile; without it a 4-byte little-endian length
// comes first, as SaveToStream writes it.
bool TIEICC::LoadFromStream(TStream& Stream, bool StandardICC) {
  Clear();
  int64_t remaining = Stream.Size() - Stream.Position();
  int64_t len = remaining;
  if (!StandardICC) {
    uint8_t lb[4];
    if (remaining < 4 || Stream.Read(lb, 4) != 4) return false;
    // Low byte first: 30 0C 00 00 in hex is 0x0C30, or 3120 bytes.
    len = int64_t(uint32_t(lb[0]) | (uint32_t(lb[1]) << 8) | (uint32_t(lb[2]) << 16) | (uint32_t(lb[3]) << 24));
    remaining -= 4;
    if (len > remaining) return false;
  }
  // A length of zero is a valid empty profile, the form SaveToStream gives to an object without
  // bytes.
  if (len <= 0) return true;
  if (len > kMaxProfileSize) {
    Stream.Seek(len, soCurrent);  // keep the stream in step for what follows
    return false;
  }
  fRaw.resize(size_t(len));
  if (Stream.Read(fRaw.data(), len) != len) {
    fRaw.clear();
    return false;
  }
  // The result true means the bytes were read, not that the engine accepted them; IsValid answers
  // that.
  OpenRaw();
  return true;
}

bool TIEICC::LoadFromFile(const std::filesystem::path& FileName) {
  TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  return LoadFromStream(f, true);
}

namespace {
// Bytes of the engine's sRGB profile, for saving a built-in sRGB profile that has none of its own.
const std::vector<uint8_t>& BuiltinSRGBBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b;
    cmsHPROFILE h = cmsCreate_sRGBProfile();
    cmsUInt32Number n = 0;
    // The first call, with a null buffer, only asks for the size; the second fills the buffer. If
    // any step fails the result is empty.
    if (h && cmsSaveProfileToMem(h, nullptr, &n) && n > 0) {
      b.resize(n);
      if (!cmsSaveProfileToMem(h, b.data(), &n)) b.clear();
    }
    if (h) cmsCloseProfile(h);
    return b;
  }();
  return bytes;
}
}  // namespace

void TIEICC::SaveToStream(TStream& Stream, bool StandardICC) const {
  // A saved built-in sRGB profile must read back as a working profile, so it goes out as bytes.
  const std::vector<uint8_t>& bytes = (fRaw.empty() && fBuiltinSRGB) ? BuiltinSRGBBytes() : fRaw;
  if (!StandardICC) {
    uint32_t n = uint32_t(bytes.size());
    // Length prefix, low byte first. An empty profile still writes four zero bytes, so the reader
    // finds its prefix.
    uint8_t lb[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    Stream.WriteBuffer(lb, 4);
  }
  if (!bytes.empty()) Stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

void TIEICC::Assign(const TIEICC& Source) {
  // Without this test Clear would destroy the bytes about to be copied.
  if (&Source == this) return;
  Clear();
  // A built-in sRGB profile has no raw bytes to copy, so it is created anew. Cached transforms and
  // the applied state are not taken over in either case.
  if (Source.fBuiltinSRGB) {
    Assign_sRGBProfile();
    return;
  }
  fRaw = Source.fRaw;
  if (!fRaw.empty()) OpenRaw();
}

bool TIEICC::IsValid() const { return fMSProfile != nullptr; }

// Compares the header's input space with the row format; signatures are padded to four characters,
// hence "RGB " and "Lab ". With no header read, as for the built-in sRGB profile, it accepts every
// format and leaves the decision to InitTransform.
bool TIEICC::CheckTransform(TIEColorSpace InputFormat) const {
  if (fInputColorSpace.empty()) return true;
  const char* want;
  switch (InputFormat) {
    case iecmsCMYK: case iecmsCMYK6: want = "CMYK"; break;
    case iecmsCIELab: want = "Lab "; break;
    case iecmsGray8: want = "GRAY"; break;
    case iecmsYCBCR: want = "YCbr"; break;
    case iecmsRGB: case iecmsBGR: case iecmsRGB48: case iecmsRGB48_SE: want = "RGB "; break;
    default: return false;
  }
  return fInputColorSpace == want;
}

// Keeps one transform for the last combination of arguments, so calling it for every row costs
// only the comparison. Destination is matched by its address, not by its contents.
bool TIEICC::InitTransform(TIEICC& Destination, TIEColorSpace InputFormat, TIEColorSpace OutputFormat, int Intent,
                           int Flags) {
  bool same = fDestination == &Destination && fInputFormat == InputFormat && fOutputFormat == OutputFormat &&
              fIntent == Intent && fFlags == Flags;
  if (same && fMSTransform) return true;
  if (same && fInitFailed) return false;  // not retried for every row
  // Must come before the new key is stored, because it sets fDestination to null.
  FreeTransform();
  // Set in advance so that each early return below leaves the failure on record; only a created
  // transform clears it.
  fInitFailed = true;
  fDestination = &Destination;
  fInputFormat = InputFormat;
  fOutputFormat = OutputFormat;
  fIntent = Intent;
  fFlags = Flags;
  if (!IsValid() || !Destination.IsValid() || !OutputWritable(OutputFormat)) return false;
  auto src = static_cast<cmsHPROFILE>(fMSProfile);
  auto dst = static_cast<cmsHPROFILE>(Destination.fMSProfile);
  cmsColorSpaceSignature inSpace = cmsGetColorSpace(src);
  // The destination's output side is its data space, except for abstract/Lab profiles.
  cmsColorSpaceSignature outSpace = cmsGetColorSpace(dst);
  // The row format has to match what the profile describes: a GRAY profile with iecmsBGR rows is
  // refused here rather than misread by the engine.
  if (inSpace != SpaceOf(InputFormat) || outSpace != SpaceOf(OutputFormat)) return false;
  fInChannels = ChannelsOf(InputFormat);
  fOutChannels = ChannelsOf(OutputFormat);
  cmsHTRANSFORM t = cmsCreateTransform(src, Format16(inSpace, fInChannels), dst, Format16(outSpace, fOutChannels),
                                       INTENT_PERCEPTUAL, 0);
  fMSTransform = t;
  fTransformUsed = false;
  fInitFailed = t == nullptr;
  return t != nullptr;
}

// Marks the profile as applied only if the transform converted at least one row. With no transform
// it changes nothing, so a remembered failure stays remembered.
void TIEICC::FreeTransform() {
  if (!fMSTransform) return;
  cmsDeleteTransform(static_cast<cmsHTRANSFORM>(fMSTransform));
  fMSTransform = nullptr;
  fDestination = nullptr;
  if (fTransformUsed) fApplied = true;
  fTransformUsed = false;
}

bool TIEICC::IsTransforming() const { return fMSTransform != nullptr; }

// Converts one row in three steps through the two member buffers. The input is fully read before
// the output is written, so both may be the same memory if it is large enough for either format.
bool TIEICC::Transform(TIEICC& Destination, TIEColorSpace InputFormat, TIEColorSpace OutputFormat, int Intent,
                       int Flags, const void* InputBuffer, void* OutputBuffer, int ImageWidth) {
  if (!InitTransform(Destination, InputFormat, OutputFormat, Intent, Flags)) return false;
  if (ImageWidth <= 0) return true;
  size_t w = size_t(ImageWidth);
  // The buffers only grow and are reused from row to row. They count 16-bit values: 1000 CMYK
  // pixels to BGR need 4000 in and 3000 out.
  if (fInBuf.size() < w * size_t(fInChannels)) fInBuf.resize(w * size_t(fInChannels));
  if (fOutBuf.size() < w * size_t(fOutChannels)) fOutBuf.resize(w * size_t(fOutChannels));
  ExpandRow(static_cast<const uint8_t*>(InputBuffer), InputFormat, fInBuf.data(), ImageWidth);
  cmsDoTransform(static_cast<cmsHTRANSFORM>(fMSTransform), fInBuf.data(), fOutBuf.data(), cmsUInt32Number(w));
  WriteRow(fOutBuf.data(), OutputFormat, static_cast<uint8_t*>(OutputBuffer), ImageWidth);
  fTransformUsed = true;
  return true;
}

bool TIEICC::Apply(TIEBitmap& SourceBitmap, TIEColorSpace SourceFormat, TIEBitmap& DestinationBitmap,
                   TIEColorSpace DestinationFormat, TIEICC& DestinationProfile, int Intent, int Flags) {
  int w = SourceBitmap.Width(), h = SourceBitmap.Height();
  if (DestinationBitmap.Width() != w || DestinationBitmap.Height() != h) return false;
  // Both bitmaps must have rows long enough for the formats named by the caller; 100 pixels of
  // iecmsCMYK need 400 bytes.
  if (size_t(w) * size_t(BytesPerPixel(SourceFormat)) > size_t(SourceBitmap.Rowlen()) ||
      size_t(w) * size_t(BytesPerPixel(DestinationFormat)) > size_t(DestinationBitmap.Rowlen()))
    return false;
  for (int y = 0; y < h; ++y)
    if (!Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, SourceBitmap.ScanLine(y),
                   DestinationBitmap.ScanLine(y), w))
      return false;
  return true;
}

// Converts the rows of a single bitmap in place. Its pixel format is not changed, and the
// converted row must fit the existing row length.
bool TIEICC::Apply2(TIEBitmap& Bitmap, TIEColorSpace SourceFormat, TIEColorSpace DestinationFormat,
                    TIEICC& DestinationProfile, int Intent, int Flags) {
  int w = Bitmap.Width(), h = Bitmap.Height();
  size_t outLen = size_t(w) * size_t(BytesPerPixel(DestinationFormat));
  if (size_t(w) * size_t(BytesPerPixel(SourceFormat)) > size_t(Bitmap.Rowlen()) || outLen > size_t(Bitmap.Rowlen()))
    return false;
  std::vector<uint8_t> row(outLen);
  for (int y = 0; y < h; ++y) {
    if (!Transform(DestinationProfile, SourceFormat, DestinationFormat, Intent, Flags, Bitmap.ScanLine(y), row.data(),
                   w))
      return false;
    std::memcpy(Bitmap.ScanLine(y), row.data(), outLen);
  }
  return true;
}

namespace {
// Names the row layout behind a bitmap's pixel format; ie24RGB rows are taken as B,G,R. Other
// pixel formats are refused.
bool FormatOfPixelFormat(TIEPixelFormat pf, TIEColorSpace& f) {
  switch (pf) {
    case ie8g: f = iecmsGray8; return true;
    case ie24RGB: f = iecmsBGR; return true;
    case ieCMYK: f = iecmsCMYK; return true;
    case ie48RGB: f = iecmsRGB48; return true;
    case ieCIELab: f = iecmsCIELab; return true;
    default: return false;
  }
}
}  // namespace

// Converts into a second bitmap and swaps it in at the end, so on every failure the caller's
// bitmap is still the original.
bool TIEICC::ConvertBitmap(TIEBitmap& Bitmap, TIEPixelFormat DestPixelFormat, TIEICC& DestProfile) {
  TIEColorSpace inF, outF;
  if (!FormatOfPixelFormat(Bitmap.PixelFormat(), inF) || !FormatOfPixelFormat(DestPixelFormat, outF)) return false;
  if (Bitmap.IsEmpty()) return false;
  TIEBitmap out;
  if (!out.TryAllocate(Bitmap.Width(), Bitmap.Height(), DestPixelFormat)) return false;
  // Only a fully converted image replaces the bitmap.
  bool wasApplied = fApplied;
  if (!Apply(Bitmap, inF, out, outF, DestProfile, INTENT_PERCEPTUAL, 0)) {
    // Freeing the transform may set fApplied if some rows went through, so the earlier value is
    // put back afterwards.
    FreeTransform();
    fApplied = wasApplied;
    return false;
  }
  // On success this is what sets fApplied, since the transform has been used.
  FreeTransform();
  if (Bitmap.HasAlphaChannel()) out.AlphaChannel().Assign(Bitmap.AlphaChannel());
  Bitmap.Swap(out);
  return true;
}

void TIEICC::Assign_sRGBProfile() {
  Clear();
  // Set after Clear, which resets it, and set even with the engine off, so that Assign and
  // SaveToStream still know which profile is meant.
  fBuiltinSRGB = true;
  if (g_engineAvailable) fMSProfile = cmsCreate_sRGBProfile();
}

void TIEICC::Assign_AdobeRGB1998() {
  const auto& d = IEAdobeRGB1998ProfileData();
  LoadFromBuffer(d.data(), int64_t(d.size()));
}

// The result tells whether profile bytes were found, not whether the engine could open them.
bool TIEICC::Assign_CMYKProfile() {
  const auto& d = IECMYKProfileData();
  LoadFromBuffer(d.data(), int64_t(d.size()));
  return !d.empty();
}

void TIEICC::Assign_LabProfile(double, double, double) { Clear(); }
void TIEICC::Assign_LabProfileFromTemp(int) { Clear(); }
void TIEICC::Assign_LabProfileD50() { Clear(); }
void TIEICC::Assign_XYZProfile() { Clear(); }

// ---------------------------------------------------------------------------------------------
// CMYK helpers

namespace {

// Owns its four handles. The destructor skips null ones, so a set that was only partly made is
// released correctly too.
struct CmykHelperTransforms {
  cmsHPROFILE cmyk = nullptr, srgb = nullptr;
  cmsHTRANSFORM toRgb = nullptr, toCmyk = nullptr;
  bool ready = false;
  ~CmykHelperTransforms() {
    if (toRgb) cmsDeleteTransform(toRgb);
    if (toCmyk) cmsDeleteTransform(toCmyk);
    if (cmyk) cmsCloseProfile(cmyk);
    if (srgb) cmsCloseProfile(srgb);
  }
};

CmykHelperTransforms& CmykHelpers() {
  static CmykHelperTransforms t;
  return t;
}

std::once_flag g_cmykOnce;

// Each early return leaves ready false, which sends the helpers to the formulas. The engine flag
// counts at the moment of this single run; switching the engine on later does not repeat it.
void MakeCmykHelpers() {
  CmykHelperTransforms& t = CmykHelpers();
  if (!g_engineAvailable) return;
  t.cmyk = OpenMem(IECMYKProfileData());
  if (!t.cmyk) return;
  t.srgb = cmsCreate_sRGBProfile();
  if (!t.srgb) return;
  // cmsDoTransform may be called from several threads on one transform.
  t.toRgb = cmsCreateTransform(t.cmyk, TYPE_CMYK_16, t.srgb, TYPE_RGB_16, INTENT_PERCEPTUAL, 0);
  t.toCmyk = cmsCreateTransform(t.srgb, TYPE_RGB_16, t.cmyk, TYPE_CMYK_16, INTENT_PERCEPTUAL, 0);
  t.ready = t.toRgb && t.toCmyk;
}

// With inverted storage, 255 meaning no ink, each colour is simply its ink byte scaled by the
// black byte: 128 with black 128 gives 128 * 128 / 255 = 64.
inline void CmykToBgrFormula(const uint8_t* c, uint8_t* bgr) {
  unsigned c0 = c[0], c1 = c[1], c2 = c[2], k = c[3];  // all read first: rows may shrink in place
  bgr[2] = uint8_t(c0 * k / 255);
  bgr[1] = uint8_t(c1 * k / 255);
  bgr[0] = uint8_t(c2 * k / 255);
}

// Moves the pixel towards the converted colour by a weight in 18-bit fixed point, where 262144 is
// the whole way: from 100 towards 200 with weight 131072 gives 150.
inline void ApplyWeight(uint8_t* out, const uint8_t* conv, int32_t weight) {
  for (int c = 0; c < 3; ++c) {
    int d = int(conv[c]) - int(out[c]);
    out[c] = uint8_t(int(out[c]) + int((int64_t(d) * weight) >> 18));
  }
}

}  // namespace

// Concurrent first callers wait until the one attempt has finished, so the answer is the same for
// all of them.
bool EnsureCmykTransforms() {
  // The built-in data cannot change, so one attempt decides for the life of the program.
  std::call_once(g_cmykOnce, MakeCmykHelpers);
  return CmykHelpers().ready;
}

// The inks are packed with C in the lowest byte and K in the highest, all inverted: 0xFFFFFFFF is
// white and 0x00FFFFFF black.
void CmykToBgr(uint32_t cmyk, uint8_t* bgr) {
  uint8_t c[4] = {uint8_t(cmyk), uint8_t(cmyk >> 8), uint8_t(cmyk >> 16), uint8_t(cmyk >> 24)};
  if (UseCMYKProfile && EnsureCmykTransforms()) {
    uint16_t in[4], out[3];
    for (int i = 0; i < 4; ++i) in[i] = uint16_t(65535 - 257 * c[i]);
    cmsDoTransform(CmykHelpers().toRgb, in, out, 1);
    bgr[0] = uint8_t(out[2] >> 8);
    bgr[1] = uint8_t(out[1] >> 8);
    bgr[2] = uint8_t(out[0] >> 8);
    return;
  }
  CmykToBgrFormula(c, bgr);
}

// With null weights the output is overwritten. Otherwise there is one weight per pixel, and the
// output must already hold the pixels to blend with.
void CmykRowToBgr(const uint8_t* input, uint8_t* output, int count, const int32_t* weights) {
  if (count <= 0) return;
  if (UseCMYKProfile && EnsureCmykTransforms()) {
    std::vector<uint16_t> in(size_t(count) * 4), out(size_t(count) * 3);
    ExpandRow(input, iecmsCMYK, in.data(), count);
    cmsDoTransform(CmykHelpers().toRgb, in.data(), out.data(), cmsUInt32Number(count));
    for (int x = 0; x < count; ++x, output += 3) {
      uint8_t conv[3] = {uint8_t(out[3 * x + 2] >> 8), uint8_t(out[3 * x + 1] >> 8), uint8_t(out[3 * x] >> 8)};
      if (weights)
        ApplyWeight(output, conv, weights[x]);
      else
        std::memcpy(output, conv, 3);
    }
    return;
  }
  if (!weights) {
    // Works in place because the output never overtakes the input: pixel 2 is read from bytes 8 to
    // 11 and written to bytes 6 to 8.
    for (int x = 0; x < count; ++x, input += 4, output += 3) CmykToBgrFormula(input, output);
    return;
  }
  for (int x = 0; x < count; ++x, input += 4, output += 3) {
    uint8_t conv[3];
    CmykToBgrFormula(input, conv);
    ApplyWeight(output, conv, weights[x]);
  }
}

void CmykRowToBgrIcc(const uint8_t* input, uint8_t* output, int count, TIEICC& profile, const int32_t* weights) {
  if (count <= 0) return;
  // The sRGB destination is created once and stays at one address, so the transform cached in the
  // caller's profile matches again on each following row.
  static TIEICC* srgb = [] {
    static TIEICC p;
    p.Assign_sRGBProfile();
    return &p;
  }();
  std::vector<uint8_t> conv(size_t(count) * 3);
  // When the profile cannot convert CMYK rows, the whole row goes by formula instead, and the
  // blending below is the same for both.
  if (!profile.Transform(*srgb, iecmsCMYK, iecmsBGR, INTENT_PERCEPTUAL, 0, input, conv.data(), count)) {
    for (int x = 0; x < count; ++x) CmykToBgrFormula(input + 4 * x, conv.data() + 3 * x);
  }
  if (!weights) {
    std::memcpy(output, conv.data(), conv.size());
    return;
  }
  for (int x = 0; x < count; ++x) ApplyWeight(output + 3 * x, conv.data() + 3 * x, weights[x]);
}

// Takes blue in the lowest byte and returns inverted inks, packed as CmykToBgr reads them.
uint32_t BgrToCmyk(uint32_t bgr) {
  unsigned b = bgr & 0xFF, g = (bgr >> 8) & 0xFF, r = (bgr >> 16) & 0xFF;
  if (UseCMYKProfile && EnsureCmykTransforms()) {
    uint16_t in[3] = {uint16_t(r * 257), uint16_t(g * 257), uint16_t(b * 257)}, out[4];
    cmsDoTransform(CmykHelpers().toCmyk, in, out, 1);
    uint32_t res = 0;
    for (int i = 0; i < 4; ++i) res |= uint32_t((out[i] >> 8) ^ 255) << (8 * i);
    return res;
  }
  // The brightest channel becomes the black byte and the others are scaled against it: r 200, g
  // 100, b 50 give C 255, M 127, Y 63, K 200.
  unsigned m = std::max(r, std::max(g, b));
  // Black would divide by zero below; it is returned as no colour ink and full black.
  if (m == 0) return 0x00FFFFFFu;
  return (r * 255 / m) | ((g * 255 / m) << 8) | ((b * 255 / m) << 16) | (m << 24);
}

// ---------------------------------------------------------------------------------------------
// Fixed formulas

namespace {

// sRGB <-> CIE L*a*b* with the D65 white of sRGB.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// Holds the sRGB decoding curve for all 256 byte values, so that pow is not called per pixel. The
// straight part ends at 0.04045: 10 / 255 still falls on it, 11 / 255 does not.
struct LinearTable {
  float v[256];
  LinearTable() {
    for (int i = 0; i < 256; ++i) {
      double c = i / 255.0;
      v[i] = float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
  }
};
const LinearTable& SrgbToLinear() {
  static const LinearTable t;
  return t;
}

// Near zero the cube root is replaced by a straight line. At t = 0 this gives 16 / 116, which
// makes L exactly 0 in BgrToLab.
inline double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
// Inverse of LabF. It tests the cube of f against the same threshold to find which branch produced
// the value.
inline double LabFInv(double f) {
  double t3 = f * f * f;
  return t3 > 0.008856 ? t3 : (f - 16.0 / 116.0) / 7.787;
}
inline uint8_t Clamp255(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v + 0.5); }
inline int8_t ClampS8(double v) {
  long r = std::lround(v);
  return int8_t(r < -128 ? -128 : r > 127 ? 127 : r);
}
// Colours outside the sRGB gamut can give negative input; it takes the linear branch, so pow never
// sees it, and is then clamped to 0.
inline uint8_t LinearToSrgb(double c) {
  c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return Clamp255(c * 255.0);
}

void BgrToLab(const uint8_t* bgr, uint8_t* lab) {
  const auto& lin = SrgbToLinear();
  double r = lin.v[bgr[2]], g = lin.v[bgr[1]], b = lin.v[bgr[0]];
  double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / kXn;
  double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / kYn;
  double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / kZn;
  double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  double L = 116.0 * fy - 16.0;
  // L runs from 0 to 100 and is stretched over the byte, so white is stored as 255; a and b are
  // stored as signed bytes without scaling.
  lab[0] = Clamp255(L * 255.0 / 100.0);
  lab[1] = uint8_t(ClampS8(500.0 * (fx - fy)));
  lab[2] = uint8_t(ClampS8(200.0 * (fy - fz)));
}

// Reads all three input bytes before it writes, so a row can be converted in place. L byte 128
// stands for about 50.2, and the a and b bytes are signed, 0xF6 being -10.
void LabToBgr(const uint8_t* lab, uint8_t* bgr) {
  double L = lab[0] * 100.0 / 255.0;
  double fy = (L + 16.0) / 116.0;
  double fx = fy + int8_t(lab[1]) / 500.0;
  double fz = fy - int8_t(lab[2]) / 200.0;
  double x = LabFInv(fx) * kXn, y = LabFInv(fy) * kYn, z = LabFInv(fz) * kZn;
  double r = 3.2406 * x - 1.5372 * y - 0.4986 * z;
  double g = -0.9689 * x + 1.8758 * y + 0.0415 * z;
  double b = 0.0557 * x - 0.2040 * y + 1.0570 * z;
  bgr[0] = LinearToSrgb(b);
  bgr[1] = LinearToSrgb(g);
  bgr[2] = LinearToSrgb(r);
}

// JFIF full-range YCbCr in 16-bit fixed point (the same rounding as common JPEG decoders).
struct YccTables {
  // The red and blue parts are rounded to whole steps: cr 255 adds 178 to red. The green parts
  // stay scaled by 65536, with the rounding half added once in cbG, so their sum must be shifted
  // by 16 when used.
  int crR[256], cbB[256], crG[256], cbG[256];
  YccTables() {
    constexpr int kHalf = 1 << 15;
    auto fix = [](double v) { return int(v * 65536.0 + 0.5); };
    for (int i = 0; i < 256; ++i) {
      int x = i - 128;
      crR[i] = (fix(1.402) * x + kHalf) >> 16;
      cbB[i] = (fix(1.772) * x + kHalf) >> 16;
      crG[i] = -fix(0.71414) * x;
      cbG[i] = -fix(0.34414) * x + kHalf;
    }
  }
};
const YccTables& Ycc() {
  static const YccTables t;
  return t;
}
inline uint8_t ClampInt(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Any supported input row to B,G,R.
bool ToBgr(const uint8_t* in, TIEColorSpace f, uint8_t* out, int w) {
  switch (f) {
    case iecmsBGR:
      std::memcpy(out, in, size_t(w) * 3);
      return true;
    case iecmsRGB:
      for (int x = 0; x < w; ++x, in += 3, out += 3) {
        uint8_t a = in[0], c = in[2];  // rows may be converted in place
        out[1] = in[1];
        out[0] = c;
        out[2] = a;
      }
      return true;
    case iecmsCMYK:
      // This branch follows UseCMYKProfile, so even the formula converter uses the press profile
      // when that switch is on and the profile could be loaded.
      CmykRowToBgr(in, out, w);
      return true;
    case iecmsCMYK6:
      // The inks are inverted into a copy: the caller's row stays as it was.
      for (int x = 0; x < w; ++x, in += 6, out += 3) {
        uint32_t c = uint32_t(in[0] ^ 255) | (uint32_t(in[1] ^ 255) << 8) | (uint32_t(in[2] ^ 255) << 16) |
                     (uint32_t(in[3] ^ 255) << 24);
        CmykToBgr(c, out);
      }
      return true;
    case iecmsCIELab:
      for (int x = 0; x < w; ++x, in += 3, out += 3) LabToBgr(in, out);
      return true;
    case iecmsGray8:
      // Three bytes are written for each one read, so input and output rows must not overlap here.
      for (int x = 0; x < w; ++x, ++in, out += 3) out[0] = out[1] = out[2] = *in;
      return true;
    case iecmsRGB48: {
      for (int x = 0; x < w; ++x, in += 6, out += 3) {
        uint16_t r, g, b;
        // The samples are in host order and may be unaligned, hence the copies; only their high
        // bytes are kept.
        std::memcpy(&r, in, 2);
        std::memcpy(&g, in + 2, 2);
        std::memcpy(&b, in + 4, 2);
        out[0] = uint8_t(b >> 8);
        out[1] = uint8_t(g >> 8);
        out[2] = uint8_t(r >> 8);
      }
      return true;
    }
    case iecmsRGB48_SE:
      for (int x = 0; x < w; ++x, in += 6, out += 3) {
        // The high byte comes first in this layout, so the even offsets hold the 8-bit values.
        uint8_t r = in[0], g = in[2], b = in[4];
        out[0] = b;
        out[1] = g;
        out[2] = r;
      }
      return true;
    case iecmsYCBCR: {
      const YccTables& t = Ycc();
      for (int x = 0; x < w; ++x, in += 3, out += 3) {
        int y = in[0], cb = in[1], cr = in[2];
        out[2] = ClampInt(y + t.crR[cr]);
        out[1] = ClampInt(y + ((t.cbG[cb] + t.crG[cr]) >> 16));
        out[0] = ClampInt(y + t.cbB[cb]);
      }
      return true;
    }
  }
  return false;
}

// B,G,R to any output format.
void FromBgr(const uint8_t* in, TIEColorSpace f, uint8_t* out, int w) {
  const TIEImageGlobalSettings& gs = IEGlobalSettings();
  switch (f) {
    case iecmsBGR:
      std::memcpy(out, in, size_t(w) * 3);
      break;
    case iecmsRGB:
      for (int x = 0; x < w; ++x, in += 3, out += 3) {
        uint8_t a = in[0], c = in[2];  // rows may be converted in place
        out[1] = in[1];
        out[0] = c;
        out[2] = a;
      }
      break;
    case iecmsCMYK:
      for (int x = 0; x < w; ++x, in += 3, out += 4) {
        uint32_t c = BgrToCmyk(uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16));
        std::memcpy(out, &c, 4);
      }
      break;
    case iecmsCMYK6:
      // Ink amounts in the first four bytes, the extra inks empty.
      for (int x = 0; x < w; ++x, in += 3, out += 6) {
        uint32_t c = BgrToCmyk(uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16));
        // BgrToCmyk returns inverted inks while this format stores amounts, so each byte is
        // flipped: 255, no ink, becomes 0.
        for (int i = 0; i < 4; ++i) out[i] = uint8_t((c >> (8 * i)) ^ 255);
        out[4] = out[5] = 0;
      }
      break;
    case iecmsCIELab:
      for (int x = 0; x < w; ++x, in += 3, out += 3) BgrToLab(in, out);
      break;
    case iecmsGray8: {
      // The coefficients are percentages and should add up to 100 for the result to fit a byte:
      // 30, 59 and 11 turn r 200, g 100, b 50 into 12450 / 100 = 124.
      const int rc = gs.RedToGrayCoef, gc = gs.GreenToGrayCoef, bc = gs.BlueToGrayCoef;
      for (int x = 0; x < w; ++x, in += 3) out[x] = uint8_t((in[2] * rc + in[1] * gc + in[0] * bc) / 100);
      break;
    }
    case iecmsRGB48:
      for (int x = 0; x < w; ++x, in += 3, out += 6) {
        uint16_t v[3] = {uint16_t(in[2] * 257), uint16_t(in[1] * 257), uint16_t(in[0] * 257)};
        std::memcpy(out, v, 6);
      }
      break;
    case iecmsRGB48_SE:
      for (int x = 0; x < w; ++x, in += 3, out += 6) {
        // Repeating the byte equals multiplying by 257, and with both halves alike the byte order
        // makes no difference: 0x12 becomes 0x1212.
        out[0] = out[1] = in[2];
        out[2] = out[3] = in[1];
        out[4] = out[5] = in[0];
      }
      break;
    case iecmsYCBCR:
      for (int x = 0; x < w; ++x, in += 3, out += 3) {
        double b = in[0], g = in[1], r = in[2];
        // The weights of each chroma row add up to zero, so any grey gives 128 for both chroma
        // bytes and only the luma varies.
        out[0] = Clamp255(0.299 * r + 0.587 * g + 0.114 * b);
        out[1] = Clamp255(-0.168736 * r - 0.331264 * g + 0.5 * b + 128.0);
        out[2] = Clamp255(0.5 * r - 0.418688 * g - 0.081312 * b + 128.0);
      }
      break;
  }
}

void ConvertByFormula(const uint8_t* in, TIEColorSpace inF, uint8_t* out, TIEColorSpace outF, int w) {
  if (inF == outF) {
    // Equal formats need no conversion; memmove also allows the two rows to overlap or to be the
    // same.
    std::memmove(out, in, size_t(w) * size_t(BytesPerPixel(inF)));
    return;
  }
  if (inF == iecmsBGR) {
    FromBgr(in, outF, out, w);
    return;
  }
  if (outF == iecmsBGR) {
    ToBgr(in, inF, out, w);
    return;
  }
  // Any other pair goes through B,G,R.
  thread_local std::vector<uint8_t> tmp;
  // The buffer grows to the widest row seen and is kept for the next one; being per thread, it
  // lets several threads convert at once.
  if (tmp.size() < size_t(w) * 3) tmp.resize(size_t(w) * 3);
  ToBgr(in, inF, tmp.data(), w);
  FromBgr(tmp.data(), outF, out, w);
}

// Relies on the order of the enumeration, with iecmsRGB first and iecmsYCBCR last; a format added
// outside that range would be refused.
bool ValidFormat(TIEColorSpace f) { return int(f) >= int(iecmsRGB) && int(f) <= int(iecmsYCBCR); }

}  // namespace

void ConvertColorByFormula(const void* InputBuffer, TIEColorSpace InputFormat, void* OutputBuffer,
                           TIEColorSpace OutputFormat, int ImageWidth) {
  if (ImageWidth <= 0 || !InputBuffer || !OutputBuffer) return;
  // Without a known output format the row size is unknown too, so the buffer is left untouched. An
  // unknown input format gives a row of zero bytes instead.
  if (!IsConvertibleColorSpace(OutputFormat)) return;
  if (!IsConvertibleColorSpace(InputFormat)) {
    std::memset(OutputBuffer, 0, size_t(ImageWidth) * size_t(BytesPerPixel(OutputFormat)));
    return;
  }
  ConvertByFormula(static_cast<const uint8_t*>(InputBuffer), InputFormat, static_cast<uint8_t*>(OutputBuffer),
                   OutputFormat, ImageWidth);
}

bool IsConvertibleColorSpace(TIEColorSpace f) { return ValidFormat(f); }
