/*
 * Exercises a collection store against a real XML file in a temporary folder, judging each step by
 * the store's own state, the image files left on disk and the records reread by a separate table.
 * The fixture replaces the dialogs and view callbacks with lambdas that record calls and return
 * scripted answers. A typical test writes records with OpenWith, picks a collection with Select,
 * fills the view with ShowInStrip, runs one operation and compares Disk, said and the counters.
 * OpenWith replaces the store object, so hooks a test sets on the store must come after it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/collections.h"
#include "app/collections_dialogs.h"
#include "app/platform/taskdialog.h"
#include "platform/view.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

using Row = std::pair<std::string, std::string>;

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces any earlier content. The temporary stream closes at
// the end of its statement, so the bytes are written out before the caller goes on.
void Touch(const fs::path& p, const std::string& bytes = "image") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The records a store file holds, read by a table of its own.
std::vector<Row> RowsOnDisk(const fs::path& file) {
  // A fresh table has no filter and no unsaved edits, so the result does not depend on what the
  // store under test holds in memory.
  TClientDataSet ds;
  std::vector<Row> rows;
  // A file that fails to load gives the same empty result as a file without records, so a match
  // with a non-empty list also proves that the file loads.
  if (ds.LoadFromFile(file) != TLoadResult::Loaded) return rows;
  for (ds.First(); !ds.Eof(); ds.Next())
    rows.emplace_back(ds.FieldByName("Collection").AsString(), ds.FieldByName("Filename").AsString());
  return rows;
}

// One dialog call as the store made it. Messages and yes/no questions share the list in call
// order; questions are marked with the Confirmation icon.
struct Said {
  std::string text, title;
  TMsgIcon icon;
};

// A store in a temporary application folder, with scripted dialogs.
class CollectionsTest : public ::testing::Test {
protected:
  // The store is made but not opened, so a test can first put a file in place, or call Open with
  // no file there. Creating the nested image folder also creates the application folder above it.
  void SetUp() override {
    local = dir.path() / "Brimova" / "BrimovaViewer";
    images = local / "Images";
    fs::create_directories(images / "nonbrimovadomain");
    store = MakeStore();
  }

  // Stores made here share the strip, the folders and the recording members, so a second one acts
  // like a restart of the program on the same data.
  std::unique_ptr<TCollectionsStore> MakeStore() {
    auto s = std::make_unique<TCollectionsStore>(strip);
    s->ALocalAppDataFolder = local;
    s->AUserImagesFolder = images;
    s->Dialogs.Message = [this](const std::string& t, const std::string& ti, TMsgIcon i) {
      said.push_back({t, ti, i});
    };
    // The question is recorded before the answer is returned, so its text can be checked after a
    // No as well.
    s->Dialogs.AskYesNo = [this](const std::string& t, const std::string& ti) {
      said.push_back({t, ti, TMsgIcon::Confirmation});
      return answerYes;
    };
    // Reads typedName at the time of the call: no value means Cancel, while an empty string means
    // a blank name was confirmed.
    s->Dialogs.AskCollectionName = [this]() { return typedName; };
    s->OnClearView = [this] { ++clearViews; };
    s->OnDrawLevelIconGrey = [this] { ++greyIcons; };
    return s;
  }

  // A store file with these records, then opened.
  void OpenWith(const std::vector<Row>& rows, int savedIndex = 0) {
    // Writes the file with a table of its own, so the starting records do not depend on the
    // store's saving code. Row order is kept, and several tests rely on it.
    TClientDataSet ds;
    ds.FieldDefs = {{"Collection", 50}, {"Filename", 254}};
    ds.CreateDataSet();
    for (const auto& [c, f] : rows) {
      ds.Append();
      ds.FieldByName("Collection").SetAsString(c);
      ds.FieldByName("Filename").SetAsString(f);
      ds.Post();
    }
    // A failed ASSERT in a helper returns from the helper, not from the test that called it, so
    // the test would run on with the old store.
    ASSERT_TRUE(ds.SaveToFile(local / "Brimova.xml"));
    store = MakeStore();
    ASSERT_TRUE(store->Open(savedIndex));
  }

  void Select(const std::string& name) {
    const auto& list = store->Collections();
    // The match is exact, including case: where the list holds "cats", selecting "Cats" fails and
    // leaves the selection as it was.
    const auto it = std::find(list.begin(), list.end(), name);
    ASSERT_NE(it, list.end()) << name;
    store->SetItemIndex(int(it - list.begin()));
  }

  // Fills the strip as the thumbnail worker would, from the given files.
  void ShowInStrip(const std::vector<std::string>& files) {
    // Replaces the strip's content, so image indices follow the order of the given files, starting
    // at 0.
    strip.Clear();
    for (const auto& f : files) strip.SetImageFileName(strip.AppendImage(), f);
  }

  // Rereads the file on each call and so shows what has been saved, not what the store holds in
  // memory.
  std::vector<Row> Disk() { return RowsOnDisk(local / "Brimova.xml"); }
  // Builds a path under the images folder but creates nothing; a test that needs the file calls
  // Touch.
  std::string Img(const std::string& rel) { return (images / rel).string(); }

  // Declared first and therefore destroyed last, after the store that works in this folder.
  TempDir dir;
  fs::path local, images;
  // Must be declared before the store, which is given this object and works on it, so that it
  // outlives the store.
  TImageMView strip;
  std::unique_ptr<TCollectionsStore> store;
  std::vector<Said> said;
  bool answerYes = true;
  std::optional<std::string> typedName;
  int clearViews = 0, greyIcons = 0;
};

}  // namespace

TEST_F(CollectionsTest, FirstStartMakesAndSavesAStoreWithGeneral) {
  // False means no records were loaded, yet the store is usable afterwards. The saved index 5 is
  // out of range for a list of one and falls back to General.
  EXPECT_FALSE(store->Open(5));
  EXPECT_EQ(store->Collections(), std::vector<std::string>{"General"});
  EXPECT_EQ(store->SelectedCollection(), "General");
  // An empty Filename marks a placeholder record. It is what lets a collection without images
  // exist in the file.
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", ""}}));
  EXPECT_FALSE(store->LoadFailed());
}

TEST_F(CollectionsTest, FileRoundTripsAsAWellFormedPacket) {
  const std::vector<Row> rows = {
      {"General", ""},
      {"O'Brien", "C:\\x\\y.jpg"},
      {"Cats & <Dogs> \"q\"", Img("ann/caf\xC3\xA9 it's.jpg")},
      {"Cats2", Img("tab\there.jpg")},
  };
  // Index 2 picks the third entry, the name with an ampersand, angle brackets and quotes.
  OpenWith(rows, 2);
  EXPECT_EQ(store->Collections(), (std::vector<std::string>{"General", "O'Brien", "Cats & <Dogs> \"q\"", "Cats2"}));
  EXPECT_EQ(store->SelectedCollection(), "Cats & <Dogs> \"q\"");
  ASSERT_TRUE(store->AddToCollection(Img("ann/new.jpg")));

  const fs::path file = local / "Brimova.xml";
  const std::string raw = ReadAll(file);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(raw.rfind("<?xml version=\"1.0\" standalone=\"yes\"?>", 0), 0u);
  EXPECT_NE(raw.find("C:&#092;x&#092;y.jpg"), std::string::npos);
  EXPECT_NE(raw.find("O&apos;Brien"), std::string::npos);
  // The tab has to be a character reference, because an XML parser turns a raw tab inside an
  // attribute value into a space.
  EXPECT_NE(raw.find("tab&#009;here"), std::string::npos);
  EXPECT_EQ(raw.find("CHANGE_LOG"), std::string::npos);

  // An independent parser shows that the file is valid XML and not merely readable by the table
  // that wrote it. Without the tool this block is skipped.
  if (testsupport::HaveTool("xmllint")) {
    const std::string q = testsupport::Quote(file.string());
    // The expression is put between single quotes for the shell, so it must use double quotes
    // inside.
    auto xpath = [&](const std::string& expr) {
      std::string out = testsupport::Run("xmllint --xpath '" + expr + "' " + q).output;
      if (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    };
    EXPECT_EQ(testsupport::Run("xmllint --noout " + q).exitCode, 0);
    // Four records from the setup plus the one just added.
    EXPECT_EQ(xpath("count(/DATAPACKET[@Version=\"2.0\"]/ROWDATA/ROW)"), "5");
    EXPECT_EQ(xpath("string(//FIELD[1]/@attrname)"), "Collection");
    EXPECT_EQ(xpath("string(//FIELD[2]/@WIDTH)"), "254");
    EXPECT_EQ(xpath("string(//FIELD[2]/@fieldtype)"), "string");
    EXPECT_EQ(xpath("string(//ROW[2]/@Filename)"), "C:\\x\\y.jpg");
  }

  // A second start reads the same records and list.
  std::vector<Row> expected = rows;
  expected.emplace_back("Cats & <Dogs> \"q\"", Img("ann/new.jpg"));
  EXPECT_EQ(Disk(), expected);
  auto again = MakeStore();
  // The index -1 also ends in General, but Open returns true here because the file was read.
  EXPECT_TRUE(again->Open(-1));
  EXPECT_EQ(again->Collections(), store->Collections());
  EXPECT_EQ(again->SelectedCollection(), "General");
}

TEST_F(CollectionsTest, OpensAFileThatCarriesAChangeLog) {
  fs::copy_file(testsupport::TestData("app/Brimova.xml"), local / "Brimova.xml");
  ASSERT_TRUE(store->Open(7));  // out of range: General stays selected
  EXPECT_EQ(store->Collections(), (std::vector<std::string>{"General", "Cats", "Cats2"}));
  EXPECT_EQ(store->SelectedCollection(), "General");
  store->SetItemIndex(1);
  ASSERT_TRUE(store->AddToCollection("/pics/a.jpg"));
  // Written back without the log: the current records only.
  EXPECT_EQ(ReadAll(local / "Brimova.xml").find("RowState"), std::string::npos);
  // Three collections and three records leave one each, so the path went into the existing Cats
  // record instead of a fourth one.
  EXPECT_EQ(Disk().size(), 3u);
  EXPECT_EQ(Disk()[1], Row("Cats", "/pics/a.jpg"));
}

TEST(CollectionFilters, QuoteApostrophesAndMatchExactly) {
  EXPECT_EQ(TCollectionsStore::QuotedStr("O'Brien's"), "'O''Brien''s'");
  // The apostrophe is doubled because a single one would end the quoted text inside the filter.
  EXPECT_EQ(TCollectionsStore::ExactFilter("It's"), "(Collection ='It''s')");

  TImageMView strip;
  TCollectionsStore store(strip);
  TClientDataSet& ds = store.ClientDataSet1;
  ds.FieldDefs = {{"Collection", 50}, {"Filename", 254}};
  ds.CreateDataSet();
  // The names differ from "It's" by a suffix, by case, or by the characters _ and %, which a
  // pattern match would treat as wildcards. An exact filter must find one record of the five.
  for (const char* c : {"It's", "It's2", "it's", "It_s", "It%s"}) {
    ds.Append();
    ds.FieldByName("Collection").SetAsString(c);
    ds.FieldByName("Filename").SetAsString(std::string("/p/") + c + ".jpg");
    ds.Post();
  }
  TCollectionsStore::SetCollectionFilter(ds, TCollectionsStore::ViewFilter("It's"));
  EXPECT_EQ(ds.RecordCount(), 1);
  EXPECT_EQ(ds.FieldByName("Filename").AsString(), "/p/It's.jpg");
  TCollectionsStore::SetCollectionFilter(ds, "not " + TCollectionsStore::ExactFilter("It's"));
  // The negated filter leaves the other four, which shows that the two filters split the table
  // without overlap.
  EXPECT_EQ(ds.RecordCount(), 4);
  TCollectionsStore::SetCollectionFilter(ds, "");
  EXPECT_FALSE(ds.Filtered());
  EXPECT_EQ(ds.RecordCount(), 5);

  // Names without folders, without regard to case; the exact filter stays set afterwards.
  EXPECT_TRUE(store.IsImageInCollection("It's", "/elsewhere/IT'S.JPG"));
  EXPECT_EQ(ds.Filter(), "(Collection ='It''s')");
  EXPECT_FALSE(store.IsImageInCollection("It's", "/p/It's2.jpg"));
  // The It_s collection holds /p/It_s.jpg; with _ read as a wildcard, It's.jpg would match it
  // wrongly.
  EXPECT_FALSE(store.IsImageInCollection("It_s", "/p/It's.jpg"));
}

TEST(CollectionsClosed, OperationsOnAStoreThatIsNotOpenDoNothing) {
  TImageMView strip;
  TCollectionsStore store(strip);
  // Open was not called, so the table has no fields or records. Each call must return without
  // relying on them, and those with a result report false.
  store.SetItemIndex(0);
  EXPECT_FALSE(store.AddToCollection("/p/a.jpg"));
  EXPECT_FALSE(store.IsImageInCollection("General", "a.jpg"));
  store.RemoveAllImages("General");
  store.DeleteCollection();
  store.DeleteUnusedImageFiles();
  store.DeleteMissingFileRecords();
  EXPECT_FALSE(store.Save());
}

TEST_F(CollectionsTest, AddToCollectionFillsThePlaceholderThenAppendsAndSavesEachTime) {
  OpenWith({{"General", ""}, {"Cats2", "/p/c2.jpg"}, {"cats", ""}, {"Cats", ""}});
  Select("Cats2");
  ASSERT_EQ(store->Collections().size(), 3u);  // "cats" and "Cats" are one list entry
  // "Cats" is not in the list (the list keeps the first spelling, "cats"); add under "cats".
  Select("cats");
  ASSERT_TRUE(store->AddToCollection("/p/1.jpg"));
  // The placeholder is filled in place, in third position, and the "Cats" record stays empty:
  // records are matched by exact case although the list merges both spellings.
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", ""}, {"Cats2", "/p/c2.jpg"}, {"cats", "/p/1.jpg"}, {"Cats", ""}}));
  // No placeholder is left for "cats", so the second image becomes a new record at the end.
  ASSERT_TRUE(store->AddToCollection("/p/2.jpg"));
  EXPECT_EQ(Disk().back(), Row("cats", "/p/2.jpg"));
  // The store now lists exactly the collection's own records.
  EXPECT_EQ(store->ClientDataSet1.RecordCount(), 2);

  store->SetItemIndex(-1);
  EXPECT_FALSE(store->AddToCollection("/p/3.jpg"));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].text, "Please select a collection.");
  EXPECT_EQ(said[0].title, "Select A Collection");
  // Four records from the setup plus one appended; the refused call added none.
  EXPECT_EQ(Disk().size(), 5u);
}

TEST_F(CollectionsTest, AddToACollectionWhoseNameIsAPrefixOfAnother) {
  // Cats2 comes first in the file; Cats has no record yet (made by an older program).
  OpenWith({{"General", ""}, {"Cats2", "/p/c2.jpg"}});
  store->NewCollection1Click();  // no name typed: Cancel
  typedName = "Cats";
  store->NewCollection1Click();
  Select("Cats");
  // NewCollection1Click saved an empty Cats record. A lookup by prefix would land on the earlier
  // Cats2 record and overwrite its path.
  ASSERT_TRUE(store->AddToCollection("/p/c.jpg"));
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", ""}, {"Cats2", "/p/c2.jpg"}, {"Cats", "/p/c.jpg"}}));
}

TEST_F(CollectionsTest, NewCollectionRules) {
  store->Open(0);
  typedName = "";
  store->NewCollection1Click();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].text, "The collection is blank.  Enter the name of the new collection.");
  EXPECT_EQ(said[0].title, "Warning");

  int focus = 0, changed = 0;
  store->OnFocusStrip = [&] { ++focus; };
  store->OnCollectionsChanged = [&] { ++changed; };
  // Two spaces count as a name, and "PETS" repeats "Pets" apart from case and is dropped. Four
  // attempts therefore give three changes, while the strip gets the focus each time.
  for (const char* name : {"  ", "Pets", "PETS", "O'Neil"}) {
    typedName = name;
    store->NewCollection1Click();
  }
  EXPECT_EQ(store->Collections(), (std::vector<std::string>{"General", "  ", "Pets", "O'Neil"}));
  EXPECT_EQ(store->SelectedCollection(), "General");  // the new one is not selected
  EXPECT_EQ(focus, 4);
  EXPECT_EQ(changed, 3);
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", ""}, {"  ", ""}, {"Pets", ""}, {"O'Neil", ""}}));
}

TEST_F(CollectionsTest, RemovingAllOfCatsNeverTouchesCats2) {
  const std::string cat = Img("nonbrimovadomain/cat.jpg"), cat2 = Img("nonbrimovadomain/cat2.jpg");
  const std::string both = Img("nonbrimovadomain/both.jpg");
  for (const auto& f : {cat, cat2, both}) Touch(f);
  OpenWith({{"General", ""}, {"Cats", ""}, {"Cats2", ""}, {"Cats", cat}, {"Cats", both}, {"Cats2", cat2},
            {"Cats2", both}});
  Select("Cats");
  // Even a view that holds a Cats2 image (a stale or wider listing) does not cost Cats2 anything.
  ShowInStrip({cat, both, cat2});
  store->RemoveAll1Click();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back().text, "Remove all images from the Cats collection?");
  EXPECT_EQ(said.back().title, "Remove All Images");
  EXPECT_EQ(clearViews, 1);
  EXPECT_EQ(strip.ImageCount(), 0);

  // Only Cats named this file, so it is deleted with its record. The file in both.jpg survives
  // because a Cats2 record still names it.
  EXPECT_FALSE(fs::exists(cat));
  EXPECT_TRUE(fs::exists(cat2));
  EXPECT_TRUE(fs::exists(both));
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", ""}, {"Cats", ""}, {"Cats2", ""}, {"Cats2", cat2}, {"Cats2", both}}));
  EXPECT_EQ(store->ClientDataSet1.Filter(), "(Collection ='Cats')");
}

TEST_F(CollectionsTest, SameFileNameInTwoFoldersAreTwoImages) {
  const std::string alice = Img("alice/x.jpg"), bob = Img("bob/x.jpg");
  Touch(alice);
  Touch(bob);
  OpenWith({{"General", ""}, {"A", alice}, {"B", bob}});
  Select("A");
  ShowInStrip({alice});
  // The collection had no placeholder, so one is added at the end, after the other collection's
  // record. An existing placeholder stays where it was.
  store->RemoveAllImages("A");
  EXPECT_FALSE(fs::exists(alice));
  EXPECT_TRUE(fs::exists(bob));
  // A keeps a placeholder, so it is still there after a restart.
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", ""}, {"B", bob}, {"A", ""}}));
}

TEST_F(CollectionsTest, RemoveSelectedImagesTakesOnlyTheMultiSelection) {
  const std::string a = Img("a.jpg"), b = Img("b.jpg"), c = Img("c.jpg");
  for (const auto& f : {a, b, c}) Touch(f);
  OpenWith({{"General", a}, {"General", b}, {"General", c}});
  ShowInStrip({a, b, c});
  store->RemoveSelectedImages("General");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].text, "No images are selected.  Please select some images and try again.");
  EXPECT_EQ(said[0].title, "No Images Are Selected");

  // The indices refer to the strip before removal and come in no particular order. Images 0 and 2
  // must go even though removing one shifts those behind it.
  strip.MultiSelected = {2, 0};
  store->RemoveSelectedImages("General");
  ASSERT_EQ(strip.ImageCount(), 1);
  EXPECT_EQ(strip.ImageFileName(0), b);
  EXPECT_TRUE(strip.MultiSelected.empty());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_FALSE(fs::exists(c));
  // General still has an image, so no placeholder is added.
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", b}}));

  store->RemoveAllImages("");
  EXPECT_EQ(said.back().text, "No collections are selected.  Please select a collection and try again.");
  EXPECT_EQ(said.back().title, "No Collection Is Selected");
}

TEST_F(CollectionsTest, RemoveAllAsksFirstAndNeedsImagesAndACollection) {
  OpenWith({{"General", Img("a.jpg")}});
  Touch(Img("a.jpg"));
  // General has a record, but the view is empty; the check looks at the images shown, not at the
  // records.
  store->RemoveAll1Click();
  EXPECT_EQ(said.back().text, "There are no images to remove.");
  ShowInStrip({Img("a.jpg")});
  store->SetItemIndex(-1);
  store->RemoveAll1Click();
  EXPECT_EQ(said.back().title, "Select A Collection");
  store->SetItemIndex(0);
  answerYes = false;
  store->RemoveAll1Click();
  EXPECT_EQ(strip.ImageCount(), 1);
  EXPECT_TRUE(fs::exists(Img("a.jpg")));
  // None of the three attempts, with no images, no collection or the answer No, may clear the
  // view.
  EXPECT_EQ(clearViews, 0);
}

TEST_F(CollectionsTest, TheViewInUseIsTheOneEmptied) {
  TImageMView grid;
  const std::string a = Img("a.jpg");
  Touch(a);
  OpenWith({{"General", a}});
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // grid itself would stay full.
  store->ViewInUse = [&]() -> TImageMView& { return grid; };
  ShowInStrip({a});
  EXPECT_FALSE(store->IsFileInThumbnails(a));
  grid.SetImageFileName(grid.AppendImage(), a);
  EXPECT_TRUE(store->IsFileInThumbnails(a));
  EXPECT_FALSE(store->IsFileInThumbnails(Img("A.jpg")));  // exact path
  store->RemoveAll1Click();
  EXPECT_EQ(grid.ImageCount(), 0);
  EXPECT_EQ(strip.ImageCount(), 1);
}

TEST_F(CollectionsTest, DeleteCollectionKeepsFilesOtherCollectionsName) {
  const std::string own = Img("own.jpg"), shared = Img("shared.jpg");
  Touch(own);
  Touch(shared);
  OpenWith({{"General", shared}, {"Cats", ""}, {"Cats", own}, {"Cats", shared}, {"Cats2", ""}});
  Select("General");
  // The default collection is refused with a message, and the list keeps its three entries.
  store->DeleteCollection();
  EXPECT_EQ(said.back().text, "The General collection is the default collection which may not be deleted.");
  EXPECT_EQ(store->Collections().size(), 3u);

  Select("Cats");
  ShowInStrip({own, shared});
  store->DeleteCollection();
  EXPECT_EQ(store->Collections(), (std::vector<std::string>{"General", "Cats2"}));
  // Nothing is selected after a deletion, so a caller has to pick a collection before adding
  // images.
  EXPECT_EQ(store->ItemIndex(), -1);
  EXPECT_EQ(strip.ImageCount(), 0);
  EXPECT_EQ(clearViews, 1);
  EXPECT_EQ(greyIcons, 1);
  // No remaining record names this file, whereas the shared one is still named by General.
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", shared}, {"Cats2", ""}}));
}

TEST_F(CollectionsTest, ClosingTidiesOnlyWhatNoRecordNames) {
  const std::string kept = Img("alice/Kept.jpg"), spelled = Img("bob/x.jpg"), gone = Img("gone.jpg");
  const std::string unused = Img("alice/unused.jpg"), hidden = Img(".cache/h.jpg");
  for (const auto& f : {kept, spelled, unused, hidden}) Touch(f);
  OpenWith({{"General", ""},
            {"General", (images / "alice" / "KEPT.JPG").string()},  // the same name in other case
            {"Pets", (images / "bob" / "." / "x.jpg").string()},    // another spelling of the path
            {"Pets", gone},
            {"Gone", gone}});
  store->DeleteUnusedImageFiles();
  // The order matters. The record spelled KEPT.JPG protects Kept.jpg from the first step but is
  // itself dropped here, as no file has that exact name. Run the other way round, the record would
  // go first and the image would then count as unused.
  store->DeleteMissingFileRecords();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(spelled));
  // No record names this file; it stays because it lies in a folder whose name starts with a dot.
  EXPECT_TRUE(fs::exists(hidden));
  EXPECT_FALSE(fs::exists(unused));
  EXPECT_TRUE(fs::exists(images / "alice"));  // folders stay
  // Records of missing files go (file names are case-sensitive here); a collection left empty
  // keeps a placeholder.
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", ""},
                                      {"Pets", (images / "bob" / "." / "x.jpg").string()},
                                      {"Gone", ""}}));
}

TEST_F(CollectionsTest, ADamagedStoreNeverCostsAnImage) {
  const std::string img = Img("nonbrimovadomain/mine.jpg");
  Touch(img);
  // The packet breaks off inside a tag, so none of its records can be read.
  Touch(local / "Brimova.xml", "<DATAPACKET Version=\"2.0\"><METADATA><FIE");
  EXPECT_FALSE(store->Open(0));
  EXPECT_TRUE(store->LoadFailed());
  EXPECT_EQ(store->Collections(), std::vector<std::string>{"General"});
  // After a failed load the records in memory are incomplete, so a file without a record must not
  // be taken for unused.
  store->DeleteUnusedImageFiles();
  EXPECT_TRUE(fs::exists(img));
  bool copyKept = false;
  for (const auto& e : fs::directory_iterator(local))
    copyKept |= e.path().filename().string().rfind("Brimova.xml.damaged-", 0) == 0;
  EXPECT_TRUE(copyKept);

  // The next start reads the new store fine, but the damaged copy still holds the image's record.
  auto next = MakeStore();
  // Open succeeds this time, so a failed load can no longer be the reason for sparing the image;
  // the copy set aside has to be.
  EXPECT_TRUE(next->Open(0));
  next->DeleteUnusedImageFiles();
  EXPECT_TRUE(fs::exists(img));
}

TEST_F(CollectionsTest, AStoreOfAnotherShapeIsKeptAside) {
  Touch(local / "Brimova.xml",
        "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
        "<FIELD attrname=\"Name\" fieldtype=\"string\" WIDTH=\"20\"/></FIELDS><PARAMS/></METADATA>"
        "<ROWDATA><ROW Name=\"x\"/></ROWDATA></DATAPACKET>");
  // The XML is well formed, but its one field is neither Collection nor Filename, so the file
  // counts as a failed load.
  EXPECT_FALSE(store->Open(0));
  EXPECT_TRUE(store->LoadFailed());
  int copies = 0;
  for (const auto& e : fs::directory_iterator(local))
    copies += e.path().filename().string().rfind("Brimova.xml.damaged-fields-", 0) == 0;
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(store->AddToCollection("/p/a.jpg"));
  // The replacement store starts with the General placeholder, which this first image fills.
  EXPECT_EQ(Disk(), (std::vector<Row>{{"General", "/p/a.jpg"}}));
}

TEST_F(CollectionsTest, AnUnreadableStoreIsNeverOverwritten) {
  // Root can read the file whatever its mode, so the failure this test needs would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
  Touch(local / "Brimova.xml", "precious");
  fs::permissions(local / "Brimova.xml", fs::perms::none);
  EXPECT_FALSE(store->Open(0));
  // The image is accepted in memory although nothing can be saved; the false from Save reports
  // that the file was left alone.
  EXPECT_TRUE(store->AddToCollection("/p/a.jpg"));
  EXPECT_FALSE(store->Save());
  // Access is restored so that the test itself can read the content back.
  fs::permissions(local / "Brimova.xml", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadAll(local / "Brimova.xml"), "precious");
}

TEST_F(CollectionsTest, MessagesGoThroughTheWindowsTaskDialogs) {
  store->Open(0);
  TScriptedDialogs dialogs;
  store->Dialogs = MakeStoreDialogs(dialogs, nullptr);
  // Set after MakeStoreDialogs, because that assignment replaces the whole set of dialogs, this
  // one included. The blank name triggers the first message, the warning.
  store->Dialogs.AskCollectionName = [] { return std::optional<std::string>(""); };
  store->NewCollection1Click();
  strip.SetImageFileName(strip.AppendImage(), Img("a.jpg"));
  // Set after the warning has been shown, so this answer belongs to the question asked by the next
  // call.
  dialogs.answers = {TModalResult::mrNo};
  store->RemoveAll1Click();
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0].title, "Warning");
  EXPECT_EQ(dialogs.shown[0].type, TMsgDlgType::mtWarning);
  EXPECT_EQ(dialogs.shown[1].text, "Remove all images from the General collection?");
  EXPECT_EQ(dialogs.shown[1].buttons, TMsgDlgButtons::mbYesNo);
  EXPECT_EQ(strip.ImageCount(), 1);  // answered No
}
