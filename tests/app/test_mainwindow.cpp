// The wired main window, offscreen, over a store of real JPEG files: thumbnails in the strip,
// drops and pastes reaching their roads, showing a thumbnail, notes written into the file's EXIF
// through the details window, and sharing.
#include <QClipboard>
#include <QFileDialog>
#include <QTimer>
#include <QMouseEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "app/sharing.h"
#include "../support/test_httpserver.h"
#include "app/thumbdrops.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "test_mainwindow_fixture.h"

using namespace viewertest;

namespace {

struct RoadCall {
  std::string road, arg;
};

class MainWindow : public ViewerFixture {
protected:
  // Starts over three corpus JPEGs in "General"; false when the corpus is missing.
  bool StartWithImages(bool connected = true) {
    files_ = CopyCorpusJpegs({"Canon_40D.jpg", "exif-org__fujifilm-dx10.jpg", "gps__DSCN0010.jpg"});
    if (files_.empty()) return false;
    WriteStore(files_);
    Start(connected);
    TForm1& f = F();
    f.Roads.FetchFromCloud = [this](const std::string& l) { calls_.push_back({"cloud", l}); };
    f.Roads.FetchFromWebFolder = [this](const std::string& l) { calls_.push_back({"webfolder", l}); };
    f.Roads.OpenLocalImage = [this](const std::string& l) { calls_.push_back({"local", l}); };
    f.Roads.FetchWebImage = [this](const std::string&, const std::string& l, const std::string&, const std::string&) {
      calls_.push_back({"web", l});
    };
    EXPECT_TRUE(ProcessUntil(
        [&] { return f.Collection1View.ImageCount() == 3 && !f.Thumbs().ThumbnailThreadRunning(); }));
    return true;
  }

  // A drag that enters the view (which makes it the drop's target) and drops there.
  void Drop(QMimeData& mime) {
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(F().ImageView1, &enter);
    QDropEvent e(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(F().ImageView1, &e);
  }

  // The decoded pixels of a file.
  static std::vector<uint8_t> Pixels(const fs::path& file) {
    TImageIO io;
    EXPECT_TRUE(io.LoadFromFile(file));
    const TIEBitmap& b = *io.IEBitmap();
    std::vector<uint8_t> out;
    for (int y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + b.Width() * 3);
    return out;
  }

  std::vector<fs::path> files_;
  std::vector<RoadCall> calls_;
};

TEST_F(MainWindow, StartsWithTheThumbnailsOfTheStore) {
  if (!StartWithImages()) GTEST_SKIP() << "no corpus";
  TForm1& f = F();
  ASSERT_EQ(f.Collections1->count(), 1);
  EXPECT_EQ(f.SelectedCollection(), "General");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(f.Collection1View.HasBitmap(i));
    EXPECT_FALSE(f.Collection1View.GetBitmap(i).IsEmpty());
    EXPECT_LE(f.Collection1View.GetBitmap(i).Width(), TThumbnails::StripThumbWidth);
  }
  EXPECT_FALSE(app_->MessageForm()->isVisible());
}

TEST_F(MainWindow, DropsAndPastesReachTheirRoads) {
  if (!StartWithImages()) GTEST_SKIP() << "no corpus";
  TForm1& f = F();
  // A dropped local file arrives as a file URI.
  const fs::path outside = dir_ / "elsewhere" / "picture.jpg";
  fs::create_directories(outside.parent_path());
  fs::copy_file(files_[0], outside);
  {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(outside.string()))});
    Drop(mime);
  }
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].road, "local");
  EXPECT_EQ(calls_[0].arg, outside.string());
  EXPECT_TRUE(dialogs_->shown.empty());
  // What the road does once the file is in place: filed, and its thumbnail added to the strip.
  ASSERT_TRUE(f.FileImage(QString::fromStdString(outside.string())));
  EXPECT_TRUE(ProcessUntil([&] { return f.Collection1View.ImageCount() == 4; }));
  EXPECT_TRUE(f.Store().IsImageInCollection("General", outside.string()));

  // A pasted product link goes to the cloud road with its gatekeeper query.
  QGuiApplication::clipboard()->setText("http://www.brimova.test/some%20one/Picture.kvq");
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.PasteImage1->isEnabled());
  f.PasteImage1->trigger();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].road, "cloud");
  EXPECT_EQ(calls_[1].arg, "http://www.brimova.test/some%20one/Picture.kvq");
  EXPECT_EQ(f.CurrentLink, calls_[1].arg);
  EXPECT_EQ(f.GatekeeperURL.rfind("http://www.brimova.test/gatekeeper.php?gk=", 0), 0u) << f.GatekeeperURL;
  EXPECT_NE(f.GatekeeperURL.find("&un=some%20one&image=Picture"), std::string::npos) << f.GatekeeperURL;
  EXPECT_FALSE(f.PasteImage1->isEnabled());

  // A dropped web image of another site.
  {
    QMimeData mime;
    mime.setText("https://example.org/pics/cat.png");
    Drop(mime);
  }
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[2].road, "web");

  // Without a connection a drop only says so.
  connection_->SetConnected(false);
  {
    QMimeData mime;
    mime.setText("https://example.org/pics/dog.png");
    Drop(mime);
  }
  EXPECT_EQ(calls_.size(), 3u);
  // The paste asked first (a "picture" lies in the collection since the drop above).
  ASSERT_EQ(dialogs_->shown.size(), 2u);
  EXPECT_EQ(dialogs_->shown[0].title, "Warning");
  EXPECT_EQ(dialogs_->shown[1].title, "No Internet Connection");
  EXPECT_EQ(dialogs_->shown[1].text, "There is no internet connection.  Please connect to the internet and try again.");
}

TEST_F(MainWindow, DuplicateDropAsksOnceAndKeepsTheOldFileUntilReplaced) {
  if (!StartWithImages()) GTEST_SKIP() << "no corpus";
  TForm1& f = F();
  // The product image "canon_40d" is in the store already (as a JPEG of that name).
  dialogs_->answers = {TModalResult::mrNo};
  QMimeData mime;
  mime.setText("http://www.brimova.test/creator/Canon_40D");
  Drop(mime);
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].title, "Warning");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::exists(files_[0]));

  dialogs_->answers = {TModalResult::mrYes};
  Drop(mime);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].road, "cloud");
  EXPECT_TRUE(f.ADuplicateFile);
  EXPECT_TRUE(fs::exists(files_[0])) << "nothing is deleted before the new file is saved";
  const fs::path fresh = base_ / "Images" / "creator" / "Canon_40D.jpg";
  WriteFile(fresh, "new");
  f.ReplaceDuplicates(fresh);
  EXPECT_FALSE(fs::exists(files_[0]));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(f.ADuplicateFile);
}

TEST_F(MainWindow, NotesGoIntoTheShownFileThroughTheDetailsWindow) {
  if (!StartWithImages()) GTEST_SKIP() << "no corpus";
  TForm1& f = F();
  TEXIFForm& d = *app_->EXIFForm();
  const std::vector<uint8_t> before = Pixels(files_[0]);

  // A thumbnail dropped on the view shows its image and makes it the view's file.
  f.Collection1View.SetSelectedImage(0);
  QMimeData mime;
  f.ImageView1DragDrop(mime, f.Collection1);
  EXPECT_EQ(f.AFilename.toStdString(), f.Collection1View.ImageFileName(0));
  EXPECT_EQ(f.ViewFileName(), f.Collection1View.ImageFileName(0));
  EXPECT_FALSE(f.ImageView1->View().IEBitmap().IsEmpty());
  const fs::path file = f.ViewFileName();

  // The file's details, in the details window placed at the main window's left above the taskbar.
  EXPECT_EQ(d.InfoImage1->text(), "Untitled");
  EXPECT_EQ(f.InfoCreator1->text(), "Untitled");
  EXPECT_EQ(d.InfoNotes1->toPlainText(), "");
  f.EXIFDetails1->click();
  ASSERT_TRUE(d.isVisible());
  // Its whole frame at the main window's left, its bottom on the screen's (no taskbar here).
  EXPECT_EQ(d.frameGeometry().left(), f.frameGeometry().left());
  EXPECT_EQ(d.frameGeometry().bottom(), f.screen()->geometry().bottom());
  EXPECT_FALSE(d.Save1->isEnabled());
  d.InfoNotes1->insertPlainText(QString::fromUtf8("Seen at the lake \u00e9t\u00e9"));
  EXPECT_TRUE(d.Save1->isEnabled());
  EXPECT_TRUE(d.Undo1->isEnabled());
  EXPECT_EQ(f.InfoNotes1->text(), QString::fromUtf8("Seen at the lake \u00e9t\u00e9"));
  d.Save1->click();
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].text, "Notes were were successfully saved. ");
  EXPECT_EQ(dialogs_->shown[0].title, "Notes Saved");
  EXPECT_FALSE(d.Save1->isEnabled());

  const auto details = ReadImageDetails(file);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->Notes, "Seen at the lake \u00e9t\u00e9");
  EXPECT_EQ(Pixels(file), before) << "the image data is untouched";
  if (testsupport::HaveTool("exiftool")) {
    const auto r = testsupport::Run("exiftool -s3 -XPAuthor " + testsupport::Quote(file.string()));
    EXPECT_EQ(r.output, "Seen at the lake \u00e9t\u00e9\n");
  }

  // A thumbnail whose file is gone leaves the view without a file: no notes go anywhere.
  const std::string other = f.Collection1View.ImageFileName(1);
  const auto otherBytes = testsupport::ReadFileBytes(file);
  fs::remove(other);
  f.Collection1View.SetSelectedImage(1);
  f.Thumbs().ShowSelectedThumbnail();
  EXPECT_EQ(f.ViewFileName(), "");
  d.InfoNotes1->insertPlainText("more");
  d.Save1->click();
  EXPECT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(testsupport::ReadFileBytes(file), otherBytes);
  // The button hides a visible details window.
  f.EXIFDetails1->click();
  EXPECT_FALSE(d.isVisible());
}

TEST_F(MainWindow, ShareWritesTheDesktopFileOrRefuses) {
  if (!StartWithImages()) GTEST_SKIP() << "no corpus";
  TForm1& f = F();
  const fs::path desktop = dir_ / "Desktop";
  fs::create_directories(desktop);
  // An empty view shares nothing.
  f.ClearView();
  f.Share1->trigger();
  EXPECT_FALSE(fs::exists(desktop / "Viewer_ShareImage.jpg"));
  EXPECT_TRUE(dialogs_->shown.empty());

  f.Collection1View.SetSelectedImage(2);
  f.Thumbs().ShowSelectedThumbnail();
  f.Share1->trigger();
  ASSERT_TRUE(fs::exists(desktop / "Viewer_ShareImage.jpg"));
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].text, "Viewer ShareImage saved to desktop.");
  EXPECT_EQ(dialogs_->shown[0].title, "Share");
  TImageIO io;
  io.ParamsFromFile(desktop / "Viewer_ShareImage.jpg");
  EXPECT_EQ(io.Params().Width, 960);
}

}  // namespace

VIEWER_TEST_MAIN

namespace {
// A drag of `mime` entering `target` at `pos` and dropping there; whether the drag was accepted.
bool DragDrop(QWidget* target, QPoint pos, QMimeData& mime) {
  QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDragMoveEvent move(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(pos), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return true;
}
}  // namespace

TEST_F(MainWindow, PastedDuplicateAsksAsADropDoes) {
  if (!StartWithImages()) GTEST_SKIP() << "no corpus";
  TForm1& f = F();
  dialogs_->answers = {TModalResult::mrNo};
  QGuiApplication::clipboard()->setText("http://www.brimova.test/creator/Canon_40D.jpg");
  QCoreApplication::processEvents();
  f.PasteImage1->trigger();
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].title, "Warning");
  EXPECT_TRUE(calls_.empty()) << "declined: nothing fetched, nothing overwritten";
  dialogs_->answers = {TModalResult::mrYes};
  QGuiApplication::clipboard()->setText("http://www.brimova.test/creator/Canon_40D.jpg");
  QCoreApplication::processEvents();
  f.PasteImage1->trigger();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(f.ADuplicateFile) << "the road files the new image only where it is not yet";
}

TEST_F(MainWindow, StorageSettingsComeFromTheEnvironment) {
  setenv("BRIMOVA_STORAGE_ENDPOINT", "http://127.0.0.1:9", 1);
  setenv("BRIMOVA_STORAGE_REGION", "eu-west-3", 1);
  setenv("BRIMOVA_STORAGE_KEY_ID", "KEYID", 1);
  setenv("BRIMOVA_STORAGE_SECRET", "SECRET", 1);
  Start();
  for (const char* v : {"BRIMOVA_STORAGE_ENDPOINT", "BRIMOVA_STORAGE_REGION", "BRIMOVA_STORAGE_KEY_ID",
                        "BRIMOVA_STORAGE_SECRET"})
    unsetenv(v);
  EXPECT_EQ(F().Service.StorageEndpoint, "http://127.0.0.1:9");
  EXPECT_EQ(F().Service.StorageRegion, "eu-west-3");
  EXPECT_EQ(F().Service.StorageKeyId, "KEYID");
  EXPECT_EQ(F().Service.StorageSecret, "SECRET");
}

TEST_F(MainWindow, RightPanelFitsEveryWindowSize) {
  Start();
  TForm1& f = F();
  // Drop windows above 640 x 480 show the panel; full screen shows it at the screen's height.
  for (const QSize s : {QSize(660, 490), QSize(800, 500), QSize(960, 540), QSize(1600, 1000)}) {
    f.resize(s);
    QCoreApplication::processEvents();
    f.SetRightPanelVisible(true);
    SCOPED_TRACE(std::to_string(s.width()) + "x" + std::to_string(s.height()));
    const int bottom = f.RightPanel->height();
    for (QWidget* w : {static_cast<QWidget*>(f.RemoveAll1), static_cast<QWidget*>(f.Trash1),
                       static_cast<QWidget*>(f.Collection1), static_cast<QWidget*>(f.Collections1)}) {
      const QRect r(w->mapTo(f.RightPanel, QPoint(0, 0)), w->size());
      EXPECT_LE(r.bottom(), bottom) << w->metaObject()->className();
      EXPECT_GE(r.top(), 0);
    }
    EXPECT_GE(f.Collection1->height(), 40);
    // The full-screen toggle does not cover the trash.
    const QRect trash(f.Trash1->mapTo(f.centralWidget(), QPoint(0, 0)), f.Trash1->size());
    EXPECT_FALSE(f.Image2->geometry().intersects(trash));
  }
  EXPECT_FALSE(f.Image1->pixmap().isNull()) << "the level icon is drawn from the start";
  EXPECT_FALSE(f.Trash1->pixmap().isNull());
  EXPECT_EQ(f.MyNotesLabel1->text(), "My Notes:");
}

TEST_F(MainWindow, ThumbnailsDraggedOntoTheListAndTheTrash) {
  files_ = CopyCorpusJpegs({"Canon_40D.jpg", "exif-org__fujifilm-dx10.jpg"});
  if (files_.empty()) GTEST_SKIP() << "no corpus";
  {
    TClientDataSet seed;
    seed.FieldDefs = {TFieldDef{"Collection", 50, "string"}, TFieldDef{"Filename", 254, "string"}};
    seed.CreateDataSet();
    for (const auto& [c, file] : {std::pair<std::string, fs::path>{"General", files_[0]}, {"General", files_[1]},
                                  {"Trips", files_[1]}}) {
      seed.Append();
      seed.FieldByName("Collection").SetAsString(c);
      seed.FieldByName("Filename").SetAsString(file.string());
      seed.Post();
    }
    fs::create_directories(base_);
    ASSERT_TRUE(seed.SaveToFile(base_ / "Brimova.xml"));
  }
  Start();
  TForm1& f = F();
  ASSERT_TRUE(ProcessUntil([&] { return f.Collection1View.ImageCount() == 2 && !f.Thumbs().ThumbnailThreadRunning(); }));
  ASSERT_EQ(f.Collections1->count(), 2);
  ASSERT_NE(f.Drops(), nullptr);
  const QPoint tripsRow = f.Collections1->visualItemRect(f.Collections1->item(1)).center();
  QWidget* list = f.Collections1->viewport();

  // The first thumbnail onto "Trips": asked, Yes, filed there; the list's selection comes back.
  f.Collection1View.MultiSelected = {0};
  f.Collection1View.SetSelectedImage(0);
  f.Drops()->ThumbnailDragStarted();
  QMimeData thumbs;
  thumbs.setData(kThumbnailsMime, "strip");
  dialogs_->answers = {TModalResult::mrYes};
  ASSERT_TRUE(DragDrop(list, tripsRow, thumbs));
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_NE(dialogs_->shown[0].text.indexOf("Add Image To Trips Collection?"), -1) << dialogs_->shown[0].text.toStdString();
  EXPECT_TRUE(f.Store().IsImageInCollection("Trips", files_[0].string()));
  EXPECT_EQ(f.SelectedCollection(), "General");
  // The second is in "Trips" already: refused with the duplicate message, nothing asked.
  f.Collection1View.MultiSelected = {1};
  ASSERT_TRUE(DragDrop(list, tripsRow, thumbs));
  ASSERT_EQ(dialogs_->shown.size(), 2u);
  EXPECT_EQ(dialogs_->shown[1].title, "Duplicate Image");
  // The refused drop left the list on "Trips"; the drag's end puts it back.
  f.ThumbnailDragEnded(0);
  EXPECT_EQ(f.SelectedCollection(), "General");

  // A thumbnail onto the trash: removed from "General" (Yes), the file stays (named by "Trips").
  f.Collection1View.MultiSelected = {0};
  dialogs_->answers = {TModalResult::mrYes};
  ASSERT_TRUE(DragDrop(f.Trash1, QPoint(10, 10), thumbs));
  EXPECT_FALSE(f.Store().IsImageInCollection("General", files_[0].string()));
  EXPECT_TRUE(f.Store().IsImageInCollection("Trips", files_[0].string()));
  EXPECT_TRUE(fs::exists(files_[0]));

  // "General" is never taken by the trash; "Trips" is deleted after Yes.
  QMimeData general;
  general.setData(kCollectionMime, "General");
  EXPECT_FALSE(DragDrop(f.Trash1, QPoint(10, 10), general));
  f.Collections1->setCurrentRow(1);
  ASSERT_TRUE(ProcessUntil([&] { return !f.Thumbs().ThumbnailThreadRunning(); }));
  QMimeData trips;
  trips.setData(kCollectionMime, "Trips");
  dialogs_->answers = {TModalResult::mrYes};
  ASSERT_TRUE(DragDrop(f.Trash1, QPoint(10, 10), trips));
  EXPECT_EQ(f.Collections1->count(), 1);
  EXPECT_EQ(f.SelectedCollection(), "General");
}

TEST_F(MainWindow, SwitchingCollectionsClearsTheViewAndKeepsTheHighlight) {
  files_ = CopyCorpusJpegs({"Canon_40D.jpg"});
  if (files_.empty()) GTEST_SKIP() << "no corpus";
  {
    TClientDataSet seed;
    seed.FieldDefs = {TFieldDef{"Collection", 50, "string"}, TFieldDef{"Filename", 254, "string"}};
    seed.CreateDataSet();
    for (const char* c : {"General", "Trips"}) {
      seed.Append();
      seed.FieldByName("Collection").SetAsString(c);
      seed.FieldByName("Filename").SetAsString(std::string(c) == "General" ? files_[0].string() : "");
      seed.Post();
    }
    fs::create_directories(base_);
    ASSERT_TRUE(seed.SaveToFile(base_ / "Brimova.xml"));
  }
  Start();
  TForm1& f = F();
  ASSERT_TRUE(ProcessUntil([&] { return f.Collection1View.ImageCount() == 1 && !f.Thumbs().ThumbnailThreadRunning(); }));
  f.Collection1View.SetSelectedImage(0);
  f.Thumbs().ShowThumbnail(f.Collection1View);
  ASSERT_FALSE(f.ImageView1->View().IEBitmap().IsEmpty());
  f.InfoCreator1->setText("old title");
  f.Collections1->setCurrentRow(1);
  EXPECT_TRUE(f.ImageView1->View().IEBitmap().IsEmpty()) << "the previous collection's image stays in view";
  EXPECT_TRUE(f.InfoCreator1->text().isEmpty());
  EXPECT_TRUE(f.Collection1View.ImageCount() == 0);
  ASSERT_TRUE(ProcessUntil([&] { return !f.Thumbs().ThumbnailThreadRunning() && !app_->MessageForm()->isVisible(); }));

  // A press and a drag along the list moves no highlight: the loaded collection stays the one shown.
  QWidget* list = f.Collections1->viewport();
  const QPoint row1 = f.Collections1->visualItemRect(f.Collections1->item(1)).center();
  const QPoint row0 = f.Collections1->visualItemRect(f.Collections1->item(0)).center();
  QMouseEvent press(QEvent::MouseButtonPress, row1, list->mapToGlobal(row1), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list, &press);
  QMouseEvent move(QEvent::MouseMove, row0, list->mapToGlobal(row0), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, row0, list->mapToGlobal(row0), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(list, &release);
  EXPECT_EQ(f.Collections1->currentRow(), 1);
  EXPECT_EQ(f.SelectedCollection(), "Trips");
}

namespace {
void ClickList(QWidget* list, QPoint p, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QMouseEvent press(QEvent::MouseButtonPress, p, list->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, mods);
  QApplication::sendEvent(list, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, p, list->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, mods);
  QApplication::sendEvent(list, &release);
}
}  // namespace

// A click beside the collection names (or a control click on the highlighted one) leaves none
// highlighted, and then none is selected: "Remove All" asks for a collection instead of emptying
// the one that was highlighted before.
TEST_F(MainWindow, AnUnhighlightedListSelectsNoCollection) {
  if (!StartWithImages()) GTEST_SKIP() << "no corpus";
  TForm1& f = F();
  QWidget* list = f.Collections1->viewport();
  const QRect general = f.Collections1->visualItemRect(f.Collections1->item(0));
  ASSERT_LT(general.bottom() + 30, list->height());
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control ? "control click on the name" : "click beside the names");
    if (control) ClickList(list, general.center(), Qt::ControlModifier);
    else ClickList(list, QPoint(general.center().x(), general.bottom() + 30));
    EXPECT_TRUE(f.Collections1->selectedItems().isEmpty());
    EXPECT_EQ(f.SelectedCollection(), "");
    dialogs_->shown.clear();
    dialogs_->answers = {TModalResult::mrYes};
    f.RemoveAll1->click();
    ASSERT_EQ(dialogs_->shown.size(), 1u);
    EXPECT_EQ(dialogs_->shown[0].title, "Select A Collection");
    EXPECT_EQ(f.Collection1View.ImageCount(), 3);
    for (const auto& file : files_) EXPECT_TRUE(fs::exists(file));
    // The name clicked again is highlighted and selected, and its images load.
    ClickList(list, general.center());
    EXPECT_EQ(f.SelectedCollection(), "General");
    EXPECT_EQ(f.Collections1->selectedItems().size(), 1);
    ASSERT_TRUE(ProcessUntil(
        [&] { return f.Collection1View.ImageCount() == 3 && !f.Thumbs().ThumbnailThreadRunning(); }));
  }
}

// A web image that is refused (too small to keep, or no image at all) leaves the image that was
// in view, with its file, as it was.
TEST_F(MainWindow, RefusedWebImageKeepsTheImageInView) {
  files_ = CopyCorpusJpegs({"Canon_40D.jpg"});
  if (files_.empty()) GTEST_SKIP() << "no corpus";
  WriteStore(files_);
  Start(true);
  TForm1& f = F();
  ASSERT_TRUE(ProcessUntil([&] { return f.Collection1View.ImageCount() == 1 && !f.Thumbs().ThumbnailThreadRunning(); }));
  f.Collection1View.SetSelectedImage(0);
  f.Thumbs().ShowThumbnail(f.Collection1View);
  const std::vector<uint8_t> before = Pixels(files_[0]);
  const int w = f.ImageView1->View().IEBitmap().Width(), h = f.ImageView1->View().IEBitmap().Height();
  ASSERT_GT(w, 0);
  const std::string file = f.ViewFileName();
  ASSERT_EQ(file, files_[0].string());

  // Shown for a moment, then refused: one side at least must reach 200 pixels.
  TIEBitmap tiny(150, 150, ie24RGB);
  const fs::path tinyFile = dir_ / "tiny.jpg";
  TImageIO::CreateFromBitmap(tiny)->SaveToFileJpeg(tinyFile);
  std::ifstream in(tinyFile, std::ios::binary);
  const std::string tinyJpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(tinyJpeg.empty());
  testsupport::TestHttpServer server;
  std::atomic<int> served{0};
  server.Fallback([&](const testsupport::TestHttpServer::Request& r, int fd) {
    ++served;
    if (r.target == "/web/tiny.jpg")
      testsupport::TestHttpServer::Respond(fd, 200, "image/jpeg", tinyJpeg);
    else
      testsupport::TestHttpServer::Respond(fd, 200, "image/jpeg", "no image here");
  });
  server.Start();
  for (const char* name : {"tiny.jpg", "junk.jpg"}) {
    SCOPED_TRACE(name);
    const int requests = served;
    f.DMTextTarget1Drop("http://127.0.0.1:" + std::to_string(server.port()) + "/web/" + name);
    EXPECT_EQ(served, requests + 1);
    const TIEBitmap& b = f.ImageView1->View().IEBitmap();
    ASSERT_EQ(b.Width(), w);
    ASSERT_EQ(b.Height(), h);
    EXPECT_EQ(f.ViewFileName(), file);
    std::vector<uint8_t> shown;
    for (int y = 0; y < h; ++y) shown.insert(shown.end(), b.ScanLine(y), b.ScanLine(y) + w * 3);
    EXPECT_TRUE(shown == before);
  }
  server.Stop();
  EXPECT_FALSE(fs::exists(base_ / "Images" / "nonbrimovadomain" / "tiny.jpg"));
}

namespace {
// Answers the "Open" dialog whenever one shows: notes the folder it starts in, then chooses the
// file (or cancels when there is none).
class OpenDialogAnswer {
public:
  OpenDialogAnswer() {
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!d || !d->isVisible()) return;
      ++shown;
      startedIn = fs::path(d->directory().absolutePath().toStdString());
      if (choose.empty()) {
        d->reject();
      } else {
        d->selectFile(QString::fromStdString(choose.string()));
        QMetaObject::invokeMethod(d, "accept");
      }
    });
    poll_.start(10);
  }
  int shown = 0;
  fs::path startedIn, choose;

private:
  QTimer poll_;
};
}  // namespace

// "Open" through the menu: without a collection it refuses before its dialog; the dialog starts
// in the user's pictures folder (home when there is none); a file no reader can read is refused
// with a message and nothing is filed; a readable one is copied and filed.
TEST_F(MainWindow, OpenRefusesFirstStartsInPicturesAndSaysWhatItCannotRead) {
  if (!StartWithImages()) GTEST_SKIP() << "no corpus";
  TForm1& f = F();
  OpenDialogAnswer dialog;
  QWidget* list = f.Collections1->viewport();
  const QRect general = f.Collections1->visualItemRect(f.Collections1->item(0));
  ClickList(list, QPoint(general.center().x(), general.bottom() + 30));
  ASSERT_EQ(f.SelectedCollection(), "");
  dialogs_->shown.clear();
  f.Open1->trigger();
  EXPECT_EQ(dialog.shown, 0);
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].title, "Collection Not Selected");

  ClickList(list, general.center());
  ASSERT_EQ(f.SelectedCollection(), "General");
  ASSERT_TRUE(ProcessUntil(
      [&] { return f.Collection1View.ImageCount() == 3 && !f.Thumbs().ThumbnailThreadRunning(); }));
  // The process's working folder is not where pictures are looked for.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path() / "data");
  f.Open1->trigger();
  EXPECT_EQ(dialog.shown, 1);
  EXPECT_EQ(fs::canonical(dialog.startedIn), fs::canonical(dir_.path()));  // no pictures folder: home
  fs::create_directories(dir_ / "Pictures");
  f.Open1->trigger();
  EXPECT_EQ(dialog.shown, 2);
  EXPECT_EQ(fs::canonical(dialog.startedIn), fs::canonical(dir_ / "Pictures"));
  fs::current_path(cwd);

  const std::string viewed = f.ViewFileName();
  dialogs_->shown.clear();
  dialog.choose = dir_ / "elsewhere" / "notes.png";
  WriteFile(dialog.choose, "not a picture");
  f.Open1->trigger();
  EXPECT_EQ(dialog.shown, 3);
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].title, "Warning");
  EXPECT_EQ(dialogs_->shown[0].text, "The file notes.png is not an image the viewer can read, or it is damaged.");
  EXPECT_EQ(f.ViewFileName(), viewed);
  EXPECT_FALSE(fs::exists(base_ / "Images" / "nonbrimovadomain" / "notes.png"));
  EXPECT_EQ(f.Collection1View.ImageCount(), 3);

  dialog.choose = dir_ / "elsewhere" / "picked.jpg";
  fs::copy_file(files_[0], dialog.choose);
  f.Open1->trigger();
  EXPECT_EQ(dialog.shown, 4);
  const fs::path copy = base_ / "Images" / "nonbrimovadomain" / "picked.jpg";
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(f.Store().IsImageInCollection("General", copy.string()));
  EXPECT_TRUE(ProcessUntil([&] { return f.Collection1View.ImageCount() == 4; }));
}
