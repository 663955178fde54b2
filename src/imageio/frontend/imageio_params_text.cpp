// The image as text: Pascal byte-array source, a hex list, Base64, or a picture made of
// characters; and Base64 text loaded back.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/exceptions.h"
#include "platform/savetemp.h"
#include "platform/settings.h"
#include "platform/streams.h"

namespace fs = std::filesystem;

namespace {

// The position of a character is its 6-bit value. The encoder indexes this string and the decoder
// builds its reverse table from it, so both always agree.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A multiple of 4, so a line break never falls inside a four-character group.
constexpr size_t kBase64Line = 76;
// Dark to light.
const char kArtChars[] = "W@#*+:.,  ";

void Line(std::string& out, const std::string& s) {
  out += s;
  out += "\r\n";
}

// Three characters: two digits and the terminating zero.
std::string Hex2(uint8_t b) {
  char t[3];
  std::snprintf(t, sizeof t, "%02X", b);
  return t;
}

// A source identifier from the image's file name: its base name with every character that an
// identifier cannot hold replaced by "_" (and a leading "_" before a digit).
std::string IdentifierFor(const std::string& fileName) {
  // The extension is kept and its dot replaced: "my pic-1.txt" becomes "my_pic_1_txt", and
  // "2a.jpg" becomes "_2a_jpg".
  std::string base = fs::path(fileName).filename().string();
  std::string id;
  // The loop sees bytes, not characters: a letter stored as two UTF-8 bytes gives two underscores,
  // whatever the locale's isalnum says of them.
  for (unsigned char c : base) id += (std::isalnum(c) && c < 0x80) || c == '_' ? char(c) : '_';
  if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0]))) id.insert(0, 1, '_');
  return id;
}

// Packs three bytes into 24 bits and writes them as four 6-bit characters, with "=" standing for
// missing bytes. The single byte 0x41 gives v = 0x410000, whose top two 6-bit groups are both 16,
// so the result is "QQ==".
std::string EncodeBase64Lines(const uint8_t* d, size_t n) {
  std::string flat;
  // Rounded up to whole groups: 4 bytes take (4 + 2) / 3 * 4 = 8 characters.
  flat.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(d[i]) << 16;
    if (i + 1 < n) v |= uint32_t(d[i + 1]) << 8;
    if (i + 2 < n) v |= d[i + 2];
    flat += kBase64[(v >> 18) & 63];
    flat += kBase64[(v >> 12) & 63];
    flat += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    flat += i + 2 < n ? kBase64[v & 63] : '=';
  }
  std::string out;
  for (size_t i = 0; i < flat.size(); i += kBase64Line) Line(out, flat.substr(i, kBase64Line));
  return out;
}

// Line breaks and blanks are skipped; anything else outside the alphabet is damage.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& out) {
  // -1 marks every byte outside the alphabet.
  int8_t rev[256];
  std::fill(std::begin(rev), std::end(rev), int8_t(-1));
  for (int i = 0; i < 64; ++i) rev[uint8_t(kBase64[i])] = int8_t(i);
  uint32_t acc = 0;
  int bits = 0;
  bool ended = false;
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    // After the first "=" only more "=" and blanks are accepted; a further data character fails
    // the check below.
    if (c == '=') {
      ended = true;
      continue;
    }
    if (ended || rev[c] < 0) return false;
    // At most 6 bits are waiting here, so the 12 bits that matter always fit. Older bits remain
    // above them and are dropped by the uint8_t cast below.
    acc = (acc << 6) | uint32_t(rev[c]);
    bits += 6;
    // For "QQ==" the second character makes acc 16 * 64 + 16 = 1040 with 12 bits; 1040 >> 4 is 65,
    // the byte 0x41. The 4 bits left at the end are padding and are discarded.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return true;
}


}  // namespace

// Builds the whole text in memory and writes it in one call at the end, so an abort on the way
// leaves Stream without any output. A queued call keeps only a pointer to Stream, which must
// therefore outlive it.
void TImageIO::SaveToText(TStream& Stream, int ImageFormat, TIETextFormat TextFormat) {
  if (QueueAsyncCall(ieLoadSaveStreamFF, [this, s = &Stream, ImageFormat, TextFormat] {
        SaveToText(*s, ImageFormat, TextFormat);
      }))
    return;
  std::string out;
  if (TextFormat == ietfASCIIArt) {
    // The loop below reads three bytes a pixel in blue, green, red order, so ie24RGB is the only
    // pixel format asked for.
    if (!PrepareBitmap(1u << unsigned(ie24RGB)) || fIEBitmap->IsEmpty()) {
      Aborting = true;
      return;
    }
    const TIEImageGlobalSettings& g = IEGlobalSettings();
    const int w = fIEBitmap->Width(), h = fIEBitmap->Height();
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = static_cast<const uint8_t*>(fIEBitmap->ScanLine(y));
      std::string line(size_t(w), ' ');
      for (int x = 0; x < w; ++x) {
        const uint8_t b = row[x * 3], gr = row[x * 3 + 1], r = row[x * 3 + 2];
        // The coefficients are weights in hundredths. The clamp keeps the character index in range
        // if they add up to more than 100.
        int gray = (r * g.RedToGrayCoef + gr * g.GreenToGrayCoef + b * g.BlueToGrayCoef) / 100;
        gray = std::clamp(gray, 0, 255);
        // Gray 0 gives index 0 (W), 128 gives 4 (+) and 255 gives 9, the last of the ten
        // characters. From 227 up the result is a blank.
        line[size_t(x)] = kArtChars[int(gray / 255.0 * 9)];
      }
      Line(out, line);
    }
  } else {
    // Encoded to memory first, because the text states the size before the first byte.
    TMemoryStream ms;
    SaveToStream(ms, ImageFormat);
    const std::vector<uint8_t>& d = ms.Bytes();
    if (Aborting || d.empty()) {  // nothing to write: an empty array is not a result
      Aborting = true;
      return;
    }
    const size_t n = d.size();
    const std::string name = IdentifierFor(fParams->FileName);
    const std::string sizeName = name + "_Size";
    std::string buf;
    if (TextFormat == ietfPascal) {
      Line(out, "const");
      Line(out, "  " + sizeName + " = " + std::to_string(n) + ";");
      Line(out, "  " + name + " : array [0.." + sizeName + " - 1] of byte = (");
      // Stops one short: the last byte has no comma after it and is written with the closing text.
      // The empty case has already returned, so d[n - 1] exists.
      for (size_t i = 0; i + 1 < n; ++i) {
        buf += "$" + Hex2(d[i]) + ",";
        // An entry such as "$FF," has 4 characters, so a line is flushed at 72 characters, after
        // 18 bytes.
        if (buf.size() > 70) {
          Line(out, "    " + buf);
          buf.clear();
        }
      }
      Line(out, "    " + buf + "$" + Hex2(d[n - 1]) + ");");
    } else if (TextFormat == ietfHex) {
      Line(out, "// Size=" + std::to_string(n));
      for (size_t i = 0; i + 1 < n; ++i) {
        buf += "0x" + Hex2(d[i]) + ",";
        // Entries have 5 characters here: 14 make exactly 70, which is not enough, so a line holds
        // 15 bytes.
        if (buf.size() > 70) {
          Line(out, buf);
          buf.clear();
        }
      }
      Line(out, buf + "0x" + Hex2(d[n - 1]));
    } else {
      // Every remaining TextFormat value ends up as Base64.
      out = EncodeBase64Lines(d.data(), n);
    }
  }
  Stream.WriteBuffer(out.data(), int64_t(out.size()));
}

void TImageIO::SaveToText(const fs::path& FileName, int ImageFormat, TIETextFormat TextFormat) {
  if (QueueAsyncCall(ieLoadSaveFileIF, [this, FileName, ImageFormat, TextFormat] {
        SaveToText(FileName, ImageFormat, TextFormat);
      }))
    return;
  // The generated names come from the text file's name.
  fParams->FileName = FileName.string();
  // The text is completed in memory before the disk is touched, so a failed encoding creates no
  // temporary file.
  TMemoryStream text;
  SaveToText(text, ImageFormat, TextFormat);
  if (Aborting) return;
  if (IEIsReadOnlyFile(FileName)) {  // the user protected it
    Aborting = true;
    return;
  }
  // Through a temporary file, so that a failure leaves an old file as it was.
  fs::path tmp;
  try {
    tmp = IECreateSaveTemp(FileName);
    {
      // The inner block closes the temporary file before it is committed under its final name.
      TIEWideFileStream out(tmp, fmCreate);
      out.WriteBuffer(text.Memory(), text.Size());
    }
    if (const std::error_code ec = IECommitSaveTemp(tmp, FileName))
      throw EFCreateError("Cannot create file \"" + FileName.string() + "\". " + ec.message());
  } catch (...) {
    // The error_code form does not throw, so a failed removal cannot replace the exception being
    // handled. An empty tmp means that no temporary name was obtained.
    std::error_code ec;
    if (!tmp.empty()) fs::remove(tmp, ec);
    Aborting = true;
    throw;
  }
}

bool TImageIO::LoadFromText(TStream& Stream, TIETextFormat TextFormat) {
  // Checked before queueing, so that the caller gets the exception itself.
  if (TextFormat != ietfBase64) throw EIEException("Unsupported text format");
  // True here means only that the load was queued; its outcome is not known yet.
  if (QueueAsyncCall(ieLoadSaveStreamRetBool, [this, s = &Stream, TextFormat] { LoadFromText(*s, TextFormat); }))
    return true;
  // Only the text from the current position on is taken. The string is then cut to what was really
  // read, so a short read leaves no zero bytes to fail the decoding.
  const int64_t n = Stream.Size() - Stream.Position();
  std::string text(size_t(std::max<int64_t>(n, 0)), '\0');
  if (n > 0) text.resize(size_t(std::max<int64_t>(Stream.Read(text.data(), n), 0)));
  std::vector<uint8_t> data;
  // Text that decodes to no bytes counts as a failure too.
  if (!DecodeBase64(text, data) || data.empty()) {
    Aborting = true;
    DoFinishWork();
    return false;
  }
  TMemoryStream ms(std::move(data));
  return LoadFromStream(ms);
}

bool TImageIO::LoadFromText(const fs::path& FileName, TIETextFormat TextFormat) {
  if (TextFormat != ietfBase64) throw EIEException("Unsupported text format");
  if (QueueAsyncCall(ieLoadSaveFileRetBool, [this, FileName, TextFormat] { LoadFromText(FileName, TextFormat); }))
    return true;
  // This local stream can be passed on because the call is past the queueing step; a queued load
  // would outlive it.
  TIEWideFileStream in(FileName, fmOpenRead | fmShareDenyWrite);
  return LoadFromText(in, TextFormat);
}
