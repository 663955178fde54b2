/*
 * Shrinks a photo into a small base image plus residual layers from which the level rebuild can
 * give it back, and holds slow reference steps to compare with the viewer's own. MakeProduct works
 * down from the photo, turning groups of four samples into three, first in height and then in
 * width, and keeps the padded targets. It then runs the reference steps upward and takes each
 * layer from the image as it stands at that point. Height work goes through the width code by
 * transposing. Products can be saved as JPEG files or rebuilt in memory, and the bitmap helpers
 * supply inputs and compare results.
 */
#include "productgen.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/imageproc.h"
#include "test_support.h"

namespace productgen {

namespace {

// Keeps the low 16 bits as a signed number, then limits it to 0..255. 300 gives 255 and -5 gives
// 0, but 40000 first wraps to -25536 and so gives 0, where Clamp8 would give 255.
int Clamp16(int v) {
  const int16_t s = int16_t(uint16_t(unsigned(v) & 0xFFFFu));
  return s < 0 ? 0 : (s > 255 ? 255 : s);
}
int Clamp8(int v) { return std::clamp(v, 0, 255); }

// One group of three samples to four, as the level steps define it.
void RefGroup(int s0, int s1, int s2, const int* r, int d[4]) {
  // The residual is stored with an offset of 127, so a layer value of 127 makes the second result
  // equal to the middle sample.
  if (r) {
    d[1] = Clamp16(s1 - *r + 127);
  } else {
    // With no layer, the slope between the outer samples predicts it: 10, 20, 30 gives dd = 20 and
    // d[1] = 20 + 2 - 10 = 12.
    const int dd = s2 - s0;
    d[1] = Clamp16(s1 + (dd >> 3) - (dd >> 1));
  }
  // The outer results need the inner ones, so the order matters. In the same example d[2] = 28,
  // d[0] = 38 >> 2 = 9 and d[3] = 122 >> 2 = 30.
  d[2] = Clamp16(2 * s1 - d[1]);
  d[0] = Clamp16((5 * s0 - d[1]) >> 2);
  d[3] = Clamp16((5 * s2 - d[2]) >> 2);
}

// Transposed copy, so that the height step can reuse the width step's reference.
TIEBitmap Transpose(const TIEBitmap& b) {
  TIEBitmap t(b.Height(), b.Width(), ie24RGB);
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) std::memcpy(t.ScanLine(x) + 3 * y, b.ScanLine(y) + 3 * x, 3);
  return t;
}

// Three samples chosen so that the step gives back four target samples t[0..3] as closely as
// the step allows (the residual then fixes the second one).
void DownGroup(const int t[4], int s[3]) {
  // Solves RefGroup's equations for the samples, rounding to nearest: 4 * d0 = 5 * s0 - d1 becomes
  // s0 = (4 * d0 + d1) / 5. The targets 9, 12, 28, 30 give 10, 20, 30.
  s[1] = Clamp8((t[1] + t[2] + 1) / 2);
  s[0] = Clamp8((4 * t[0] + t[1] + 2) / 5);
  s[2] = Clamp8((4 * t[3] + t[2] + 2) / 5);
}

// Pads the width to a multiple of four (repeating the last column), then makes three columns of
// every four. Returns the padding (the trim the rebuild will cut).
int DownWidth(const TIEBitmap& target, TIEBitmap& padded, TIEBitmap& down) {
  const int w = target.Width(), h = target.Height();
  // The outer % 4 turns a padding of 4 into 0. A width of 10 gets pad = 2 and m = 3, so 12 padded
  // columns become 9.
  const int pad = (4 - w % 4) % 4, m = (w + pad) / 4;
  padded.Allocate(w + pad, h, ie24RGB);
  down.Allocate(3 * m, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    std::memcpy(padded.ScanLine(y), target.ScanLine(y), size_t(w) * 3);
    for (int x = w; x < w + pad; ++x) std::memcpy(padded.ScanLine(y) + 3 * x, target.ScanLine(y) + 3 * (w - 1), 3);
    for (int g = 0; g < m; ++g)
      for (int c = 0; c < 3; ++c) {
        int t[4], s[3];
        for (int k = 0; k < 4; ++k) t[k] = padded.ScanLine(y)[3 * (4 * g + k) + c];
        DownGroup(t, s);
        for (int k = 0; k < 3; ++k) down.ScanLine(y)[3 * (3 * g + k) + c] = uint8_t(s[k]);
      }
  }
  return pad;
}

// The width layer that takes `image` (3m columns) to `target` (4m columns) through the step.
TIEBitmap WidthLayerFor(const TIEBitmap& image, const TIEBitmap& target) {
  // The image must be a multiple of three wide, and the target 4 * m wide and equally tall. Images
  // sized like DownWidth's two outputs meet this.
  const int m = image.Width() / 3;
  TIEBitmap layer(m, image.Height(), ie24RGB);
  for (int y = 0; y < image.Height(); ++y)
    for (int g = 0; g < m; ++g)
      for (int c = 0; c < 3; ++c) {
        const int s1 = image.ScanLine(y)[3 * (3 * g + 1) + c];
        const int t1 = target.ScanLine(y)[3 * (4 * g + 1) + c], t2 = target.ScanLine(y)[3 * (4 * g + 2) + c];
        // D2 = 2 S1 - D1: split the error between the second and third result.
        const int d1 = Clamp8((t1 + 2 * s1 - t2 + 1) >> 1);
        // For t1 = 12, t2 = 28 and s1 = 20, d1 is 12 and the layer holds 135; RefGroup then gets
        // 20 - 135 + 127 = 12 back. A byte can express s1 - d1 only from -127 to 128, so larger
        // differences are cut off.
        layer.ScanLine(y)[3 * g + c] = uint8_t(Clamp8(s1 - d1 + 127));
      }
  return layer;
}

void Crop(TIEBitmap& b, int w, int h) {
  if (b.Width() != w) b.SetWidth(w);
  if (b.Height() != h) b.SetHeight(h);
}

}  // namespace

// Odd slots are width layers and even slots the height layers of the same level: slot 3 gives 2h
// and slot 4 gives 2v.
std::string LayerSuffix(int slot) {
  return std::to_string((slot + 1) / 2) + (slot % 2 ? "h" : "v");
}

void RefWidthStep(TIEBitmap& image, const TIEBitmap* layer) {
  const int w = image.Width(), m = w / 3, r = w % 3;
  // Room for the result plus the 12-column offset. Groups run from right to left and write from
  // column 4 * g + 12, beyond every sample still unread. Without the offset and with r = 2, group
  // 1 would overwrite column 4, which group 0 still needs.
  image.SetWidth(4 * m + 12);
  for (int y = 0; y < image.Height(); ++y) {
    uint8_t* row = image.ScanLine(y);
    for (int g = m - 1; g >= 0; --g)
      for (int c = 0; c < 3; ++c) {
        // The layer is aligned to the right, so surplus columns at its left are ignored; it needs
        // at least m columns and as many rows as the image. The r leftover columns at the image's
        // left are dropped in the same way.
        int rv = layer ? layer->ScanLine(y)[3 * (layer->Width() - m + g) + c] : 0, d[4];
        RefGroup(row[3 * (r + 3 * g) + c], row[3 * (r + 3 * g + 1) + c], row[3 * (r + 3 * g + 2) + c],
                 layer ? &rv : nullptr, d);
        for (int k = 0; k < 4; ++k) row[3 * (4 * g + 12 + k) + c] = uint8_t(d[k]);
      }
    // Moving left in ascending order reads each column before it is overwritten.
    for (int x = 0; x < 4 * m; ++x) std::memcpy(row + 3 * x, row + 3 * (x + 12), 3);
  }
  image.SetWidth(4 * m);
}

void RefHeightStep(TIEBitmap& image, const TIEBitmap* layer) {
  TIEBitmap t = Transpose(image);
  if (layer) {
    TIEBitmap lt = Transpose(*layer);
    // Transposed, the bottom-aligned rows become right-aligned columns.
    RefWidthStep(t, &lt);
  } else {
    RefWidthStep(t, nullptr);
  }
  image = Transpose(t);
}

void RefSmoothBlocks(TIEBitmap& image, int a) {
  const int f = a / 2;
  auto at = [&](int row, int col, int c) -> uint8_t& { return image.ScanLine(row)[3 * col + c]; };
  // The blocks start at odd positions, and the bounds keep the neighbours at i - 1, i + 2, j - 1
  // and j + 2 inside the image. Work is in place, so later blocks see neighbours that are already
  // smoothed; changing the order changes the result.
  for (int i = 1; i < image.Height() - 3; i += 2)
    for (int j = 1; j < image.Width() - 3; j += 2)
      for (int c : {2, 1, 0}) {
        const int ul = at(i, j, c), ur = at(i, j + 1, c), ll = at(i + 1, j, c), lr = at(i + 1, j + 1, c);
        const int e = (ul + ur + ll + lr) >> 2;
        const int hi = Clamp16(e + f), lo = Clamp16(e - f);
        // Only nearly flat blocks are smoothed; a threshold of 0 changes nothing.
        if (!(std::abs(ul - e) < a && std::abs(ur - e) < a && std::abs(ll - e) < a && std::abs(lr - e) < a)) continue;
        // Halfway between the block mean and the mean of two outside neighbours, held within f of
        // the block mean. With a = 8, e = 103 and both neighbours 130, 116 is cut to 107.
        auto v = [&](int vv, int nn) { return uint8_t(std::min(hi, std::max(lo, Clamp16((e + ((vv + nn) >> 1)) >> 1)))); };
        at(i, j, c) = v(at(i - 1, j, c), at(i, j - 1, c));
        at(i, j + 1, c) = v(at(i - 1, j + 1, c), at(i, j + 2, c));
        at(i + 1, j, c) = v(at(i + 2, j, c), at(i, j - 1, c));
        at(i + 1, j + 1, c) = v(at(i + 2, j + 1, c), at(i + 1, j + 2, c));
      }
}

Product MakeProduct(const TIEBitmap& photo, int levels) {
  Product p;
  p.levels = std::clamp(levels, 0, 4);
  // Entry 0 is the level count, 1..4 the width trims and 5..8 the height trims, each 0..3.
  p.table = {};
  p.table[0] = uint8_t(p.levels);
  // Targets from the top level down: for level k the padded target of its width step (before
  // the trim) and of its height step.
  struct Targets {
    TIEBitmap widthTarget, heightTarget;
  };
  std::vector<Targets> t(size_t(p.levels) + 1);
  TIEBitmap current = photo;
  for (int k = p.levels; k >= 1; --k) {
    // Height: transpose, so the width routine serves.
    TIEBitmap padded, down;
    // The rebuild does width before height, so the way down undoes height first.
    p.table[size_t(4 + k)] = uint8_t(DownWidth(Transpose(current), padded, down));
    t[size_t(k)].heightTarget = Transpose(padded);
    TIEBitmap afterWidth = Transpose(down);
    p.table[size_t(k)] = uint8_t(DownWidth(afterWidth, t[size_t(k)].widthTarget, current));
  }
  p.base = current;
  // Forward, computing each layer against the image as the rebuild will have it.
  TIEBitmap img = p.base;
  for (int k = 1; k <= p.levels; ++k) {
    TIEBitmap& lh = p.layers[size_t(2 * k - 2)];
    TIEBitmap& lv = p.layers[size_t(2 * k - 1)];
    lh = WidthLayerFor(img, t[size_t(k)].widthTarget);
    RefWidthStep(img, &lh);
    Crop(img, img.Width() - p.table[size_t(k)], img.Height());
    // Taken after the width trim, because the height step starts from the trimmed image.
    TIEBitmap lvt = WidthLayerFor(Transpose(img), Transpose(t[size_t(k)].heightTarget));
    lv = Transpose(lvt);
    RefHeightStep(img, &lv);
    Crop(img, img.Width(), img.Height() - p.table[size_t(4 + k)]);
  }
  p.levelCode = std::to_string(p.table[0]);
  // Width and height trims alternate here, unlike in the table. An 11 by 10 photo with one level
  // has trims 1 and 2, giving 112000000.
  for (int k = 1; k <= 4; ++k) p.levelCode += std::to_string(p.table[size_t(k)]) + std::to_string(p.table[size_t(4 + k)]);
  return p;
}

bool SaveProductFiles(const Product& p, const std::filesystem::path& dir, const std::string& name, int quality) {
  auto save = [&](const TIEBitmap& b, const std::string& file, const std::u16string& comment) {
    TIEBitmap copy = b;
    auto io = TImageIO::CreateFromBitmap(copy);
    io->Params().JPEG_Quality = quality;
    if (!comment.empty()) {
      io->Params().EXIF_HasEXIFData = true;
      io->Params().EXIF_UserComment = comment;
    }
    try {
      io->SaveToFileJpeg(dir / file);
    } catch (...) {
      return false;
    }
    return !io->Aborting && std::filesystem::exists(dir / file);
  };
  if (!save(p.base, name + ".jpg", {})) return false;
  for (int slot = 1; slot <= 2 * p.levels; ++slot)
    if (!save(p.layers[size_t(slot - 1)], name + "_" + LayerSuffix(slot) + ".jpg", {})) return false;
  TIEBitmap thumb;
  // At most 200 wide and never enlarged: a base of 800 by 600 gives 200 by 150.
  const int tw = std::max(1, std::min(200, p.base.Width()));
  IEResample(p.base, thumb, tw, std::max(1, p.base.Height() * tw / std::max(1, p.base.Width())), rfLanczos3);
  return save(thumb, name + "_tn.jpg", std::u16string(p.levelCode.begin(), p.levelCode.end()));
}

bool Rebuild(const Product& p, TIEBitmap& out, int levels) {
  // A negative count means all the product's levels. After a failure, out does not hold a finished
  // image.
  if (levels < 0) levels = p.levels;
  out = p.base;
  for (int k = 1; k <= levels; ++k)
    if (RebuildLevel(out, p.layers[size_t(2 * k - 2)], p.layers[size_t(2 * k - 1)], p.table[size_t(k)],
                     p.table[size_t(4 + k)]) != TLevelResult::lrOK)
      return false;
  return true;
}

bool LoadPhoto(const std::filesystem::path& file, TIEBitmap& out) {
  // The directory must live until ReadPnm has read the converted file.
  testsupport::TempDir dir;
  const auto ppm = dir / "photo.ppm";
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  std::string cmd;
  if ((ext == ".jpg" || ext == ".jpeg") && testsupport::HaveTool("djpeg"))
    cmd = "djpeg -ppm -outfile " + testsupport::Quote(ppm.string()) + " " + testsupport::Quote(file.string());
  else if (testsupport::HaveTool("convert"))
    cmd = "convert " + testsupport::Quote(file.string() + "[0]") + " -depth 8 -type TrueColor " +
          testsupport::Quote("ppm:" + ppm.string());
  else
    return false;
  if (testsupport::Run(cmd).exitCode != 0) return false;
  testsupport::Pnm pnm;
  // Three channels are required, so a grey JPEG, which djpeg writes as PGM, is refused.
  if (!testsupport::ReadPnm(ppm, pnm) || pnm.channels != 3) return false;
  out.Allocate(pnm.width, pnm.height, ie24RGB);
  for (int y = 0; y < pnm.height; ++y) {
    const uint8_t* s = pnm.data.data() + size_t(y) * size_t(pnm.width) * 3;
    uint8_t* d = out.ScanLine(y);
    for (int x = 0; x < pnm.width; ++x) {  // RGB to the bitmap's B, G, R
      d[3 * x] = s[3 * x + 2];
      d[3 * x + 1] = s[3 * x + 1];
      d[3 * x + 2] = s[3 * x];
    }
  }
  return true;
}

TIEBitmap RandomBitmap(int w, int h, std::mt19937& rng) {
  TIEBitmap b(w, h, ie24RGB);
  std::uniform_int_distribution<int> d(0, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 3 * w; ++x) b.ScanLine(y)[x] = uint8_t(d(rng));
  return b;
}

TIEBitmap SmoothBitmap(int w, int h, std::mt19937& rng) {
  TIEBitmap b(w, h, ie24RGB);
  std::uniform_real_distribution<double> d(0.0, 1.0);
  double fx[3], fy[3], ph[3];
  for (int c = 0; c < 3; ++c) {
    // At most 0.06 radians per pixel, so a wave spans over 100 pixels. With the noise, values stay
    // within 24..230 and are not clipped.
    fx[c] = 0.01 + 0.05 * d(rng);
    fy[c] = 0.01 + 0.05 * d(rng);
    ph[c] = 6.28 * d(rng);
  }
  std::uniform_int_distribution<int> noise(-3, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        b.ScanLine(y)[3 * x + c] =
            uint8_t(Clamp8(int(127.5 + 100 * std::sin(fx[c] * x + ph[c]) * std::cos(fy[c] * y)) + noise(rng)));
  return b;
}

bool SamePixels(const TIEBitmap& a, const TIEBitmap& b) {
  if (a.PixelFormat() != b.PixelFormat() || a.Width() != b.Width() || a.Height() != b.Height()) return false;
  if (a.Width() == 0) return true;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.ScanLine(y), b.ScanLine(y), size_t(a.Width()) * 3) != 0) return false;
  return true;
}

double PsnrOf(const TIEBitmap& a, const TIEBitmap& b) {
  // Copies only the pixel bytes of each row, leaving out any row padding. Both bitmaps must have
  // the same size, as the length is taken from the first.
  std::vector<uint8_t> pa, pb;
  for (int y = 0; y < a.Height(); ++y) {
    pa.insert(pa.end(), a.ScanLine(y), a.ScanLine(y) + 3 * a.Width());
    pb.insert(pb.end(), b.ScanLine(y), b.ScanLine(y) + 3 * b.Width());
  }
  return testsupport::Psnr(pa.data(), pb.data(), pa.size());
}

}  // namespace productgen
