// GIF: the LZW codec, the frame reader, the writer and the frame editors, checked against
// giflib's and netpbm's tools and ImageMagick where they are installed.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "formats/gif/gif.h"
#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "platform/bitmap.h"
#include "platform/settings.h"
#include "platform/streams.h"
#include "format_contract.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Runs the module's own Startup because these tests call the codec directly.
// DescriptorReadsWritesAndEditsFiles checks that the global settings then name DecodeGifLzw as the
// decompressor. Several tests get here more than once through LoadGif and SaveGif, so Startup has
// to bear being repeated.
void StartHooks() { GifFormatModule().Startup(); }

// Gives n indexes below 2^bits, the same ones for the same seed. With runs set, about three of
// four pixels repeat the one before, which lets the LZW dictionary build long strings instead of
// mostly pairs.
std::vector<uint8_t> RandomIndexes(size_t n, int bits, unsigned seed, bool runs = false) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    if (runs && i > 0 && rng() % 4 != 0) v[i] = v[i - 1];
    else v[i] = uint8_t(rng() % (1u << bits));
  }
  return v;
}

// Returns the image data as it stands in a file: the code size byte, the sub-blocks and the zero
// terminator. EncodeGifLzw and DecodeGifLzw both take the height before the width, the reverse of
// this helper's order.
std::vector<uint8_t> EncodeIndexes(const std::vector<uint8_t>& idx, int w, int h, bool interlaced, int bits) {
  TMemoryStream s;
  EncodeGifLzw(s, h, w, interlaced, idx.data(), bits);
  return s.Bytes();
}

// A GIF around one LZW block, screen = image, global table of 2^bits grey levels.
std::vector<uint8_t> WrapGif(const std::vector<uint8_t>& lzw, int w, int h, int bits, bool interlaced = false) {
  // Sizes are little-endian 16-bit values. The packed byte holds the global table flag, the colour
  // resolution and the table size, both as bits - 1: for 8 bits it is 0x80 | 0x70 | 0x07 = 0xF7.
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                            uint8_t(0x80 | ((bits - 1) << 4) | (bits - 1)), 0, 0};
  // Spreads the grey levels over 0 to 255: 2 bits give 0, 85, 170 and 255. With 8 bits the level
  // equals the index, and the giflib tests rely on that when they compare a red sample with an
  // index.
  for (int i = 0; i < (1 << bits); ++i) {
    const uint8_t v = uint8_t(i * 255 / ((1 << bits) - 1));
    g.insert(g.end(), {v, v, v});
  }
  // The image descriptor places the frame at 0,0 and names no local table, so the grey table above
  // applies. Bit 0x40 of its last byte marks interlaced rows.
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                     uint8_t(interlaced ? 0x40 : 0)});
  g.insert(g.end(), lzw.begin(), lzw.end());
  g.push_back(0x3B);
  return g;
}

// What one decode leaves behind. The mask stays null unless the decoder creates one, and frames
// can be filled in even when ok is false, as the test for a frame past the end expects.
struct Loaded {
  bool ok = false;
  int frames = 0;
  TIEBitmap bmp;
  std::unique_ptr<TIEMask> mask;
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>();
};

// Decodes frame index, counted from zero, straight through DecodeGifStream, so the frame comes at
// its own size and is not composed over earlier ones. ComposeFrame is the helper that replays
// them.
Loaded LoadGif(const std::vector<uint8_t>& bytes, int index = 0, bool native = false, bool preview = false) {
  StartHooks();
  Loaded r;
  r.params->SetGIF_ImageIndex(index);
  r.params->IsNativePixelFormat = native;
  TMemoryStream s(bytes);
  bool aborting = false;
  // The decoder reports failure through this record, which sets the local flag, and not through a
  // return value. The flag therefore has to be read after the call and must live as long as the
  // record.
  TProgressRec pr(aborting);
  DecodeGifStream(s, r.bmp, r.frames, *r.params, pr, preview, r.mask, false);
  r.ok = !aborting;
  return r;
}

// Both the bitmap and the parameters are passed as non-const: the writer may change the
// parameters, for instance setting GIF_FlagTranspColor when it stores alpha. A caller that passes
// no okOut gets whatever bytes were written, with no word of a failure.
std::vector<uint8_t> SaveGif(TIEBitmap& bmp, TIOParamsVals& p, bool* okOut = nullptr) {
  StartHooks();
  TMemoryStream s;
  bool aborting = false;
  TProgressRec pr(aborting);
  EncodeGifStream(s, bmp, p, pr);
  if (okOut) *okOut = !aborting;
  return s.Bytes();
}

// The decoded frame as interleaved R,G,B.
std::vector<uint8_t> Rgb(const TIEBitmap& b) {
  // Going through GetPixelRGB gives pictures of different pixel formats, such as a palette source
  // and its 24-bit reload, the same byte layout, so they can be compared with a plain vector
  // comparison.
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.GetPixelRGB(x, y);
      v.insert(v.end(), {c.r, c.g, c.b});
    }
  return v;
}

// The number of colours is an upper limit: two random palette entries may coincide, and a small
// picture may not use them all. With at most 256 of them a GIF table can hold the picture without
// loss.
TIEBitmap RandomColours(int w, int h, int colours, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<TRGB> pal{size_t(colours), TRGB{}};
  for (auto& c : pal) c = TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
  TIEBitmap b(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = pal[rng() % size_t(colours)];
  return b;
}

// Runs a command with its standard output into a file (its messages are kept apart).
CommandResult RunTo(const std::string& command, const fs::path& out) {
  // The braces make a group, so the inner redirection takes the tool's standard output while
  // whatever Run adds to the command applies to the group and not to the picture file.
  return testsupport::Run("{ " + command + " > " + Quote(out.string()) + "; }");
}

bool WritePpm(const fs::path& p, const TIEBitmap& b) {
  std::ofstream f(p, std::ios::binary);
  f << "P6\n" << b.Width() << " " << b.Height() << "\n255\n";
  // P6 wants rows of R,G,B without padding, whereas a bitmap row holds B,G,R. Writing scan lines
  // directly would swap red and blue.
  const auto v = Rgb(b);
  f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
  return bool(f);
}

// ---- LZW ------------------------------------------------------------------------------------

TEST(GifLzw, RoundTripsEveryDepthSizeAndInterlace) {
  struct Case {
    int w, h, bits;
    bool interlaced, runs;
  };
  // The sizes aim at edges: a single pixel, odd widths, pictures large enough to fill the code
  // table, and interlaced heights below 8. With one row the last three interlace passes are empty,
  // and with four rows the second one is.
  const Case cases[] = {{1, 1, 1, false, false},   {7, 3, 2, false, false},   {13, 9, 4, true, true},
                        {300, 200, 8, false, false}, {300, 200, 8, false, true}, {640, 480, 5, true, false},
                        {1000, 700, 8, true, false},  {5, 1, 8, true, false},     {2, 4, 3, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bits " << c.bits << " interlaced " << c.interlaced);
    // The seed comes from the size, so a failing case gives the same data on the next run.
    const auto idx = RandomIndexes(size_t(c.w) * size_t(c.h), c.bits, unsigned(c.w * 31 + c.h), c.runs);
    const auto lzw = EncodeIndexes(idx, c.w, c.h, c.interlaced, c.bits);
    TMemoryStream s(lzw);
    // The buffer is filled with 0xEE, not zero, so a pixel the decoder skipped does not pass for
    // index 0. At depths below 8 bits no valid index has that value.
    std::vector<uint8_t> out(idx.size() + 9, 0xEE);
    ASSERT_TRUE(DecodeGifLzw(s, c.h, c.w, c.interlaced, out.data()));
    // The decoder must stop just behind the terminator, because the frame reader expects the next
    // GIF block there.
    EXPECT_EQ(s.Position(), int64_t(lzw.size()));
    EXPECT_TRUE(std::equal(idx.begin(), idx.end(), out.begin()));
    // Sub-blocks stay within 254 bytes and the block ends with its terminator.
    size_t p = 1;
    // Walks from one length byte to the next. It starts at 1 because byte 0 is the code size: a
    // first length of 254 leads to the next length byte at 256.
    while (lzw[p] != 0) {
      EXPECT_LE(lzw[p], 254);
      p += size_t(lzw[p]) + 1;
    }
    // The zero found by the walk has to be the last byte, so nothing follows the terminator.
    EXPECT_EQ(p + 1, lzw.size());
  }
}

// An encoder that never clears: once the table is full it goes on with 12-bit codes, as some
// encoders do (the clear code is deferred until the end).
std::vector<uint8_t> EncodeWithoutClear(const std::vector<uint8_t>& idx, int m) {
  // Needs at least one index. The result has the same layout as EncodeIndexes gives, so it can go
  // to DecodeGifLzw or WrapGif.
  std::vector<uint8_t> bytes;
  uint64_t acc = 0;
  int nacc = 0, width = m + 1;
  // Appends a code at the current width, low bits first, as GIF packs them. Bits that do not fill
  // a byte wait in the accumulator: after one 9-bit code, one byte is out and one bit remains.
  auto put = [&](uint32_t code) {
    acc |= uint64_t(code) << nacc;
    nacc += width;
    while (nacc >= 8) {
      bytes.push_back(uint8_t(acc));
      acc >>= 8;
      nacc -= 8;
    }
  };
  // For m = 8 the clear code is 256 and the end code 257, so the first free code is 258, and codes
  // start out 9 bits wide.
  const uint32_t clear = 1u << m;
  // Maps a known string, given as the code of its prefix, and the index that follows it to the
  // code of the longer string. Single indexes are their own codes and need no entry.
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> dict;
  uint32_t next = clear + 2;
  put(clear);
  uint32_t cur = idx[0];
  // Greedy matching: the current string grows while the dictionary knows the longer one. On a miss
  // its code is written, the longer string is entered, and matching restarts from the index that
  // did not fit.
  for (size_t i = 1; i < idx.size(); ++i) {
    auto it = dict.find({cur, idx[i]});
    if (it != dict.end()) {
      cur = it->second;
      continue;
    }
    put(cur);
    // Once code 4095 is taken the table is frozen. The dictionary goes on serving matches, and
    // codes stay at 12 bits, the widest GIF allows.
    if (next < 4096) {
      dict[{cur, idx[i]}] = next++;
      // Example for m = 8: entering code 512 makes next 513, so the following code is written with
      // 10 bits. The decoder has only reached entry 511 by then and widens at the same point.
      // Comparing with >= would widen one code too soon and garble the rest.
      if (next > (1u << width) && width < 12) ++width;  // the decoder widens one code later
    }
    cur = idx[i];
  }
  // The loop writes a string only when a mismatch ends it, so the last one is still pending here.
  put(cur);
  put(clear + 1);
  // The bits left over go out in a final byte whose unused high bits are zero.
  if (nacc > 0) bytes.push_back(uint8_t(acc));
  std::vector<uint8_t> out = {uint8_t(m)};
  // Cuts the code bytes into sub-blocks of up to 255, the most a length byte can express. Our own
  // encoder stops at 254, so this also feeds the decoder the longest sub-blocks.
  for (size_t p = 0; p < bytes.size(); p += 255) {
    const size_t n = std::min<size_t>(255, bytes.size() - p);
    out.push_back(uint8_t(n));
    out.insert(out.end(), bytes.begin() + std::ptrdiff_t(p), bytes.begin() + std::ptrdiff_t(p + n));
  }
  out.push_back(0);
  return out;
}

TEST(GifLzw, GiflibDecodesOurCodeOfRandomIndexes) {
  if (!HaveTool("gif2rgb")) GTEST_SKIP() << "gif2rgb not installed";
  // Random indexes fill the table again and again: every clear and width change is exercised.
  const int w = 1500, h = 1000;
  const auto idx = RandomIndexes(size_t(w) * h, 8, 21);
  TempDir dir;
  WriteFileBytes(dir / "r.gif", WrapGif(EncodeIndexes(idx, w, h, false, 8), w, h, 8));
  const auto r = testsupport::Run("gif2rgb -1 -o " + Quote((dir / "r.rgb").string()) + " " + Quote((dir / "r.gif").string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto rgb = ReadFileBytes(dir / "r.rgb");
  ASSERT_EQ(rgb.size(), idx.size() * 3);
  // The table is an identity grey ramp, so the red sample is the index itself. ASSERT stops at the
  // first difference, where EXPECT could print up to 1.5 million lines.
  for (size_t i = 0; i < idx.size(); ++i) ASSERT_EQ(rgb[i * 3], idx[i]) << i;
}

TEST(GifLzw, DecodesPastAFullTableWithoutClearCode) {
  const int w = 400, h = 300;
  // 120000 random indexes fill the 4096-entry table early, so the larger part of the data is coded
  // against the frozen table, which is the case under test.
  const auto idx = RandomIndexes(size_t(w) * h, 8, 7);
  const auto lzw = EncodeWithoutClear(idx, 8);
  TMemoryStream s(lzw);
  std::vector<uint8_t> out(idx.size());
  ASSERT_TRUE(DecodeGifLzw(s, h, w, false, out.data()));
  EXPECT_EQ(out, idx);

  // The skip stands after the check of our own decoder, so that half runs on machines without
  // giflib too.
  if (!HaveTool("gif2rgb")) GTEST_SKIP() << "gif2rgb not installed";
  TempDir dir;
  WriteFileBytes(dir / "d.gif", WrapGif(lzw, w, h, 8));
  const auto r = testsupport::Run("gif2rgb -1 -o " + Quote((dir / "d.rgb").string()) + " " + Quote((dir / "d.gif").string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto rgb = ReadFileBytes(dir / "d.rgb");
  ASSERT_EQ(rgb.size(), idx.size() * 3);
  for (size_t i = 0; i < idx.size(); ++i) ASSERT_EQ(rgb[i * 3], idx[i]) << i;
}

TEST(GifLzw, DamagedDataIsRefusedWithTheStreamUntouched) {
  // With code size 2, codes begin 3 bits wide, 4 means clear, 5 means end, and 6 is the first free
  // code. The code size limits come from the 12-bit maximum: size 12 would need 13-bit codes at
  // once.
  const std::vector<std::vector<uint8_t>> bad = {
      {1, 1, 0x00, 0},           // code size 1
      {12, 1, 0x00, 0},          // code size 12: codes would be wider than 12 bits
      {2, 2, 0xC4, 0x01, 0},     // clear, 0, then code 7 while the next free code is 6
      {2, 3, 0x2C, 0xFF, 0xFF, 0},  // clear, end with data left
  };
  for (const auto& b : bad) {
    TMemoryStream s(b);
    s.SetPosition(0);
    std::vector<uint8_t> out(16);
    EXPECT_FALSE(DecodeGifLzw(s, 4, 4, false, out.data()));
    // A refusal must give back the position it started from, and not just return false, so the
    // caller finds the stream as it was.
    EXPECT_EQ(s.Position(), 0);
  }
  // Data that stops early leaves the rest of the pixels zero and is not damage.
  auto idx = RandomIndexes(64 * 64, 8, 3);
  auto lzw = EncodeIndexes(idx, 64, 64, false, 8);
  // What remains is the code size, one length byte and 38 bytes of codes, far too little for 4096
  // pixels, and the sub-block ends before its announced length.
  lzw.resize(40);
  TMemoryStream s(lzw);
  // Starting from 0xAA shows that the decoder itself writes the zeros. A zeroed buffer would pass
  // even if the tail were left alone.
  std::vector<uint8_t> out(idx.size(), 0xAA);
  EXPECT_TRUE(DecodeGifLzw(s, 64, 64, false, out.data()));
  EXPECT_EQ(out.back(), 0);
}

// Interlaced rows are placed as they are decoded: data cut short must leave exactly the rows it
// did not reach zero, in their display places, as in a plain decode of the same data.
TEST(GifLzw, CutInterlacedDataFillsTheRowsItReaches) {
  const int w = 37, h = 29;
  const auto idx = RandomIndexes(size_t(w) * h, 8, 5);
  auto lzw = EncodeIndexes(idx, w, h, true, 8);
  lzw.resize(lzw.size() / 2);
  // The same cut data is decoded twice: as plain rows, which gives them in stored order, and as
  // interlaced, which gives them in display order. The loop below matches the two.
  std::vector<uint8_t> stored(idx.size(), 0xAA), shown(idx.size(), 0xAA);
  TMemoryStream a(lzw), b(lzw);
  ASSERT_TRUE(DecodeGifLzw(a, h, w, false, stored.data()));
  ASSERT_TRUE(DecodeGifLzw(b, h, w, true, shown.data()));
  // The four passes of GIF interlacing: the first row and the row step of each.
  static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  // Counts stored rows across the passes. With 29 rows, stored rows 0 to 3 show at 0, 8, 16 and
  // 24, rows 4 to 7 at 4, 12, 20 and 28, and stored row 8 at row 2.
  int k = 0;
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < h; y += kStep[pass], ++k)
      EXPECT_TRUE(std::equal(stored.begin() + k * w, stored.begin() + (k + 1) * w, shown.begin() + y * w)) << y;
  // Makes sure that the cut really left rows unreached. Otherwise the comparison would say nothing
  // about how missing rows are handled.
  EXPECT_EQ(stored.back(), 0);
}

}  // namespace

namespace {

// ---- reading --------------------------------------------------------------------------------

// Frame k of a file as the front end composes it (every frame up to k replayed).
// A single frame stays at its own size: (dx, dy) is its place on the logical screen.
bool ComposeFrame(const std::vector<uint8_t>& bytes, int k, TIEBitmap& out, int& frames, int* dx = nullptr,
                  int* dy = nullptr) {
  // Success needs both no exception and no abort flag, since composing may fail either way. After
  // an exception dx and dy keep the values the caller gave them.
  StartHooks();
  TIOParamsVals p;
  p.SetGIF_ImageIndex(k);
  TMemoryStream s(bytes);
  bool aborting = false;
  TProgressRec pr(aborting);
  try {
    frames = ComposeGifFrames(s, out, p, pr, DecodeGifStream);
  } catch (const std::exception&) {
    return false;
  }
  if (dx) *dx = p.GIF_XPos;
  if (dy) *dy = p.GIF_YPos;
  return !aborting;
}

TEST(GifRead, CorpusFramesMatchImageMagickCoalesce) {
  const auto files = CorpusFiles({".gif"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  if (!HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  int compared = 0;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    const auto bytes = ReadFileBytes(f);
    TIEBitmap first;
    int frames = 0;
    const bool ok = ComposeFrame(bytes, 0, first, frames);
    TempDir dir;
    // Writes one PAM file per coalesced frame, numbered from zero. PAM keeps an alpha channel,
    // which the comparison needs.
    const auto r = testsupport::Run("convert " + Quote(f.string()) + " -coalesce " +
                                    Quote((dir / "f_%d.pam").string()) + " 2>&1");
    if (f.filename().string().find("decompression_bomb") != std::string::npos) {
      // Frames far off the screen must not make the picture huge.
      TIEBitmap last;
      // The last frame is composed because that replays the whole file. The outcome is left open
      // here: what counts is that the picture stays within 2^20 pixels.
      ComposeFrame(bytes, frames - 1, last, frames);
      EXPECT_LE(uint64_t(last.Width()) * uint64_t(last.Height()), uint64_t(1) << 20);
      continue;
    }
    if (r.exitCode != 0) {
      // What the peer refuses we may refuse too; we must not crash.
      continue;
    }
    // From here on ImageMagick has read the file, so failing to load it is an error of ours.
    ASSERT_TRUE(ok);
    for (int k = 0; k < frames; ++k) {
      SCOPED_TRACE(k);
      TIEBitmap ours;
      int n = 0, dx = 0, dy = 0;
      ASSERT_TRUE(ComposeFrame(bytes, k, ours, n, &dx, &dy));
      Pnm ref;
      ASSERT_TRUE(ReadPnm(dir / ("f_" + std::to_string(k) + ".pam"), ref));
      // A lone frame keeps its own size while the reference has the full screen, so the sizes must
      // agree only for animations. For the lone frame dx and dy align the pixels below.
      if (n >= 2) {
        ASSERT_EQ(ours.Width(), ref.width);
        ASSERT_EQ(ours.Height(), ref.height);
      }
      const TIEBitmap* a = ours.HasAlphaChannel() ? ours.AlphaChannelPtr() : nullptr;
      int bad = 0;
      for (int y = 0; y < ours.Height() && y + dy < ref.height; ++y)
        for (int x = 0; x < ours.Width() && x + dx < ref.width; ++x) {
          // Finds the reference pixel under ours, shifted by the frame's place. The samples are
          // interleaved: in a 10-wide picture of 4 channels, x = 3, y = 2 starts at byte (2 * 10 +
          // 3) * 4 = 92.
          const uint8_t* px =
              &ref.data[(size_t(y + dy) * size_t(ref.width) + size_t(x + dx)) * size_t(ref.channels)];
          // Four channels are colour with alpha and two are grey with alpha. With one or three
          // there is no alpha, and the pixel counts as opaque.
          const uint8_t refA = ref.channels == 4 ? px[3] : (ref.channels == 2 ? px[1] : 255);
          const uint8_t ourA = a ? a->ScanLine(y)[x] : 255;
          // GIF pixels are either shown or not, so the alphas are compared just as zero against
          // non-zero.
          if ((refA == 0) != (ourA == 0)) {
            ++bad;
            continue;
          }
          // A pixel transparent on both sides shows no colour, so whatever lies beneath it may
          // differ.
          if (refA == 0) continue;
          const TRGB c = ours.GetPixelRGB(x, y);
          const bool grey = ref.channels <= 2;
          // A grey reference holds one sample that stands for red, green and blue. Reading px[1]
          // there would take the alpha or the next pixel.
          if (c.r != px[0] || c.g != px[grey ? 0 : 1] || c.b != px[grey ? 0 : 2]) ++bad;
        }
      EXPECT_EQ(bad, 0);
      ++compared;
    }
  }
  // Fails when each file was passed over by one of the skips above, so the test cannot succeed
  // without comparing anything.
  EXPECT_GT(compared, 0);
}

}  // namespace

namespace {

// A one-frame GIF of the given palette (R,G,B triples) and indexes, with an optional graphic
// control extension and comment extension.
std::vector<uint8_t> MakeGif(int w, int h, const std::vector<uint8_t>& rgb, const std::vector<uint8_t>& idx,
                             int transparent = -1, const std::vector<std::vector<uint8_t>>& comments = {}) {
  // Finds the smallest table that holds the palette: 6 bytes fit 1 bit, 12 bytes need 2. A palette
  // of three colours is padded with black to four, since GIF tables have a power of two entries.
  int bits = 1;
  while ((2 << (bits - 1)) * 3 < int(rgb.size())) ++bits;
  std::vector<uint8_t> pal = rgb;
  pal.resize(size_t(3 << bits), 0);
  std::vector<uint8_t> lzw = EncodeIndexes(idx, w, h, false, bits);
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
                            uint8_t(0x80 | (bits - 1)), 0, 0};
  g.insert(g.end(), pal.begin(), pal.end());
  // The comment data must already be cut into sub-blocks with length bytes and a closing zero.
  // Only the extension's introducer and label are added here.
  for (const auto& c : comments) {
    g.insert(g.end(), {0x21, 0xFE});
    g.insert(g.end(), c.begin(), c.end());
  }
  // The control extension: 4 data bytes follow, flags 0x09 are disposal 2 (0x08) plus the
  // transparency bit (0x01), the delay is 5 in little-endian order, and then comes the transparent
  // index.
  if (transparent >= 0) g.insert(g.end(), {0x21, 0xF9, 4, 0x09, 5, 0, uint8_t(transparent), 0});
  g.insert(g.end(), {0x2C, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0});
  g.insert(g.end(), lzw.begin(), lzw.end());
  g.push_back(0x3B);
  return g;
}

TEST(GifRead, PixelFormatFollowsTheTable) {
  // 33 one-bit indexes in rows of 11, a width that does not end on a byte boundary.
  const auto idx = RandomIndexes(11 * 3, 1, 5);
  // Black then white: 1 bit, every pixel of an odd-width row kept.
  Loaded bw = LoadGif(MakeGif(11, 3, {0, 0, 0, 255, 255, 255}, idx));
  ASSERT_TRUE(bw.ok);
  EXPECT_EQ(bw.bmp.PixelFormat(), ie1g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(bw.bmp.Pixels_ie1g(x, y), idx[size_t(y * 11 + x)] == 1);
  // White then black: colour (or the palette itself with the native format).
  Loaded wb = LoadGif(MakeGif(11, 3, {255, 255, 255, 0, 0, 0}, idx));
  ASSERT_TRUE(wb.ok);
  EXPECT_EQ(wb.bmp.PixelFormat(), ie24RGB);
  // Index 0 is white in this table, the reverse of the two-entry table that gives a 1-bit picture.
  EXPECT_EQ(wb.bmp.GetPixelRGB(0, 0).r, idx[0] == 0 ? 255 : 0);
  // With the native format the order of the table no longer matters: the indexes and both entries
  // are kept. BitsPerSample then tells the depth of the table, 1, and not the 8 bits an index
  // takes in memory.
  Loaded nat = LoadGif(MakeGif(11, 3, {255, 255, 255, 0, 0, 0}, idx), 0, true);
  EXPECT_EQ(nat.bmp.PixelFormat(), ie8p);
  EXPECT_EQ(nat.bmp.PaletteUsed(), 2);
  EXPECT_EQ(nat.params->BitsPerSample, 1);
  EXPECT_EQ(nat.params->ColorMapCount(), 2);
}

TEST(GifRead, IndexesBeyondASmallTableAreBlack) {
  // A 2-entry table with LZW data of code size 2 holding indexes 0..3.
  const std::vector<uint8_t> idx = {0, 1, 2, 3};
  // Starts from a valid file with a two-entry table. Its image data is then replaced, because
  // MakeGif derives the table and the code size from the same palette and cannot make them
  // disagree.
  std::vector<uint8_t> g = MakeGif(4, 1, {10, 20, 30, 40, 50, 60}, {0, 0, 0, 0});
  const auto lzw = EncodeIndexes(idx, 4, 1, false, 2);
  // Encoding the same indexes again gives the length of the old image data. Stepping back over it
  // and the one-byte trailer leads to the first byte to replace.
  const size_t at = g.size() - 1 - EncodeIndexes({0, 0, 0, 0}, 4, 1, false, 1).size();
  g.resize(at);
  g.insert(g.end(), lzw.begin(), lzw.end());
  g.push_back(0x3B);
  Loaded r = LoadGif(g);
  ASSERT_TRUE(r.ok);
  // Index 1 is red 40, green 50, blue 60. TRGB lists blue first, hence the reversed order.
  EXPECT_EQ(r.bmp.GetPixelRGB(1, 0), (TRGB{60, 50, 40}));
  EXPECT_EQ(r.bmp.GetPixelRGB(3, 0), TRGB{});
}

TEST(GifRead, TransparencyGivesAMaskOnlyWhenAPixelUsesIt) {
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  Loaded t = LoadGif(MakeGif(4, 2, rgb, {0, 1, 2, 2, 1, 0, 2, 1}, 2));
  ASSERT_TRUE(t.ok);
  ASSERT_TRUE(t.mask);
  // In the mask 0 means transparent and 255 opaque. Pixel (2,0) has index 2, the transparent one.
  EXPECT_EQ(t.mask->GetPixel(2, 0), 0);
  EXPECT_EQ(t.mask->GetPixel(0, 0), 255);
  EXPECT_TRUE(t.params->GIF_FlagTranspColor);
  // Entry 2 is pure blue in the file, and blue is the first member of TRGB.
  EXPECT_EQ(t.params->GIF_TranspColor, (TRGB{255, 0, 0}));
  EXPECT_EQ(t.params->GIF_DelayTime, 5);
  EXPECT_EQ(t.params->GIF_Action, ioGIF_DrawBackground);
  // Index 3 is declared transparent but occurs in no pixel. The parameters still report the
  // declaration, while no mask is made.
  Loaded o = LoadGif(MakeGif(4, 2, rgb, {0, 1, 0, 0, 1, 0, 0, 1}, 3));
  ASSERT_TRUE(o.ok);
  EXPECT_FALSE(o.mask);
  EXPECT_TRUE(o.params->GIF_FlagTranspColor);
}

TEST(GifRead, CommentsAreJoinedPerExtension) {
  std::vector<uint8_t> a = {3, 'a', 'b', 'c', 2, 'd', 'e', 0};
  // The text has a zero byte in its first sub-block and a second sub-block after it. The comment
  // ends at that zero, so "x" is what remains.
  std::vector<uint8_t> b = {4, 'x', 0, 'y', 'z', 1, 'q', 0};
  std::vector<uint8_t> empty = {0};
  Loaded r = LoadGif(MakeGif(2, 1, {0, 0, 0, 1, 1, 1}, {0, 1}, -1, {a, empty, b}));
  ASSERT_TRUE(r.ok);
  // Two entries from three extensions: the empty one adds nothing, and the two sub-blocks of the
  // first are joined to "abcde".
  EXPECT_EQ(r.params->GIF_Comments, (std::vector<std::string>{"abcde", "x"}));
  // Reading again with the same record (as the animation replay does) does not repeat them.
  TMemoryStream s(MakeGif(2, 1, {0, 0, 0, 1, 1, 1}, {0, 1}, -1, {a}));
  bool aborting = false;
  TProgressRec pr(aborting);
  int frames = 0;
  // The bitmap, parameters and mask of the first load are handed in again, so the decoder has to
  // replace old comments and not append to them.
  DecodeGifStream(s, r.bmp, frames, *r.params, pr, false, r.mask, false);
  EXPECT_EQ(r.params->GIF_Comments, (std::vector<std::string>{"abcde"}));
}

TEST(GifRead, MissingFramesAndDamageFailCleanly) {
  // Two frames: frame 2 does not exist.
  auto one = MakeGif(3, 3, {0, 0, 0, 255, 255, 255}, std::vector<uint8_t>(9, 1));
  // Drops the trailer, so that a second image can follow the first.
  std::vector<uint8_t> two(one.begin(), one.end() - 1);
  // Offset 19 lies behind the 13 header bytes and the two-entry table of 6. What is appended is
  // the image descriptor, its data and the trailer, and both frames share the one table.
  two.insert(two.end(), one.begin() + 13 + 6, one.end());
  Loaded beyond = LoadGif(two, 2);
  EXPECT_FALSE(beyond.ok);
  // The count is known even though the load failed, because the decoder had to walk over both
  // frames to learn that index 2 does not exist.
  EXPECT_EQ(beyond.frames, 2);
  EXPECT_EQ(beyond.params->ImageCount(), 2);
  EXPECT_TRUE(beyond.bmp.IsEmpty());
  EXPECT_TRUE(LoadGif(two, 1).ok);

  // Parameters only: the frame's values, no pixels.
  Loaded pv = LoadGif(two, 1, false, true);
  EXPECT_TRUE(pv.ok);
  EXPECT_TRUE(pv.bmp.IsEmpty());
  EXPECT_EQ(pv.params->Width, 3);
  EXPECT_EQ(pv.params->ColorMapCount(), 2);

  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {'G', 'I', 'F'},
      {'P', 'N', 'G', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x2C},
      std::vector<uint8_t>(one.begin(), one.begin() + 13),
      // A 60000 x 60000 frame backed by a few bytes.
      {'G', 'I', 'F', '8', '9', 'a', 0x60, 0xEA, 0x60, 0xEA, 0, 0, 0, 0x2C, 0, 0, 0, 0, 0x60, 0xEA, 0x60, 0xEA, 0, 2, 2,
       0x4C, 0x01, 0, 0x3B},
  };
  for (const auto& b : bad) EXPECT_FALSE(LoadGif(b).ok);
  // Every cut of a valid file either loads or fails, without reading past the data.
  for (size_t n = 0; n < two.size(); ++n) LoadGif(std::vector<uint8_t>(two.begin(), two.begin() + std::ptrdiff_t(n)), 1);
}

TEST(GifRead, MatchesGiftopnmOnNetpbmFiles) {
  if (!HaveTool("pamtogif") || !HaveTool("giftopnm")) GTEST_SKIP() << "netpbm not installed";
  TempDir dir;
  // At most 200 colours fit a GIF table, so pamtogif has nothing to quantize and the pixels can be
  // compared exactly.
  TIEBitmap src = RandomColours(37, 23, 200, 11);
  ASSERT_TRUE(WritePpm(dir / "src.ppm", src));
  for (const std::string opt : {"", "-interlace"}) {
    SCOPED_TRACE(opt);
    auto r = RunTo("pamtogif " + opt + " " + Quote((dir / "src.ppm").string()), dir / "a.gif");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    Loaded l = LoadGif(ReadFileBytes(dir / "a.gif"));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.params->GIF_Interlaced, !opt.empty());
    EXPECT_EQ(Rgb(l.bmp), Rgb(src));
  }
}

}  // namespace

namespace {

// ---- writing --------------------------------------------------------------------------------

// Our file decoded by giftopnm as interleaved R,G,B (empty when the tool fails).
std::vector<uint8_t> Giftopnm(const TempDir& dir, const std::vector<uint8_t>& gif, const std::string& opts = "") {
  WriteFileBytes(dir / "ours.gif", gif);
  // giftopnm may write a bitmap or grey picture for simple images, and ppmtoppm turns it into
  // three channels, as Rgb gives them. The exit code is that of ppmtoppm, the last command of the
  // pipeline.
  if (RunTo("giftopnm " + opts + " " + Quote((dir / "ours.gif").string()) + " | ppmtoppm", dir / "ours.ppm")
          .exitCode != 0)
    return {};
  Pnm p;
  if (!ReadPnm(dir / "ours.ppm", p)) return {};
  return p.data;
}

TEST(GifWrite, PixelsSurviveOurReaderAndGiftopnm) {
  const bool peer = HaveTool("giftopnm");
  TempDir dir;
  struct Case {
    const char* name;
    TIEBitmap bmp;
    int bits;
    bool interlaced;
  };
  std::vector<Case> cases;
  cases.push_back({"24-bit, 200 colours", RandomColours(61, 17, 200, 1), 8, false});
  cases.push_back({"24-bit, 12 colours, 4 bits, interlaced", RandomColours(9, 33, 12, 2), 4, true});
  TIEBitmap bw = RandomColours(13, 5, 2, 3);
  // The expected pixels are taken from the bitmap after this conversion, so what it does to the
  // two random colours is not part of the test.
  bw.ConvertToPixelFormat(ie1g);
  cases.push_back({"1 bit", bw, 1, false});
  TIEBitmap grey(20, 10, ie8g);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) grey.ScanLine(y)[x] = uint8_t(x * 12 + y);
  cases.push_back({"8-bit grey", grey, 8, false});
  // Heights 1 to 9 pass through the cases where later interlace passes are still empty, up to 9,
  // the first height whose first pass holds two rows (0 and 8).
  for (int h = 1; h <= 9; ++h) cases.push_back({"interlaced height", RandomColours(3, h, 5, unsigned(h)), 8, true});
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.bmp.Width() << "x" << c.bmp.Height());
    // Taken before the save, because SaveGif hands the writer the bitmap itself.
    const auto want = Rgb(c.bmp);
    TIOParamsVals p;
    p.BitsPerSample = c.bits;
    p.GIF_Interlaced = c.interlaced;
    bool ok = false;
    const auto gif = SaveGif(c.bmp, p, &ok);
    ASSERT_TRUE(ok);
    Loaded l = LoadGif(gif);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(Rgb(l.bmp), want);
    // The stored depth is the one asked for, not the least that would do: the five-colour pictures
    // at 8 bits must report 8.
    EXPECT_EQ(l.params->BitsPerSample, c.bits);
    EXPECT_EQ(l.params->GIF_Interlaced, c.interlaced);
    if (peer) {
      EXPECT_EQ(Giftopnm(dir, gif), want);
    }
  }
}

TEST(GifWrite, PaletteIndexesAlwaysFitTheTable) {
  // A palette image whose pixels use entries 200..215, stored with 4 bits: the indexes are
  // remapped into the 16-entry table, the colours kept.
  TIEBitmap pal(16, 4, ie8p);
  // Red equals the entry number, so the 256 colours differ, and a wrong remapping of one index
  // shows up as a wrong colour.
  for (int i = 0; i < 256; ++i) pal.Palette()[i] = TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
  pal.SetPaletteUsed(256);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) pal.ScanLine(y)[x] = uint8_t(200 + x);
  // 48-bit samples have to be reduced for the table. Both sides of the comparison go through
  // GetPixelRGB, so the writer's reduction must agree with that method's.
  TIEBitmap deep(5, 2, ie48RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) reinterpret_cast<TRGB48*>(deep.ScanLine(y))[x] = TRGB48{uint16_t(x * 9000), 0, 65535};
  for (TIEBitmap* b : {&pal, &deep}) {
    TIOParamsVals p;
    p.BitsPerSample = 4;
    p.GIF_Background = TRGB{1, 2, 3};  // a colour the table does not hold
    p.GIF_TranspColor = TRGB{200, 100, 50};
    bool ok = false;
    const auto gif = SaveGif(*b, p, &ok);
    ASSERT_TRUE(ok);
    // Byte 11 is the background index. Since the wanted colour is not in the table, the writer has
    // to choose some entry, and it must be one of the 16.
    EXPECT_LT(gif[11], 16);
    Loaded l = LoadGif(gif);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(Rgb(l.bmp), Rgb(*b));
    if (HaveTool("giftopnm")) {
      TempDir dir;
      EXPECT_EQ(Giftopnm(dir, gif), Rgb(*b));
    }
  }
}

TEST(GifWrite, AlphaBecomesTheLastEntry) {
  TIEBitmap b = RandomColours(8, 8, 40, 4);
  TIEBitmap& a = b.AlphaChannel();
  a.ScanLine(0)[0] = 0;
  a.ScanLine(3)[5] = 128;  // partial alpha counts as transparent
  TIOParamsVals p;
  p.BitsPerSample = 8;
  bool ok = false;
  const auto gif = SaveGif(b, p, &ok);
  ASSERT_TRUE(ok);
  // The writer notes in the caller's parameters that it stored a transparent colour.
  EXPECT_TRUE(p.GIF_FlagTranspColor);
  Loaded l = LoadGif(gif);
  ASSERT_TRUE(l.ok);
  ASSERT_TRUE(l.mask);
  EXPECT_EQ(l.mask->GetPixel(0, 0), 0);
  // Mask coordinates are x, y, so (5, 3) is the pixel set through ScanLine(3)[5].
  EXPECT_EQ(l.mask->GetPixel(5, 3), 0);
  EXPECT_EQ(l.mask->GetPixel(1, 0), 255);
  if (HaveTool("giftext")) {
    TempDir dir;
    WriteFileBytes(dir / "t.gif", gif);
    const auto r = testsupport::Run("giftext " + Quote((dir / "t.gif").string()));
    // A table of 8 bits has 256 entries, so the last is 255.
    EXPECT_NE(r.output.find("Transparent Index: 255"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("BitsPerPixel = 8"), std::string::npos) << r.output;
  }

  // One bit with alpha: white stays white, the transparent pixels get their own entry.
  TIEBitmap bw(10, 2, ie1g);
  for (int x = 0; x < 10; ++x) bw.SetPixels_ie1g(x, 0, true);
  bw.AlphaChannel().ScanLine(1)[4] = 0;
  TIOParamsVals p1;
  // The two pixel values plus a transparent entry make three, one more than a 1-bit table holds,
  // so the writer cannot simply keep the requested depth.
  p1.BitsPerSample = 1;
  const auto gif1 = SaveGif(bw, p1, &ok);
  ASSERT_TRUE(ok);
  Loaded l1 = LoadGif(gif1);
  ASSERT_TRUE(l1.ok);
  ASSERT_TRUE(l1.mask);
  EXPECT_EQ(l1.mask->GetPixel(3, 0), 255);
  EXPECT_EQ(l1.bmp.GetPixelRGB(3, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(l1.mask->GetPixel(4, 1), 0);
  // Neither this pixel nor its transparent neighbour was set, and they differ in alpha alone.
  // Sharing one table entry would make both transparent.
  EXPECT_EQ(l1.mask->GetPixel(5, 1), 255);
}

TEST(GifWrite, ControlValuesAndCommentsReachGifbuild) {
  TIEBitmap b = RandomColours(6, 4, 3, 5);
  TIOParamsVals p;
  p.BitsPerSample = 2;
  p.GIF_DelayTime = 37;
  p.GIF_Action = ioGIF_RestorePrev;
  // Asks for the older version on purpose: control and comment extensions belong to GIF89a, so the
  // writer has to override the request.
  p.GIF_Version = "GIF87a";
  // Longer than the 255 bytes of one sub-block, so the writer must split the text and the reader
  // must join it without a seam.
  const std::string longLine(300, 'L');
  p.GIF_Comments = {"first line", longLine};
  bool ok = false;
  const auto gif = SaveGif(b, p, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
  Loaded l = LoadGif(gif);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.params->GIF_Comments, p.GIF_Comments);
  EXPECT_EQ(l.params->GIF_DelayTime, 37);
  EXPECT_EQ(l.params->GIF_Action, ioGIF_RestorePrev);
  if (!HaveTool("gifbuild")) GTEST_SKIP() << "giflib tools not installed";
  TempDir dir;
  WriteFileBytes(dir / "c.gif", gif);
  const auto r = testsupport::Run("gifbuild -d " + Quote((dir / "c.gif").string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("first line"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("delay 37"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("disposal mode 3"), std::string::npos) << r.output;
  // The 300 characters lie in more than one sub-block and a dump may break them there, so a
  // shorter run is looked for.
  EXPECT_NE(r.output.find(std::string(200, 'L')), std::string::npos);
}

}  // namespace

namespace {

// ---- editing --------------------------------------------------------------------------------

// Every block of a GIF (header with table first), as byte strings.
std::vector<std::vector<uint8_t>> Blocks(const std::vector<uint8_t>& g) {
  // Expects a well-formed GIF: it follows the lengths found in the data without checking them
  // against the end. The trailer stops the walk and is not part of the result.
  std::vector<std::vector<uint8_t>> out;
  // The low three flag bits n mean 2^(n+1) entries of 3 bytes: n = 1 gives 12, so the first block
  // would be 25 bytes long.
  size_t p = 13 + ((g[10] & 0x80) ? size_t(3 << ((g[10] & 7) + 1)) : 0);
  out.emplace_back(g.begin(), g.begin() + std::ptrdiff_t(p));
  // Takes the position of a length byte and returns the one just behind the zero terminator.
  auto subBlocks = [&](size_t q) {
    while (g[q] != 0) q += size_t(g[q]) + 1;
    return q + 1;
  };
  while (p < g.size() && g[p] != 0x3B) {
    size_t q = p;
    if (g[p] == 0x21) {
      q = subBlocks(p + 2);
    } else {
      // An image block is a 10-byte descriptor, an optional local table sized like the global one,
      // the code size byte skipped on the next line, and then sub-blocks.
      q = p + 10 + ((g[p + 9] & 0x80) ? size_t(3 << ((g[p + 9] & 7) + 1)) : 0);
      q = subBlocks(q + 1);
    }
    out.emplace_back(g.begin() + std::ptrdiff_t(p), g.begin() + std::ptrdiff_t(q));
    p = q;
  }
  return out;
}

// Three frames of different colours, as ImageMagick writes them (or as we do without it).
std::vector<uint8_t> ThreeFrames(const TempDir& dir) {
  if (HaveTool("convert")) {
    const auto r = testsupport::Run("convert -delay 7 -size 6x5 xc:red xc:lime xc:blue " +
                                    Quote((dir / "three.gif").string()));
    if (r.exitCode == 0) return ReadFileBytes(dir / "three.gif");
  }
  TIEBitmap b = RandomColours(6, 5, 3, 1);
  TIOParamsVals p;
  auto g = SaveGif(b, p);
  TMemoryStream s(g);
  for (int i = 1; i < 3; ++i) {
    // An index equal to the number of frames already present appends.
    p.SetGIF_ImageIndex(i);
    bool aborting = false;
    TProgressRec pr(aborting);
    // The insertion reads the GIF from the current position, and the call before left the stream
    // elsewhere.
    s.SetPosition(0);
    InsertGifFrame(s, b, p, pr);
  }
  return s.Bytes();
}

TEST(GifEdit, InsertedFramesLeaveTheOthersByteIdentical) {
  StartHooks();
  TempDir dir;
  const auto orig = ThreeFrames(dir);
  const auto before = Blocks(orig);
  TIEBitmap add = RandomColours(4, 3, 6, 9);
  // In front, between two frames, and behind the last one, where the index equals the old frame
  // count.
  for (int target : {0, 1, 3}) {
    SCOPED_TRACE(target);
    // The GIF starts inside the stream: what lies before it stays.
    std::vector<uint8_t> bytes = {'x', 'y', 'z'};
    bytes.insert(bytes.end(), orig.begin(), orig.end());
    TMemoryStream s(bytes);
    s.SetPosition(3);
    TIOParamsVals p;
    p.SetGIF_ImageIndex(target);
    // A delay other than ImageMagick's 7 keeps the new control extension from matching an old one,
    // which would spoil the search for kept blocks below.
    p.GIF_DelayTime = 9;
    bool aborting = false;
    TProgressRec pr(aborting);
    EXPECT_EQ(InsertGifFrame(s, add, p, pr), 4);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(std::string(s.Bytes().begin(), s.Bytes().begin() + 3), "xyz");
    const std::vector<uint8_t> out(s.Bytes().begin() + 3, s.Bytes().end());
    const auto after = Blocks(out);
    // Old blocks keep their order and bytes; the new frame brings a control extension and an image.
    ASSERT_EQ(after.size(), before.size() + 2);
    std::vector<std::vector<uint8_t>> kept;
    for (const auto& b : after)
      if (std::find(before.begin(), before.end(), b) != before.end()) kept.push_back(b);
    // Equality covers bytes and order at once. The first block is the header with the global
    // table, so inserting into a stream must not alter that either.
    EXPECT_EQ(kept, before);
    Loaded l = LoadGif(out, target);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.frames, 4);
    EXPECT_EQ(l.params->GIF_DelayTime, 9);
    EXPECT_EQ(Rgb(l.bmp), Rgb(add));
    if (HaveTool("identify")) {
      WriteFileBytes(dir / "ins.gif", out);
      const auto r = testsupport::Run("identify " + Quote((dir / "ins.gif").string()) + " | wc -l");
      EXPECT_EQ(std::stoi(r.output), 4);
    }
  }
}

TEST(GifEdit, InsertionFailuresLeaveTheStreamAlone) {
  StartHooks();
  TempDir dir;
  const auto orig = ThreeFrames(dir);
  TIEBitmap add = RandomColours(4, 3, 6, 9);
  struct Case {
    std::vector<uint8_t> data;
    int target;
  };
  auto cut = orig;
  // Removes the trailer and the end of the last frame's data, so the walk to index 3 runs into the
  // damage.
  cut.resize(orig.size() - 8);
  // The orig cases ask for an index one past the append position and for a negative one. Another
  // has a wrong signature.
  const Case cases[] = {{orig, 4}, {orig, -1}, {{'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, 0},
                        {cut, 3}};
  for (const Case& c : cases) {
    TMemoryStream s(c.data);
    TIOParamsVals p;
    p.SetGIF_ImageIndex(c.target);
    bool aborting = false;
    TProgressRec pr(aborting);
    EXPECT_EQ(InsertGifFrame(s, add, p, pr), 0);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(s.Bytes(), c.data);
  }

  // A first frame without a control extension still gets the new frame in front of it.
  auto g = MakeGif(3, 2, {0, 0, 0, 255, 255, 255}, {0, 1, 1, 0, 0, 1});
  TMemoryStream s(g);
  TIOParamsVals p;
  p.SetGIF_ImageIndex(0);
  bool aborting = false;
  TProgressRec pr(aborting);
  EXPECT_EQ(InsertGifFrame(s, add, p, pr), 2);
  Loaded l = LoadGif(s.Bytes(), 0);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(Rgb(l.bmp), Rgb(add));
}

TEST(GifEdit, DeletingAFrameDropsItsControlExtension) {
  StartHooks();
  TempDir dir;
  const auto orig = ThreeFrames(dir);
  const fs::path f = dir / "del.gif";
  WriteFileBytes(f, orig);
  // With deletion off and no index the call just counts, and the next line checks that the file
  // was not rewritten.
  EXPECT_EQ(ScanGifFrames(f, -1, false), 3);
  EXPECT_EQ(ReadFileBytes(f), orig);
  EXPECT_EQ(ScanGifFrames(f, 0, true), 2);
  const auto after = ReadFileBytes(f);
  Loaded first = LoadGif(after, 0);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.frames, 2);
  // The frame that was second, lime, is now the first.
  EXPECT_EQ(first.bmp.GetPixelRGB(0, 0), (TRGB{0, 255, 0}));
  // One control extension and one image are gone. A control extension left behind would apply to
  // the next frame and change its timing.
  EXPECT_EQ(Blocks(after).size() + 2, Blocks(orig).size());
  if (HaveTool("giftext")) {
    const auto r = testsupport::Run("giftext " + Quote(f.string()));
    EXPECT_NE(r.output.find("GIF file terminated normally"), std::string::npos) << r.output;
  }
  // Not a GIF, or cut short: nothing is rewritten.
  const fs::path bad = dir / "bad.gif";
  WriteFileBytes(bad, {'N', 'O', 'T', 'G', 'I', 'F'});
  EXPECT_EQ(ScanGifFrames(bad, 0, true), 0);
  std::vector<uint8_t> cut(orig.begin(), orig.end() - 8);
  WriteFileBytes(bad, cut);
  ScanGifFrames(bad, 0, true);
  EXPECT_EQ(ReadFileBytes(bad), cut);
}

TEST(GifEdit, HeaderUpdateKeepsOneLoopExtension) {
  StartHooks();
  TempDir dir;
  const fs::path f = dir / "h.gif";
  TIEBitmap b = RandomColours(5, 4, 3, 2);
  TIOParamsVals p;
  auto g = SaveGif(b, p);
  // Turns the file into a GIF87a, so the update has to raise the version for the loop extension it
  // writes.
  g[3] = '8', g[4] = '7';
  // A loop extension with a further sub-block, as some programs write.
  const size_t table = 13 + size_t(3 << ((g[10] & 7) + 1));
  const std::vector<uint8_t> odd = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                    3, 1, 5, 0, 2, 9, 9, 0};
  g.insert(g.begin() + std::ptrdiff_t(table), odd.begin(), odd.end());
  WriteFileBytes(f, g);
  // Asks for a screen 9 wide and 2 high. The second call passes zero for both, which must neither
  // shrink the screen nor add another loop extension.
  UpdateGifFileHeader(f, 0, 9, 2);
  UpdateGifFileHeader(f, 0, 0, 0);
  const auto out = ReadFileBytes(f);
  const std::vector<uint8_t> loop = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P',
                                     'E',  '2',  '.',  '0', 3,   1,   0,   0,   0};
  // The loop extension is 19 bytes long, 3 + 11 + 1 + 3 + 1, and sits right behind the global
  // table. The old loop count 5 and the further sub-block are gone.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + std::ptrdiff_t(table), out.begin() + std::ptrdiff_t(table + 19)), loop);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "GIF89a");
  EXPECT_EQ(out[6], 9);  // grown to 9 wide, height kept at 4
  EXPECT_EQ(out[8], 4);
  const std::string text(out.begin(), out.end());
  // The first and last occurrence being the same means that the name stands in the file once.
  EXPECT_EQ(text.find("NETSCAPE2.0"), text.rfind("NETSCAPE2.0"));
  Loaded l = LoadGif(out);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(Rgb(l.bmp), Rgb(b));
  if (HaveTool("gifbuild")) {
    const auto r = testsupport::Run("gifbuild -d " + Quote(f.string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("netscape loop 0"), std::string::npos) << r.output;
  }
  // Not a GIF: untouched.
  WriteFileBytes(f, {'A', 'B', 'C'});
  UpdateGifFileHeader(f, 0, 1, 1);
  EXPECT_EQ(ReadFileBytes(f), (std::vector<uint8_t>{'A', 'B', 'C'}));
}

}  // namespace

namespace {

// ---- the thumbnail grid ---------------------------------------------------------------------

TEST(GifGrid, FramesKeepTheirDelayAndBackground) {
  TempDir dir;
  auto g = ThreeFrames(dir);
  // Background index 1 of the global table.
  g[11] = 1;
  // Entry 1 starts 3 bytes into the table at offset 13, stored as R,G,B. The indexes run backwards
  // because TRGB takes blue first.
  const TRGB bg{g[13 + 5], g[13 + 4], g[13 + 3]};
  TImageMView view;
  TImageMIO mio(&view);
  TMemoryStream s(g);
  ASSERT_TRUE(mio.LoadFromStreamGIF(s));
  ASSERT_EQ(view.ImageCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(view.ImageBackground(i), bg);
    EXPECT_GT(view.ImageDelayTime(i), 0);
  }
}

}  // namespace

namespace {

// ---- the module as the front end sees it ----------------------------------------------------

TEST(GifModule, DescriptorReadsWritesAndEditsFiles) {
  StartHooks();
  const TIEFormatModule& m = GifFormatModule();
  EXPECT_EQ(m.FileType, ioGIF);
  // Startup has to install our decoder in the global settings, since the decompressor is looked up
  // there and can be replaced.
  EXPECT_EQ(IEGlobalSettings().DefGIF_LZWDECOMPFUNC, &DecodeGifLzw);
  TempDir dir;
  TIEBitmap a = RandomColours(7, 5, 30, 1), b = RandomColours(9, 3, 30, 2);
  TIOParamsVals p;
  TMemoryStream s;
  bool aborting = false;
  TProgressRec pr(aborting);
  m.Write(s, a, p, pr);
  ASSERT_FALSE(aborting);
  s.SetPosition(0);
  EXPECT_TRUE(m.IsStream(s));
  const fs::path f = dir / "m.gif";
  WriteFileBytes(f, s.Bytes());

  // Insert at the end through the file: the header then holds both frames and loops for ever.
  TIOParamsVals ip;
  ip.SetGIF_ImageIndex(1);
  ip.GIF_XPos = 2;
  EXPECT_EQ(m.InsertPage(f, b, ip, pr), 2);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(m.FrameCount(f), 2);
  const auto bytes = ReadFileBytes(f);
  // Byte 6 is the low byte of the screen width. The screen had been 7 wide and grew to hold the
  // new frame: 2 + 9 = 11.
  EXPECT_EQ(bytes[6], 11);  // 9 wide at x 2
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("NETSCAPE2.0"), std::string::npos);
  TMemoryStream in(bytes);
  EXPECT_EQ(m.Pages.PageCount(in), 2);
  // Counting pages puts the stream back, so the Read below can start at the GIF's first byte.
  EXPECT_EQ(in.Position(), 0);
  TIOParamsVals rp;
  rp.SetGIF_ImageIndex(1);
  TIEBitmap got;
  std::unique_ptr<TIEMask> mask;
  m.Read(in, got, rp, pr, mask);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(Rgb(got), Rgb(b));
  in.SetPosition(0);
  TIOParamsVals pp;
  m.ReadParams(in, pp, pr);
  // The width is that of frame 0 and not the 11 of the screen.
  EXPECT_EQ(pp.Width, 7);
  EXPECT_EQ(pp.ImageCount(), 2);
  EXPECT_EQ(m.DeletePage(f, 0), 1);
  Loaded l = LoadGif(ReadFileBytes(f));
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(Rgb(l.bmp), Rgb(b));

  // A failed insertion leaves the file as it was.
  const auto before = ReadFileBytes(f);
  ip.SetGIF_ImageIndex(5);
  // On failure the file form returns -1, whereas InsertGifFrame on a stream returns 0. This check
  // comes last because the flag behind pr stays set afterwards.
  EXPECT_EQ(m.InsertPage(f, b, ip, pr), -1);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(ReadFileBytes(f), before);
}

}  // namespace

namespace {

// ---- through the front end ------------------------------------------------------------------

// Palette, grey and two-colour pictures keep every pixel. A 24-bit picture with more colours
// than a GIF table holds is quantized: its error is bounded, not zero.
TEST(GifFrontEnd, Contract) {
  formatcontract::CheckFormatContract({ioGIF, ".gif", {ie1g, ie8g, ie8p}, 0});
  formatcontract::CheckFormatContract({ioGIF, ".gif", {ie24RGB}, 40});
}

TEST(GifFrontEnd, GridSavesAnimationsThatLoadBackAndPeersRead) {
  TempDir dir;
  TImageMView v;
  // The frames have one size and are opaque, so each covers the one before, and composing them on
  // load gives back the saved pictures exactly.
  const TIEBitmap frames[] = {RandomColours(12, 8, 20, 11), RandomColours(12, 8, 5, 12), RandomColours(12, 8, 2, 13)};
  for (const TIEBitmap& b : frames) {
    const int i = v.AppendImage();
    // The grid item owns its bitmap, hence a copy of the local array's element.
    v.GetItem(i).bitmap = std::make_unique<TIEBitmap>(b);
  }
  TImageMIO mio(&v);
  const fs::path f = dir / "anim.gif";
  mio.SaveToFile(f);
  ASSERT_FALSE(mio.Aborting);
  const auto bytes = ReadFileBytes(f);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.substr(0, 6), "GIF89a");
  // The file form settles the header: one loop extension.
  EXPECT_NE(text.find("NETSCAPE2.0"), std::string::npos);
  EXPECT_EQ(text.find("NETSCAPE2.0"), text.rfind("NETSCAPE2.0"));
  EXPECT_EQ(FileFrameCount(f), 3);

  TImageMView back;
  TImageMIO in(&back);
  ASSERT_TRUE(in.LoadFromFile(f));
  ASSERT_EQ(back.ImageCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Rgb(back.GetBitmap(i)), Rgb(frames[i])) << i;

  // A save to a stream starting past other bytes keeps them and loads from there.
  TMemoryStream s;
  // Leaves the position at 4, which is where the GIF begins. Both the save and the later load work
  // from the current position.
  s.WriteString("junk");
  mio.SaveToStreamGIF(s);
  ASSERT_FALSE(mio.Aborting);
  s.SetPosition(4);
  TImageMView fromStream;
  TImageMIO in2(&fromStream);
  ASSERT_TRUE(in2.LoadFromStreamGIF(s));
  EXPECT_EQ(fromStream.ImageCount(), 3);
  EXPECT_EQ(std::string(s.Bytes().begin(), s.Bytes().begin() + 4), "junk");

  if (!HaveTool("identify")) GTEST_SKIP() << "ImageMagick not installed";
  const auto r = testsupport::Run("identify -format '%wx%h\\n' " + Quote(f.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "12x8\n12x8\n12x8\n");
}

TEST(GifFrontEnd, ImageIOInsertsAndDeletesFramesOfFiles) {
  TempDir dir;
  const fs::path f = dir / "e.gif";
  TIEBitmap a = RandomColours(6, 4, 7, 21), b = RandomColours(6, 4, 7, 22), c = RandomColours(3, 2, 3, 23);
  {
    auto io = TImageIO::CreateFromBitmap(a);
    io->SaveToFile(f);
    ASSERT_FALSE(io->Aborting);
  }
  {
    auto io = TImageIO::CreateFromBitmap(b);
    io->Params().SetGIF_ImageIndex(1);
    // Frame 1 does not exist yet, so this appends, and the call returns the new number of frames.
    EXPECT_EQ(io->InsertToFileGIF(f), 2);
    ASSERT_FALSE(io->Aborting);
  }
  {
    // Inserted first: the frames already there are untouched.
    auto io = TImageIO::CreateFromBitmap(c);
    io->Params().SetGIF_ImageIndex(0);
    EXPECT_EQ(io->InsertToFileGIF(f), 3);
    // Past the end: refused, the file stays as it was.
    const auto before = ReadFileBytes(f);
    io->Params().SetGIF_ImageIndex(9);
    EXPECT_EQ(io->InsertToFileGIF(f), 0);
    EXPECT_TRUE(io->Aborting);
    EXPECT_EQ(ReadFileBytes(f), before);
  }
  EXPECT_EQ(FileFrameCount(f), 3);
  // The file holds c, a, b by now. Deleting index 1 takes out a and leaves c as frame 0 and b as
  // frame 1.
  EXPECT_EQ(DeleteGifFrameInFile(f, 1), 2);
  TIEBitmap got;
  // The loads below fill got itself, so the front end works on the caller's bitmap, which has to
  // outlive io.
  auto io = TImageIO::CreateFromBitmap(got);
  // The front end composes the frame on the logical screen (6x4, grown to hold the others):
  // frame 1 covers it, frame 0 (3x2) sits at its origin.
  io->Params().SetGIF_ImageIndex(1);
  EXPECT_EQ(io->LoadFromFileGIF(f), 2);
  ASSERT_FALSE(io->Aborting);
  EXPECT_EQ(Rgb(got), Rgb(b));
  io->Params().SetGIF_ImageIndex(0);
  EXPECT_EQ(io->LoadFromFileGIF(f), 2);
  ASSERT_FALSE(io->Aborting);
  ASSERT_EQ(got.Width(), 6);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(got.GetPixelRGB(x, y), c.GetPixelRGB(x, y)) << x << "," << y;
  // By content under a foreign name.
  const fs::path renamed = dir / "e.dat";
  fs::copy_file(f, renamed);
  io->Params().SetGIF_ImageIndex(0);
  // The .dat extension says nothing about the format, so the type must be found from the content.
  // The index was set back to 0 first because the parameters carry over from one load to the next.
  EXPECT_TRUE(io->LoadFromFile(renamed));
  EXPECT_EQ(io->Params().FileType, ioGIF);
  EXPECT_EQ(got.Width(), 6);
}

}  // namespace
