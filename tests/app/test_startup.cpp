// Start-up and shut-down of the viewer, offscreen: folders, settings file, collections store,
// window mode, and what the next start restores.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QScreen>
#include <cstdlib>
#include <fstream>

#include "app/companionforms.h"
#include "app/mainwindow.h"
#include "app/platform/clientdataset.h"
#include "app/platform/inifile.h"
#include "app/platform/styles.h"
#include "app/startup.h"
#include "imageio/registry.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Starts the viewer's real windows in the test's own temporary folder, then compares what they
// show with what they leave on disk. SetUp points the home variables into that folder, a test may
// plant a settings file or store there, Start runs the viewer until its delayed start is over, and
// Stop closes and destroys it. Planted files must exist before Start, and settings are read back
// after Stop, as a closed viewer leaves them. Two starts in one test share the folder, which is
// how restoring is tested.
class Startup : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    base_ = dir_ / "data" / "Brimova" / "BrimovaViewer";
  }

  // Starts the viewer and waits for its delayed start.
  std::unique_ptr<TViewerApp> Start() {
    // The plain pointer is taken before the move, which leaves the local unique_ptr null. The
    // viewer then owns the dialogs, so the tests read dialogs_ before Stop.
    auto dialogs = std::make_unique<TScriptedDialogs>();
    dialogs_ = dialogs.get();
    auto app = std::make_unique<TViewerApp>(std::move(dialogs), std::make_unique<TFixedWebConnect>(false));
    app->CreateForms();
    app->ShowMainForm();
    QElapsedTimer t;
    t.start();
    while (!app->Form1()->DelayedStartDone() && t.elapsed() < 10000) QCoreApplication::processEvents();
    // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(app->Form1()->DelayedStartDone());
    return app;
  }

  // Closes the main window and destroys the windows, as the program's end does.
  static void Stop(std::unique_ptr<TViewerApp>& app) {
    // Closing comes first so that the close handling and the events it queues run while the
    // windows still exist. The reset empties the caller's own pointer, and references taken from
    // the viewer dangle from then on.
    app->Form1()->close();
    QCoreApplication::processEvents();
    app.reset();
  }

  std::string IniText() const {
    std::ifstream f(base_ / "BrimovaViewer.ini", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  TIniFile Ini() const { return TIniFile(base_ / "BrimovaViewer.ini"); }

  // Replaces a file that is already there. The unnamed stream dies at the end of its statement, so
  // the text is on disk before the viewer starts.
  void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  testsupport::TempDir dir_;
  fs::path base_;
  TScriptedDialogs* dialogs_ = nullptr;
};

QRect ScreenRect() { return QGuiApplication::primaryScreen()->geometry(); }

}  // namespace

TEST_F(Startup, FirstStartCreatesFoldersStoreAndDropWindow) {
  auto app = Start();
  TForm1& f = *app->Form1();
  EXPECT_TRUE(fs::is_directory(base_ / "Images" / "nonbrimovadomain"));
  EXPECT_EQ(f.ALocalAppDataFolder.toStdString(), (base_.string() + "/"));
  EXPECT_EQ(f.AIniFileName.toStdString(), (base_ / "BrimovaViewer.ini").string());
  EXPECT_TRUE(dialogs_->shown.empty());

  // A new store with the one collection "General": saved at once.
  TClientDataSet store;
  // Read while the viewer is still running, which proves that the store was written at start and
  // not at close. ASSERT guards the field reads below.
  ASSERT_EQ(store.LoadFromFile(base_ / "Brimova.xml"), TLoadResult::Loaded);
  ASSERT_EQ(store.RecordCount(), 1);
  store.First();
  EXPECT_EQ(store.FieldByName("Collection").AsString(), "General");
  EXPECT_EQ(store.FieldByName("Filename").AsString(), "");
  ASSERT_EQ(f.Collections1->count(), 1);
  EXPECT_EQ(f.SelectedCollection(), "General");

  // Drop window at half the screen, centred, with the panel and the full-screen image shown.
  EXPECT_TRUE(f.ADropWindow);
  EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  const QRect s = ScreenRect();
  // Whole-number halves: on a screen of 800 by 600 the window is 400 by 300, at x = 400 - 200 =
  // 200 and y = 300 - 150 = 150.
  EXPECT_EQ(f.width(), s.width() / 2);
  EXPECT_EQ(f.height(), s.height() / 2);
  EXPECT_EQ(f.geometry().x(), s.width() / 2 - f.width() / 2);
  EXPECT_EQ(f.geometry().y(), s.height() / 2 - f.height() / 2);
  EXPECT_TRUE(f.RightPanel->isVisible());
  EXPECT_TRUE(f.Image2->isVisible());
  // The full-screen toggle sits left of the panel, clear of the trash and its label.
  EXPECT_LE(f.Image2->geometry().right(), f.RightPanel->geometry().left());
  EXPECT_FALSE(f.Close1->isVisible());
  EXPECT_EQ(f.RightPanel->width(), 244);
  EXPECT_EQ(f.windowTitle().left(14), "BrimovaViewer-");
  EXPECT_TRUE(f.Version1->text().startsWith("Version Beta - "));
  EXPECT_FALSE(app->MessageForm()->isVisible());
  EXPECT_EQ(app->CollectionForm()->windowTitle(), "Images");
  EXPECT_EQ(app->EXIFForm()->windowTitle(), "Image Details");
  EXPECT_EQ(app->Options()->windowTitle(), "Viewer Options");
  EXPECT_EQ(TStyleManager::ActiveStyleName(), "Amakrits");
  EXPECT_EQ(f.HotKeyManager1->Count(), 2);
  // The level in use is 5, while the settings file below holds 3 for MaxLevelSetting: the stored
  // number is not the level itself.
  EXPECT_EQ(f.AUserMaxLevelSetting, 5);
  EXPECT_TRUE(f.AImageEnhancement);

  // From here on f refers to a destroyed window; s is a copy and stays usable.
  Stop(app);
  // Every key of the settings file, with the literal section and key names.
  const std::string text = IniText();
  EXPECT_NE(text.find("[General]"), std::string::npos);
  EXPECT_NE(text.find("Thumbnail Size=0"), std::string::npos);
  TIniFile ini = Ini();
  // The defaults "?" and -9 differ from the expected values, so a missing key fails the check and
  // cannot pass as a stored 0 or -1.
  EXPECT_EQ(ini.ReadString("General", "Lock", "?"), "0");
  EXPECT_EQ(ini.ReadInteger("General", "Theme", -9), 0);
  EXPECT_EQ(ini.ReadInteger("General", "MaxLevelSetting", -9), 3);
  EXPECT_EQ(ini.ReadInteger("Collections", "Index", -9), 0);
  EXPECT_EQ(ini.ReadInteger("Collection", "Index", -9), -1);
  for (const char* k : {"Left", "Top", "Width", "Height", "State"}) {
    EXPECT_TRUE(ini.ValueExists("Window", k)) << k;
    EXPECT_TRUE(ini.ValueExists("Collection", k)) << k;
  }
  EXPECT_EQ(ini.ReadInteger("Window", "Width", 0), s.width() / 2);
  EXPECT_EQ(ini.ReadInteger("Window", "State", -1), 0);

  // Programs nobody here wrote read both files.
  if (testsupport::HaveTool("xmllint")) {
    EXPECT_EQ(testsupport::Run("xmllint --noout " + testsupport::Quote((base_ / "Brimova.xml").string())).exitCode, 0);
  }
  if (testsupport::HaveTool("python3")) {
    // configparser lower-cases key names by default, both when reading and when looking up, so a
    // wrong case would go unnoticed. Setting optionxform to str makes the match exact.
    const auto r = testsupport::Run(
        "python3 -c 'import configparser,sys; c=configparser.ConfigParser(); c.optionxform=str; "
        "c.read(sys.argv[1]); print(c[\"General\"][\"Thumbnail Size\"], c[\"Window\"][\"Width\"])' " +
        testsupport::Quote((base_ / "BrimovaViewer.ini").string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "0 " + std::to_string(s.width() / 2) + "\n");
  }
}

// Changes placement, options and selection, closes, and starts again in the same folder. The inner
// block ends f and o together with the first viewer.
TEST_F(Startup, NextStartRestoresPlacementThemeOptionsAndSelection) {
  {
    auto app = Start();
    TForm1& f = *app->Form1();
    f.setGeometry(40, 30, 700, 500);
    TOptions& o = *app->Options();
    // Qt's activated signal follows only a user's choice, not a change made by code, so the
    // handler is called by hand.
    o.ComboBoxStyles1->setCurrentIndex(3);
    o.ComboBoxStyles1Select();
    o.SetMaxLevelIndex(1);
    o.UserMaxLevelSetting1Click();
    o.SetThumbnailSizeIndex(2);
    o.Lock1->setChecked(true);
    // A second collection, selected.
    f.Store().Dialogs.AskCollectionName = [] { return std::optional<std::string>("Cats"); };
    f.Store().NewCollection1Click();
    f.Collections1->setCurrentRow(1);
    Stop(app);
  }
  auto app = Start();
  TForm1& f = *app->Form1();
  EXPECT_EQ(f.size(), QSize(700, 500));
  EXPECT_EQ(f.geometry().topLeft(), QPoint(40, 30));
  EXPECT_TRUE(f.ADropWindow);
  EXPECT_TRUE(f.Image2->isVisible());  // the window is large enough
  EXPECT_EQ(TStyleManager::ActiveStyleName(), "Charcoal Dark Slate");
  EXPECT_EQ(f.AUserMaxLevelSetting, 4);
  EXPECT_FALSE(f.AImageEnhancement);
  EXPECT_EQ(app->Options()->ThumbnailSizeIndex(), 2);
  EXPECT_EQ(app->CollectionForm()->ThumbWidth, 500);
  EXPECT_EQ(app->CollectionForm()->ThumbHeight, 333);
  EXPECT_TRUE(app->Options()->Lock1->isChecked());
  ASSERT_EQ(f.Collections1->count(), 2);
  EXPECT_EQ(f.SelectedCollection(), "Cats");
  // The expected text comes from ViewFilter itself, so this checks which collection is filtered,
  // not how the filter is worded. The text alone hides nothing: Filtered must be on too.
  EXPECT_EQ(f.Store().ClientDataSet1.Filter(), TCollectionsStore::ViewFilter("Cats"));
  EXPECT_TRUE(f.Store().ClientDataSet1.Filtered());
  Stop(app);
}

// At height 500 a window 700 wide shows Image2 in the test above and one 600 wide does not, so the
// limit lies between these widths.
TEST_F(Startup, SmallSavedWindowHasNoPanels) {
  WriteFile(base_ / "BrimovaViewer.ini", "[Window]\r\nLeft=10\r\nTop=10\r\nWidth=600\r\nHeight=500\r\nState=0\r\n");
  auto app = Start();
  TForm1& f = *app->Form1();
  EXPECT_TRUE(f.ADropWindow);
  EXPECT_EQ(f.width(), 600);
  EXPECT_FALSE(f.Image2->isVisible());
  EXPECT_FALSE(f.RightPanel->isVisible());
  EXPECT_FALSE(f.AEdgePanels);
  Stop(app);
}

TEST_F(Startup, MaximisedWindowIsBorderlessWithItsButtons) {
  WriteFile(base_ / "BrimovaViewer.ini", "[Window]\r\nLeft=0\r\nTop=0\r\nWidth=700\r\nHeight=500\r\nState=2\r\n");
  auto app = Start();
  TForm1& f = *app->Form1();
  EXPECT_FALSE(f.ADropWindow);
  EXPECT_TRUE(f.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(f.isMaximized());
  // isHidden asks only about the button's own state, so the result does not depend on whether its
  // parents are shown.
  EXPECT_FALSE(f.Close1->isHidden());
  Stop(app);
  // The normal rectangle is what is kept.
  EXPECT_EQ(Ini().ReadInteger("Window", "State", -1), 2);
  // Saving the maximised width instead would lose the size to go back to.
  EXPECT_EQ(Ini().ReadInteger("Window", "Width", -1), 700);
}

// A minimised window cannot be found again where there is no taskbar: the next start shows the
// drop window at the saved place instead.
TEST_F(Startup, MinimisedStateStartsAsTheDropWindow) {
  WriteFile(base_ / "BrimovaViewer.ini", "[Window]\r\nLeft=40\r\nTop=30\r\nWidth=700\r\nHeight=500\r\nState=1\r\n");
  auto app = Start();
  TForm1& f = *app->Form1();
  EXPECT_TRUE(f.ADropWindow);
  EXPECT_TRUE(f.isVisible());
  EXPECT_FALSE(f.isMinimized());
  EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(f.size(), QSize(700, 500));
  EXPECT_EQ(f.pos(), QPoint(40, 30));
  Stop(app);
  // The viewer ran as a normal window, so closing it replaces the saved 1 with 0.
  EXPECT_EQ(Ini().ReadInteger("Window", "State", -1), 0);
}

TEST_F(Startup, ExistingStoreFillsTheListInFirstAppearanceOrder) {
  TClientDataSet seed;
  seed.FieldDefs = {TFieldDef{"Collection", 50, "string"}, TFieldDef{"Filename", 254, "string"}};
  seed.CreateDataSet();
  // The files exist: records of missing files are tidied away at close.
  for (auto [c, file] : {std::pair{"Cats", "a.jpg"}, {"cats", "b.jpg"}, {"Dog's", "c.jpg"}, {"", "d.jpg"},
                         {"Cats", "e.jpg"}}) {
    WriteFile(dir_ / "x" / file, "not an image");
    seed.Append();
    seed.FieldByName("Collection").SetAsString(c);
    seed.FieldByName("Filename").SetAsString((dir_ / "x" / file).string());
    seed.Post();
  }
  fs::create_directories(base_);
  ASSERT_TRUE(seed.SaveToFile(base_ / "Brimova.xml"));
  struct Case {
    const char* ini;
    const char* selected;
  } cases[] = {
      {"", "General"},                             // no saved index: the first item
      {"[Collections]\r\nIndex=2\r\n", "Dog's"},   // an apostrophe in the filter
      {"[Collections]\r\nIndex=-1\r\n", "General"},  // none: "General" stays selected
      {"[Collections]\r\nIndex=7\r\n", "General"},   // outside the list: kept as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    // The round before saved its own index, which would otherwise decide this one. In the first
    // round there is no file, and fs::remove just returns false.
    fs::remove(base_ / "BrimovaViewer.ini");
    if (*c.ini) WriteFile(base_ / "BrimovaViewer.ini", c.ini);
    auto app = Start();
    TForm1& f = *app->Form1();
    // Five records give three items. "General" leads though no record names it, "cats" falls
    // together with "Cats" because case is ignored, the empty name adds nothing and the second
    // "Cats" is a repeat.
    ASSERT_EQ(f.Collections1->count(), 3);
    EXPECT_EQ(f.Collections1->item(0)->text(), "General");
    EXPECT_EQ(f.Collections1->item(1)->text(), "Cats");
    EXPECT_EQ(f.Collections1->item(2)->text(), "Dog's");
    EXPECT_EQ(f.SelectedCollection(), c.selected);
    EXPECT_EQ(f.Store().ClientDataSet1.Filter(), TCollectionsStore::ViewFilter(c.selected));
    Stop(app);
  }
  // Nothing of the store was lost on the way.
  TClientDataSet back;
  ASSERT_EQ(back.LoadFromFile(base_ / "Brimova.xml"), TLoadResult::Loaded);
  back.SetFiltered(false);
  EXPECT_EQ(back.RecordCount(), 5);
}

TEST_F(Startup, UnusableStoreIsKeptAsideAndANewOneMade) {
  struct Case {
    const char* what;
    const char* xml;
    // Compared with the start of each file name. The closing dot in "Brimova.xml." catches a copy
    // put aside but not the live Brimova.xml.
    const char* asidePrefix;
    int asides;
  } cases[] = {
      {"cut short", "<DATAPACKET Version=\"2.0\"><METADATA><FIEL", "Brimova.xml.damaged", 1},
      {"another table",
       "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
       "<FIELD attrname=\"Name\" fieldtype=\"string\" WIDTH=\"20\"/></FIELDS><PARAMS/></METADATA>"
       "<ROWDATA><ROW Name=\"x\"/></ROWDATA></DATAPACKET>",
       "Brimova.xml.damaged", 1},
      {"no collection named",
       "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
       "<FIELD attrname=\"Collection\" fieldtype=\"string\" WIDTH=\"50\"/>"
       "<FIELD attrname=\"Filename\" fieldtype=\"string\" WIDTH=\"254\"/></FIELDS><PARAMS/></METADATA>"
       "<ROWDATA><ROW Filename=\"/x/a.jpg\"/></ROWDATA></DATAPACKET>",
       // A store of this table that merely names no collection is used as it is.
       "Brimova.xml.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the copies left by the round before, which would spoil the count.
    fs::remove_all(base_);
    WriteFile(base_ / "Brimova.xml", c.xml);
    auto app = Start();
    EXPECT_EQ(app->Form1()->SelectedCollection(), "General");
    EXPECT_EQ(app->Form1()->Collections1->count(), 1);
    Stop(app);
    int aside = 0;
    for (const auto& e : fs::directory_iterator(base_)) {
      if (e.path().filename().string().rfind(c.asidePrefix, 0) != 0) continue;
      ++aside;
      EXPECT_EQ(testsupport::ReadFileBytes(e.path()).size(), std::string(c.xml).size()) << "copied whole";
    }
    EXPECT_EQ(aside, c.asides);
  }
}

// A plain file in the place of Images makes that folder impossible to create, and its domain
// subfolder with it, so both failures have one cause.
TEST_F(Startup, FolderFailuresAreReportedAndStartGoesOn) {
  // A file where the image folder should be.
  WriteFile(base_ / "Images", "not a folder");
  auto app = Start();
  ASSERT_GE(dialogs_->shown.size(), 2u);
  const QString images = QString::fromStdString(base_.string()) + "/Images/";
  bool sawImages = false, sawDomain = false;
  for (const auto& d : dialogs_->shown) {
    // The options window reports the same folder under its own title.
    if (d.text == "An error ocurred creating User images folder- " + images && d.title == "Warning") {
      sawImages = true;
      EXPECT_EQ(d.type, TMsgDlgType::mtError);
    }
    if (d.text == "An error ocurred creating a domain folder- " + images + "nonbrimovadomain/") sawDomain = true;
  }
  EXPECT_TRUE(sawImages);
  EXPECT_TRUE(sawDomain);
  EXPECT_TRUE(app->Form1()->DelayedStartDone());
  // The store lies beside Images and not in it, so the blocked folder does not stop it from being
  // saved.
  EXPECT_TRUE(fs::exists(base_ / "Brimova.xml"));
  Stop(app);
}

// A record that exists only in memory is the marker: a second delayed start that loaded the store
// again would lose it.
TEST_F(Startup, DelayedStartRunsOnceAndKeepsChanges) {
  auto app = Start();
  TForm1& f = *app->Form1();
  TClientDataSet& ds = f.Store().ClientDataSet1;
  // With the filter on, the count could leave out the record added here.
  ds.SetFiltered(false);
  ds.Append();
  ds.FieldByName("Collection").SetAsString("Unsaved");
  ds.Post();
  const int records = ds.RecordCount();
  // Changing the window's flags hides and shows it again.
  f.hide();
  f.show();
  // Qt hides a visible window when its flags change, hence the show after it.
  f.setWindowFlag(Qt::WindowStaysOnTopHint, false);
  f.show();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(ds.RecordCount(), records);
  // A list built anew from the store would also hold "Unsaved".
  EXPECT_EQ(f.Collections1->count(), 1);
  Stop(app);
}

TEST_F(Startup, ClipboardIsLeftAsItWas) {
  QGuiApplication::clipboard()->setText("https://example.org/keep-me");
  auto app = Start();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://example.org/keep-me");
  EXPECT_TRUE(app->Form1()->PasteImage1->isEnabled());
  // A text that is no link turns "Paste Image" off; an empty clipboard leaves it as it is.
  QGuiApplication::clipboard()->setText("just words");
  QCoreApplication::processEvents();
  EXPECT_FALSE(app->Form1()->PasteImage1->isEnabled());
  QGuiApplication::clipboard()->clear();
  QCoreApplication::processEvents();
  EXPECT_FALSE(app->Form1()->PasteImage1->isEnabled());
  Stop(app);
}

// Checks only that both labels have an image after the call, not what is drawn. A label without
// one returns a null pixmap.
TEST_F(Startup, LevelIconOnTheMainWindow) {
  auto app = Start();
  TForm1& f = *app->Form1();
  f.DrawLevelIcon(true, 3, 2, false, false);
  ASSERT_FALSE(f.Image1->pixmap().isNull());
  ASSERT_FALSE(f.Image2->pixmap().isNull());
  Stop(app);
}

