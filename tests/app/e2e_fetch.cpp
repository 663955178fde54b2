// Product fetches end to end: a product made from a corpus photo, stored in buckets of a local
// S3-compatible server (which checks signatures) and in a site's web folders on a local HTTP
// server, a gatekeeper on a local HTTP server; dropped links are routed, fetched, rebuilt, saved
// and filed in a real collections store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include "app/collections.h"
#include "app/downloads.h"
#include "app/downloads_roads.h"
#include "app/mainwindow.h"
#include "app/platform/connection.h"
#include "app/startup.h"
#include "app/links.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/view.h"
#include "productgen.h"
#include "test_httpservers.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testservers::TestHttpServer;
using namespace std::chrono_literals;

namespace {

QApplication& App() { return *qApp; }  // made by main_app.cpp

// The bytes go over unchanged, embedded zeros included, so a JPEG read this way can serve as a
// bucket object or an HTTP body.
std::string ReadText(const fs::path& p) {
  auto b = testsupport::ReadFileBytes(p);
  return std::string(b.begin(), b.end());
}

// The product pieces as the service stores them, made once for all tests.
struct ProductFiles {
  testsupport::TempDir dir;
  productgen::Product product;
  productgen::Product three;  // a product of three levels, in "three/"
  // Built from the decoded JPEGs and not from the product in memory: JPEG is lossy, and only a
  // rebuild from the very bytes the servers hand out can match a fetched image pixel for pixel.
  TIEBitmap expected;  // the rebuild of the decoded JPEG pieces
  // Stays false when the photo is missing or a save, load or rebuild fails; SetUp then skips the
  // tests.
  bool ok = false;
  std::string Piece(int slot) const {  // slot numbering of the fetch
    if (slot == kThumbnailSlot) return ReadText(dir / "p_tn.jpg");
    if (slot == kBaseSlot) return ReadText(dir / "p.jpg");
    return ReadText(dir / ("p_" + productgen::LayerSuffix(slot) + ".jpg"));
  }
};

// The lambda initialises a static, so the work is done on the first call alone. An early return
// leaves ok false, and later calls do not try again.
ProductFiles& Product() {
  static ProductFiles files;
  static ProductFiles* made = [] {
    ProductFiles* f = &files;
    const auto file = testsupport::CorpusFile("exif-samples/gps__DSCN0010.jpg");
    TIEBitmap photo;
    if (!fs::exists(file) || !productgen::LoadPhoto(file, photo)) return f;
    f->product = productgen::MakeProduct(photo, 2);
    if (!productgen::SaveProductFiles(f->product, f->dir.path(), "p", 95)) return f;
    // The copy keeps the product's level table; only the base and the four layers are replaced
    // below by their decoded pixels.
    productgen::Product decoded = f->product;
    // The I/O object is attached to b for the length of the call, so loading fills b in place.
    auto load = [&](const std::string& name, TIEBitmap& b) {
      auto io = TImageIO::CreateFromBitmap(b);
      return io->LoadFromFileJpeg(f->dir / name);
    };
    bool loaded = load("p.jpg", decoded.base);
    // Slot 0 is the base, so layer slot n sits at layers[n - 1]. Two levels make four layers,
    // slots 1 to 4.
    for (int slot = 1; slot <= 4; ++slot)
      loaded = loaded && load("p_" + productgen::LayerSuffix(slot) + ".jpg", decoded.layers[size_t(slot - 1)]);
    // The tests compare only the size of this one's rebuild, so no expected picture is kept for
    // it.
    f->three = productgen::MakeProduct(photo, 3);
    fs::create_directories(f->dir / "three");
    loaded = loaded && productgen::SaveProductFiles(f->three, f->dir / "three", "p", 90);
    // Rebuild runs only when each load and save before it succeeded.
    f->ok = loaded && productgen::Rebuild(decoded, f->expected);
    return f;
  }();
  return *made;
}

// Makes the missing folders first. The seeding below also uses it to replace a good piece with a
// broken one.
void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  testsupport::WriteFileBytes(p, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// A thumbnail whose comment carries no level code.
std::string ThumbnailWithoutLevelCode() {
  // The I/O parameters are left as they come, so no level code is put in. The file's bytes are in
  // the returned string before d removes its folder.
  TIEBitmap b(40, 30, ie24RGB);
  testsupport::TempDir d;
  auto io = TImageIO::CreateFromBitmap(b);
  io->SaveToFileJpeg(d / "t.jpg");
  return ReadText(d / "t.jpg");
}

// A 24-bit JPEG of the given size.
std::string JpegOfSize(int w, int h) {
  TIEBitmap b(w, h, ie24RGB);
  testsupport::TempDir d;
  auto io = TImageIO::CreateFromBitmap(b);
  io->SaveToFileJpeg(d / "j.jpg");
  return ReadText(d / "j.jpg");
}

// What the main window gives a fetch, with a real collections store.
class Window {
public:
  // The host keeps raw pointers to the members and lambdas that capture this, so a Window has to
  // stay at one address; the fixture holds it through a unique_ptr.
  explicit Window(const fs::path& root) : store(strip) {
    // Both folders are set and created before Open. The images folder is the same root / "Images"
    // that the fixture puts into the fetch settings, so files are saved where the store expects
    // them.
    store.ALocalAppDataFolder = root / "app";
    store.AUserImagesFolder = root / "Images";
    fs::create_directories(store.ALocalAppDataFolder);
    fs::create_directories(store.AUserImagesFolder);
    store.Open(-1);
    io.SetAttachedImage(&view);
    host.MainView = &view;
    host.MainIO = &io;
    host.Dialogs = &dialogs;
    // Only counts the calls and handles no events; a test that wants to act during the wait puts
    // its own function here.
    host.Pump = [this] { ++pumps; };
    // Keeps the arguments of the latest call only, and drops the fifth.
    host.DrawLevelIcon = [this](bool product, int count, int levels, bool error, bool) {
      icon = {product, count, levels, error};
    };
    host.AddToCollection = [this](const std::string& f) { return store.AddToCollection(f); };
    host.IsInSelectedCollection = [this](const std::string& name) {
      return store.IsImageInCollection(store.SelectedCollection(), name);
    };
    host.UpdateThumbnailsFromTheThread = [this] { ++thumbnailUpdates; };
    // Reads the member at call time, so a test can set the flag after the window was made.
    host.SelectedThumbnailHasLevelCode = [this] { return selectedHasLevelCode; };
    host.SetShareLinkString = [this](const std::string& s) { shareLink = s; };
    host.SetClipboardText = [this](const std::string& s) { clipboard = s; };
  }
  // Detaches while the view still exists, so that the I/O object is never left pointing at a dead
  // one.
  ~Window() { io.SetAttachedImage(nullptr); }

  // Lists the file names in the selected collection. A file that was filed twice appears twice,
  // which the tests count on. The data set is left filtered and at its end.
  std::vector<std::string> Filed() {
    std::vector<std::string> files;
    auto& ds = store.ClientDataSet1;
    TCollectionsStore::SetCollectionFilter(ds, TCollectionsStore::ExactFilter(store.SelectedCollection()));
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::string f = ds.FieldByName("Filename").AsString();
      if (!f.empty()) files.push_back(f);
    }
    return files;
  }
  // Texts in the order shown. They add up over several drops until a test clears dialogs.shown.
  std::vector<std::string> Messages() const {
    std::vector<std::string> m;
    for (const auto& s : dialogs.shown) m.push_back(s.text.toStdString());
    return m;
  }
  // Image files under the images folder.
  std::vector<fs::path> ImageFiles() const {
    // Folders are not listed, so an empty creator folder counts as nothing saved. The images
    // folder must exist or the iterator throws; the constructor makes it.
    std::vector<fs::path> v;
    for (auto& e : fs::recursive_directory_iterator(store.AUserImagesFolder))
      if (e.is_regular_file()) v.push_back(e.path());
    return v;
  }

  // Declared before store, whose constructor takes it: members are built in this order and
  // destroyed in reverse.
  TImageMView strip;
  TCollectionsStore store;
  TImageView view;
  TImageIO io;
  TScriptedDialogs dialogs;
  TFetchHost host;
  int pumps = 0, thumbnailUpdates = 0;
  bool selectedHasLevelCode = false;
  std::string shareLink, clipboard;
  // The -1 values mean that nothing was drawn since the last reset.
  struct Icon {
    bool product = false;
    int count = -1, levels = -1;
    bool error = false;
  } icon;
};

// The storage server and its seeded buckets are made once per suite and shared, so tests must not
// depend on changing them. The gatekeeper, window, folders and settings are new for each test. The
// derived suite inherits the suite functions and gets a server of its own.
class FetchTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    App();
    ProductFiles& p = Product();
    // Leaves s3_ null, which SetUp has to allow for.
    if (!p.ok) return;
    // Buckets: "alice" holds the product; the other creators each hold one broken piece.
    seed_ = std::make_unique<testsupport::TempDir>();
    const fs::path s = seed_->path() / "seed";
    // Each kind of piece has its own bucket, with the creator as folder. A layer's object name
    // also carries the layer name, as in brimova.2v/nolayer/a.jpg_2v.
    auto put = [&](const std::string& creator, const std::string& image, int slot, const std::string& bytes) {
      if (slot == kThumbnailSlot) Write(s / "brimova.tn" / creator / image, bytes);
      else if (slot == kBaseSlot) Write(s / "brimova.base" / creator / image, bytes);
      else Write(s / ("brimova." + LayerName(slot)) / creator / (image + "_" + LayerName(slot)), bytes);
    };
    // Writes the six pieces of the two-level product: thumbnail (9), base (0) and four layers. The
    // broken creators start from this full set and then lose or replace one piece, so the order of
    // the calls matters.
    auto product = [&](const std::string& creator, const std::string& image) {
      for (int slot : {9, 0, 1, 2, 3, 4}) put(creator, image, slot, p.Piece(slot));
    };
    product("alice", "sunset.jpg");
    // Three levels need layer slots up to 6. Piece() reads the two-level files, so the names are
    // put together here; LayerName must give the same text as the LayerSuffix used when the files
    // were saved.
    for (int slot : {9, 0, 1, 2, 3, 4, 5, 6}) {
      const std::string name = slot == 9 ? "p_tn.jpg" : slot == 0 ? "p.jpg" : "p_" + LayerName(slot) + ".jpg";
      put("carol", "tall.jpg", slot, ReadText(p.dir / "three" / name));
    }
    product("alice", "dawn");
    product("nolayer", "a.jpg");
    fs::remove(s / "brimova.2v" / "nolayer" / "a.jpg_2v");
    product("trunc", "a.jpg");
    // The first half of the JPEG: the download itself succeeds, but the piece is damaged.
    put("trunc", "a.jpg", 1, p.Piece(1).substr(0, p.Piece(1).size() / 2));
    product("badsize", "a.jpg");
    // A valid JPEG of the wrong size, so it passes the download and decoding and is only found out
    // when the levels are rebuilt.
    put("badsize", "a.jpg", 3, JpegOfSize(8, 8));
    product("notc", "a.jpg");
    put("notc", "a.jpg", kThumbnailSlot, ThumbnailWithoutLevelCode());
    product("nobase", "a.jpg");
    fs::remove(s / "brimova.base" / "nobase" / "a.jpg");
    // Created last, when the seed tree is complete.
    s3_ = std::make_unique<testservers::S3Server>(s, seed_->path() / "data");
  }
  static void TearDownTestSuite() {
    // The server goes first, because its folders lie inside the seed directory.
    s3_.reset();
    seed_.reset();
  }

  void SetUp() override {
    App();
    if (!Product().ok) GTEST_SKIP() << "no corpus photo or JPEG codec";
    if (!s3_ || !s3_->Usable()) GTEST_SKIP() << "the S3-compatible test server is not installed (scripts/install-deps)";
    // The handler looks at reply_ for each request, so a test can change the answer between two
    // drops.
    gatekeeper_.Route("/gatekeeper.php", [this](const TestHttpServer::Request& r, int fd) {
      queries_.push_back(r.target);
      // Holds the request open without an answer, and lets go when the server stops so that the
      // handler does not outlast it.
      if (reply_ == "stall") {
        while (!gatekeeper_.stopping()) std::this_thread::sleep_for(10ms);
        return;
      }
      // The text "500" stands for the HTTP status; other replies are sent as the body of a 200.
      if (reply_ == "500") TestHttpServer::Respond(fd, 500, "text/plain", "oops");
      else TestHttpServer::Respond(fd, 200, "text/plain", reply_);
    });
    gatekeeper_.Start();
    window_ = std::make_unique<Window>(root_.path());
    settings_.Service.Domain = "brimova.test";
    settings_.Service.StorageEndpoint = s3_->Endpoint();
    settings_.Service.StorageKeyId = "S3RVER";
    settings_.Service.StorageSecret = "S3RVER";
    // In the form host:port:target host:target port. Connections to the service's web host go to
    // the local gatekeeper, while the links keep their public form.
    settings_.Http.ConnectTo = {"www.brimova.test:80:127.0.0.1:" + std::to_string(gatekeeper_.port())};
    settings_.Http.Timeout = 10;
    settings_.ImagesFolder = root_.path() / "Images";
    // High enough not to limit the two-level product; even index 0 still allows two levels, as the
    // test with carol's image shows.
    settings_.MaxLevelIndex = 2;
  }
  // Stops the server before any member is destroyed: queries_ and reply_, which its handler uses,
  // are declared after gatekeeper_ and would go first. This also runs after a skip in SetUp, when
  // the server was never started.
  void TearDown() override { gatekeeper_.Stop(); }

  // Routes the text and runs the fetch to its end. Each drop builds a new fetcher, so changes to
  // settings_ must come before the call; the fetcher is kept so that a test can look at its slots
  // afterwards.
  TFetchOutcome Drop(const std::string& link) {
    TLinkRoute r = RouteDroppedText(link, settings_.Service, [](const std::string&) { return false; });
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. A wrong route therefore
    // goes on with empty strings where a part is missing.
    EXPECT_EQ(r.Road, TLinkRoad::lrCloud) << link;
    fetcher_ = std::make_unique<TProductFetcher>(window_->host, settings_);
    return fetcher_->FetchFromCloud(r.CurrentLink.value_or(""), r.GatekeeperURL.value_or(""));
  }

  static std::unique_ptr<testsupport::TempDir> seed_;
  static std::unique_ptr<testservers::S3Server> s3_;
  testsupport::TempDir root_;
  TestHttpServer gatekeeper_;
  // The reply that lets a fetch go ahead; GatekeeperReplies covers the ones that end it.
  std::string reply_ = "3";
  std::vector<std::string> queries_;
  std::unique_ptr<Window> window_;
  TFetchSettings settings_;
  // Declared after window_ and settings_, from which it is built, so it is destroyed before them.
  std::unique_ptr<TProductFetcher> fetcher_;
};
std::unique_ptr<testsupport::TempDir> FetchTest::seed_;
std::unique_ptr<testservers::S3Server> FetchTest::s3_;

TEST_F(FetchTest, ProductIsFetchedRebuiltSavedAndFiled) {
  const TFetchOutcome out = Drop("http://www.brimova.test/alice/sunset.jpg");
  ASSERT_EQ(out.End, TFetchEnd::feSaved) << ::testing::PrintToString(window_->Messages());
  EXPECT_TRUE(window_->Messages().empty());
  ASSERT_EQ(queries_.size(), 1u);
  EXPECT_NE(queries_[0].find("un=alice&image=sunset.jpg"), std::string::npos) << queries_[0];

  // The view holds exactly the rebuild of the pieces.
  EXPECT_EQ(out.Levels, 2);
  EXPECT_TRUE(productgen::SamePixels(window_->view.IEBitmap(), Product().expected));
  // Each LockPaint needs its UnlockPaint: with a lock left over, Update would no longer redraw the
  // view.
  EXPECT_FALSE(window_->view.PaintLocked());

  const fs::path file = root_.path() / "Images" / "alice" / "sunset.jpg";
  EXPECT_EQ(out.File, file);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(window_->Filed(), std::vector<std::string>{file.string()});
  EXPECT_EQ(window_->thumbnailUpdates, 1);
  EXPECT_TRUE(window_->icon.product);
  EXPECT_EQ(window_->icon.count, 3);
  EXPECT_EQ(window_->icon.levels, 2);

  // Reads the saved file through a second view and I/O object, so nothing left in the window's own
  // objects can make the checks pass.
  TImageView back;
  TImageIO io;
  io.SetAttachedImage(&back);
  ASSERT_TRUE(io.LoadFromFileJpeg(file));
  EXPECT_EQ(io.Params().EXIF_XPRating, 1);
  EXPECT_TRUE(io.Params().EXIF_XPAuthor.empty());
  // The file was compressed again, so it is only close to the rebuild; the exact comparison is the
  // one on the view above.
  EXPECT_GT(productgen::PsnrOf(back.IEBitmap(), Product().expected), 40.0);
  io.SetAttachedImage(nullptr);
  if (testsupport::HaveTool("identify")) {
    // Prints width, height, JPEG quality and sampling factors. The expected 98 and 2x1,1x1,1x1
    // mean that colour is halved across but not down.
    auto r = testsupport::Run("identify -format '%w %h %Q %[jpeg:sampling-factor]' " + testsupport::Quote(file.string()));
    EXPECT_EQ(r.output, std::to_string(Product().expected.Width()) + " " +
                            std::to_string(Product().expected.Height()) + " 98 2x1,1x1,1x1");
  }
}

TEST_F(FetchTest, NamesWithoutExtensionHttpsLinksAndLevelLimits) {
  // A name without extension gets ".jpg"; an https link files under the creator's folder too.
  Drop("https://www.brimova.test/alice/dawn");
  const fs::path dawn = root_.path() / "Images" / "alice" / "dawn.jpg";
  EXPECT_EQ(window_->ImageFiles(), std::vector<fs::path>{dawn});

  // "Level 3" rebuilds two of three levels; the third pair is never needed.
  settings_.MaxLevelIndex = 0;
  const TFetchOutcome out = Drop("http://www.brimova.test/carol/tall.jpg");
  ASSERT_EQ(out.End, TFetchEnd::feSaved) << ::testing::PrintToString(window_->Messages());
  EXPECT_EQ(out.Levels, 2);
  EXPECT_EQ(window_->icon.count, 3);
  const auto& p3 = Product().three;
  // Two rebuilt levels are two nested steps: the base width goes through table[1], and that result
  // through table[2]. The heights do the same with table[5] and table[6].
  EXPECT_EQ(window_->view.IEBitmap().Width(),
            LevelWidth(LevelWidth(p3.base.Width(), p3.table[1]), p3.table[2]));
  EXPECT_EQ(window_->view.IEBitmap().Height(),
            LevelHeight(LevelHeight(p3.base.Height(), p3.table[5]), p3.table[6]));
}

TEST_F(FetchTest, GatekeeperReplies) {
  struct Case {
    // An empty message means that the fetch is refused without a dialog, as for "7".
    std::string reply, message;
  } cases[] = {
      {"0", "Creator account not found."},
      {"1", "Insufficient creator account bandwidth."},
      {"2", "Image not found."},
      {"7", ""},
      {"x3", "Error getting gatekeeper value from server.  Please contact Brimova."},
      {"", "Error getting gatekeeper value from server.  Please contact Brimova."},
      {"500", "Indy exception\r\nException class: EHTTPProtocolException\r\nError message: HTTP/1.1 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    reply_ = c.reply;
    // One window serves all the cases, so the texts of the previous one must go.
    window_->dialogs.shown.clear();
    // The image exists in the buckets, so the gatekeeper's reply alone decides the outcome.
    const TFetchOutcome out = Drop("http://www.brimova.test/alice/sunset.jpg");
    EXPECT_EQ(out.End, TFetchEnd::feRefused);
    EXPECT_EQ(window_->Messages(), c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    EXPECT_TRUE(window_->Filed().empty());
    EXPECT_TRUE(window_->ImageFiles().empty());
  }
  // A reply with a line end still counts.
  reply_ = "3\r\n";
  EXPECT_EQ(Drop("http://www.brimova.test/alice/sunset.jpg").End, TFetchEnd::feSaved);
}

TEST_F(FetchTest, SilentGatekeeperTimesOut) {
  reply_ = "stall";
  // Set before Drop. The bound of 10 s below leaves a slow machine ample room over this one
  // second.
  settings_.Http.Timeout = 1;
  const auto t0 = std::chrono::steady_clock::now();
  const TFetchOutcome out = Drop("http://www.brimova.test/alice/sunset.jpg");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(out.End, TFetchEnd::feRefused);
  ASSERT_EQ(window_->Messages().size(), 1u);
  // rfind with position 0 tests for a prefix; the error text after it is left open.
  EXPECT_EQ(window_->Messages()[0].rfind("Indy exception\r\nException class: ESocketError\r\nError message: ", 0), 0u);
}

TEST_F(FetchTest, CancelEndsAWaitingFetchWithNothingSaved) {
  // While the gatekeeper says nothing, the waiting loop keeps pumping the window's events (it
  // stays responsive); the user's cancel ends the fetch at once, without a message.
  reply_ = "stall";
  // The host gets a pointer to this local, and its functions capture locals by reference, so no
  // fetch may use this window after the test body returns.
  std::atomic<bool> cancel{false};
  std::vector<std::string> progress;
  int pumps = 0;
  window_->host.Cancel = &cancel;
  window_->host.Progress = [&](const std::string& t) { progress.push_back(t); };
  window_->host.Pump = [&] {
    // Cancels on the 40th pump, so the fetch must have gone round its waiting loop many times by
    // then.
    if (++pumps == 40) cancel = true;
  };
  const auto t0 = std::chrono::steady_clock::now();
  const TFetchOutcome out = Drop("http://www.brimova.test/alice/sunset.jpg");
  // Well below the 10 s time-out of SetUp, so it is the cancel and not the time-out that ended the
  // fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(out.End, TFetchEnd::feCancelled);
  EXPECT_GE(pumps, 40);
  EXPECT_TRUE(window_->Messages().empty());
  // Guards the back() in the next check, which is undefined on an empty vector.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "") << "the progress window is taken down";
  EXPECT_FALSE(fs::exists(root_.path() / "Images" / "alice"));

  // Cancelled while the pieces come: the threads stop, nothing is saved or filed.
  reply_ = "3";
  // Nothing else resets the flag; left true, it would cancel the second fetch before it reached
  // the pieces.
  cancel = false;
  pumps = 0;
  window_->host.Pump = [&] {
    // The last progress text is still "" from the first fetch, so this waits for the second one to
    // report its download.
    if (!progress.empty() && progress.back().rfind("Downloading", 0) == 0) cancel = true;
  };
  const TFetchOutcome mid = Drop("http://www.brimova.test/alice/sunset.jpg");
  EXPECT_EQ(mid.End, TFetchEnd::feCancelled);
  EXPECT_TRUE(window_->Messages().empty());
  // Only the file is checked here, not the creator's folder as above.
  EXPECT_FALSE(fs::exists(root_.path() / "Images" / "alice" / "sunset.jpg"));
}

TEST_F(FetchTest, FailedPiecesLeaveNothingBehind) {
  struct Case {
    std::string link;
    TFetchEnd end;
    bool message;
  } cases[] = {
      {"http://www.brimova.test/nolayer/a.jpg", TFetchEnd::feFailed, true},    // 404 of a layer
      {"http://www.brimova.test/nobase/a.jpg", TFetchEnd::feFailed, true},     // 404 of the base
      {"http://www.brimova.test/trunc/a.jpg", TFetchEnd::feFailed, true},      // truncated layer
      {"http://www.brimova.test/notc/a.jpg", TFetchEnd::feFailed, true},       // no level code
      {"http://www.brimova.test/badsize/a.jpg", TFetchEnd::feLevelError, false},  // layer too small
      {"http://www.brimova.test/nobody/a.jpg", TFetchEnd::feFailed, true},     // nothing at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    window_->dialogs.shown.clear();
    // Reset so that an error drawn in an earlier case cannot satisfy the check of this one.
    window_->icon = {};
    const TFetchOutcome out = Drop(c.link);
    EXPECT_EQ(out.End, c.end);
    // Exactly one message, even for "nobody", where every piece is missing. A level error opens no
    // dialog and shows in the icon instead.
    if (c.message) EXPECT_EQ(window_->Messages(), std::vector<std::string>{kDownloadProblemText});
    else EXPECT_TRUE(window_->icon.error);
    EXPECT_TRUE(window_->Filed().empty());
    EXPECT_TRUE(window_->ImageFiles().empty());
    EXPECT_FALSE(window_->view.PaintLocked());
    // No slot may still count as started once the fetch has returned; fetcher_ is the one that
    // Drop just made.
    for (int slot = 0; slot < kFetchSlots; ++slot) EXPECT_FALSE(fetcher_->Slots().Started(slot));
  }
  // The window goes on working: the next drop succeeds.
  EXPECT_EQ(Drop("http://www.brimova.test/alice/sunset.jpg").End, TFetchEnd::feSaved);
}

TEST_F(FetchTest, WrongSecretKeyIsRefusedByTheBuckets) {
  settings_.Service.StorageSecret = "WRONGKEY";
  // Asks the bucket directly for an object that exists. The 403 shows that the key is what fails,
  // so the failed drop below is not due to something else.
  EXPECT_EQ(S3GetObject({s3_->Endpoint(), "us-east-1", "S3RVER", "WRONGKEY"}, "brimova.tn", "alice/sunset.jpg").Status,
            403);
  EXPECT_EQ(Drop("http://www.brimova.test/alice/sunset.jpg").End, TFetchEnd::feFailed);
  EXPECT_TRUE(window_->ImageFiles().empty());
}

TEST_F(FetchTest, DuplicateDropOverwritesButDoesNotFileTwice) {
  ASSERT_EQ(Drop("http://www.brimova.test/alice/sunset.jpg").End, TFetchEnd::feSaved);
  // Must be set before the second Drop, which builds its fetcher from these settings. The file is
  // written again, but the collection keeps its single entry.
  settings_.DuplicateFile = true;
  const TFetchOutcome out = Drop("http://www.brimova.test/alice/sunset.jpg");
  EXPECT_EQ(out.End, TFetchEnd::feSaved);
  EXPECT_FALSE(out.Filed);
  EXPECT_EQ(window_->Filed().size(), 1u);
}

// ---- the web-folder road ----

class WebFolderTest : public FetchTest {
protected:
  void SetUp() override {
    FetchTest::SetUp();
    // GTEST_SKIP only leaves the base SetUp, so without this check a skipped test would go on
    // setting up the site.
    if (IsSkipped()) return;
    // Serves files_ by request path. The stall and 500 paths are checked before the missing ones;
    // when empty they match no request.
    site_.Fallback([this](const TestHttpServer::Request& r, int fd) {
      auto it = files_.find(r.target);
      if (r.target == stall_) {
        while (!site_.stopping()) std::this_thread::sleep_for(10ms);
        return;
      }
      if (r.target == fail500_) return TestHttpServer::Respond(fd, 500, "text/plain", "oops");
      if (it == files_.end()) return TestHttpServer::Respond(fd, 404, "text/plain", "no");
      TestHttpServer::Respond(fd, 200, "image/jpeg", it->second);
    });
    site_.Start();
    // Added next to the gatekeeper's entry, which has to stay.
    settings_.Http.ConnectTo.push_back("www.site.example:80:127.0.0.1:" + std::to_string(site_.port()));
    files_["/KVQ/Thumbnails/pic.kvq"] = Product().Piece(kThumbnailSlot);
    files_["/KVQ/pic.kvq"] = Product().Piece(kBaseSlot);
    for (int slot = 1; slot <= 4; ++slot)
      files_["/KVQ/EDF/pic.kvq_" + LayerName(slot)] = Product().Piece(slot);
    // No waiting before the clipboard is written.
    settings_.ClipboardDelayMs = 0;
  }
  void TearDown() override {
    // Stopped before the members go: the handler reads files_, stall_ and fail500_, which are
    // declared after site_ and so are destroyed first.
    site_.Stop();
    FetchTest::TearDown();
  }
  TFetchOutcome DropWeb() {
    TLinkRoute r = RouteDroppedText("http://www.brimova.test/site.example/pic.kvq", settings_.Service,
                                    [](const std::string&) { return false; });
    EXPECT_EQ(r.Road, TLinkRoad::lrWebFolder);
    fetcher_ = std::make_unique<TProductFetcher>(window_->host, settings_);
    return fetcher_->FetchFromWebFolder(r.Link);
  }
  TestHttpServer site_;
  std::map<std::string, std::string> files_;
  std::string stall_, fail500_;
};

TEST_F(WebFolderTest, FetchedSavedOnceFiledAgainAndLinkShared) {
  // Set before the drop, because the host asks for it while the fetch runs.
  window_->selectedHasLevelCode = true;
  TFetchOutcome out = DropWeb();
  ASSERT_EQ(out.End, TFetchEnd::feSaved) << ::testing::PrintToString(window_->Messages());
  EXPECT_TRUE(queries_.empty());  // no gatekeeper on this road
  const fs::path file = root_.path() / "Images" / "site.example" / "pic.kvq";
  EXPECT_EQ(out.File, file);
  EXPECT_TRUE(productgen::SamePixels(window_->view.IEBitmap(), Product().expected));
  EXPECT_EQ(window_->shareLink, "brimova.test/site.example/pic");
  EXPECT_EQ(window_->clipboard, "brimova.test/site.example/pic");

  // An existing file stays as it is and is filed again.
  const auto before = fs::last_write_time(file);
  // A marker that is no JPEG, so a fetch that wrote the file again would be noticed.
  Write(file, "kept");
  out = DropWeb();
  EXPECT_EQ(out.End, TFetchEnd::feSaved);
  EXPECT_EQ(ReadText(file), "kept");
  EXPECT_EQ(window_->Filed().size(), 2u);
  (void)before;
}

TEST_F(WebFolderTest, PieceErrorsShowTheirTextThenTheFetchMessage) {
  struct Case {
    // Paths to take away, to leave unanswered and to answer with 500; empty means none. The
    // messages are compared in order: the piece's own text first, then the general one.
    std::string missing, stall, fail500;
    std::vector<std::string> messages;
  } cases[] = {
      {"/KVQ/EDF/pic.kvq_1v", "", "", {"The url http://www.site.example/KVQ/EDF/pic.kvq_1v is invalid.", kDownloadProblemText}},
      {"/KVQ/Thumbnails/pic.kvq", "", "", {"TN is invalid.", kDownloadProblemText}},
      {"/KVQ/pic.kvq", "", "", {"The url http://www.site.example/KVQ/pic.kvq is invalid.", kDownloadProblemText}},
      {"", "", "/KVQ/EDF/pic.kvq_2h",
       {"HTTP/1.1 500 error getting http://www.site.example/KVQ/EDF/pic.kvq_2h", kDownloadProblemText}},
      {"", "/KVQ/EDF/pic.kvq_2v", "", {kDownloadProblemText}},  // time-out: no message of its own
  };
  // Keeps the stalled case short.
  settings_.Http.Timeout = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages.front());
    // The case may erase a piece, so the full set is put back at the end of the loop for the next
    // one.
    auto saved = files_;
    if (!c.missing.empty()) files_.erase(c.missing);
    // Assigned in each case, even when empty, which also clears the previous case's path.
    stall_ = c.stall;
    fail500_ = c.fail500;
    window_->dialogs.shown.clear();
    const auto t0 = std::chrono::steady_clock::now();
    const TFetchOutcome out = DropWeb();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(out.End, TFetchEnd::feFailed);
    EXPECT_EQ(window_->Messages(), c.messages);
    EXPECT_TRUE(window_->Filed().empty());
    EXPECT_TRUE(window_->ImageFiles().empty());
    EXPECT_FALSE(window_->view.PaintLocked());
    EXPECT_GT(window_->pumps, 0);
    files_ = saved;
  }
}

// ---- the real window ----

}  // namespace


namespace {

TEST_F(FetchTest, LinkDroppedOnTheViewerIsFetchedFiledAndShown) {
  testsupport::TempDir home;
  // Set before the application is made, so that its data and settings land in the temporary folder
  // and not in the user's own.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  auto dialogs = std::make_unique<TScriptedDialogs>();
  // Moving the unique_ptr hands over ownership but not the object, so this reference stays good
  // until the application is destroyed.
  TScriptedDialogs& shown = *dialogs;
  auto app = std::make_unique<TViewerApp>(std::move(dialogs), std::make_unique<TFixedWebConnect>(true));
  app->CreateForms();
  app->ShowMainForm();
  TForm1& f = *app->Form1();
  // Limits the event loops below to 10 s, so that a start that never finishes fails the test and
  // does not hang it.
  QElapsedTimer t;
  t.start();
  while (!f.DelayedStartDone() && t.elapsed() < 10000) QCoreApplication::processEvents();
  ASSERT_TRUE(f.DelayedStartDone());
  InstallDownloadRoads(f, app->Dialogs());
  f.Service = settings_.Service;
  // The window takes its host mapping from Service, while the fixture keeps it in the Http
  // settings; without this copy the links would not reach the local gatekeeper.
  f.Service.ConnectTo = settings_.Http.ConnectTo;
  f.AUserMaxLevelSetting = 5;  // "Level 5", without the enhancement step
  // Enhancement would change the pixels, and the exact comparison with the expected rebuild would
  // fail.
  f.AImageEnhancement = false;

  // A piece that is missing: the message, nothing filed, and the window goes on.
  f.DMTextTarget1Drop("http://www.brimova.test/nobody/a.jpg");
  ASSERT_EQ(shown.shown.size(), 1u);
  EXPECT_EQ(shown.shown[0].text.toStdString(), kDownloadProblemText);

  f.DMTextTarget1Drop("http://www.brimova.test/alice/sunset.jpg");
  // Still the one message of the failed drop before.
  EXPECT_EQ(shown.shown.size(), 1u);
  const fs::path file = fs::path(f.AUserImagesFolder.toStdString()) / "alice" / "sunset.jpg";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(f.Store().IsImageInCollection(f.Store().SelectedCollection(), "sunset.jpg"));
  EXPECT_TRUE(productgen::SamePixels(f.ImageView1->View().IEBitmap(), Product().expected));
  // Its thumbnail reaches the strip.
  t.restart();
  while (f.Collection1View.ImageCount() == 0 && t.elapsed() < 10000) QCoreApplication::processEvents();
  // Asserted, because the next line reads item 0 and at() would throw on an empty grid.
  ASSERT_EQ(f.Collection1View.ImageCount(), 1);
  EXPECT_EQ(f.Collection1View.ImageFileName(0), file.string());

  f.close();
  QCoreApplication::processEvents();
  // After this f and shown refer to destroyed objects; file is a copy and can still be used. The
  // home folder is removed only when the test returns, so the file's survival is due to the
  // application.
  app.reset();
  EXPECT_TRUE(fs::exists(file));  // shut-down keeps a filed image
}

}  // namespace

