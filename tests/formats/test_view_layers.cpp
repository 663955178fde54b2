// A view's layer list through the front end: PSD layers loaded into it and saved from it (checked
// with Pillow's PSD layer reader), and the layered-image file with the layers' display values.
#include <gtest/gtest.h>

#include <sstream>

#include "formats/psd/psd.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/streams.h"
#include "platform/view.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

struct LayerSpec {
  const char* name;
  int x, y, w, h;
  TRGB colour;
  double opacity;
  bool visible;
};
const LayerSpec kLayers[] = {
    {"Background", 0, 0, 40, 30, TRGB{200, 200, 200}, 1.0, true},
    {"Red square", 5, 4, 16, 12, TRGB{0, 0, 255}, 0.5, true},
    {"Blue", 20, 15, 10, 10, TRGB{255, 0, 0}, 1.0, false},
};

void FillView(TImageView& v) {
  for (const LayerSpec& s : kLayers) {
    TIELayer& l = v.Layer(v.LayersAdd());
    l.Name = s.name;
    l.PosX = s.x;
    l.PosY = s.y;
    l.Opacity = s.opacity;
    l.Visible = s.visible;
    l.Bitmap.Allocate(s.w, s.h, ie24RGB);
    l.Bitmap.Fill(s.colour);
    TIEBitmap& a = l.Bitmap.AlphaChannel();
    a.Fill(TRGB{255, 255, 255});
    a.ScanLine(0)[0] = 0;  // one transparent corner shows the alpha channel travels
  }
  v.LayersMerge();
}

void ExpectLayersAsBuilt(TImageView& v) {
  ASSERT_EQ(v.LayersCount(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const LayerSpec& s = kLayers[i];
    TIELayer& l = v.Layer(i);
    EXPECT_EQ(l.Name, s.name);
    EXPECT_EQ(l.PosX, s.x);
    EXPECT_EQ(l.PosY, s.y);
    EXPECT_EQ(l.Bitmap.Width(), s.w);
    EXPECT_EQ(l.Bitmap.Height(), s.h);
    EXPECT_NEAR(l.Opacity, s.opacity, 0.01);
    EXPECT_EQ(l.Visible, s.visible);
    EXPECT_EQ(l.Bitmap.GetPixelRGB(s.w / 2, s.h / 2), s.colour);
    ASSERT_TRUE(l.Bitmap.HasAlphaChannel());
    EXPECT_EQ(l.Bitmap.AlphaChannel().ScanLine(0)[0], 0);
    EXPECT_EQ(l.Bitmap.AlphaChannel().ScanLine(1)[1], 255);
  }
}

// Pillow's view of a PSD: one line per layer "name|left,top,right,bottom|mode". (Its layer pixels
// are not compared: it assumes the colour channels come before alpha, which is not the order
// layered documents use; the pixels are checked by the round trip here and by the PSD tests.)
std::string PillowLayers(const fs::path& psd) {
  const std::string py =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
      "for layer in im.layers:\n"
      "    print(layer[0] + '|' + ','.join(map(str, layer[2])) + '|' + str(layer[1]))\n";
  auto r = testsupport::Run("/usr/bin/python3 -c " + Quote(py) + " " + Quote(psd.string()) + " 2>&1");
  return r.exitCode == 0 ? r.output : "failed: " + r.output;
}

bool HavePillow() { return Run("/usr/bin/python3 -c 'import PIL.PsdImagePlugin' 2>/dev/null").exitCode == 0; }

}  // namespace

TEST(ViewLayers, PsdLayersGoIntoTheViewAndBackOut) {
  TempDir dir;
  TImageView built;
  FillView(built);
  TImageIO saver;
  saver.SetAttachedImage(&built);
  // A progress handler may repaint the view while its layers are written: they stay in place.
  int progressCalls = 0, emptyPlaces = 0;
  saver.OnProgress = [&](void*, int) {
    ++progressCalls;
    for (const auto& l : built.Layers) emptyPlaces += !l;
  };
  const fs::path first = dir / "three.psd", again = dir / "again.psd";
  saver.SaveToFile(first);
  ASSERT_FALSE(saver.Aborting);
  EXPECT_GT(progressCalls, 1);
  EXPECT_EQ(emptyPlaces, 0);

  std::string expected;
  for (const LayerSpec& s : kLayers)
    expected += std::string(s.name) + "|" + std::to_string(s.x) + "," + std::to_string(s.y) + "," +
                std::to_string(s.x + s.w) + "," + std::to_string(s.y + s.h) + "|RGBA\n";
  if (HavePillow()) {
    EXPECT_EQ(PillowLayers(first), expected);
  }

  // Loaded into another view's layer list (replacing what it held), then saved back.
  TImageView loaded;
  loaded.LayersAdd();
  TImageIO io;
  io.SetAttachedImage(&loaded);
  io.Params().PSD_LoadLayers = true;
  ASSERT_TRUE(io.LoadFromFile(first));
  ExpectLayersAsBuilt(loaded);
  EXPECT_EQ(loaded.IEBitmap().Width(), 40);  // the document's merged picture
  io.SaveToFile(again);
  ASSERT_FALSE(io.Aborting);
  if (HavePillow()) {
    EXPECT_EQ(PillowLayers(again), expected);
  }

  // Without PSD_LoadLayers only the merged picture is loaded; the view's layers stay.
  TImageView plain;
  TImageIO pio;
  pio.SetAttachedImage(&plain);
  ASSERT_TRUE(pio.LoadFromFile(again));
  EXPECT_EQ(plain.LayersCount(), 0);
  EXPECT_EQ(plain.IEBitmap().Width(), 40);
}

TEST(ViewLayers, LayeredFileKeepsEveryLayerWithItsDisplayValues) {
  TempDir dir;
  TImageView built;
  FillView(built);
  built.Layer(1).Bitmap.ChannelOffset[0] = -12;
  built.Layer(1).Bitmap.ChannelOffset[3] = 40;
  built.Layer(1).Bitmap.EnableChannelOffset = true;
  built.Layer(1).Bitmap.Contrast = 25;
  TImageIO saver;
  saver.SetAttachedImage(&built);
  const fs::path file = dir / "three.lyr";
  saver.SaveToFile(file);
  ASSERT_FALSE(saver.Aborting);

  TImageView loaded;
  TImageIO io;
  io.SetAttachedImage(&loaded);
  ASSERT_TRUE(io.LoadFromFile(file));
  ExpectLayersAsBuilt(loaded);
  EXPECT_EQ(io.Params().ImageCount(), 3);
  const TIEBitmap& b = loaded.Layer(1).Bitmap;
  EXPECT_EQ(b.ChannelOffset[0], -12);
  EXPECT_EQ(b.ChannelOffset[3], 40);
  EXPECT_TRUE(b.EnableChannelOffset);
  EXPECT_EQ(b.Contrast, 25);
  EXPECT_EQ(loaded.Layer(0).Bitmap.Contrast, 0);
  // The view shows the layers merged: grey background, the half-opaque red over it, no hidden blue.
  EXPECT_EQ(loaded.IEBitmap().Width(), 40);
  EXPECT_EQ(loaded.IEBitmap().GetPixelRGB(2, 2), (TRGB{200, 200, 200}));
  const TRGB mid = loaded.IEBitmap().GetPixelRGB(12, 10);
  EXPECT_NEAR(mid.r, 228, 2);
  EXPECT_NEAR(mid.b, 100, 2);
  EXPECT_EQ(loaded.IEBitmap().GetPixelRGB(25, 20), (TRGB{200, 200, 200}));

  // Without a view the file still gives one layer as the picture.
  TImageIO single;
  single.Params().SetImageIndex(1);
  ASSERT_TRUE(single.LoadFromFile(file));
  EXPECT_EQ(single.IEBitmap()->Width(), 16);
}

// A document whose first layer does not cover it from (0, 0) (an offset or smaller layer, a group
// marker or an empty layer) gets a transparent background in the view that keeps its size; a
// save writes the document's own layers on a canvas of that size, without the background. Layers
// without pixels go into the view and out again, to PSD and to the layered-image file.
TEST(ViewLayers, FirstLayerNotCoveringTheDocumentKeepsItsSizeAndLayers) {
  struct Spec {
    const char* name;
    int x, y, w, h, mark;
  };
  const std::vector<std::vector<Spec>> docs = {
      {{"offset", 3, 2, 5, 4, 0}, {"top", 0, 0, 6, 6, 0}},
      {{"small", 0, 0, 4, 4, 0}},
      {{"</Layer group>", 0, 0, 0, 0, 3}, {"inside", 1, 1, 8, 5, 0}, {"empty", 0, 0, 0, 0, 0}, {"Group", 0, 0, 0, 0, 1}},
  };
  TempDir dir;
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.front().name);
    TImageView built;
    for (const Spec& s : doc) {
      TIELayer& l = built.Layer(built.LayersAdd());
      l.Name = s.name;
      l.PosX = s.x;
      l.PosY = s.y;
      l.GroupMark = s.mark;
      if (s.w > 0) {
        l.Bitmap.Allocate(s.w, s.h, ie24RGB);
        l.Bitmap.Fill(TRGB{10, 200, 30});
      }
    }
    // The document is 12 x 9: the merged picture written with the layers.
    TIEBitmap merged;
    MergeLayers(built.Layers, 12, 9, merged);
    const fs::path first = dir / "first.psd", again = dir / "again.psd", lyr = dir / "again.lyr";
    {
      TMemoryStream m;
      bool aborting = false;
      TProgressRec pr(aborting);
      TIOParamsVals p;
      EncodePsdStream(m, p, pr, built.Layers, &merged);
      ASSERT_FALSE(aborting);
      WriteFileBytes(first, m.Bytes());
    }
    TImageView loaded;
    TImageIO io;
    io.SetAttachedImage(&loaded);
    io.Params().PSD_LoadLayers = true;
    ASSERT_TRUE(io.LoadFromFile(first));
    ASSERT_EQ(loaded.LayersCount(), int(doc.size()) + 1);
    EXPECT_TRUE(loaded.Layer(0).Locked);
    EXPECT_EQ(loaded.IEBitmap().Width(), 12);
    // The background is left out of the save; a repaint meanwhile finds no empty place.
    int emptyPlaces = 0;
    io.OnProgress = [&](void*, int) {
      for (const auto& l : loaded.Layers) emptyPlaces += !l;
    };
    io.SaveToFile(again);
    ASSERT_FALSE(io.Aborting);
    EXPECT_EQ(emptyPlaces, 0);
    ASSERT_EQ(loaded.LayersCount(), int(doc.size()) + 1);
    EXPECT_TRUE(loaded.Layer(0).Locked);
    io.OnProgress = nullptr;
    io.SaveToFile(lyr);
    ASSERT_FALSE(io.Aborting);

    TIELayerList back;
    TIOParamsVals p;
    bool aborting = false;
    TProgressRec pr(aborting);
    TIEBitmap flat;
    TIEWideFileStream s(again, fmOpenRead);
    DecodePsdStream(s, &flat, p, &back, true, pr);
    ASSERT_FALSE(aborting);
    EXPECT_EQ(p.Width, 12);
    EXPECT_EQ(p.Height, 9);
    ASSERT_EQ(back.size(), doc.size());
    for (size_t i = 0; i < doc.size(); ++i) {
      EXPECT_EQ(back[i]->Name, doc[i].name);
      EXPECT_EQ(back[i]->PosX, doc[i].x);
      EXPECT_EQ(back[i]->Bitmap.Width(), doc[i].w);
      EXPECT_EQ(back[i]->GroupMark, doc[i].mark);
    }

    TImageView fromLyr;
    TImageIO lio;
    lio.SetAttachedImage(&fromLyr);
    ASSERT_TRUE(lio.LoadFromFile(lyr));
    EXPECT_EQ(fromLyr.LayersCount(), int(doc.size()) + 1);
  }
}
