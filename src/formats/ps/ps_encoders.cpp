// ASCII85 and run-length encoders of the PostScript filters (the PDF writer uses them too).
#include <algorithm>
#include <cstring>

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
  // Written through a pointer into room made once: appending group by group costs several
  // times the encoding itself on page-sized data.
  const size_t room = size_t(Length / 4 + 1) * 5 + size_t(Length / 60 + 1) * 2 + 4;
  if (Dest.capacity() < start + room) Dest.reserve(std::max(start + room, Dest.capacity() * 2));
  Dest.resize(start + room);
  char* d = Dest.data() + start;
  int line = 0;
  int64_t chars = 0;
  // An empty source gives the end marker alone: a group of no bytes is not valid ASCII85.
  for (int64_t i = 0; i < Length; i += 4) {
    const int n = int(std::min<int64_t>(4, Length - i));
    const int c = Ascii85Group(Source + i, n, d);
    d += c;
    chars += c;
    line += c;
    if (line > 74) {
      *d++ = '\r';
      *d++ = '\n';
      line = 0;
    }
  }
  std::memcpy(d, "~>\r\n", 4);
  d += 4;
  CharCount += chars;
  Dest.resize(size_t(d - Dest.data()));
  return int64_t(Dest.size() - start);
}

int64_t RunLengthEncode(const uint8_t* Source, int64_t Length, std::vector<uint8_t>& Dest) {
  const size_t start = Dest.size();
  Dest.resize(start + size_t(RunLengthBound(Length)));
  uint8_t* d = Dest.data() + start;
  int64_t j = 0;
  while (j < Length) {
    int64_t run = 1;
    while (run < 128 && j + run < Length && Source[j + run] == Source[j]) ++run;
    if (run >= 2) {
      *d++ = uint8_t(257 - run);
      *d++ = Source[j];
      j += run;
      continue;
    }
    // A literal grows while each byte differs from the one before it, so it takes in the
    // first byte of a following pair (which costs up to 3 bytes per 2: see RunLengthBound).
    int64_t len = 1;
    while (len < 128 && j + len < Length && Source[j + len] != Source[j + len - 1]) ++len;
    *d++ = uint8_t(len - 1);
    std::memcpy(d, Source + j, size_t(len));
    d += len;
    j += len;
  }
  *d++ = 128;
  Dest.resize(size_t(d - Dest.data()));
  return int64_t(Dest.size() - start);
}

void ScaleToFit(int Width, int Height, int PaperWidth, int PaperHeight, int& W, int& H) {
  W = H = 1;
  if (Width <= 0 || Height <= 0) return;
  const double f = std::min(double(PaperHeight) / Height, double(PaperWidth) / Width);
  W = std::max(1, int(Width * f));
  H = std::max(1, int(Height * f));
}
