#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/byteorder.h"
#include "platform/streams.h"

TEST(ByteOrder, SwapsAndConditionalSwaps) {
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x11223344u), 0x44332211u);
  // Bytes lowest first 1..8 become 8..1.
  uint64_t v;
  const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(&v, in, 8);
  uint64_t s = SwapBytes64(v);
  uint8_t out[8];
  std::memcpy(out, &s, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 8 - i);
  EXPECT_EQ(SwapIf64(v, false), v);
  EXPECT_EQ(SwapIf64(v, true), s);
  EXPECT_EQ(SwapIf16(0x1234, false), 0x1234);
  EXPECT_EQ(SwapIf32(0x11223344u, true), 0x44332211u);
}

TEST(ByteOrder, ArraySwapsWorkOnUnalignedBuffers) {
  std::vector<uint8_t> buf = {0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE};
  SwapBytes16Array(buf.data() + 1, 4);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0xEE, 2, 1, 4, 3, 6, 5, 8, 7, 0xEE}));
  SwapBytes16Array(buf.data() + 1, 0);  // n of 0 does nothing
  SwapBytes32Array(buf.data() + 1, 2);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0xEE, 3, 4, 1, 2, 7, 8, 5, 6, 0xEE}));
}

// 3-byte pixels change their first and third bytes, copied or in place, at every length around
// the 16-pixel steps.
TEST(ByteOrder, CopySwapping3) {
  for (size_t n : {0, 1, 5, 15, 16, 17, 32, 33, 100}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> src(3 * n + 1), want(3 * n + 1, 0xEE), out(3 * n + 1, 0xEE);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 3);
    for (size_t i = 0; i < n; ++i) {
      want[3 * i] = src[3 * i + 2];
      want[3 * i + 1] = src[3 * i + 1];
      want[3 * i + 2] = src[3 * i];
    }
    CopySwapping3(src.data(), out.data(), n);
    EXPECT_EQ(out, want);  // the byte after the pixels untouched
    want.back() = src.back();
    CopySwapping3(src.data(), src.data(), n);
    EXPECT_EQ(src, want);
  }
}

// Each byte written three times over, copied or in place (the samples at the start of the row),
// at every length around the 16-sample steps.
TEST(ByteOrder, CopyTripled) {
  for (size_t n : {0, 1, 5, 15, 16, 17, 32, 33, 100}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> src(3 * n + 1, 0xEE), want(3 * n + 1, 0xEE), out(3 * n + 1, 0xEE);
    for (size_t i = 0; i < n; ++i) src[i] = uint8_t(i * 7 + 3);
    for (size_t i = 0; i < n; ++i) want[3 * i] = want[3 * i + 1] = want[3 * i + 2] = src[i];
    CopyTripled(src.data(), out.data(), n);
    EXPECT_EQ(out, want);  // the byte after the pixels untouched
    CopyTripled(src.data(), src.data(), n);
    EXPECT_EQ(src, want);
  }
}

TEST(ByteOrder, BitReversal) {
  const struct {
    uint8_t in, out;
  } cases[] = {{0x01, 0x80}, {0x02, 0x40}, {0x03, 0xC0}, {0xF0, 0x0F}, {0x00, 0x00}, {0xFF, 0xFF}};
  for (auto c : cases) {
    uint8_t b = c.in;
    ReverseBits8(b);
    EXPECT_EQ(b, c.out) << int(c.in);
  }
  for (int i = 0; i < 256; ++i) {
    uint8_t b = uint8_t(i);
    ReverseBits8(b);
    ReverseBits8(b);
    EXPECT_EQ(b, i);
  }
  uint32_t w = 1;
  ReverseBits32(w);
  EXPECT_EQ(w, 0x80000000u);
  ReverseBits32(w);
  EXPECT_EQ(w, 1u);
  w = 0x12345678u;
  ReverseBits32(w);
  EXPECT_EQ(w, 0x1E6A2C48u);
}

TEST(ByteOrder, OrderedReads) {
  const uint8_t data[] = {0x2A, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0xAB};
  TIEMemStream s(data, sizeof data);
  EXPECT_EQ(ReadOrderedWord(s, false), 42);
  s.SetPosition(0);
  EXPECT_EQ(ReadOrderedWord(s, true), 10752);
  EXPECT_EQ(ReadOrderedQWord(s, true), 0x0102030405060708ull);
  EXPECT_EQ(s.Position(), 10);
  // Only one byte left: the missing bytes read as zero, never as garbage.
  EXPECT_EQ(ReadOrderedDWord(s, false), 0xABu);
  EXPECT_EQ(ReadOrderedDWord(s, true), 0u);
}

TEST(ByteOrder, PadStreamToEven) {
  TMemoryStream s;
  bool error = false;
  s.WriteBuffer("1234567", 7);
  EXPECT_EQ(PadStreamToEven(s, error), 8);
  EXPECT_EQ(s.Size(), 8);
  EXPECT_EQ(s.Bytes()[7], 0);
  EXPECT_EQ(PadStreamToEven(s, error), 8);
  EXPECT_EQ(s.Size(), 8);
  EXPECT_FALSE(error);

  // A stream that cannot take the padding byte sets the flag and still answers position + 1.
  uint8_t fixed[7] = {};
  TIEMemStream full(fixed, 7);
  full.SetPosition(7);
  EXPECT_EQ(PadStreamToEven(full, error), 8);
  EXPECT_TRUE(error);
}
