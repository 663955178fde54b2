/*
 * Reduces a bitmap to a palette of at most 256 colours, then maps colours to palette indexes. The
 * constructor settles the palette size, converts the image where needed and hands it to Build,
 * which picks one mode and fills fPalette, fColorCount and fSearchCount; later lookups switch on
 * that mode. The network path must train, round and sort its neurons before it can be searched,
 * while the variance cut leaves a cell map that lookups read directly. Searched answers are
 * remembered in fCache or the cell map, so a lookup can change the object.
 */
#include "imageio/codecs/quantizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "platform/settings.h"

namespace {

// The result stays below 0x1000000; Mix24 and the run check in GetRGBIndexes rely on that.
inline uint32_t Pack(TRGB c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }

// Squared distance, at most 3 x 255 x 255 = 195075; it is only compared, so no root is taken.
inline int Dist2(TRGB a, TRGB b) {
  int dr = int(a.r) - b.r, dg = int(a.g) - b.g, db = int(a.b) - b.b;
  return dr * dr + dg * dg + db * db;
}

// Round half to even, as the palette arithmetic expects.
inline long RoundEven(double v) { return std::lrint(v); }

// The answer cache: a bijective mix of the 24-bit colour splits it into a slot (high bits) and a
// tag (low bits), so one 32-bit word holds tag, valid bit and index.
inline uint32_t Mix24(uint32_t c) { return (c * 0x9E3779u) & 0xFFFFFFu; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// NeuQuant: Dekker's self-organising network with a variable number of neurons. Integer
// arithmetic throughout; the network is held as separate arrays so the contest vectorises.

struct TIEQuantizer::NeuQuant {
  // initradius is in 1/64 of a neuron: 256 neurons start with initrad 32 and initradius 2048.
  int netsize = 0, maxnetpos = 0, initrad = 0, initradius = 0, alphadec = 0, samplefac = 1;
  std::vector<int32_t> nb, ng, nr, nidx;  // blue, green, red (scaled by 16), index before sorting
  // For each green level, the position among the sorted neurons where Search begins; valid only
  // after BuildIndex.
  std::array<int32_t, 256> netindex{};
  // bias favours neurons that seldom win, freq is a decaying measure of wins, and radpower[m] is
  // the pull on a neighbour m places from the winner.
  std::vector<int32_t> bias, freq, radpower;
  std::vector<int32_t> dist, biasdist;  // contest scratch

  void Init(int ncol);
  int Contest(int b, int g, int r);
  // Moves one neuron towards the sample by alpha/1024 of the gap: the starting alpha of 1024 puts
  // it right on the sample, 512 closes half the gap.
  void AlterSingle(int alpha, int i, int b, int g, int r) {
    nb[size_t(i)] -= (nb[size_t(i)] - b) * alpha / 1024;
    ng[size_t(i)] -= (ng[size_t(i)] - g) * alpha / 1024;
    nr[size_t(i)] -= (nr[size_t(i)] - r) * alpha / 1024;
  }
  void AlterNeigh(int rad, int i, int b, int g, int r);
  void Learn(const TIEBitmap& bmp);
  void Unbias(TRGB* out);
  void BuildIndex();
  int Search(int b, int g, int r) const;
};

// Neurons start evenly spaced along the grey diagonal: of 256, number 128 gets 128 x 4096 / 256 =
// 2048, which is level 128 times 16. Below 16 colours initrad is at most 1, and Learn then moves
// no neighbours.
void TIEQuantizer::NeuQuant::Init(int ncol) {
  netsize = ncol;
  maxnetpos = ncol - 1;
  initrad = ncol / 8;
  initradius = initrad * 64;
  nb.resize(size_t(ncol));
  ng.resize(size_t(ncol));
  nr.resize(size_t(ncol));
  nidx.resize(size_t(ncol));
  bias.assign(size_t(ncol), 0);
  freq.assign(size_t(ncol), 65536 / ncol);
  radpower.assign(size_t(std::max(initrad, 1)), 0);
  dist.resize(size_t(ncol));
  biasdist.resize(size_t(ncol));
  for (int i = 0; i < ncol; ++i) nb[size_t(i)] = ng[size_t(i)] = nr[size_t(i)] = i * 4096 / ncol;
}

// One pass of the contest over all neurons: distances, biased distances and the frequency and
// bias updates. A free function so that the restrict qualifiers hold and the loop vectorises.
static void ContestPass(int n, int b, int g, int r, const int32_t* __restrict pb, const int32_t* __restrict pg,
                        const int32_t* __restrict pr, int32_t* __restrict d, int32_t* __restrict bd,
                        int32_t* __restrict fr, int32_t* __restrict bi) {
  // Distances use each neuron's bias before its own update.
  for (int i = 0; i < n; ++i) {
    int32_t db = pb[i] - b, dg = pg[i] - g, dr = pr[i] - r;
    // Branch-free absolute values keep the loop vectorisable on plain SSE2.
    db = (db ^ (db >> 31)) - (db >> 31);
    // The shift gives -1 for a negative value and 0 otherwise: for -5, (-5 ^ -1) - (-1) = 4 + 1 =
    // 5.
    dg = (dg ^ (dg >> 31)) - (dg >> 31);
    dr = (dr ^ (dr >> 31)) - (dr >> 31);
    int32_t dd = db + dg + dr;
    d[i] = dd;
    bd[i] = dd - (bi[i] >> 12);
    // Each contest takes 1/1024 off the frequency and credits the bias with 1024 times that loss,
    // so a neuron that stops winning becomes easier to choose. Below 1024 the shift yields 0 and
    // nothing decays.
    int32_t betafreq = fr[i] >> 10;
    fr[i] -= betafreq;
    bi[i] += betafreq * 1024;
  }
}

// Returns the neuron with the smallest biased distance, while the truly nearest one has the win
// recorded. The minima are found first and their positions afterwards; ties go to the lowest
// index, and the position loops end because each minimum is present in its array.
int TIEQuantizer::NeuQuant::Contest(int b, int g, int r) {
  const int n = netsize;
  int32_t* d = dist.data();
  int32_t* bd = biasdist.data();
  int32_t* fr = freq.data();
  int32_t* bi = bias.data();
  ContestPass(n, b, g, r, nb.data(), ng.data(), nr.data(), d, bd, fr, bi);
  int bestd = INT_MAX, bestbiasd = INT_MAX;
  for (int i = 0; i < n; ++i) {
    bestd = std::min(bestd, d[i]);
    bestbiasd = std::min(bestbiasd, bd[i]);
  }
  int bestpos = 0, bestbiaspos = 0;
  while (d[bestpos] != bestd) ++bestpos;
  while (bd[bestbiaspos] != bestbiasd) ++bestbiaspos;
  // The win costs 65536 of bias, which adds 65536 >> 12 = 16 to this neuron's later biased
  // distances: one 8-bit level in one channel.
  fr[bestpos] += 64;
  bi[bestpos] -= 65536;
  return bestbiaspos;
}

// Walks outwards from neuron i on both sides at once, so both neighbours at distance m share
// radpower[m]. lo and hi are exclusive: rad 4 reaches distances 1 to 3. The divisor 262144 is 1024
// x 256, the scale of alpha times the falloff computed in Learn.
void TIEQuantizer::NeuQuant::AlterNeigh(int rad, int i, int b, int g, int r) {
  int lo = std::max(i - rad, -1), hi = std::min(i + rad, netsize);
  int j = i + 1, k = i - 1, m = 1;
  auto move = [&](int n, int64_t a) {
    nb[size_t(n)] -= int32_t(a * (nb[size_t(n)] - b) / 262144);
    ng[size_t(n)] -= int32_t(a * (ng[size_t(n)] - g) / 262144);
    nr[size_t(n)] -= int32_t(a * (nr[size_t(n)] - r) / 262144);
  };
  while (j < hi || k > lo) {
    int64_t a = radpower[size_t(m++)];
    if (j < hi) move(j++, a);
    if (k > lo) move(k--, a);
  }
}

// Trains on samplepixels pixels taken in strides round the image, cooling alpha and radius about a
// hundred times on the way. At least one pixel is required, because the stride is reduced modulo
// the pixel count; Build ensures this, since ScanExact accepts an image without pixels.
void TIEQuantizer::NeuQuant::Learn(const TIEBitmap& bmp) {
  const int64_t w = bmp.Width(), h = bmp.Height();
  const int64_t npix = w * h;
  const int64_t lengthcount = npix * 3;
  alphadec = 30 + (samplefac - 1) / 3;
  const int64_t samplepixels = lengthcount / (3 * int64_t(samplefac));
  int64_t delta = samplepixels / 100;
  // Under 100 samples the quotient is 0, and the modulo that triggers the cooling would divide by
  // zero.
  if (delta == 0) delta = 1;
  int alpha = 1024;
  int radius = initradius;
  int rad = radius >> 6;
  if (rad <= 1) rad = 0;
  // The pull falls with the square of the distance: with rad 4, a neighbour 2 places away gets
  // alpha x (16 - 4) x 256 / 16 = alpha x 192, three quarters of the winner's rate. It must be
  // rerun whenever alpha or rad changes; at rad 0 the loop does not run, so nothing divides by
  // zero.
  auto setRadPower = [&] {
    for (int j = 0; j < rad; ++j)
      radpower[size_t(j)] = int32_t(int64_t(alpha) * (((int64_t(rad) * rad - int64_t(j) * j) * 256) / (int64_t(rad) * rad)));
  };
  setRadPower();
  // A prime stride that does not divide the pixel count reaches every pixel once before repeating.
  // Reducing it modulo the count keeps this: for 100 pixels 499 becomes 99, which shares no factor
  // with 100.
  int64_t step;
  if (lengthcount % 499 != 0)
    step = 499;
  else if (lengthcount % 491 != 0)
    step = 491;
  else if (lengthcount % 487 != 0)
    step = 487;
  else
    step = 503;
  // Images smaller than the step need more than one wrap.
  step %= npix;
  int64_t pos = 0;
  for (int64_t i = 0; i < samplepixels;) {
    const uint8_t* px = bmp.ScanLine(int(pos / w)) + (pos % w) * 3;
    // Bytes come in blue, green, red order and are multiplied by 16 to match the neurons' scale.
    int b = px[0] << 4, g = px[1] << 4, r = px[2] << 4;
    int j = Contest(b, g, r);
    AlterSingle(alpha, j, b, g, r);
    if (rad) AlterNeigh(rad, j, b, g, r);
    pos += step;
    // One subtraction is enough, as pos and step are both below npix.
    if (pos >= npix) pos -= npix;
    ++i;
    if (i % delta == 0) {
      // With alphadec 30, alpha goes 1024, 990, 957; a radius of 2048 drops to 1980, taking rad
      // from 32 to 30.
      alpha -= alpha / alphadec;
      radius -= radius / 30;
      rad = radius >> 6;
      if (rad <= 1) rad = 0;
      setRadPower();
    }
  }
}

// Rounds the neurons to 8 bits and writes them to out, which needs room for netsize entries. nidx
// records this order, so Search can still name palette entries once BuildIndex has sorted the
// arrays.
void TIEQuantizer::NeuQuant::Unbias(TRGB* out) {
  // Adding 8 rounds to nearest: 2040 becomes 2048 >> 4 = 128.
  auto ub = [](int32_t v) { return std::clamp((v + 8) >> 4, 0, 255); };
  for (int i = 0; i < netsize; ++i) {
    nb[size_t(i)] = ub(nb[size_t(i)]);
    ng[size_t(i)] = ub(ng[size_t(i)]);
    nr[size_t(i)] = ub(nr[size_t(i)]);
    nidx[size_t(i)] = i;
    out[i] = TRGB{uint8_t(nb[size_t(i)]), uint8_t(ng[size_t(i)]), uint8_t(nr[size_t(i)])};
  }
}

// Selection sort by green that fills netindex along the way; greens must already be 0..255, so
// Unbias comes first. A green that occurs points to the middle of its run, one between two runs to
// the start of the next. Greens 10, 10, 10, 50 give netindex[10] = (0 + 3) >> 1 = 1 and
// netindex[11..49] = 3.
void TIEQuantizer::NeuQuant::BuildIndex() {
  int previouscol = 0, startpos = 0;
  for (int i = 0; i < netsize; ++i) {
    int smallpos = i, smallval = ng[size_t(i)];
    for (int j = i + 1; j < netsize; ++j)
      if (ng[size_t(j)] < smallval) {
        smallpos = j;
        smallval = ng[size_t(j)];
      }
    if (smallpos != i) {
      std::swap(nb[size_t(i)], nb[size_t(smallpos)]);
      std::swap(ng[size_t(i)], ng[size_t(smallpos)]);
      std::swap(nr[size_t(i)], nr[size_t(smallpos)]);
      std::swap(nidx[size_t(i)], nidx[size_t(smallpos)]);
    }
    if (smallval != previouscol) {
      netindex[size_t(previouscol)] = (startpos + i) >> 1;
      for (int j = previouscol + 1; j < smallval; ++j) netindex[size_t(j)] = i;
      previouscol = smallval;
      startpos = i;
    }
  }
  netindex[size_t(previouscol)] = (startpos + maxnetpos) >> 1;
  for (int j = previouscol + 1; j < 256; ++j) netindex[size_t(j)] = maxnetpos;
}

// Finds the neuron with the smallest sum of absolute channel differences, stepping up and down in
// turn from the start position for g. The initial 1000 exceeds the largest possible sum, 765, so
// the first neuron looked at is accepted.
int TIEQuantizer::NeuQuant::Search(int b, int g, int r) const {
  int bestd = 1000, best = 0;
  int i = netindex[size_t(g)], j = i - 1;
  while (i < netsize || j >= 0) {
    if (i < netsize) {
      int d = ng[size_t(i)] - g;
      // Greens are sorted, so once the green gap alone reaches the best sum, nothing further this
      // way can win and this side is closed.
      if (d >= bestd) {
        i = netsize;
      } else {
        d = std::abs(d) + std::abs(nb[size_t(i)] - b);
        if (d < bestd) {
          d += std::abs(nr[size_t(i)] - r);
          if (d < bestd) {
            bestd = d;
            best = nidx[size_t(i)];
          }
        }
        ++i;
      }
    }
    if (j >= 0) {
      int d = g - ng[size_t(j)];
      if (d >= bestd) {
        j = -1;
      } else {
        d = std::abs(d) + std::abs(nb[size_t(j)] - b);
        if (d < bestd) {
          d += std::abs(nr[size_t(j)] - r);
          if (d < bestd) {
            bestd = d;
            best = nidx[size_t(j)];
          }
        }
        --j;
      }
    }
  }
  return best;
}

// ---------------------------------------------------------------------------------------------
// Variance cut over a 5-bit-per-channel histogram. Channels are indexed red, green, blue; the
// cell of a colour is (r>>3)*1024 + (g>>3)*32 + (b>>3).

struct TIEQuantizer::VarCut {
  // Covers bins lo to hi - 1 of each channel. hist counts the box's pixels by bin, separately per
  // channel, so each of its rows adds up to count; Split keeps this true for both parts.
  struct Box {
    double variance = 0;
    double mean[3] = {0, 0, 0};
    uint64_t count = 0;
    uint64_t hist[3][32] = {};
    int lo[3] = {0, 0, 0};
    int hi[3] = {32, 32, 32};
  };
  std::vector<uint32_t> histogram;  // 32768 cells
  std::vector<std::array<uint64_t, 3>> sums;  // per cell: sums of the true red, green, blue values
  std::vector<Box> boxes;
  std::vector<int16_t> cellmap;  // box of each cell, -1 outside every box (filled on demand)
  uint64_t pixelcount = 0;

  // Red 200, green 100, blue 50 fall into bins 25, 12, 6, hence cell 25 x 1024 + 12 x 32 + 6 =
  // 25990.
  static int Cell(int r, int g, int b) { return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3); }
  void Stats(Box& bx) const;
  bool Split(const Box& bx, int c, Box& low, Box& up) const;
  void Shrink(Box& bx) const;
  void Run(const TIEBitmap& bmp, int ncol, TRGB* out);
};

// Divides by the pixels of the whole image, not of the box, so a box ranks high in Run for holding
// many pixels as well as for being spread out.
void TIEQuantizer::VarCut::Stats(Box& bx) const {
  if (bx.count == 0) {
    bx.variance = 0;
    return;
  }
  double var = 0;
  for (int c = 0; c < 3; ++c) {
    double sum = 0, squares = 0;
    for (int j = bx.lo[c]; j < bx.hi[c]; ++j) {
      sum += double(j) * double(bx.hist[c][j]);
      squares += double(j) * j * double(bx.hist[c][j]);
    }
    bx.mean[c] = sum / double(bx.count);
    // Sum of squared deviations without a second pass: two pixels in bin 10 and two in bin 14 give
    // mean 12 and 592 - 144 x 4 = 16.
    var += squares - bx.mean[c] * bx.mean[c] * double(bx.count);
  }
  bx.variance = var / double(pixelcount);
}

// Trims empty bins from both ends of each channel. No pixel is lost, and the cells given up stay
// outside every box, where VarCutIndex answers for them.
void TIEQuantizer::VarCut::Shrink(Box& bx) const {
  for (int c = 0; c < 3; ++c) {
    int lo = bx.lo[c], hi = bx.hi[c];
    while (lo < hi && bx.hist[c][lo] == 0) ++lo;
    while (hi > lo && bx.hist[c][hi - 1] == 0) --hi;
    if (lo < hi) {
      bx.lo[c] = lo;
      bx.hi[c] = hi;
    }
  }
}

// Cuts the box along channel c; false when there is a single bin or no cut leaves pixels on both
// sides. Two pixels each in bins 10 and 14 (lo 10, hi 15, mean 12) search cuts 11 to 14: 11 scores
// 2/2 x 2 x 2 = 4, 12 and 13 only tie, so the cut stays at 11 and Shrink tightens the parts to
// bins 10 and 14.
bool TIEQuantizer::VarCut::Split(const Box& bx, int c, Box& low, Box& up) const {
  const int lo = bx.lo[c], hi = bx.hi[c];
  if (hi - lo <= 1) return false;
  const double mean = bx.mean[c];
  const uint64_t count = bx.count;
  // Only cuts from halfway between lo and the mean to halfway between the mean and hi are tried.
  int start = int(RoundEven((lo + mean) / 2)), end = int(RoundEven((hi + mean) / 2));
  start = std::clamp(start, lo, hi - 1);
  // The cut maximises the spread between the two parts: S/(count-S) x (mean - lower mean)^2,
  // the lower mean taken over every bin of the lower part.
  uint64_t S = 0;
  double W = 0;  // sum of bin x count over the lower part
  for (int f = lo; f < start; ++f) {
    S += bx.hist[c][f];
    W += double(bx.hist[c][f]) * f;
  }
  double best = -1;
  int cut = start;
  uint64_t lowcount = count;
  for (int f = start; f <= end && f < hi; ++f) {
    S += bx.hist[c][f];
    // With all pixels in the lower part the other would be empty and the score would divide by
    // zero.
    if (S >= count) break;
    W += double(bx.hist[c][f]) * f;
    if (S == 0) continue;
    double dm = mean - W / double(S);
    double score = double(S) / double(count - S) * dm * dm;
    if (score > best) {
      best = score;
      cut = f;
      lowcount = S;
    }
  }
  if (lowcount == 0 || lowcount >= count) return false;

  low = bx;
  up = bx;
  // The cut bin itself belongs to the lower part.
  low.hi[c] = cut + 1;
  up.lo[c] = cut + 1;
  low.count = lowcount;
  up.count = count - lowcount;
  // Counts in the other two channels cannot be derived from the per-channel rows, so the lower
  // part is recounted from the cells. The upper part is the remainder, which cannot go below zero
  // because the lower cells are a subset of the box.
  std::memset(low.hist, 0, sizeof low.hist);
  for (int r = low.lo[0]; r < low.hi[0]; ++r)
    for (int g = low.lo[1]; g < low.hi[1]; ++g) {
      const uint32_t* row = &histogram[size_t(r << 10 | g << 5)];
      for (int b = low.lo[2]; b < low.hi[2]; ++b) {
        uint32_t n = row[b];
        if (n == 0) continue;
        low.hist[0][r] += n;
        low.hist[1][g] += n;
        low.hist[2][b] += n;
      }
    }
  for (int ch = 0; ch < 3; ++ch)
    for (int j = 0; j < 32; ++j) up.hist[ch][j] -= low.hist[ch][j];
  Shrink(low);
  Shrink(up);
  Stats(low);
  Stats(up);
  return true;
}

void TIEQuantizer::VarCut::Run(const TIEBitmap& bmp, int ncol, TRGB* out) {
  histogram.assign(32768, 0);
  sums.assign(32768, {0, 0, 0});
  const int w = bmp.Width(), h = bmp.Height();
  pixelcount = uint64_t(w) * uint64_t(h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = bmp.ScanLine(y);
    for (int x = 0; x < w; ++x, p += 3) {
      int cell = Cell(p[2], p[1], p[0]);
      ++histogram[size_t(cell)];
      auto& s = sums[size_t(cell)];
      s[0] += p[2];
      s[1] += p[1];
      s[2] += p[0];
    }
  }
  Box first;
  first.count = pixelcount;
  for (int cell = 0; cell < 32768; ++cell) {
    uint32_t n = histogram[size_t(cell)];
    first.hist[0][cell >> 10] += n;
    first.hist[1][(cell >> 5) & 31] += n;
    first.hist[2][cell & 31] += n;
  }
  Stats(first);
  boxes.reserve(size_t(ncol));
  boxes.push_back(first);

  // Splits the box of largest variance until ncol boxes exist or none has any variance left, so
  // fewer than ncol entries may result. Each pass adds a box or sets a variance to 0, which
  // guarantees an end.
  while (int(boxes.size()) < ncol) {
    int pick = -1;
    double maxvar = 0;
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].variance > maxvar) {
        maxvar = boxes[i].variance;
        pick = int(i);
      }
    if (pick < 0) break;
    Box bestLow, bestUp, low, up;
    // A cut is accepted only if its two variances add up to less than this starting value.
    double bestScore = 17523.6;
    bool found = false;
    for (int c = 0; c < 3; ++c) {
      if (!Split(boxes[size_t(pick)], c, low, up)) continue;
      double score = low.variance + up.variance;
      if (score < bestScore) {
        bestScore = score;
        bestLow = low;
        bestUp = up;
        found = true;
      }
    }
    if (!found) {
      // Keeps a box that cannot be cut from being picked again.
      boxes[size_t(pick)].variance = 0;
      continue;
    }
    // The lower part takes over the box's index and the upper one goes to the end, so indexes stay
    // dense and become the palette indexes.
    boxes[size_t(pick)] = bestLow;
    boxes.push_back(bestUp);
  }

  cellmap.assign(32768, -1);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Box& bx = boxes[i];
    for (int r = bx.lo[0]; r < bx.hi[0]; ++r)
      for (int g = bx.lo[1]; g < bx.hi[1]; ++g)
        for (int b = bx.lo[2]; b < bx.hi[2]; ++b) cellmap[size_t(r << 10 | g << 5 | b)] = int16_t(i);
  }
  // Each entry is the true mean of its member pixels, so light and dark tones keep their level.
  std::vector<std::array<uint64_t, 3>> boxsum(boxes.size(), {0, 0, 0});
  for (int cell = 0; cell < 32768; ++cell) {
    if (histogram[size_t(cell)] == 0 || cellmap[size_t(cell)] < 0) continue;
    auto& bs = boxsum[size_t(cellmap[size_t(cell)])];
    for (int c = 0; c < 3; ++c) bs[size_t(c)] += sums[size_t(cell)][size_t(c)];
  }
  for (size_t i = 0; i < boxes.size(); ++i) {
    uint64_t n = std::max<uint64_t>(boxes[i].count, 1);
    // Adding n / 2 rounds to nearest: a sum of 755 over 3 pixels gives 756 / 3 = 252.
    auto avg = [&](int c) { return uint8_t(std::min<uint64_t>((boxsum[i][size_t(c)] + n / 2) / n, 255)); };
    out[i] = TRGB{avg(2), avg(1), avg(0)};
  }
  // Only the cell map and the boxes are read after this point.
  sums.clear();
  sums.shrink_to_fit();
  histogram.clear();
  histogram.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------------

// The distinct colours of a 24-bit bitmap in order of first appearance; null when it holds more
// than limit.
static std::unique_ptr<TIEColourSet> ScanExact(const TIEBitmap& bmp, int limit) {
  auto set = std::make_unique<TIEColourSet>();
  const int w = bmp.Width(), h = bmp.Height();
  for (int y = 0; y < h; ++y) {
    // Reading the row this way needs TRGB to be three bytes laid out like the pixels: blue, green,
    // red.
    const TRGB* p = reinterpret_cast<const TRGB*>(bmp.ScanLine(y));
    for (int x = 0; x < w; ++x)
      if (set->Add(p[x], limit) < 0) return nullptr;
  }
  return set;
}

// Whether every grey level of a 24-bit grey bitmap is on the even ramp of n entries.
static bool OnRamp(const TIEBitmap& bmp, int n) {
  std::array<bool, 256> level{};
  const int w = bmp.Width(), h = bmp.Height();
  for (int y = 0; y < h; ++y) {
    const TRGB* p = reinterpret_cast<const TRGB*>(bmp.ScanLine(y));
    for (int x = 0; x < w; ++x) level[p[x].r] = true;
  }
  for (int v = 0; v < 256; ++v) {
    if (!level[size_t(v)]) continue;
    // Must stay the same formula as the grey case of GetRGBIndex. With n = 16, level 17 gets index
    // 1, whose ramp value is 17, and passes; level 20 also gets index 1 and fails. A single entry
    // is tested apart, as n - 1 would be a zero divisor.
    const int i = (v * (n - 1) + 127) / 255;
    if (n == 1 ? v != 0 : RoundEven(i * 255.0 / (n - 1)) != v) return false;
  }
  return true;
}

// Learn trains on one pixel in this many. Automatic quality (-1) gives 1 below 2000 pixels, 2 at
// 2000 and 15 at 150000; otherwise quality 100 gives 1, 50 gives 15 and 0 gives 30.
static int SampleFactor(int64_t pixels, int quality) {
  double f;
  if (quality == -1) {
    if (pixels < 2000) return 1;
    f = RoundEven(13.0 * double(pixels - 2000) / 148000.0 + 2.0);
  } else {
    f = std::trunc((100.0 - quality) / 100.0 * 29.0) + 1.0;
  }
  return int(std::clamp(f, 1.0, 30.0));
}

TIEQuantizer::TIEQuantizer(const TIEBitmap& SrcBitmap, std::span<TRGB> ColorMap, int NCol, bool ExactGrey) {
  fExactGrey = ExactGrey;
  // A palette has 1..256 entries and cannot be larger than the caller's array.
  fNCol = std::clamp(NCol, 1, 256);
  // An empty ColorMap sets no limit; the palette is then kept only inside the object.
  if (!ColorMap.empty() && ColorMap.size() < size_t(fNCol)) fNCol = int(ColorMap.size());
  fGrayScale = SrcBitmap.IsGrayScale();
  const TIEPixelFormat pf = SrcBitmap.PixelFormat();
  if (!fGrayScale && pf != ie24RGB && pf != ie8p && !SrcBitmap.IsEmpty()) {
    // Colour images of other formats are reduced like 24-bit ones.
    TIEBitmap copy;
    CopyAndConvertFormat(SrcBitmap, copy, ie24RGB);
    Build(copy, ColorMap);
  } else {
    Build(SrcBitmap, ColorMap);
  }
}

// Defined here because the header only declares NeuQuant and VarCut, and unique_ptr needs the full
// types to delete them.
TIEQuantizer::~TIEQuantizer() = default;

// Chooses the mode in order of preference: exact colours, a reduction, the bitmap's own palette,
// the grey ramp. fPalette is sized to fNCol first because the reductions write straight into it.
void TIEQuantizer::Build(const TIEBitmap& bmp, std::span<TRGB> colorMap) {
  const TIEPixelFormat pf = bmp.PixelFormat();
  fPalette.assign(size_t(fNCol), TRGB{});
  // Grey levels the ramp would move are kept exactly when the palette holds them and the
  // caller stores the palette.
  if (pf == ie24RGB && (!fGrayScale || (fExactGrey && !OnRamp(bmp, fNCol)))) fSQ = ScanExact(bmp, fNCol);
  if (fSQ) {
    fMode = Mode::Exact;
    // The indexes now follow first appearance, so they can no longer be read as grey levels.
    fGrayScale = false;
    fColorCount = fSQ->Count();
    std::copy(fSQ->Colours().begin(), fSQ->Colours().end(), fPalette.begin());
  } else if (!fGrayScale && pf == ie24RGB) {
    const auto& gs = IEGlobalSettings();
    int alg = gs.ColorReductionAlgorithm;
    fMethod = (alg == 1 || (alg == -1 && fNCol < 128)) ? 1 : 0;
    if (fMethod == 0) {
      fNQ = std::make_unique<NeuQuant>();
      fNQ->Init(fNCol);
      fNQ->samplefac = SampleFactor(int64_t(bmp.Width()) * bmp.Height(), gs.ColorReductionQuality);
      fNQ->Learn(bmp);
      fNQ->Unbias(fPalette.data());
      fNQ->BuildIndex();
      fMode = Mode::NeuQuant;
      fColorCount = fNCol;
    } else {
      fVC = std::make_unique<VarCut>();
      fVC->Run(bmp, fNCol, fPalette.data());
      fMode = Mode::VarCut;
      fColorCount = int(fVC->boxes.size());
    }
  } else if (pf == ie8p) {
    // The bitmap's own palette: ie8p pixels index it directly, so all NCol entries are copied,
    // but only the used ones are candidates for colours asked about.
    fColorCount = fNCol;
    std::copy_n(bmp.Palette(), fNCol, fPalette.begin());
    fMode = fGrayScale ? Mode::Grey : Mode::Palette;
    int used = bmp.PaletteUsed() > 0 ? bmp.PaletteUsed() : 256;
    // Unused palette entries are still handed to the caller but are never chosen by Nearest.
    fSearchCount = std::min(fNCol, used);
  } else {
    // An even grey ramp from black to white.
    fColorCount = fNCol;
    for (int i = 0; i < fNCol; ++i) {
      uint8_t v = fNCol == 1 ? 0 : uint8_t(RoundEven(i * 255.0 / (fNCol - 1)));
      fPalette[size_t(i)] = TRGB{v, v, v};
    }
    fMode = Mode::Grey;
  }
  if (fMode != Mode::Palette) fSearchCount = fColorCount;
  std::copy_n(fPalette.begin(), std::min(colorMap.size(), size_t(fColorCount)), colorMap.begin());
  if (fMode == Mode::NeuQuant || fMode == Mode::Palette) {
    // Sized to the image: about one slot per pixel, 4 K to 1 M slots.
    int64_t pixels = int64_t(bmp.Width()) * bmp.Height();
    // A 640 x 480 image has 307200 pixels, bit width 19, so 524288 slots. The zero fill leaves
    // every slot without its valid bit.
    fCacheBits = std::clamp(int(std::bit_width(uint64_t(pixels))), 12, 20);
    fCache.assign(size_t(1) << fCacheBits, 0);
  }
}

// Linear search over the first fSearchCount entries; of equally near ones the lowest index wins.
int TIEQuantizer::Nearest(TRGB c) const {
  int best = 0, bestd = INT_MAX;
  for (int i = 0; i < fSearchCount; ++i) {
    int d = Dist2(c, fPalette[size_t(i)]);
    if (d < bestd) {
      bestd = d;
      best = i;
      if (d == 0) break;
    }
  }
  return best;
}

// The multiplier in Mix24 is odd, so no two colours share both slot and tag, and a hit is always
// the right colour. A colliding colour simply overwrites the slot.
int TIEQuantizer::CachedNearest(TRGB c) {
  const uint32_t m = Mix24(Pack(c));
  const uint32_t slot = m >> (24 - fCacheBits);
  // The tag sits above the valid bit 0x100, and the low byte is left for the index, which is at
  // most 255.
  const uint32_t tag = (m & ((1u << (24 - fCacheBits)) - 1)) << 9 | 0x100u;
  uint32_t& e = fCache[slot];
  if ((e & ~0xFFu) == tag) return int(e & 0xFF);
  int idx = fMode == Mode::NeuQuant ? fNQ->Search(c.b, c.g, c.r) : Nearest(c);
  e = tag | uint32_t(idx);
  return idx;
}

int TIEQuantizer::VarCutIndex(TRGB c) {
  size_t cell = size_t(VarCut::Cell(c.r, c.g, c.b));
  int16_t v = fVC->cellmap[cell];
  if (v >= 0) return v;
  // A cell the image does not occupy: the entry nearest to the cell's centre.
  TRGB centre{uint8_t((c.b & ~7) | 4), uint8_t((c.g & ~7) | 4), uint8_t((c.r & ~7) | 4)};
  v = int16_t(Nearest(centre));
  // Stored so the search runs once per cell; using the centre (blue 77 becomes 72 | 4 = 76) makes
  // the answer independent of which colour of the cell came first.
  fVC->cellmap[cell] = v;
  return v;
}

int TIEQuantizer::GetRGBIndex(TRGB c) {
  switch (fMode) {
    case Mode::Exact: {
      int i = fSQ->Find(c);
      return i >= 0 ? i : Nearest(c);
    }
    case Mode::Grey:
      // Rounds to the nearest ramp step: with 16 entries, red 130 gives (130 x 15 + 127) / 255 =
      // 8, whose grey is 136.
      return (c.r * (fNCol - 1) + 127) / 255;
    case Mode::NeuQuant:
    case Mode::Palette:
      return CachedNearest(c);
    case Mode::VarCut:
      return VarCutIndex(c);
    case Mode::None:
      break;
  }
  return 0;
}

void TIEQuantizer::GetRGBIndexes(const TRGB* colors, int count, uint8_t* indexes) {
  switch (fMode) {
    case Mode::Grey: {
      const int n1 = fNCol - 1;
      for (int i = 0; i < count; ++i) indexes[i] = uint8_t((colors[i].r * n1 + 127) / 255);
      return;
    }
    case Mode::VarCut: {
      // The pointer stays valid through the loop, as VarCutIndex writes into the map without
      // resizing it.
      const int16_t* map = fVC->cellmap.data();
      for (int i = 0; i < count; ++i) {
        const TRGB c = colors[i];
        int16_t v = map[VarCut::Cell(c.r, c.g, c.b)];
        indexes[i] = uint8_t(v >= 0 ? v : VarCutIndex(c));
      }
      return;
    }
    case Mode::NeuQuant:
    case Mode::Palette: {
      // Runs of one colour skip the cache probe.
      uint32_t prev = 0xFFFFFFFFu;
      // prev starts at a value no 24-bit key can have, so the first colour is always looked up.
      uint8_t last = 0;
      for (int i = 0; i < count; ++i) {
        uint32_t key = Pack(colors[i]);
        if (key != prev) {
          last = uint8_t(CachedNearest(colors[i]));
          prev = key;
        }
        indexes[i] = last;
      }
      return;
    }
    default:
      for (int i = 0; i < count; ++i) indexes[i] = uint8_t(GetRGBIndex(colors[i]));
  }
}
