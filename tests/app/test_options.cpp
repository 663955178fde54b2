// The options window: its defaults, what each control changes in the viewer, what the next start
// finds in the settings file, and docking the thumbnails into a larger window.
#include "app/platform/inifile.h"
#include "app/platform/styles.h"
#include "test_mainwindow_fixture.h"

using namespace viewertest;

namespace {

class Options : public ViewerFixture {};

TEST_F(Options, DefaultsWithoutASettingsFile) {
  Start();
  TOptions& o = *app_->Options();
  EXPECT_FALSE(o.Lock1->isChecked());  // the stored default wins over the form's
  EXPECT_EQ(o.ComboBoxStyles1->currentIndex(), 0);
  EXPECT_EQ(o.ComboBoxStyles1->currentText(), "Amakrits");
  EXPECT_EQ(o.ComboBoxStyles1->findText("Windows"), -1);
  EXPECT_EQ(o.MaxLevelIndex(), 3);
  EXPECT_EQ(o.ThumbnailSizeIndex(), 0);
  EXPECT_TRUE(o.DockThumbnails1->isChecked());
  EXPECT_EQ(o.DockThumbnails1->text(), "Undock Thumbnails");
  EXPECT_TRUE(o.Update1->isHidden());
  // 431 high, and at least 182 wide: wide enough for every caption and the whole title.
  EXPECT_EQ(o.height(), 431);
  EXPECT_GE(o.width(), 182);
  o.show();
  QCoreApplication::processEvents();
  EXPECT_GE(o.BrimovaHelp1->width(), o.BrimovaHelp1->sizeHint().width());
  EXPECT_GE(o.width(), o.fontMetrics().horizontalAdvance(o.windowTitle()) + 100);
  o.hide();
}

TEST_F(Options, ChangesReachTheViewerAndAreKept) {
  Start();
  {
    TOptions& o = *app_->Options();
    TForm1& f = F();
    struct Level {
      int index, setting;
      bool enhancement;
    } levels[] = {{0, 3, false}, {1, 4, false}, {2, 5, false}, {3, 5, true}, {1, 4, false}};
    for (const auto& l : levels) {
      o.SetMaxLevelIndex(l.index);
      o.UserMaxLevelSetting1Click();
      EXPECT_EQ(f.AUserMaxLevelSetting, l.setting) << l.index;
      EXPECT_EQ(f.AImageEnhancement, l.enhancement) << l.index;
    }
    o.ComboBoxStyles1->setCurrentIndex(2);
    o.ComboBoxStyles1Select();
    EXPECT_EQ(TStyleManager::ActiveStyleName(), o.ComboBoxStyles1->currentText());
    o.SetThumbnailSizeIndex(1);
    o.ThumbnailSizes1Click();
    EXPECT_EQ(app_->CollectionForm()->ThumbWidth, 400);
    EXPECT_EQ(app_->CollectionForm()->ThumbHeight, 266);
    EXPECT_EQ(f.Thumbs().GridThumbWidth, 400);
    o.Lock1->setChecked(true);
    EXPECT_FALSE(f.RightPanel->isHidden());
  }
  const QString theme = app_->Options()->ComboBoxStyles1->currentText();
  Stop();
  TIniFile ini(base_ / "BrimovaViewer.ini");
  EXPECT_EQ(ini.ReadInteger("General", "Theme", -1), 2);
  EXPECT_EQ(ini.ReadInteger("General", "MaxLevelSetting", -1), 1);
  EXPECT_EQ(ini.ReadInteger("General", "Thumbnail Size", -1), 1);
  EXPECT_TRUE(ini.ReadBool("General", "Lock", false));

  Start();
  TOptions& o = *app_->Options();
  EXPECT_TRUE(o.Lock1->isChecked());
  EXPECT_EQ(o.ComboBoxStyles1->currentText(), theme);
  EXPECT_EQ(TStyleManager::ActiveStyleName(), theme);
  EXPECT_EQ(o.MaxLevelIndex(), 1);
  EXPECT_EQ(F().AUserMaxLevelSetting, 4);
  EXPECT_FALSE(F().AImageEnhancement);
  EXPECT_EQ(o.ThumbnailSizeIndex(), 1);
  EXPECT_EQ(F().Thumbs().GridThumbWidth, 400);
  EXPECT_EQ(F().Thumbs().GridThumbHeight, 266);
}

TEST_F(Options, ShownBesideTheRightPanelOfADropWindow) {
  Start();
  TOptions& o = *app_->Options();
  F().Options1->trigger();
  ASSERT_TRUE(o.isVisible());
  const QRect s = F().screen()->geometry();
  EXPECT_EQ(o.pos(), QPoint(s.width() - F().RightPanel->width() - 32, 32));
}

TEST_F(Options, DockingShowsTheGridAtTheChosenSize) {
  const auto files = CopyCorpusJpegs({"Canon_40D.jpg", "exif-org__fujifilm-dx10.jpg", "gps__DSCN0010.jpg"});
  if (files.empty()) GTEST_SKIP() << "no corpus";
  WriteStore(files);
  Start();
  TForm1& f = F();
  TOptions& o = *app_->Options();
  TCollectionForm& grid = *app_->CollectionForm();
  ASSERT_TRUE(ProcessUntil([&] { return f.Collection1View.ImageCount() == 3 && !f.Thumbs().ThumbnailThreadRunning(); }));

  o.DockThumbnails1->click();  // undock
  EXPECT_EQ(o.DockThumbnails1->text(), "Dock Thumbnails");
  EXPECT_TRUE(grid.isVisible());
  EXPECT_TRUE(f.Collection1->isHidden());
  ASSERT_TRUE(ProcessUntil([&] { return grid.ImageMView1.ImageCount() == 3 && !f.Thumbs().ThumbnailThreadRunning(); }));
  auto largest = [&] {
    int w = 0, h = 0;
    for (int i = 0; i < grid.ImageMView1.ImageCount(); ++i) {
      w = std::max(w, grid.ImageMView1.GetBitmap(i).Width());
      h = std::max(h, grid.ImageMView1.GetBitmap(i).Height());
    }
    return QSize(w, h);
  };
  EXPECT_LE(largest().width(), 300);
  EXPECT_LE(largest().height(), 200);

  // "Large" while the window is open rebuilds its thumbnails at 500 x 333.
  o.SetThumbnailSizeIndex(2);
  o.ThumbnailSizes1Click();
  ASSERT_TRUE(ProcessUntil([&] { return grid.ImageMView1.ImageCount() == 3 && !f.Thumbs().ThumbnailThreadRunning(); }));
  EXPECT_GT(largest().width(), 300);
  EXPECT_LE(largest().width(), 500);
  EXPECT_LE(largest().height(), 333);
  EXPECT_EQ(grid.Grid1->ThumbWidth(), 500);

  // Docking again: the strip takes over and is refilled.
  grid.ImageMView1.SetSelectedImage(1);
  o.DockThumbnails1->click();
  EXPECT_EQ(o.DockThumbnails1->text(), "Undock Thumbnails");
  EXPECT_FALSE(grid.isVisible());
  EXPECT_FALSE(f.Collection1->isHidden());
  ASSERT_TRUE(ProcessUntil([&] { return f.Collection1View.ImageCount() == 3 && !f.Thumbs().ThumbnailThreadRunning(); }));
}

}  // namespace

VIEWER_TEST_MAIN
