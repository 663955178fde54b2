/*
 * Converts text between UTF-8 and Latin-1 for PNG text chunks and reduces keywords to the form
 * libpng accepts. PngToLatin1 and PngFitsLatin1 both pass their input through BytesToUtf8 first,
 * so a caller can test a value and then convert it on the same reading of its bytes.
 */
#include "formats/png/png_text.h"

std::string PngLatin1ToUtf8(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += char(c);
    } else {
      // The top two bits go into the lead byte: 0xE9 becomes 0xC3 0xA9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string PngToLatin1(const std::string& text) {
  const std::string utf8 = BytesToUtf8(text);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = utf8[i];
    unsigned cp = 0;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
      len = 2;
    } else {
      cp = 0x100;  // outside Latin-1
      // Skipping the whole sequence yields one '?' per character, not one per byte.
      len = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    }
    out += cp <= 0xFF ? char(cp) : '?';
    i += len;
  }
  return out;
}

std::string PngKeyword(const std::string& key) {
  const std::string latin = PngToLatin1(key);
  std::string out;
  for (unsigned char c : latin) {
    const bool printable = (c >= 32 && c <= 126) || c >= 161;
    const char ch = printable ? char(c) : ' ';
    if (ch == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += ch;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // The cut can expose a space at position 79, hence the second trim.
  if (out.size() > 79) out.resize(79);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool PngFitsLatin1(const std::string& text) {
  const std::string utf8 = BytesToUtf8(text);
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = utf8[i];
    if (c < 0x80) continue;
    // 0xC3 0xBF is U+00FF; lead byte 0xC4 already starts at U+0100.
    if ((c & 0xE0) != 0xC0 || c > 0xC3) return false;  // code points above U+00FF
    ++i;
  }
  return true;
}
