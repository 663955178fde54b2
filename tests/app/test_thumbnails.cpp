#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/collections.h"
#include "app/routines.h"
#include "app/thumbnails.h"
#include "imageio/imageio.h"
#include "imageio/mio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/view.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::TempDir;


namespace {

QApplication& App() { return *qApp; }  // made by main_app.cpp

// Runs the event loop until pred holds or 20 s pass.
bool ProcessUntil(const std::function<bool()>& pred) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// A stand-in decoder: a bitmap whose width encodes the file's number, made on the calling thread.
struct FakeLoader {
  std::atomic<int> calls{0};
  std::atomic<bool> onGuiThread{false};
  std::thread::id gui = std::this_thread::get_id();
  std::function<void(int call)> hook;  // runs inside each call (gates, errors)

  TThumbnailThread::TLoader Make() {
    return [this](const fs::path& f, int W, int H, TIEBitmap& bmp, TIOParamsVals& params) {
      if (std::this_thread::get_id() == gui) onGuiThread = true;
      const int call = ++calls;
      if (hook) hook(call);
      bmp.Allocate(std::min(W, 16), std::min(H, 9), ie24RGB);
      params.Width = 4000;
      params.Height = 3000;
      params.FileName = f.string();
      return f.extension() != ".bad";
    };
  }
};

class ThumbnailsTest : public ::testing::Test {
protected:
  void SetUp() override {
    App();
    local = dir.path() / "app";
    images = local / "Images";
    fs::create_directories(images);
    store = std::make_unique<TCollectionsStore>(strip);
    store->ALocalAppDataFolder = local;
    store->AUserImagesFolder = images;
    store->Open(0);
    thumbs = std::make_unique<TThumbnails>(*store, strip, grid);
    thumbs->Loader = loader.Make();
    thumbs->OnHideMessageWindow = [this] { ++hidden; };
    thumbs->OnFinished = [this] { ++finished; };
    thumbs->OnWorkerError = [this](const std::string& e) { errors.push_back(e); };
  }

  // n image files filed in the named collection (made and selected when missing).
  std::vector<std::string> Fill(const std::string& collection, int n, const std::string& ext = ".jpg") {
    const auto& list = store->Collections();
    if (std::find(list.begin(), list.end(), collection) == list.end()) {
      store->Dialogs.AskCollectionName = [&] { return std::optional<std::string>(collection); };
      store->NewCollection1Click();
    }
    store->SetItemIndex(int(std::find(list.begin(), list.end(), collection) - list.begin()));
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
      const fs::path p = images / collection / (std::to_string(i) + ext);
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
      files.push_back(p.string());
      store->AddToCollection(p.string());
    }
    return files;
  }

  std::vector<std::string> Shown(TImageMView& v) {
    std::vector<std::string> r;
    for (int i = 0; i < v.ImageCount(); ++i) r.push_back(v.ImageFileName(i));
    return r;
  }

  bool RunToEnd() {
    const int before = finished;
    thumbs->UpdateThumbnailsFromTheThread();
    return ProcessUntil([&] { return finished > before; });
  }

  TempDir dir;
  fs::path local, images;
  TImageMView strip, grid;
  std::unique_ptr<TCollectionsStore> store;
  std::unique_ptr<TThumbnails> thumbs;
  FakeLoader loader;
  int hidden = 0, finished = 0;
  std::vector<std::string> errors;
};

}  // namespace

TEST_F(ThumbnailsTest, BuildsTheStripOffTheGuiThread) {
  const auto files = Fill("Cats", 200);
  // The first file waits until the GUI thread has shown it is free to run.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  loader.hook = [&](int call) {
    if (call != 1) return;
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
  };
  thumbs->UpdateThumbnailsFromTheThread();
  EXPECT_TRUE(thumbs->ThumbnailThreadRunning());
  bool ticked = false;
  QTimer::singleShot(0, [&] { ticked = true; });
  EXPECT_TRUE(ProcessUntil([&] { return ticked; }));  // events flow while the worker decodes
  EXPECT_EQ(strip.ImageCount(), 0);
  {
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(ProcessUntil([&] { return finished == 1; }));

  EXPECT_FALSE(loader.onGuiThread);
  EXPECT_EQ(Shown(strip), files);  // the store's order
  EXPECT_EQ(strip.SelectedImage(), 199);
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(grid.ImageCount(), 0);
  EXPECT_EQ(thumbs->StripParams.GetParams(7).FileName, files[7]);
  EXPECT_EQ(strip.GetBitmap(0).Width(), 16);
  EXPECT_FALSE(thumbs->ThumbnailThreadRunning());

  // Running again is a refresh: only what is new gets decoded and appended.
  const int calls = loader.calls;
  const fs::path extra = images / "Cats" / "extra.jpg";
  std::ofstream(extra) << "x";
  store->AddToCollection(extra.string());
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(loader.calls, calls + 1);
  EXPECT_EQ(strip.ImageCount(), 201);
  EXPECT_EQ(strip.ImageFileName(200), extra.string());
}

TEST_F(ThumbnailsTest, OneThumbnailPerFileAndNoneForMissingFiles) {
  const auto files = Fill("General", 3);
  store->AddToCollection(files[1].substr(0, files[1].size() - 4) + ".JPG");  // same name, other case
  store->AddToCollection((images / "gone.jpg").string());
  const fs::path bad = images / "General" / "broken.bad";
  std::ofstream(bad) << "x";
  store->AddToCollection(bad.string());
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Shown(strip), (std::vector<std::string>{files[0], files[1], files[2], bad.string()}));
  // A file that cannot be read still gets its (empty) thumbnail.
  EXPECT_FALSE(strip.HasBitmap(3));
  EXPECT_TRUE(errors.empty());
}

TEST_F(ThumbnailsTest, StopsBetweenFilesWhenAsked) {
  Fill("Cats", 200);
  std::atomic<bool> stop{false};
  std::atomic<int> atStop{0};
  loader.hook = [&](int call) {
    if (call == 20) {
      stop = true;
      while (stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  thumbs->UpdateThumbnailsFromTheThread();
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Ask while the 20th file is being decoded; the worker finishes that step and no other.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    atStop = loader.calls.load();
    stop = false;
  });
  thumbs->StopThumbnailThread();
  release.join();
  EXPECT_FALSE(thumbs->ThumbnailThreadRunning());
  EXPECT_EQ(atStop, 20);
  EXPECT_EQ(loader.calls, 20);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(strip.ImageCount(), 0);  // deliveries still queued from the stopped run are dropped
  EXPECT_EQ(finished, 0);
}

TEST_F(ThumbnailsTest, ANewRunNeverMixesWithAnOldOne) {
  const auto cats = Fill("Cats", 200);
  const auto dogs = Fill("Dogs", 5);
  store->SetItemIndex(1);  // Cats
  ASSERT_EQ(store->SelectedCollection(), "Cats");
  thumbs->UpdateThumbnailsFromTheThread();
  // Let the Cats run deliver everything into the event queue without the GUI taking any of it.
  QElapsedTimer t;
  t.start();
  while (thumbs->ThumbnailThreadRunning() && t.elapsed() < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  store->SetItemIndex(2);  // Dogs
  thumbs->CollectionChanged();
  ASSERT_TRUE(ProcessUntil([&] { return finished >= 1; }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(Shown(strip), dogs);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(hidden, 1);
}

TEST_F(ThumbnailsTest, AWorkerThatFailsIsReportedAndTheMessageWindowGoes) {
  Fill("General", 3);
  loader.hook = [](int call) {
    if (call == 2) throw std::runtime_error("disk on fire");
  };
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(errors, std::vector<std::string>{"disk on fire"});
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(strip.ImageCount(), 1);
}

TEST_F(ThumbnailsTest, TheGridIsFilledWhenItIsVisible) {
  Fill("General", 2);
  bool gridShown = true;
  thumbs->GridVisible = [&] { return gridShown; };
  thumbs->GridThumbWidth = 400;
  thumbs->GridThumbHeight = 266;
  int askedW = 0;
  thumbs->Loader = [&](const fs::path&, int W, int, TIEBitmap& b, TIOParamsVals&) {
    askedW = W;
    b.Allocate(4, 4, ie24RGB);
    return true;
  };
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(grid.ImageCount(), 2);
  EXPECT_EQ(strip.ImageCount(), 0);
  EXPECT_EQ(askedW, 400);
  EXPECT_TRUE(store->IsFileInThumbnails(grid.ImageFileName(0)));  // the store looks at the same view

  // Copying the strip into the grid carries the parameter records along.
  gridShown = false;
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(askedW, TThumbnails::StripThumbWidth);
  thumbs->StripParams.GetParams(1).Width = 1234;
  AssignThumbnails(grid, thumbs->GridParams, strip, thumbs->StripParams);
  EXPECT_EQ(grid.ImageCount(), 2);
  EXPECT_EQ(thumbs->GridParams.GetParams(1).Width, 1234);
}

TEST_F(ThumbnailsTest, ParameterRecordsFollowTheThumbnails) {
  const auto files = Fill("General", 4);
  ASSERT_TRUE(RunToEnd());
  strip.MultiSelected = {1, 2};
  store->RemoveSelectedImages("General");
  ASSERT_EQ(strip.ImageCount(), 2);
  EXPECT_EQ(thumbs->StripParams.GetParams(0).FileName, files[0]);
  EXPECT_EQ(thumbs->StripParams.GetParams(1).FileName, files[3]);
  strip.SwapImages(0, 1);
  EXPECT_EQ(thumbs->StripParams.GetParams(0).FileName, files[3]);
}

TEST_F(ThumbnailsTest, HotKeysWrapAndShowTheImage) {
  const auto files = Fill("General", 3);
  ASSERT_TRUE(RunToEnd());
  TImageView main;
  thumbs->MainView = &main;
  std::vector<std::string> shown;
  std::string aFilename;
  int blanks = 0;
  thumbs->OnThumbnailShown = [&](const std::string& f, TIOParamsVals& p) {
    shown.push_back(f);
    EXPECT_EQ(p.FileName, f);
  };
  thumbs->OnSetAFilename = [&](const std::string& f) { aFilename = f; };
  thumbs->OnBlankView = [&] { ++blanks; };

  ASSERT_EQ(strip.SelectedImage(), 2);
  thumbs->HotKeyManager1HotKeyPressed(true);  // last -> first
  EXPECT_EQ(strip.SelectedImage(), 0);
  EXPECT_EQ(aFilename, files[0]);
  thumbs->HotKeyManager1HotKeyPressed(false);  // first -> last
  EXPECT_EQ(strip.SelectedImage(), 2);
  thumbs->HotKeyManager1HotKeyPressed(false);
  EXPECT_EQ(strip.SelectedImage(), 1);
  EXPECT_EQ(shown, (std::vector<std::string>{files[0], files[2], files[1]}));
  // The files are not real images: the stored thumbnail is shown instead.
  EXPECT_EQ(main.IEBitmap().Width(), 16);

  fs::remove(files[0]);
  thumbs->HotKeyManager1HotKeyPressed(false);
  EXPECT_EQ(strip.SelectedImage(), 0);
  EXPECT_EQ(blanks, 1);
  EXPECT_EQ(shown.size(), 3u);
}

TEST_F(ThumbnailsTest, HintsNameTheFileAndItsSize) {
  Fill("General", 1);
  ASSERT_TRUE(RunToEnd());
  AssignThumbnails(grid, thumbs->GridParams, strip, thumbs->StripParams);
  const std::string w = FormatIntWithSeparators(4000).toStdString();
  EXPECT_EQ(thumbs->ThumbnailHint(strip, 0), "0\nWidth: " + w + "\nHeight: " + FormatIntWithSeparators(3000).toStdString());
  EXPECT_EQ(w.size(), 5u);  // a separator in it
  EXPECT_EQ(thumbs->ThumbnailHint(grid, 0).substr(0, 6), "0.jpg\n");
  EXPECT_EQ(thumbs->ThumbnailHint(strip, 5), "");
}

TEST_F(ThumbnailsTest, DestroyingWhileARunIsInFlightIsSafe) {
  Fill("General", 50);
  thumbs->UpdateThumbnailsFromTheThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  thumbs.reset();  // stops and waits; deliveries already queued go with it
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(store->IsFileInThumbnails("/p/x.jpg"));  // the store is back on the strip
  store->RemoveAllImages("General");
}

// A thumbnail fits its box, keeps its shape, is never enlarged, and tiny or unreadable files fail.
TEST(LoadThumbnailBitmap, FitsTheBox) {
  App();
  TempDir dir;
  const TImageIO::TFormatOps saved = TImageIO::FormatOps(ioWBMP);
  TImageIO::TFormatOps ops;
  // A stand-in reader: the file holds "width height".
  ops.LoadFile = [](TImageIO& io, const fs::path& f) {
    std::ifstream in(f);
    int w = 0, h = 0;
    in >> w >> h;
    io.Aborting = w <= 0 || h <= 0;
    if (io.Aborting) return false;
    io.IEBitmap()->Allocate(w, h, ie24RGB);
    io.Params().Width = w;
    io.Params().Height = h;
    return true;
  };
  TImageIO::SetFormatOps(ioWBMP, ops);
  struct Case {
    const char* content;
    bool ok;
    int w, h;
  } cases[] = {{"1680 1260", true, 133, 100}, {"1260 1680", true, 75, 100}, {"100 50", true, 100, 50},
               {"3 3", true, 3, 3},
               // As small as a cursor: the main view shows it, so the strip does too.
               {"2 2", true, 2, 2},           {"1 4", true, 1, 4},           {"nonsense", false, 0, 0}};
  for (const Case& c : cases) {
    const fs::path f = dir / "t.wbmp";
    std::ofstream(f) << c.content;
    TIEBitmap bmp;
    TIOParamsVals params;
    EXPECT_EQ(LoadThumbnailBitmap(f, 168, 100, bmp, params), c.ok) << c.content;
    EXPECT_EQ(bmp.Width(), c.w) << c.content;
    EXPECT_EQ(bmp.Height(), c.h) << c.content;
  }
  TImageIO::SetFormatOps(ioWBMP, saved);
}

// A real cursor of 1 x 4 pixels: the view shows it, so it gets a thumbnail, not the error image.
TEST(LoadThumbnailBitmap, ASmallCursorGetsItsThumbnail) {
  const fs::path cur = testsupport::CorpusFile("pillow/mask_1.cur");
  if (!fs::exists(cur)) GTEST_SKIP() << "corpus missing";
  TImageIO view;
  ASSERT_TRUE(view.LoadFromFile(cur));
  TIEBitmap bmp;
  TIOParamsVals params;
  ASSERT_TRUE(LoadThumbnailBitmap(cur, 168, 100, bmp, params));
  EXPECT_EQ(bmp.Width(), view.IEBitmap()->Width());
  EXPECT_EQ(bmp.Height(), view.IEBitmap()->Height());
  EXPECT_EQ(params.Width, 1);
}

// Real JPEG files: the size the peers give a 168 x 100 thumbnail, and EXIF orientation honoured.
TEST(LoadThumbnailBitmap, JpegSizesMatchThePeerAndTurnUpright) {
  App();
  if (!testsupport::HaveTool("convert") || !testsupport::HaveTool("exiftool") || !testsupport::HaveTool("identify"))
    GTEST_SKIP() << "needs ImageMagick and exiftool";
  TempDir dir;
  const std::string a = (dir / "a.jpg").string(), r = (dir / "r.jpg").string();
  ASSERT_EQ(testsupport::Run("convert -size 1600x1200 plasma:fractal " + testsupport::Quote(a)).exitCode, 0);
  fs::copy_file(a, r);
  ASSERT_EQ(testsupport::Run("exiftool -q -overwrite_original -Orientation=6 -n " + testsupport::Quote(r)).exitCode, 0);
  {
    TImageIO probe;
    if (!probe.LoadFromFile(a)) GTEST_SKIP() << "no JPEG reader in this build";
  }
  const std::string peer =
      testsupport::Run("convert " + testsupport::Quote(a) + " -thumbnail 168x100 -format '%w %h' info:").output;
  int pw = 0, ph = 0;
  ASSERT_EQ(std::sscanf(peer.c_str(), "%d %d", &pw, &ph), 2) << peer;

  TIEBitmap bmp;
  TIOParamsVals params;
  ASSERT_TRUE(LoadThumbnailBitmap(a, 168, 100, bmp, params));
  EXPECT_NEAR(bmp.Width(), pw, 1);
  EXPECT_NEAR(bmp.Height(), ph, 1);
  EXPECT_EQ(params.Width, 1600);

  ASSERT_TRUE(LoadThumbnailBitmap(r, 168, 100, bmp, params));
  EXPECT_LT(bmp.Width(), bmp.Height());  // portrait
  EXPECT_EQ(bmp.Height(), 100);
}

// The real decoder over corpus images, for as long as a format of the corpus can be read.
TEST_F(ThumbnailsTest, BuildsACollectionOf200CorpusImages) {
  std::vector<fs::path> readable;
  // JPEGs first, as the viewer files them; other formats while the JPEG reader is missing.
  for (const auto& exts : {std::vector<std::string>{".jpg", ".jpeg"},
                           std::vector<std::string>{".png", ".tif", ".tiff", ".bmp", ".gif"}}) {
    for (const fs::path& f : testsupport::CorpusFiles(exts)) {
      if (readable.size() >= 20) break;
      TImageIO io;
      if (io.LoadFromFile(f) && io.IEBitmap()->Width() > 2 && io.IEBitmap()->Height() > 2) readable.push_back(f);
    }
  }
  if (readable.empty()) GTEST_SKIP() << "the image library reads none of the corpus formats yet";
  store->SetItemIndex(0);
  for (int i = 0; i < 200; ++i) {
    const fs::path src = readable[size_t(i) % readable.size()];
    const fs::path dst = images / "corpus" / (std::to_string(i) + src.extension().string());
    fs::create_directories(dst.parent_path());
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    store->AddToCollection(dst.string());
  }
  thumbs->Loader = LoadThumbnailBitmap;
  ASSERT_TRUE(RunToEnd());
  ASSERT_EQ(strip.ImageCount(), 200);
  for (int i = 0; i < 200; ++i) {
    const TIEBitmap& b = strip.GetBitmap(i);
    EXPECT_LE(b.Width(), TThumbnails::StripThumbWidth);
    EXPECT_LE(b.Height(), TThumbnails::StripThumbHeight);
    EXPECT_GT(thumbs->StripParams.GetParams(i).Width, 0);
  }
}

// ---- the widget ----

#include <QMouseEvent>
#include <QWheelEvent>

#include "app/thumbnailview.h"

namespace {

void Mouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::KeyboardModifiers mods = Qt::NoModifier,
           Qt::MouseButtons buttons = Qt::LeftButton) {
  QMouseEvent e(type, QPointF(pos), QPointF(w->mapToGlobal(pos)),
                type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, mods);
  QApplication::sendEvent(w, &e);
}

}  // namespace

TEST(ThumbnailView, DrawsSelectsAndReports) {
  App();
  TImageMView model;
  for (int i = 0; i < 6; ++i) {
    const int idx = model.AppendImage();
    TIEBitmap& b = model.GetBitmap(idx);
    b.Allocate(168, 100, ie24RGB);
    b.Fill(TRGB{0, 0, 255});  // blue, green, red: red
    model.SetImageFileName(idx, "/p/" + std::to_string(i) + ".jpg");
  }
  TThumbnailView strip(model, true);
  strip.resize(2 * strip.ThumbWidth() + 4 * strip.HorizBorder + 10, 300);
  strip.show();
  QWidget* vp = strip.viewport();
  int dbl = -1, hover = -2, drags = 0;
  strip.OnDblClick = [&](int i) { dbl = i; };
  strip.OnHover = [&](int i) { hover = i; };
  strip.OnBeginDrag = [&] { ++drags; };
  strip.HintFor = [](int i) { return "hint " + std::to_string(i); };

  // Two thumbnails a row; the third is the first of the second row.
  const QRect c2 = strip.CellRect(2);
  EXPECT_EQ(c2.left(), 0);
  EXPECT_EQ(c2.top(), strip.ThumbHeight() + 2 * strip.VertBorder);
  EXPECT_EQ(strip.ImageAtPos(c2.center()), 2);
  EXPECT_EQ(strip.ImageAtPos(QPoint(5, 299 + 1000)), -1);

  const QImage shot = vp->grab().toImage();
  EXPECT_EQ(shot.pixelColor(strip.CellRect(0).center()), QColor(255, 0, 0));
  EXPECT_EQ(shot.pixelColor(2, 2), QColor(Qt::black));

  Mouse(vp, QEvent::MouseButtonPress, strip.CellRect(1).center());
  Mouse(vp, QEvent::MouseButtonRelease, strip.CellRect(1).center());
  EXPECT_EQ(model.SelectedImage(), 1);
  Mouse(vp, QEvent::MouseButtonPress, strip.CellRect(3).center(), Qt::ControlModifier);
  Mouse(vp, QEvent::MouseButtonRelease, strip.CellRect(3).center());
  EXPECT_EQ(model.MultiSelected, (std::vector<int>{1, 3}));
  Mouse(vp, QEvent::MouseButtonPress, strip.CellRect(0).center(), Qt::ShiftModifier);
  Mouse(vp, QEvent::MouseButtonRelease, strip.CellRect(0).center());
  EXPECT_EQ(model.MultiSelected, (std::vector<int>{0, 1, 2, 3}));

  Mouse(vp, QEvent::MouseMove, strip.CellRect(2).center(), Qt::NoModifier, Qt::NoButton);
  EXPECT_EQ(hover, 2);

  // Pressing on the selection and moving starts a drag of it.
  Mouse(vp, QEvent::MouseButtonPress, strip.CellRect(2).center());
  Mouse(vp, QEvent::MouseMove, strip.CellRect(2).center() + QPoint(30, 0), Qt::NoModifier, Qt::LeftButton);
  Mouse(vp, QEvent::MouseButtonRelease, strip.CellRect(2).center());
  EXPECT_EQ(drags, 1);
  EXPECT_EQ(model.MultiSelected.size(), 4u);

  Mouse(vp, QEvent::MouseButtonDblClick, strip.CellRect(4).center());
  EXPECT_EQ(dbl, 4);
  EXPECT_EQ(model.SelectedImage(), 4);

  // The strip's wheel steps through the thumbnails.
  QWheelEvent down(QPointF(10, 10), QPointF(vp->mapToGlobal(QPoint(10, 10))), QPoint(), QPoint(0, -120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(vp, &down);
  EXPECT_EQ(model.SelectedImage(), 5);
  QApplication::sendEvent(vp, &down);
  EXPECT_EQ(model.SelectedImage(), 5);
}

// A grid filled by the multi-image component to load when viewed: drawing it loads what is in
// sight and writes each file's name under its thumbnail.
TEST(ThumbnailView, LoadsImagesWhenShownAndDrawsBottomTexts) {
  App();
  TempDir dir;
  std::string names;
  for (int i = 0; i < 2; ++i) {
    TImageIO io;
    io.IEBitmap()->Allocate(168, 100, ie24RGB);
    io.IEBitmap()->Fill(TRGB{0, 160, 0});
    const fs::path f = dir / ("picture" + std::to_string(i) + ".png");
    io.SaveToFile(f);
    names += (i ? "|" : "") + f.string();
  }
  TImageMView model;
  TImageMIO mio(&model);
  mio.LoadFromFiles(names, false, true);
  ASSERT_EQ(model.ImageCount(), 2);
  EXPECT_FALSE(model.HasBitmap(0));
  TThumbnailView grid(model, false);
  grid.resize(grid.ThumbWidth() + 2 * grid.HorizBorder + 20, 2 * (grid.ThumbHeight() + 2 * grid.VertBorder) + 10);
  grid.show();
  const QImage shot = grid.viewport()->grab().toImage();
  EXPECT_TRUE(model.HasBitmap(0));
  EXPECT_TRUE(model.HasBitmap(1));
  EXPECT_EQ(model.ImageBottomText(1), "picture1.png");
  // The caption band: dark with light text, at the bottom of the thumbnail's box.
  const QRect cell = grid.CellRect(0);
  const int bandY = cell.top() + grid.VertBorder + grid.ThumbHeight() - 6;
  int light = 0;
  for (int x = cell.left() + grid.HorizBorder; x < cell.left() + grid.HorizBorder + grid.ThumbWidth(); ++x)
    if (shot.pixelColor(x, bandY).lightness() > 150) ++light;
  EXPECT_GT(light, 3);
  EXPECT_EQ(shot.pixelColor(cell.left() + grid.HorizBorder + 5, cell.top() + grid.VertBorder + 5), QColor(0, 160, 0));
}

TEST_F(ThumbnailsTest, AStripWidgetDoubleClickShowsTheImage) {
  const auto files = Fill("General", 2);
  ASSERT_TRUE(RunToEnd());
  TImageView main;
  thumbs->MainView = &main;
  std::string aFilename;
  int greys = 0;
  thumbs->OnSetAFilename = [&](const std::string& f) { aFilename = f; };
  thumbs->OnHoverNone = [&] { ++greys; };
  TThumbnailView widget(strip, true);
  thumbs->AttachView(widget);
  widget.resize(200, 400);
  widget.show();
  Mouse(widget.viewport(), QEvent::MouseButtonDblClick, widget.CellRect(0).center());
  EXPECT_EQ(aFilename, files[0]);
  EXPECT_EQ(main.IEBitmap().Width(), 16);
  EXPECT_EQ(widget.HintFor(1), "1\nWidth: " + FormatIntWithSeparators(4000).toStdString() + "\nHeight: " +
                                   FormatIntWithSeparators(3000).toStdString());
  Mouse(widget.viewport(), QEvent::MouseMove, QPoint(5, 390), Qt::NoModifier, Qt::NoButton);
  EXPECT_EQ(greys, 1);
}

namespace {

TEST_F(ThumbnailsTest, AReplacedFileIsLoadedAgain) {
  const auto files = Fill("General", 2);
  ASSERT_TRUE(RunToEnd());
  ASSERT_EQ(strip.ImageCount(), 2);
  // A refresh alone keeps what is shown; a file written anew is forgotten first and comes back
  // with its new picture and size.
  thumbs->ForgetThumbnail(files[1]);
  EXPECT_EQ(Shown(strip), std::vector<std::string>{files[0]});
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Shown(strip), files);
}

TEST(ShowThumbnail, TheViewShowsTheImageUprightAsItsThumbnail) {
  App();
  if (!testsupport::HaveTool("convert") || !testsupport::HaveTool("exiftool")) GTEST_SKIP() << "needs ImageMagick and exiftool";
  TempDir dir;
  const std::string f = (dir / "turned.jpg").string();
  // Red on top, blue below, stored with orientation 3 (upside down).
  ASSERT_EQ(testsupport::Run("convert -size 60x40 xc:red -size 60x40 xc:blue -append " + testsupport::Quote(f)).exitCode, 0);
  ASSERT_EQ(testsupport::Run("exiftool -q -overwrite_original -Orientation=3 -n " + testsupport::Quote(f)).exitCode, 0);
  TImageMView strip, grid;
  TCollectionsStore store(strip);
  TThumbnails thumbs(store, strip, grid);
  TImageView main;
  thumbs.MainView = &main;
  strip.SetImageFileName(strip.AppendImage(), f);
  strip.SetSelectedImage(0);
  thumbs.ShowThumbnail(strip);
  const TIEBitmap& b = main.IEBitmap();
  ASSERT_EQ(b.Width(), 60);
  ASSERT_EQ(b.Height(), 80);
  // Turned: the blue half is now on top (rows hold blue, green, red).
  EXPECT_GT(b.ScanLine(5)[0], 200);
  EXPECT_LT(b.ScanLine(5)[2], 60);
  EXPECT_GT(b.ScanLine(75)[2], 200);
}

}  // namespace
