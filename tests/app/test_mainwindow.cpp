// The wired main window, offscreen, over a store of real JPEG files: thumbnails in the strip,
// drops and pastes reaching their roads, showing a thumbnail, notes written into the file's EXIF
// through the details window, and sharing.
#include <QClipboard>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "app/sharing.h"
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
  ASSERT_EQ(dialogs_->shown.size(), 1u);
  EXPECT_EQ(dialogs_->shown[0].title, "No Internet Connection");
  EXPECT_EQ(dialogs_->shown[0].text, "There is no internet connection.  Please connect to the internet and try again.");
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
  EXPECT_EQ(d.pos(), QPoint(f.geometry().left(), f.screen()->geometry().height() - d.height()));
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
