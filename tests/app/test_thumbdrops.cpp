// Thumbnails dropped on collection names and on the trash, and collection names dropped on the
// trash, against a real collections store and image files.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/collections.h"
#include "app/thumbdrops.h"
#include "platform/view.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

QApplication& App() { return *qApp; }  // made by main_app.cpp

// One yes/no question as the drop code put it, in the order AskYesNo passes its arguments; the
// aggregate push in SetUp relies on this field order.
struct Asked {
  std::string caption, title, text;
};

// Gives each test a fresh store in a temporary folder with General (a to h), Trips (a) and Work
// (empty), General selected and its files in the strip. Questions land in asked_ and get answer_
// as the reply, while messages are captured by dialogs_.
class ThumbDropsTest : public ::testing::Test {
protected:
  void SetUp() override {
    App();
    store_.ALocalAppDataFolder = dir_.path() / "app";
    store_.AUserImagesFolder = dir_.path() / "Images";
    fs::create_directories(store_.ALocalAppDataFolder);
    fs::create_directories(store_.AUserImagesFolder);
    // Reads nextName_ at call time, so the loop below sets a name and then clicks to create a
    // collection under it.
    store_.Dialogs.AskCollectionName = [this] { return nextName_; };
    store_.Open(-1);
    for (const char* n : {"Trips", "Work"}) {
      nextName_ = n;
      store_.NewCollection1Click();
    }
    // General holds a..h; Trips holds a.
    for (char ch = 'a'; ch <= 'h'; ++ch) {
      const fs::path f = store_.AUserImagesFolder / (std::string(1, ch) + ".jpg");
      // Three bytes are no real image, but the tests here look only at names, records and whether
      // the file exists.
      testsupport::WriteFileBytes(f, {1, 2, 3});
      files_.push_back(f.string());
      store_.AddToCollection(f.string());
    }
    // a.jpg goes into a second collection as well. The duplicate test and the shared-file checks
    // on the trash depend on that. General is selected again afterwards because it is the source
    // of the drags.
    Select("Trips");
    store_.AddToCollection(files_[0]);
    Select("General");
    ShowSelected();

    TThumbDropsHost host;
    host.Store = &store_;
    host.Dialogs = &dialogs_;
    host.Strip = &strip_;
    // The callbacks read the fixture's fields when they are called, so a test can change answer_
    // or shownFile_ after SetUp and the next drop sees it.
    host.AskYesNo = [this](const std::string& c, const std::string& t, const std::string& x) {
      asked_.push_back({c, t, x});
      return answer_;
    };
    host.MainViewFile = [this] { return shownFile_; };
    host.BlankView = [this] { ++blanks_; };
    host.UpdateThumbnailsFromTheThread = [this] { ++updates_; };
    drops_ = std::make_unique<TThumbnailDrops>(host);
  }

  // A name that is not in the list yields the list's size, not -1, so callers must pass an
  // existing collection.
  int IndexOf(const std::string& c) {
    const auto& list = store_.Collections();
    return int(std::find(list.begin(), list.end(), c) - list.begin());
  }
  void Select(const std::string& c) { store_.SetItemIndex(IndexOf(c)); }
  // The strip shows the selected collection's files.
  void ShowSelected() {
    strip_.Clear();
    auto& ds = store_.ClientDataSet1;
    // This filters the store's own data set and leaves the filter in place with the cursor at the
    // end.
    TCollectionsStore::SetCollectionFilter(ds, TCollectionsStore::ExactFilter(store_.SelectedCollection()));
    for (ds.First(); !ds.Eof(); ds.Next()) {
      const std::string f = ds.FieldByName("Filename").AsString();
      // Records without a file name get no thumbnail, which keeps strip indexes in step with the
      // files: in General 0 is a.jpg and 7 is h.jpg.
      if (f.empty()) continue;
      strip_.SetImageFileName(strip_.AppendImage(), f);
    }
  }
  std::vector<std::string> Files(const std::string& c) {
    std::vector<std::string> v;
    auto& ds = store_.ClientDataSet1;
    TCollectionsStore::SetCollectionFilter(ds, TCollectionsStore::ExactFilter(c));
    for (ds.First(); !ds.Eof(); ds.Next())
      if (!ds.FieldByName("Filename").AsString().empty()) v.push_back(fs::path(ds.FieldByName("Filename").AsString()).filename().string());
    return v;
  }
  // Drags the strip's thumbnails `idx` from General onto collection `target`.
  void DropOn(std::vector<int> idx, const std::string& target) {
    // The steps follow a real drag: selection, start, hover, drop. The hover check is non-fatal,
    // so the drop runs even if the target was refused.
    strip_.MultiSelected = std::move(idx);
    drops_->ThumbnailDragStarted();
    EXPECT_TRUE(drops_->Collections1DragOver(true, IndexOf(target)));
    drops_->Collections1DragDrop(strip_);
  }

  testsupport::TempDir dir_;
  TImageMView strip_;
  // store_ is built on strip_, so strip_ has to be declared first. drops_ comes after the store,
  // strip and dialogs its host points to, and is therefore destroyed before them.
  TCollectionsStore store_{strip_};
  TScriptedDialogs dialogs_;
  std::optional<std::string> nextName_;
  std::vector<std::string> files_;
  std::unique_ptr<TThumbnailDrops> drops_;
  std::vector<Asked> asked_;
  bool answer_ = true;
  std::string shownFile_;
  int blanks_ = 0, updates_ = 0;
};

TEST_F(ThumbDropsTest, DroppedOnACollection) {
  DropOn({1}, "Trips");
  // Fatal on a mismatch, since the next lines index asked_[0].
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].caption, "Add Images");
  EXPECT_EQ(asked_[0].title, "Add Image To Trips Collection?");
  // The question shows the name without its extension: index 1 is b.jpg, listed as "b".
  EXPECT_EQ(asked_[0].text, "b");
  EXPECT_EQ(Files("Trips"), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(store_.SelectedCollection(), "General");  // the list's selection is put back
  EXPECT_EQ(updates_, 1);

  // Declined: nothing changes.
  answer_ = false;
  DropOn({2, 3}, "Work");
  EXPECT_EQ(asked_.back().title, "Add Images To Work Collection?");
  EXPECT_EQ(asked_.back().text, "c\n\rd");
  EXPECT_TRUE(Files("Work").empty());

  // Seven thumbnails: the count in words and digits.
  answer_ = true;
  // Work is still empty after the declined drop, so none of b to h is a duplicate and all seven
  // are added.
  DropOn({1, 2, 3, 4, 5, 6, 7}, "Work");
  EXPECT_EQ(asked_.back().title, "Add Images To seven (7");
  EXPECT_EQ(asked_.back().text, "b\n\rc\n\rd\n\re\n\rf\n\rg\n\rh");
  EXPECT_EQ(Files("Work").size(), 7u);
}

TEST_F(ThumbDropsTest, ADuplicateStopsTheWholeDrop) {
  // The new image b comes before the duplicate a, so a check made while adding would already have
  // filed b. The drop is refused before any question is asked.
  DropOn({1, 0}, "Trips");
  EXPECT_TRUE(asked_.empty());
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].title.toStdString(), "Duplicate Image");
  EXPECT_EQ(dialogs_.shown[0].text.toStdString(),
            "The image a exists in the Trips collection.  A collection can not have duplicate images.");
  EXPECT_EQ(Files("Trips"), std::vector<std::string>{"a.jpg"});  // b was not added either
}

TEST_F(ThumbDropsTest, TrashRemovesButNeverDeletesAFileAnotherCollectionNames) {
  // The main view is made to show a.jpg, the image about to be removed, so that the drop has to
  // blank it.
  shownFile_ = files_[0];
  strip_.MultiSelected = {0};
  drops_->TrashCan1DragDropThumbnails(strip_);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].caption, "Remove Image");
  EXPECT_EQ(asked_[0].title, "Remove Image From General Collection?");
  EXPECT_EQ(asked_[0].text, "a");
  EXPECT_EQ(blanks_, 1);  // the main view showed a removed image
  EXPECT_EQ(Files("General").size(), 7u);
  EXPECT_TRUE(fs::exists(files_[0]));  // Trips still names it
  EXPECT_EQ(Files("Trips"), std::vector<std::string>{"a.jpg"});

  // A file that only this collection named goes from the disk with its record.
  ShowSelected();
  // The strip was rebuilt without a.jpg, so index 0 is now b.jpg. Its path is read before the drop
  // because the removal may change the strip.
  strip_.MultiSelected = {0};
  const std::string first = strip_.ImageFileName(0);
  drops_->TrashCan1DragDropThumbnails(strip_);
  EXPECT_FALSE(fs::exists(first));

  // Six or more: the count in the text.
  ShowSelected();
  // Two of the eight are gone, so these indexes cover all that General has left, c to h. The
  // answer is no, and the six records stay.
  strip_.MultiSelected = {0, 1, 2, 3, 4, 5};
  answer_ = false;
  drops_->TrashCan1DragDropThumbnails(strip_);
  EXPECT_EQ(asked_.back().caption, "Remove Images");
  EXPECT_EQ(asked_.back().title, "Remove Images From General Collection?");
  EXPECT_EQ(asked_.back().text, "Remove six (6 ) images?");
  EXPECT_EQ(Files("General").size(), 6u);
}

TEST_F(ThumbDropsTest, CollectionsDroppedOnTheTrash) {
  // SetUp left General selected. With these arguments the result depends on the selected
  // collection: refused for General, accepted below once Trips is selected.
  EXPECT_FALSE(drops_->TrashCan1DragOver(false, true));  // "General" is never deleted
  EXPECT_TRUE(drops_->TrashCan1DragOver(true, false));
  Select("Trips");
  EXPECT_TRUE(drops_->TrashCan1DragOver(false, true));

  answer_ = false;
  drops_->TrashCan1DragDropCollection();
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].caption, "Delete Trips Collection?");
  EXPECT_EQ(asked_[0].title, "Delete Collection");
  EXPECT_EQ(asked_[0].text, "Delete Trips collection?");
  // General, Trips and Work: declining deletes nothing, and the second drop below still acts on
  // Trips.
  EXPECT_EQ(store_.Collections().size(), 3u);

  answer_ = true;
  drops_->TrashCan1DragDropCollection();
  EXPECT_EQ(store_.Collections(), (std::vector<std::string>{"General", "Work"}));
  EXPECT_TRUE(fs::exists(files_[0]));  // General still names it

  // Nothing selected: refused with a message.
  store_.SetItemIndex(-1);
  // The refusal arrives as a message through dialogs_, not as a yes/no question.
  drops_->TrashCan1DragDropCollection();
  EXPECT_EQ(dialogs_.shown.back().text.toStdString(), "Please select a collection.");
  EXPECT_EQ(dialogs_.shown.back().title.toStdString(), "Select A Collection");
}

}  // namespace
