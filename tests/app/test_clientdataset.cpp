/*
 * Tests the XML-backed record store through its public calls: loading and saving, filters,
 * look-ups, editing and index order. Most tests build a store with MakeStore and Add, or write a
 * file by hand, and compare what Rows collects with an expected list. The saved text is also
 * checked byte for byte, because escapes and encoding are part of the format. The last tests cover
 * damaged input and a save that fails halfway, where the earlier bytes must survive on disk.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/platform/clientdataset.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Binary mode keeps line ends and Windows-1252 bytes as they are. A file that cannot be opened
// reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces the file. The stream closes on return, so the bytes are on disk before a test loads
// them, and zero bytes inside the string are written too.
void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

using Row = std::pair<std::string, std::string>;

// The store as the viewer makes it when there is no file.
void MakeStore(TClientDataSet& ds) {
  // The names and widths must match kHeader, which the exact-packet test compares with the saved
  // text.
  ds.FieldDefs = {{"Collection", 50}, {"Filename", 254}};
  ds.CreateDataSet();
}

// Leaves the cursor on the new record, also when an index places it between others.
void Add(TClientDataSet& ds, const std::string& collection, const std::string& file) {
  ds.Append();
  ds.FieldByName("Collection").SetAsString(collection);
  ds.FieldByName("Filename").SetAsString(file);
  ds.Post();
}

// The records the cursor visits, in order.
std::vector<Row> Rows(TClientDataSet& ds) {
  std::vector<Row> rows;
  // This moves the cursor to the end, so a test has to position it again before it reads or edits
  // a current record.
  for (ds.First(); !ds.Eof(); ds.Next())
    rows.emplace_back(ds.FieldByName("Collection").AsString(), ds.FieldByName("Filename").AsString());
  return rows;
}

// Stops after the metadata with DATAPACKET still open; users append the row data and the closing
// tag.
const char* const kHeader =
    "<?xml version=\"1.0\" standalone=\"yes\"?>  <DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
    "<FIELD attrname=\"Collection\" fieldtype=\"string\" WIDTH=\"50\"/>"
    "<FIELD attrname=\"Filename\" fieldtype=\"string\" WIDTH=\"254\"/></FIELDS><PARAMS/></METADATA>";

}  // namespace

TEST(ClientDataSet, LoadsAFileThatCarriesAChangeLog) {
  TClientDataSet ds;
  ASSERT_EQ(ds.LoadFromFile(testsupport::TestData("app/Brimova.xml")), TLoadResult::Loaded);
  // An assertion that stops the test, since the next lines index the second field.
  ASSERT_EQ(ds.FieldDefs.size(), 2u);
  EXPECT_EQ(ds.FieldDefs[1].Name, "Filename");
  EXPECT_EQ(ds.FieldDefs[1].Size, 254);
  // The edited placeholder shows its new file in the original's place; the row inserted and then
  // deleted, and the collection edited and then deleted, are gone. Windows-1252 bytes read as text.
  const std::vector<Row> expected = {
      {"General", "C:\\Users\\Ann\\AppData\\Local\\Brimova\\BrimovaViewer\\Images\\ann\\Caf\xC3\xA9.jpg"},
      {"Cats", ""},
      {"Cats2", "C:\\Pics\\it's & <x> \"q\".jpg"},
  };
  EXPECT_EQ(Rows(ds), expected);
  EXPECT_EQ(ds.RecordCount(), 3);
}

TEST(ClientDataSet, ModifiedRowWithoutLogReplacesTheNearestOriginal) {
  TempDir dir;
  const fs::path f = dir / "m.xml";
  WriteAll(f, std::string(kHeader) +
                  "<ROWDATA><ROW RowState=\"1\" Collection=\"A\"/><ROW Collection=\"B\"/>"
                  "<ROW RowState=\"8\" Filename=\"/x.jpg\"/><ROW RowState=\"2\" Collection=\"C\"/></ROWDATA></DATAPACKET>");
  TClientDataSet ds;
  ASSERT_EQ(ds.LoadFromFile(f), TLoadResult::Loaded);
  // The row with state 8 carries only the changed Filename. It goes to A, the nearest earlier row
  // with state 1, and not to B, which is closer but has no state; Collection stays A. The row with
  // state 2 is deleted and does not appear.
  EXPECT_EQ(Rows(ds), (std::vector<Row>{{"A", "/x.jpg"}, {"B", ""}}));
}

TEST(ClientDataSet, WritesTheExactPacket) {
  TClientDataSet ds;
  MakeStore(ds);
  Add(ds, "General", "");
  Add(ds, "Cats", "C:\\x\\y.jpg");
  // An empty field is left out of its row, and a backslash is written as a three-digit reference.
  EXPECT_EQ(ds.SaveToString(), std::string(kHeader) +
                                   "<ROWDATA><ROW Collection=\"General\"/>"
                                   "<ROW Collection=\"Cats\" Filename=\"C:&#092;x&#092;y.jpg\"/></ROWDATA></DATAPACKET>");
}

TEST(ClientDataSet, RoundTripKeepsEveryCharacterOfAFileName) {
  TempDir dir;
  const fs::path f = dir / "Brimova.xml";
  const std::vector<Row> rows = {
      {"General", ""},
      {"O'Brien & \"Co\" <1>", "/home/a/Caf\xC3\xA9\\it's\tx\ny\rz.jpg"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "/p/\xE2\x82\xAC and \x01 ctrl.jpg"},  // Japanese name, euro sign, a control byte
      {"Long", "/" + std::string(400, 'a') + ".jpg"},                     // beyond the field's width: kept whole
  };
  TClientDataSet ds;
  MakeStore(ds);
  for (const auto& [c, n] : rows) Add(ds, c, n);
  ASSERT_TRUE(ds.SaveToFile(f));

  const std::string raw = ReadAll(f);
  // One byte, E9, stands for the accented letter. Tab and line ends must be references, because an
  // XML parser turns them into spaces when they stand literally in an attribute.
  EXPECT_NE(raw.find("Caf\xE9&#092;it&apos;s&#009;x&#010;y&#013;z.jpg"), std::string::npos);
  EXPECT_NE(raw.find("O&apos;Brien &amp; &quot;Co&quot; &lt;1&gt;"), std::string::npos);
  EXPECT_NE(raw.find("&#26085;&#26412;"), std::string::npos);  // not in Windows-1252: references
  EXPECT_NE(raw.find("/p/\x80 and &#001; ctrl.jpg"), std::string::npos);
  // The longest name has 1 + 400 + 4 = 405 characters, so the written width grows from 254 to fit
  // it.
  EXPECT_NE(raw.find("WIDTH=\"405\""), std::string::npos);
  // A save writes the merged records only, without row states or a change log.
  EXPECT_EQ(raw.find("RowState"), std::string::npos);
  EXPECT_EQ(raw.find("CHANGE_LOG"), std::string::npos);

  TClientDataSet back;
  ASSERT_EQ(back.LoadFromFile(f), TLoadResult::Loaded);
  EXPECT_EQ(Rows(back), rows);

  // Windows-1252 text whose bytes would also be valid UTF-8 must not come back changed.
  TClientDataSet tricky;
  MakeStore(tricky);
  Add(tricky, "\xC3\x83\xC2\xA9", "/f");  // the two characters whose Windows-1252 bytes are C3 A9
  ASSERT_TRUE(tricky.SaveToFile(f));
  // The dataset still holds the four earlier records; loading must replace them, not add to them.
  // Guessing UTF-8 here would turn the two characters into one accented e.
  ASSERT_EQ(back.LoadFromFile(f), TLoadResult::Loaded);
  EXPECT_EQ(Rows(back), (std::vector<Row>{{"\xC3\x83\xC2\xA9", "/f"}}));
}

TEST(ClientDataSet, AsciiFileIsWellFormedXml) {
  if (!testsupport::HaveTool("xmllint")) GTEST_SKIP() << "xmllint not installed";
  TempDir dir;
  const fs::path f = dir / "Brimova.xml";
  TClientDataSet ds;
  MakeStore(ds);
  Add(ds, "General", "");
  Add(ds, "A'B", "/home/u/x & y <z>.jpg");
  ASSERT_TRUE(ds.SaveToFile(f));
  const auto r = testsupport::Run("xmllint --xpath 'count(//ROW)' " + testsupport::Quote(f.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The tool's output may end in a line break, so only the digit is compared.
  EXPECT_EQ(r.output.substr(0, 1), "2");
}

TEST(ClientDataSet, Filters) {
  TClientDataSet ds;
  MakeStore(ds);
  for (const char* c : {"Cats", "Cats2", "cats", "O'Brien", "O'Brien's", "100%", "a_b", "axb"}) Add(ds, c, "");
  // In LIKE, the underscore matches one character, so a_b% also finds axb, and the percent sign
  // matches a run of characters, even an empty one. A doubled apostrophe stands for one inside the
  // quotes. Equality compares the whole value and respects case.
  struct Case {
    const char* filter;
    std::vector<std::string> expected;
  } cases[] = {
      {"[Collection] LIKE 'Cats%'", {"Cats", "Cats2"}},  // prefix, case-sensitive
      {"(Collection ='Cats')", {"Cats"}},
      {"not (Collection ='Cats')", {"Cats2", "cats", "O'Brien", "O'Brien's", "100%", "a_b", "axb"}},
      {"(Collection ='O''Brien')", {"O'Brien"}},
      {"[Collection] LIKE 'O''Brien%'", {"O'Brien", "O'Brien's"}},
      {"[Collection] LIKE 'a_b%'", {"a_b", "axb"}},
      {"[Collection] LIKE '100%%'", {"100%"}},
      {"(Collection ='nobody')", {}},
  };
  for (const auto& c : cases) {
    ds.SetFiltered(false);
    ds.SetFilter(c.filter);
    ds.SetFiltered(true);
    std::vector<std::string> got;
    for (const auto& r : Rows(ds)) got.push_back(r.first);
    EXPECT_EQ(got, c.expected) << c.filter;
    // The count follows the filter, not the number of stored records.
    EXPECT_EQ(ds.RecordCount(), int(c.expected.size())) << c.filter;
  }
  ds.SetFilter("");
  EXPECT_EQ(ds.RecordCount(), 8);  // an empty filter lets everything through
  ds.SetFiltered(false);
  ds.SetFilter("Collection = Cats");  // not quoted
  // Faulty filter text is accepted while filtering is off; the error comes on switching it on,
  // which then stays off and leaves all the records visible.
  EXPECT_THROW(ds.SetFiltered(true), EDatabaseError);
  EXPECT_FALSE(ds.Filtered());
  EXPECT_EQ(ds.RecordCount(), 8);
}

TEST(ClientDataSet, LocateCaseRulesAndFilter) {
  TClientDataSet ds;
  MakeStore(ds);
  Add(ds, "Cats", "/a/X.jpg");
  Add(ds, "Cats2", "");
  Add(ds, "CATS", "");
  // Two fields without regard to case finds the first match in order.
  ASSERT_TRUE(ds.Locate("Collection; Filename", {"cats", "/A/x.JPG"}, loCaseInsensitive));
  EXPECT_EQ(ds.FieldByName("Collection").AsString(), "Cats");
  // Values must match whole: Cats has a file name and Cats2 is longer than cats, so the third
  // record is the first match.
  ASSERT_TRUE(ds.Locate("Collection;Filename", {"cats", ""}, loCaseInsensitive));
  EXPECT_EQ(ds.FieldByName("Collection").AsString(), "CATS");
  // One field, case-sensitive; a miss leaves the cursor where it was.
  EXPECT_FALSE(ds.Locate("Collection", {"cats"}, 0));
  EXPECT_EQ(ds.FieldByName("Collection").AsString(), "CATS");
  ASSERT_TRUE(ds.Locate("Collection", {"Cats2"}, 0));
  // The look-up sees only what the filter lets through.
  ds.SetFilter("(Collection ='Cats')");
  ds.SetFiltered(true);
  EXPECT_FALSE(ds.Locate("Collection", {"Cats2"}, 0));
  // An unknown field name is an error, not a miss.
  EXPECT_THROW(ds.Locate("Nope", {"x"}, 0), EDatabaseError);
}

TEST(ClientDataSet, EditingDeletingAndIndexOrder) {
  TClientDataSet ds;
  MakeStore(ds);
  Add(ds, "General", "");
  Add(ds, "Birds", "/b1");
  Add(ds, "Apes", "/a1");
  Add(ds, "Birds", "/b2");
  ds.SetIndexFieldNames("Collection");
  // Records with equal keys keep the order in which they were added: /b1 comes before /b2.
  EXPECT_EQ(Rows(ds), (std::vector<Row>{{"Apes", "/a1"}, {"Birds", "/b1"}, {"Birds", "/b2"}, {"General", ""}}));
  Add(ds, "Birds", "/b3");  // after its equals
  // The cursor follows the posted record to its sorted place.
  EXPECT_EQ(ds.FieldByName("Filename").AsString(), "/b3");
  EXPECT_EQ(Rows(ds),
            (std::vector<Row>{{"Apes", "/a1"}, {"Birds", "/b1"}, {"Birds", "/b2"}, {"Birds", "/b3"}, {"General", ""}}));
  ds.SetIndexFieldNames("");
  EXPECT_EQ(Rows(ds).back(), (Row{"Birds", "/b3"}));  // insertion order again
  ds.SetIndexFieldNames("Collection");

  // Filling a placeholder, as a new image does.
  ASSERT_TRUE(ds.Locate("Collection;Filename", {"General", ""}, loCaseInsensitive));
  ds.Edit();
  ds.FieldByName("Filename").SetAsString("/g1");
  // During an edit, reads return the pending value; Cancel below brings back the posted one.
  EXPECT_EQ(ds.FieldByName("Filename").AsString(), "/g1");
  ds.Post();
  EXPECT_EQ(ds.FieldByName("Filename").AsString(), "/g1");
  ds.Edit();
  ds.FieldByName("Filename").SetAsString("/dropped");
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("Filename").AsString(), "/g1");

  // Deleting while walking visits every record once.
  for (ds.First(); !ds.Eof();) {
    // Delete puts the cursor on the following record, so calling Next after it would skip one.
    if (ds.FieldByName("Collection").AsString() != "Apes") ds.Delete();
    else ds.Next();
  }
  EXPECT_EQ(Rows(ds), (std::vector<Row>{{"Apes", "/a1"}}));
  EXPECT_EQ(ds.SaveToString().find("Birds"), std::string::npos);
  ds.First();
  ds.Delete();
  // With the last record gone, the cursor is at the end, and a further Delete throws.
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_THROW(ds.Delete(), EDatabaseError);

  EXPECT_THROW(ds.FieldByName("Url"), EDatabaseError);
  Add(ds, "X", "");
  EXPECT_THROW(ds.FieldByName("Filename").SetAsString("/no"), EDatabaseError);  // not editing

  // A pending append is posted by navigation and by saving.
  ds.Append();
  ds.FieldByName("Collection").SetAsString("Y");
  // Moving the cursor posts the unfinished Y record, which joins X and makes two.
  ds.First();
  EXPECT_EQ(ds.RecordCount(), 2);

  // A copy of the data is independent of the original.
  TClientDataSet copy;
  copy.SetFilter("not (Collection ='X')");
  copy.SetFiltered(true);
  // The filter set before the copy stays in force, so only Y shows although both records were
  // copied.
  copy.AssignData(ds);
  EXPECT_EQ(Rows(copy), (std::vector<Row>{{"Y", ""}}));
  copy.First();
  copy.Delete();
  EXPECT_EQ(ds.RecordCount(), 2);
}

TEST(ClientDataSet, DamagedFilesLoadAsAnEmptyStoreAndAreKept) {
  // Empty and blank files count as missing, not damaged. The garbage case gives its length because
  // it begins with a zero byte, which would otherwise end the string at once. The odd case cuts 20
  // characters, the empty PARAMS tag and the METADATA end tag, to put its own in their place.
  struct Case {
    const char* name;
    std::string bytes;
    TLoadResult expected;
  } cases[] = {
      {"empty", "", TLoadResult::Missing},
      {"blank", " \r\n", TLoadResult::Missing},
      {"garbage", std::string("\0\xFF\x01<<&", 7), TLoadResult::Damaged},
      {"truncated", std::string(kHeader) + "<ROWDATA><ROW Collection=\"Ca", TLoadResult::Damaged},
      {"other root", "<?xml version=\"1.0\"?><html/>", TLoadResult::Damaged},
      {"no fields", "<DATAPACKET Version=\"2.0\"><ROWDATA/></DATAPACKET>", TLoadResult::Damaged},
      {"entities",
       "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
       "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"Collection\" fieldtype=\"string\" WIDTH=\"50\"/></FIELDS>"
       "</METADATA><ROWDATA><ROW Collection=\"&b;\"/></ROWDATA></DATAPACKET>",
       TLoadResult::Damaged},
      {"duplicate field",
       "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"A\"/><FIELD attrname=\"A\"/></FIELDS></METADATA></DATAPACKET>",
       TLoadResult::Damaged},
      {"odd but readable",
       std::string(kHeader).substr(0, std::string(kHeader).size() - 20) +
           "<PARAMS CHANGE_LOG=\"x 99999999999 -4 7 1\" LCID=\"1033\"/></METADATA><ROWDATA>"
           "<ROW RowState=\"zz\" Collection=\"A\" Other=\"q\"/><ROW RowState=\"8\" Filename=\"/f\"/>"
           "<ROW Filename=\"" + std::string(3000, 'p') + "\"/></ROWDATA></DATAPACKET>",
       TLoadResult::Loaded},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that copies left by an earlier one are not counted.
    TempDir dir;
    const fs::path f = dir / "Brimova.xml";
    WriteAll(f, c.bytes);
    TClientDataSet ds;
    EXPECT_EQ(ds.LoadFromFile(f), c.expected) << c.name;
    size_t copies = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("Brimova.xml.damaged-", 0) == 0) {
        ++copies;
        // The copy must hold the original bytes, so nothing is lost when the viewer later saves
        // under the old name.
        EXPECT_EQ(ReadAll(e.path()), c.bytes) << c.name;
      }
    EXPECT_EQ(copies, c.expected == TLoadResult::Damaged ? 1u : 0u) << c.name;
    if (c.expected != TLoadResult::Loaded) {
      // A failed load leaves the store closed; it has to be created before records can be added.
      EXPECT_FALSE(ds.Active()) << c.name;
      MakeStore(ds);  // what the viewer then does
      Add(ds, "General", "");
      EXPECT_TRUE(ds.SaveToFile(f)) << c.name;
    } else {
      // Unreadable states and log entries are tolerated, and all three rows stay. The one with
      // state 8 has no earlier row with state 1 to replace. The LCID parameter must survive a
      // save.
      EXPECT_EQ(ds.RecordCount(), 3) << c.name;
      EXPECT_NE(ds.SaveToString().find("LCID=\"1033\""), std::string::npos);
    }
  }
  TClientDataSet ds;
  EXPECT_EQ(ds.LoadFromFile("/nonexistent/Brimova.xml"), TLoadResult::Missing);
  EXPECT_FALSE(ds.SaveToFile("/nonexistent/Brimova.xml"));  // closed store: nothing to save
}

TEST(ClientDataSet, AFailingSaveLeavesTheOldFile) {
  TempDir dir;
  const fs::path f = dir / "Brimova.xml";
  TClientDataSet ds;
  MakeStore(ds);
  Add(ds, "General", "");
  // Calls to SaveToFile and LoadFromFile without an argument use this name.
  ds.FileName = f;
  ASSERT_TRUE(ds.SaveToFile());
  const std::string before = ReadAll(f);
  for (int i = 0; i < 50; ++i) Add(ds, "General", "/img/" + std::to_string(i) + ".jpg");
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Without this, the signal raised on passing the size limit would end the test program; ignored,
  // it lets the write fail with an error instead.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards. 300 bytes cannot
  // hold 51 records.
  small.rlim_cur = 300;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = ds.SaveToFile();
  // The limit applies to the whole process, so it is lifted before any check can write output or
  // leave the test.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadAll(f), before);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  // The failed save must leave no partial file beside the old one.
  EXPECT_EQ(files, 1u);
  // The records in memory survive the failure, so a second try writes all 51: the first one and
  // the 50 added later.
  EXPECT_TRUE(ds.SaveToFile());
  EXPECT_EQ(ds.LoadFromFile(), TLoadResult::Loaded);
  EXPECT_EQ(ds.RecordCount(), 51);
}
