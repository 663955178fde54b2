// ASCII85 and run-length encoders of the PostScript filters (the PDF writer uses them too).
#include <algorithm>

#include "formats/ps/ps.h"

int Ascii85Group(const uint8_t* Source, int Count, char* Dest) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | (i < Count ? Source[i] : 0u);
  if (Count == 4 && v == 0) {
    Dest[0] = 'z';
    return 1;
  }
  char digits[5];
  for (int i = 4; i >= 0; --i) {
    digits[i] = char(v % 85 + 33);
    v /= 85;
  }
  std::copy(digits, digits + Count + 1, Dest);
  return Count + 1;
}

int64_t Ascii85Encode(const uint8_t* Source, int64_t Length, std::string& Dest, int64_t& CharCount) {
  const size_t start = Dest.size();
  Dest.reserve(start + size_t(Length / 4 * 5 + Length / 60 * 2 + 16));
  int line = 0;
  char group[5];
  // An empty source gives the end marker alone: a group of no bytes is not valid ASCII85.
  for (int64_t i = 0; i < Length; i += 4) {
    const int n = int(std::min<int64_t>(4, Length - i));
    const int c = Ascii85Group(Source + i, n, group);
    Dest.append(group, size_t(c));
    CharCount += c;
    line += c;
    if (line > 74) {
      Dest += "\r\n";
      line = 0;
    }
  }
  Dest += "~>\r\n";
  return int64_t(Dest.size() - start);
}

int64_t RunLengthEncode(const uint8_t* Source, int64_t Length, std::vector<uint8_t>& Dest) {
  const size_t start = Dest.size();
  Dest.reserve(start + size_t(RunLengthBound(Length)));
  int64_t j = 0;
  while (j < Length) {
    int64_t run = 1;
    while (run < 128 && j + run < Length && Source[j + run] == Source[j]) ++run;
    if (run >= 2) {
      Dest.push_back(uint8_t(257 - run));
      Dest.push_back(Source[j]);
      j += run;
      continue;
    }
    // A literal grows while each byte differs from the one before it, so it takes in the
    // first byte of a following pair (which costs up to 3 bytes per 2: see RunLengthBound).
    int64_t len = 1;
    while (len < 128 && j + len < Length && Source[j + len] != Source[j + len - 1]) ++len;
    Dest.push_back(uint8_t(len - 1));
    Dest.insert(Dest.end(), Source + j, Source + j + len);
    j += len;
  }
  Dest.push_back(128);
  return int64_t(Dest.size() - start);
}

void ScaleToFit(int Width, int Height, int PaperWidth, int PaperHeight, int& W, int& H) {
  W = H = 1;
  if (Width <= 0 || Height <= 0) return;
  const double f = std::min(double(PaperHeight) / Height, double(PaperWidth) / Width);
  W = std::max(1, int(Width * f));
  H = std::max(1, int(Height * f));
}
