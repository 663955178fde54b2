// Plain web images from a local server, dropped local files and "Open": what is saved, copied
// and filed, and what is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QApplication>

#include "app/collections.h"
#include "app/localimages.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "imageio/registry.h"
#include "platform/view.h"
#include "test_httpservers.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testservers::TestHttpServer;

namespace {

QApplication& App() { return *qApp; }  // made by main_app.cpp

// Returns the raw bytes as a string, with no text conversion, so the same helper can fill a
// response body and compare two image files byte for byte.
std::string ReadText(const fs::path& p) {
  auto b = testsupport::ReadFileBytes(p);
  return std::string(b.begin(), b.end());
}

// Only a name ending in ".jpg", in either case, is kept. Others, ".jpeg" included, are replaced by
// one built from the given time, without an extension.
TEST(LocalImages, WebImageNames) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026, which
  // appears as "12_05_2026" in the names below. Hour 15 becomes "03" with "pm".
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_hour = 15;
  t.tm_min = 4;
  t.tm_sec = 9;
  EXPECT_EQ(TLocalImages::WebImageName("photo.JPG", t), "photo.JPG");
  EXPECT_EQ(TLocalImages::WebImageName("photo.png", t), "Image_12_05_2026_03_04_09_pm");
  EXPECT_EQ(TLocalImages::WebImageName("photo", t), "Image_12_05_2026_03_04_09_pm");
  // Midnight is the edge case of the 12-hour clock: hour 0 has to be written as "12" with "am",
  // not "00".
  t.tm_hour = 0;
  EXPECT_EQ(TLocalImages::WebImageName("a.jpeg", t), "Image_12_05_2026_12_04_09_am");
}

// Runs a real TLocalImages against a real collections store, image view and reader, with a local
// HTTP server as the web. Host callbacks either pass through to the store or leave a trace in a
// counter or flag that the tests read afterwards. SetUp makes the images with ImageMagick, serves
// them and leaves them on disk under "src" for the local-file tests. Each test then checks three
// places that must agree: the returned path, the files in Folder() and the records listed by
// Filed().
class LocalImagesTest : public ::testing::Test {
protected:
  void SetUp() override {
    App();
    // Skipping here leaves SetUp early and the test body does not run, but TearDown still does, so
    // it must cope with a server that was never started.
    if (!testsupport::HaveTool("convert")) GTEST_SKIP() << "ImageMagick makes the fixtures";
    store_.ALocalAppDataFolder = dir_.path() / "app";
    store_.AUserImagesFolder = dir_.path() / "Images";
    fs::create_directories(store_.ALocalAppDataFolder);
    fs::create_directories(store_.AUserImagesFolder / "nonbrimovadomain");
    store_.Open(-1);
    io_.SetAttachedImage(&view_);

    // Runs convert once per fixture file and returns its bytes for the server. The file itself
    // stays in "src", where the drop and Open tests pick it up.
    auto make = [&](const std::string& name, const std::string& args) {
      const fs::path f = dir_.path() / "src" / name;
      fs::create_directories(f.parent_path());
      EXPECT_EQ(testsupport::Run("convert " + args + " " + testsupport::Quote(f.string())).exitCode, 0) << name;
      return ReadText(f);
    };
    files_["/photo.tif"] = make("photo.tif", "-size 300x250 gradient:red-blue -compress lzw");
    files_["/tall.jpg"] = make("tall.jpg", "-size 150x300 gradient:white-green");
    // Both sides are under 200 pixels, which gets it refused, while tall.jpg (150 x 300) passes on
    // its height alone.
    files_["/small.jpg"] = make("small.jpg", "-size 150x150 xc:orange");
    files_["/bw.tif"] = make("bw.tif", "-size 300x300 pattern:checkerboard -monochrome -compress group4");
    files_["/junk.jpg"] = "not an image at all";
    server_.Fallback([this](const TestHttpServer::Request& r, int fd) {
      agents_.push_back(r.Header("user-agent"));
      // The loop ends only when stopping() turns true, so Stop() in TearDown is what releases a
      // request left hanging by a cancelled fetch.
      if (r.target == "/stall.jpg") {  // takes the request, never answers
        while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      // Location is a relative path, so the client has to resolve it against the address it asked
      // for. The second request comes back through this handler as "/photo.tif".
      if (r.target == "/moved.tif")
        return TestHttpServer::Respond(fd, 302, "text/plain", "", "Location: /photo.tif\r\n");
      auto it = files_.find(r.target);
      if (it == files_.end()) return TestHttpServer::Respond(fd, 404, "text/plain", "no");
      // Everything found goes out with status 200 and the same neutral content type, junk
      // included, so neither can tell an image from a non-image; the bytes must.
      TestHttpServer::Respond(fd, 200, "application/octet-stream", it->second);
    });
    server_.Start();

    host_.MainView = &view_;
    host_.MainIO = &io_;
    host_.Dialogs = &dialogs_;
    host_.FlashFailureCursor = [this] { ++flashes_; };
    host_.BlankView = [this] { ++blanks_; };
    // Filing goes to the real store, so Filed() sees what was actually recorded and not just that
    // the callback ran.
    host_.AddToCollection = [this](const std::string& f) { return store_.AddToCollection(f); };
    host_.IsInSelectedCollection = [this](const std::string& n) {
      return store_.IsImageInCollection(store_.SelectedCollection(), n);
    };
    host_.DrawLevelIcon = [this](bool p, int c, int l, bool e, bool g) { icon_ = {p, c, l, e, g}; };
    host_.DrawLevelIconState = [this](bool lime, bool, bool) { lime_ = lime; };
    host_.SelectedCollection = [this] { return store_.SelectedCollection(); };
    host_.StripFileNames = [this] { return stripNames_; };
    host_.SelectedThumbnailHasLevelCode = [] { return true; };
    host_.SetNoDropCursor = [this] { noDrop_ = true; };
    // Stands in for the file dialog: an empty chosen_ means the user cancelled, and asked_ shows
    // whether the dialog was reached at all.
    host_.ChooseFile = [this] {
      ++asked_;
      return chosen_;
    };
    TLocalImagesSettings s;
    s.ImagesFolder = store_.AUserImagesFolder;
    s.Http.Timeout = 10;
    // Built last, once the host's callbacks are in place. A test that changes host_ afterwards
    // builds the object again, as the cancelling test does.
    images_ = std::make_unique<TLocalImages>(host_, s);
  }
  void TearDown() override {
    // The handler uses files_ and agents_, which are declared after server_ and so destroyed
    // before it. Stopping here ends the serving while they still exist.
    server_.Stop();
    io_.SetAttachedImage(nullptr);
  }
  std::string Url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + p; }
  // Lists the file names recorded for the selected collection, skipping rows with an empty
  // Filename. It works on the store's own data set, so it leaves that filter set and the cursor at
  // the end.
  std::vector<std::string> Filed() {
    std::vector<std::string> v;
    auto& ds = store_.ClientDataSet1;
    TCollectionsStore::SetCollectionFilter(ds, TCollectionsStore::ExactFilter(store_.SelectedCollection()));
    for (ds.First(); !ds.Eof(); ds.Next())
      if (!ds.FieldByName("Filename").AsString().empty()) v.push_back(ds.FieldByName("Filename").AsString());
    return v;
  }
  fs::path Folder() const { return store_.AUserImagesFolder / "nonbrimovadomain"; }
  // Counts every entry, so a leftover partial or temporary file would show up too. The iterator
  // throws if the folder is missing, which is why SetUp creates it.
  size_t FolderCount() const {
    return size_t(std::distance(fs::directory_iterator(Folder()), fs::directory_iterator()));
  }

  // Members are destroyed in reverse order, so being first keeps the directory in place until the
  // store and the rest are gone.
  testsupport::TempDir dir_;
  TImageMView strip_;
  TCollectionsStore store_{strip_};
  TImageView view_;
  TImageIO io_;
  TScriptedDialogs dialogs_;
  TestHttpServer server_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> agents_;
  TLocalImagesHost host_;
  std::unique_ptr<TLocalImages> images_;
  int flashes_ = 0, blanks_ = 0;
  // The starting values differ from what the drop test expects (false, 0 and 1), so a match there
  // proves that the icon was drawn.
  struct Icon {
    bool product = true;
    int count = -1, levels = -1;
    bool error = true, grey = true;
  } icon_;
  bool lime_ = false, noDrop_ = false;
  int asked_ = 0;
  std::vector<std::string> stripNames_;
  std::optional<std::string> chosen_;
};

TEST_F(LocalImagesTest, WebImagesSavedAsJpegAndFiled) {
  auto saved = images_->FetchWebImage("http", Url("/photo.tif"), "", "photo.tif");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->parent_path(), Folder());
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(saved->filename().string().rfind("Image_", 0), 0u);
  EXPECT_EQ(saved->extension(), ".jpg");
  EXPECT_EQ(agents_.back(), "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1");
  // The source was a TIFF, so this shows that the content was converted, not just the extension,
  // and that the size was kept.
  EXPECT_EQ(testsupport::Run("identify -format '%m %w %h' " + testsupport::Quote(saved->string())).output, "JPEG 300 250");

  // One side under 200 is enough; a ".jpg" name is kept.
  auto tall = images_->FetchWebImage("http", Url("/tall.jpg"), "", "tall.jpg");
  ASSERT_TRUE(tall);
  EXPECT_EQ(*tall, Folder() / "tall.jpg");
  // Black-and-white images are made 24-bit before they are touched up.
  auto bw = images_->FetchWebImage("http", Url("/bw.tif"), "", "bw.tif");
  ASSERT_TRUE(bw);
  // Redirects are followed.
  EXPECT_TRUE(images_->FetchWebImage("http", Url("/moved.tif"), "", "moved.tif"));
  // Three of the four images get names built from the clock, exact only to the second, and may
  // well be saved within the same one. None may be lost as a duplicate.
  EXPECT_EQ(Filed().size(), 4u);
  EXPECT_EQ(flashes_, 0);
}

TEST_F(LocalImagesTest, AWaitingWebImageKeepsTheWindowGoingAndCanBeCancelled) {
  std::atomic<bool> cancel{false};
  int pumps = 0;
  std::vector<std::string> progress;
  // host_ now refers to locals of this test, so fetches with this setup must stay inside the test
  // body.
  host_.Cancel = &cancel;
  host_.Pump = [&] {
    if (++pumps == 30) cancel = true;
  };
  host_.Progress = [&](const std::string& t) { progress.push_back(t); };
  TLocalImagesSettings s;
  s.ImagesFolder = store_.AUserImagesFolder;
  s.Http.Timeout = 20;
  images_ = std::make_unique<TLocalImages>(host_, s);
  const auto t0 = std::chrono::steady_clock::now();
  // The server never answers this address, so only the cancel flag, set on the 30th pump, can end
  // the wait early.
  EXPECT_FALSE(images_->FetchWebImage("http", Url("/stall.jpg"), "", "stall.jpg"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_GE(pumps, 30);
  // The empty string clears the message, and it must come on the cancelled path too.
  EXPECT_EQ(progress, (std::vector<std::string>{"Downloading the image...", ""}));
  EXPECT_EQ(FolderCount(), 0u);
  EXPECT_TRUE(Filed().empty());
}

TEST_F(LocalImagesTest, WebImageRefusals) {
  struct Case {
    std::string link, name;
  } cases[] = {
      {Url("/small.jpg"), "small.jpg"},    // 150 x 150
      {Url("/missing.tif"), "missing.tif"},  // 404
      {Url("/junk.jpg"), "junk.jpg"},      // not an image
      {Url("/photo.tif"), ""},             // no name
      {"not a link", "x.jpg"},
      {"file:///etc/passwd", "passwd"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_FALSE(images_->FetchWebImage("http", c.link, "", c.name));
    // Each refusal flashes exactly once, whatever its cause, so the count runs from 1 to 6 in step
    // with the cases.
    EXPECT_EQ(flashes_, ++n);
  }
  EXPECT_EQ(blanks_, 2);  // the small one and the nameless one were shown, then blanked
  EXPECT_EQ(FolderCount(), 0u);
  EXPECT_TRUE(Filed().empty());
}

TEST_F(LocalImagesTest, DroppedLocalFilesAreCopiedAndFiled) {
  const fs::path src = dir_.path() / "src" / "photo.tif";
  auto copy = images_->OpenLocalImage(src.string());
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, Folder() / "photo.tif");
  // A local file is copied unchanged, unlike a web image, which is saved anew as JPEG.
  EXPECT_EQ(ReadText(*copy), ReadText(src));
  EXPECT_EQ(Filed(), std::vector<std::string>{copy->string()});
  EXPECT_EQ(view_.IEBitmap().Width(), 300);
  EXPECT_FALSE(icon_.product);
  EXPECT_EQ(icon_.count, 0);
  EXPECT_EQ(icon_.levels, 1);
  // The image in view is now the collected copy: notes saved later go there, not into src.
  EXPECT_EQ(io_.Params().FileName, copy->string());

  // Another file of the same name never replaces the one already there.
  const fs::path other = dir_.path() / "other" / "photo.tif";
  fs::create_directories(other.parent_path());
  fs::copy_file(dir_.path() / "src" / "bw.tif", other);
  auto second = images_->OpenLocalImage(other.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Folder() / "photo (2).tif");
  EXPECT_EQ(ReadText(*copy), ReadText(src));

  // A read-only original still gives a copy that notes and edits can be saved into.
  const fs::path locked = dir_.path() / "locked" / "locked.tif";
  fs::create_directories(locked.parent_path());
  fs::copy_file(dir_.path() / "src" / "bw.tif", locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto third = images_->OpenLocalImage(locked.string());
  ASSERT_TRUE(third);
  // A plain copy can carry the read-only mode over, so the copy must be made writable while the
  // original stays locked, as the next line checks.
  EXPECT_NE(fs::status(*third).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(fs::status(locked).permissions() & fs::perms::owner_write, fs::perms::none);

  // A file that cannot be read is refused, not filed.
  const fs::path junk = dir_.path() / "junk.tif";
  testsupport::WriteFileBytes(junk, {1, 2, 3});
  EXPECT_FALSE(images_->OpenLocalImage(junk.string()));
  EXPECT_EQ(flashes_, 1);
  EXPECT_EQ(Filed().size(), 3u);
}

TEST_F(LocalImagesTest, OpenCommand) {
  const fs::path src = dir_.path() / "src" / "tall.jpg";
  chosen_.reset();  // cancelled
  EXPECT_FALSE(images_->Open1Click());

  chosen_ = (dir_.path() / "gone.jpg").string();  // vanished: silent
  EXPECT_FALSE(images_->Open1Click());
  EXPECT_TRUE(dialogs_.shown.empty());

  chosen_ = src.string();
  // The folder differs from that of the chosen file, so the duplicate check goes by file name
  // alone.
  stripNames_ = {"/elsewhere/tall.jpg"};
  EXPECT_FALSE(images_->Open1Click());
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].title.toStdString(), "Warning");
  EXPECT_EQ(dialogs_.shown[0].text.toStdString(),
            "The file tall.jpg is already in the collection.  Duplicate files are not permitted in the same "
            "collection.");

  // Without a collection the command refuses before the user looks for a file.
  stripNames_.clear();
  store_.SetItemIndex(-1);
  const int asked = asked_;
  EXPECT_FALSE(images_->Open1Click());
  EXPECT_EQ(asked_, asked);
  EXPECT_EQ(dialogs_.shown.back().title.toStdString(), "Collection Not Selected");
  EXPECT_EQ(dialogs_.shown.back().text.toStdString(), "Please select a collection and try again");
  EXPECT_EQ(FolderCount(), 0u);

  store_.SetItemIndex(0);
  auto copy = images_->Open1Click();
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, Folder() / "tall.jpg");
  EXPECT_EQ(ReadText(*copy), ReadText(src));
  EXPECT_EQ(Filed(), std::vector<std::string>{copy->string()});
  EXPECT_EQ(view_.IEBitmap().Height(), 300);
  EXPECT_TRUE(lime_);
  EXPECT_TRUE(noDrop_);

  // Opened again before the strip shows it: the collection's records refuse it all the same.
  stripNames_.clear();
  chosen_ = src.string();
  const size_t shown = dialogs_.shown.size();
  EXPECT_FALSE(images_->Open1Click());
  ASSERT_EQ(dialogs_.shown.size(), shown + 1);
  EXPECT_EQ(dialogs_.shown.back().title.toStdString(), "Warning");
  EXPECT_EQ(Filed().size(), 1u);

  // A TIFF chosen with Open is still shown.
  chosen_ = (dir_.path() / "src" / "photo.tif").string();
  ASSERT_TRUE(images_->Open1Click());
  EXPECT_EQ(view_.IEBitmap().Width(), 300);

  // A file no reader can read (a camera file cut short, say) is refused with a word to the user
  // before anything is copied or filed.
  const size_t copies = FolderCount(), filed = Filed().size();
  const fs::path cut = dir_.path() / "cut.nef";
  testsupport::WriteFileBytes(cut, {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 2, 3});
  chosen_ = cut.string();
  const size_t said = dialogs_.shown.size();
  EXPECT_FALSE(images_->Open1Click());
  ASSERT_EQ(dialogs_.shown.size(), said + 1);
  EXPECT_EQ(dialogs_.shown.back().title.toStdString(), "Warning");
  EXPECT_EQ(dialogs_.shown.back().text.toStdString(),
            "The file cut.nef is not an image the viewer can read, or it is damaged.");
  EXPECT_EQ(FolderCount(), copies);
  EXPECT_EQ(Filed().size(), filed);

  // A file the system will not open says the system's reason (root reads a locked one anyway).
  if (::geteuid() == 0) return;
  // Nothing from here on runs as root, so checks that do not depend on file permissions belong
  // above the return.
  const fs::path locked = dir_.path() / "locked.jpg";
  fs::copy_file(src, locked);
  ::chmod(locked.c_str(), 0);
  chosen_ = locked.string();
  EXPECT_FALSE(images_->Open1Click());
  EXPECT_EQ(dialogs_.shown.back().text.toStdString(), "The file locked.jpg cannot be opened: Permission denied.");
  EXPECT_EQ(Filed().size(), filed);
}

}  // namespace
