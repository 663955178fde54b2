#include "app/collections.h"

#include <QString>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <system_error>

#include "app/platform/inifile.h"
#include "platform/view.h"

namespace fs = std::filesystem;

namespace {

const char* const kCollection = "Collection";
const char* const kFilename = "Filename";

std::string Folded(const std::string& s) { return QString::fromStdString(s).toCaseFolded().toStdString(); }

// Two spellings of one path compare equal: "a//b/./c" and "a/b/c".
std::string NormalPath(const std::string& s) { return fs::path(s).lexically_normal().string(); }

// The path with symbolic links resolved, or empty when that cannot be worked out.
std::string RealPath(const std::string& s) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(s), ec);
  return ec ? std::string() : p.string();
}

// Existence that treats "cannot tell" (permissions, I/O errors) as present, so nothing is deleted
// or forgotten on a doubt.
bool SurelyMissing(const std::string& file) {
  std::error_code ec;
  const fs::file_status st = fs::status(fs::path(file), ec);
  return st.type() == fs::file_type::not_found;
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// The table writes single-byte Windows-1252 text without an encoding declaration, which XML
// readers take for broken UTF-8 as soon as a name holds an accented letter. Character references
// keep the file pure ASCII: well-formed for every reader, and the same text when read back.
std::string PacketAsAscii(const std::string& bytes) {
  static const char16_t kHigh[32] = {0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021,
                                     0x2C6,  0x2030, 0x160,  0x2039, 0x152,  0x8D,   0x17D,  0x8F,
                                     0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const unsigned b = uint8_t(ch);
    if (b < 0x80) {
      out += ch;
      continue;
    }
    const unsigned cp = b < 0xA0 ? unsigned(kHigh[b - 0x80]) : b;
    out += "&#" + std::to_string(cp) + ";";
  }
  return out;
}

}  // namespace

std::string ExtractFileName(const std::string& path) { return fs::path(path).filename().string(); }

bool SameTextNoCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

TCollectionsStore::TCollectionsStore(TImageMView& strip) : fStrip(strip) {
  ViewInUse = [this]() -> TImageMView& { return fStrip; };
}

// ---------------------------------------------------------------------------------------------
// start-up and saving

bool TCollectionsStore::Open(int savedIndex) {
  const fs::path file = StorePath();
  ClientDataSet1.Close();
  ClientDataSet1.SetFiltered(false);
  ClientDataSet1.SetFilter("");
  ClientDataSet1.SetIndexFieldNames("");  // the list follows the file's own order
  ClientDataSet1.FileName = file;
  fLoadFailed = false;
  fSaveBlocked = false;

  TLoadResult res = TLoadResult::Missing;
  std::error_code ec;
  if (fs::exists(file, ec) || ec) res = ClientDataSet1.LoadFromFile(file);
  if (res == TLoadResult::Loaded) {
    try {
      ClientDataSet1.FieldByName(kCollection);
      ClientDataSet1.FieldByName(kFilename);
    } catch (const EDatabaseError&) {
      // A packet, but not of this store: keep it aside and start afresh.
      res = TLoadResult::Damaged;
      fs::path copy = file;
      copy += ".damaged-fields-" + std::to_string(std::time(nullptr));
      if (!fs::copy_file(file, copy, fs::copy_options::skip_existing, ec) && !fs::exists(copy, ec))
        fSaveBlocked = true;
    }
  }

  fCollections.assign(1, GeneralCollection);
  fItemIndex = 0;
  if (res == TLoadResult::Loaded) {
    for (ClientDataSet1.First(); !ClientDataSet1.Eof(); ClientDataSet1.Next()) {
      const std::string c = ClientDataSet1.FieldByName(kCollection).AsString();
      if (c.empty()) continue;
      if (std::none_of(fCollections.begin(), fCollections.end(),
                       [&](const std::string& n) { return SameTextNoCase(n, c); }))
        fCollections.push_back(c);
    }
    if (savedIndex >= 0 && savedIndex < int(fCollections.size())) fItemIndex = savedIndex;
    ClientDataSet1.SetIndexFieldNames(kCollection);
    ClientDataSet1.First();
    SetCollectionFilter(ClientDataSet1, ViewFilter(SelectedCollection()));
    CollectionsChanged();
    return true;
  }

  if (res == TLoadResult::Damaged) {
    fLoadFailed = true;
    // A file we cannot even read cannot have been copied aside: never write over it.
    std::ifstream probe(file, std::ios::binary);
    char c;
    if (!probe.is_open() || (!probe.get(c) && probe.bad())) fSaveBlocked = true;
  }
  ClientDataSet1.Close();
  ClientDataSet1.FileName = file;
  ClientDataSet1.FieldDefs = {{kCollection, 50}, {kFilename, 254}};
  ClientDataSet1.CreateDataSet();
  AppendRecord(GeneralCollection, "");
  Save();
  CollectionsChanged();
  return false;
}

bool TCollectionsStore::Save() {
  if (!ClientDataSet1.Active() || fSaveBlocked) return false;
  const fs::path file = ClientDataSet1.FileName.empty() ? StorePath() : ClientDataSet1.FileName;
  if (WriteFileAtomically(file, PacketAsAscii(ClientDataSet1.SaveToString()))) return true;
  std::cerr << "BrimovaViewer: could not save " << StorePath() << "\n";
  return false;
}

// ---------------------------------------------------------------------------------------------
// the list

void TCollectionsStore::SetItemIndex(int index) {
  fItemIndex = (index >= 0 && index < int(fCollections.size())) ? index : -1;
}

std::string TCollectionsStore::SelectedCollection() const {
  return fItemIndex >= 0 && fItemIndex < int(fCollections.size()) ? fCollections[size_t(fItemIndex)] : std::string();
}

void TCollectionsStore::CollectionsChanged() {
  if (OnCollectionsChanged) OnCollectionsChanged();
}

// ---------------------------------------------------------------------------------------------
// filters

std::string TCollectionsStore::QuotedStr(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

std::string TCollectionsStore::ExactFilter(const std::string& collection) {
  return "(Collection =" + QuotedStr(collection) + ")";
}

void TCollectionsStore::SetCollectionFilter(TClientDataSet& ds, const std::string& filter) {
  ds.SetFiltered(false);
  ds.SetFilter(filter);
  if (!filter.empty()) ds.SetFiltered(true);
}

// ---------------------------------------------------------------------------------------------
// operations

void TCollectionsStore::Message(const std::string& text, const std::string& title, TMsgIcon icon) {
  if (Dialogs.Message) Dialogs.Message(text, title, icon);
}

void TCollectionsStore::AppendRecord(const std::string& collection, const std::string& file) {
  ClientDataSet1.Append();
  ClientDataSet1.FieldByName(kCollection).SetAsString(collection);
  ClientDataSet1.FieldByName(kFilename).SetAsString(file);
  ClientDataSet1.Post();
}

bool TCollectionsStore::AddToCollection(const std::string& file) {
  const std::string s = SelectedCollection();
  if (fItemIndex < 0) {
    Message("Please select a collection.", "Select A Collection", TMsgIcon::Warning);
    return false;
  }
  if (!ClientDataSet1.Active()) return false;
  SetCollectionFilter(ClientDataSet1, ViewFilter(s));
  ClientDataSet1.First();
  if (ClientDataSet1.Eof() || ClientDataSet1.FieldByName(kCollection).AsString() != s) AppendRecord(s, "");
  // The placeholder of exactly this collection takes the file; a differently cased name is
  // another collection and is never touched.
  if (ClientDataSet1.Locate("Collection;Filename", {s, ""}, 0)) {
    ClientDataSet1.Edit();
    ClientDataSet1.FieldByName(kFilename).SetAsString(file);
    ClientDataSet1.Post();
  } else {
    AppendRecord(s, file);
  }
  SetCollectionFilter(ClientDataSet1, ViewFilter(s));
  Save();
  return true;
}

void TCollectionsStore::NewCollection1Click() {
  std::optional<std::string> name;
  if (Dialogs.AskCollectionName) name = Dialogs.AskCollectionName();
  if (name) {
    if (name->empty()) {
      Message("The collection is blank.  Enter the name of the new collection.", "Warning", TMsgIcon::Warning);
    } else if (ClientDataSet1.Active() &&
               std::none_of(fCollections.begin(), fCollections.end(),
                            [&](const std::string& n) { return SameTextNoCase(n, *name); })) {
      fCollections.push_back(*name);
      AppendRecord(*name, "");
      Save();
      CollectionsChanged();
    }
  }
  if (OnFocusStrip) OnFocusStrip();
}

void TCollectionsStore::RemoveAll1Click() {
  if (ViewInUse().ImageCount() == 0) {
    Message("There are no images to remove.", "Warning", TMsgIcon::Warning);
    return;
  }
  if (fItemIndex < 0) {
    Message("Please select a collection.", "Select A Collection", TMsgIcon::Warning);
    return;
  }
  const std::string c = SelectedCollection();
  if (Dialogs.AskYesNo && Dialogs.AskYesNo("Remove all images from the " + c + " collection?", "Remove All Images")) {
    RemoveAllImages(c);
    if (OnClearView) OnClearView();
  }
}

void TCollectionsStore::RemoveAllImages(const std::string& collection) { RemoveImages(collection, false); }

void TCollectionsStore::RemoveSelectedImages(const std::string& collection) { RemoveImages(collection, true); }

void TCollectionsStore::RemoveImages(const std::string& c, bool selectedOnly) {
  if (c.empty()) {
    Message("No collections are selected.  Please select a collection and try again.", "No Collection Is Selected",
            TMsgIcon::Warning);
    return;
  }
  if (!ClientDataSet1.Active()) return;
  TImageMView& view = ViewInUse();
  std::vector<int> indexes;
  if (selectedOnly) {
    for (int i : view.MultiSelected)
      if (i >= 0 && i < view.ImageCount()) indexes.push_back(i);
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    if (indexes.empty()) {
      Message("No images are selected.  Please select some images and try again.", "No Images Are Selected",
              TMsgIcon::Warning);
      return;
    }
  } else {
    for (int i = 0; i < view.ImageCount(); ++i) indexes.push_back(i);
  }
  std::vector<std::string> files;
  for (int i : indexes)
    if (!view.ImageFileName(i).empty()) files.push_back(view.ImageFileName(i));

  // Only this collection's records go; the thumbnails list each file once whatever its case, so
  // every record of it that differs only in case goes with it.
  std::set<std::string> listedNames;
  for (const std::string& f : files) listedNames.insert(Folded(f));
  SetCollectionFilter(ClientDataSet1, "");
  for (ClientDataSet1.First(); !ClientDataSet1.Eof();) {
    const std::string rc = ClientDataSet1.FieldByName(kCollection).AsString();
    const std::string rf = ClientDataSet1.FieldByName(kFilename).AsString();
    if (rc == c && !rf.empty() && listedNames.count(Folded(rf))) ClientDataSet1.Delete();
    else ClientDataSet1.Next();
  }
  KeepCollection(c);
  // Records first, files after: a crash in between leaves an unnamed file, never a lost image.
  Save();
  DeleteUnnamedFiles(files);

  SetCollectionFilter(ClientDataSet1, ExactFilter(c));
  if (selectedOnly) {
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) view.DeleteImage(*it);
    view.MultiSelected.clear();
    view.SetSelectedImage(-1);
  } else {
    view.Clear();
  }
  view.Update();
}

void TCollectionsStore::DeleteCollection() {
  if (fItemIndex < 0 || !ClientDataSet1.Active()) return;
  const std::string c = SelectedCollection();
  if (c == GeneralCollection) {
    Message("The General collection is the default collection which may not be deleted.", "Warning",
            TMsgIcon::Warning);
    return;
  }
  SetCollectionFilter(ClientDataSet1, "");
  std::vector<std::string> files;
  for (ClientDataSet1.First(); !ClientDataSet1.Eof();) {
    if (ClientDataSet1.FieldByName(kCollection).AsString() == c) {
      const std::string f = ClientDataSet1.FieldByName(kFilename).AsString();
      if (!f.empty()) files.push_back(f);
      ClientDataSet1.Delete();
    } else {
      ClientDataSet1.Next();
    }
  }
  Save();
  DeleteUnnamedFiles(files);

  fCollections.erase(fCollections.begin() + fItemIndex);
  fItemIndex = -1;
  CollectionsChanged();
  fStrip.Clear();
  TImageMView& inUse = ViewInUse();
  if (&inUse != &fStrip) inUse.Clear();  // the grid showed the same, now deleted, images
  if (OnClearView) OnClearView();
  if (OnDrawLevelIconGrey) OnDrawLevelIconGrey();
}

bool TCollectionsStore::IsImageInCollection(const std::string& collection, const std::string& fileName) {
  if (!ClientDataSet1.Active()) return false;
  SetCollectionFilter(ClientDataSet1, ExactFilter(collection));
  std::set<std::string> names;
  for (ClientDataSet1.First(); !ClientDataSet1.Eof(); ClientDataSet1.Next())
    names.insert(Folded(ExtractFileName(ClientDataSet1.FieldByName(kFilename).AsString())));
  return names.count(Folded(ExtractFileName(fileName))) > 0;
}

bool TCollectionsStore::IsFileInThumbnails(const std::string& file) {
  TImageMView& view = ViewInUse();
  for (int i = 0; i < view.ImageCount(); ++i)
    if (view.ImageFileName(i) == file) return true;
  return false;
}

TCollectionsStore::TNamedFiles TCollectionsStore::NamedFiles() {
  TNamedFiles named;
  if (!ClientDataSet1.Active()) return named;
  const std::string filter = ClientDataSet1.Filter();
  const bool filtered = ClientDataSet1.Filtered();
  SetCollectionFilter(ClientDataSet1, "");
  for (ClientDataSet1.First(); !ClientDataSet1.Eof(); ClientDataSet1.Next()) {
    ++named.records;
    const std::string f = ClientDataSet1.FieldByName(kFilename).AsString();
    if (f.empty()) continue;
    named.normal.insert(Folded(NormalPath(f)));
    const std::string real = RealPath(f);
    if (!real.empty()) named.real.insert(Folded(real));
  }
  SetCollectionFilter(ClientDataSet1, filtered ? filter : "");
  return named;
}

// Compared without regard to case: a near-miss keeps a file rather than deleting it.
bool TCollectionsStore::TNamedFiles::Names(const std::string& file) const {
  if (normal.count(Folded(NormalPath(file)))) return true;
  const std::string resolved = RealPath(file);
  return resolved.empty() || real.count(Folded(resolved)) > 0;
}

bool TCollectionsStore::IsNamedByAnyRecord(const std::string& file) {
  return !file.empty() && NamedFiles().Names(file);
}

void TCollectionsStore::KeepCollection(const std::string& c) {
  const std::string filter = ClientDataSet1.Filter();
  const bool filtered = ClientDataSet1.Filtered();
  SetCollectionFilter(ClientDataSet1, ExactFilter(c));
  const bool empty = ClientDataSet1.RecordCount() == 0;
  SetCollectionFilter(ClientDataSet1, filtered ? filter : "");
  if (empty) AppendRecord(c, "");
}

void TCollectionsStore::DeleteUnnamedFiles(const std::vector<std::string>& files) {
  const TNamedFiles named = NamedFiles();
  for (const std::string& f : files) {
    if (f.empty() || named.Names(f) || !IsRegularFile(f)) continue;
    std::error_code ec;
    fs::remove(f, ec);  // a file that cannot be deleted stays; nothing names it, so it is harmless
  }
}

bool TCollectionsStore::DamagedCopyExists() const {
  std::error_code ec;
  const std::string prefix = std::string(StoreFileName) + ".damaged-";
  for (fs::directory_iterator it(ALocalAppDataFolder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) return true;
  return false;
}

void TCollectionsStore::DeleteUnusedImageFiles() {
  // Without a store that was really read, every image would look unused.
  if (!ClientDataSet1.Active() || fLoadFailed || DamagedCopyExists() || AUserImagesFolder.empty()) return;
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(AUserImagesFolder, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    found.push_back(it->path());
  }
  if (ec || found.empty()) return;  // a folder we could not walk whole is left alone

  const TNamedFiles named = NamedFiles();
  if (named.records == 0) return;
  for (const fs::path& p : found)
    if (IsRegularFile(p) && !named.Names(p.string())) fs::remove(p, ec);
}

void TCollectionsStore::DeleteMissingFileRecords() {
  if (!ClientDataSet1.Active()) return;
  SetCollectionFilter(ClientDataSet1, "");
  std::vector<std::string> emptied;
  for (ClientDataSet1.First(); !ClientDataSet1.Eof();) {
    const std::string f = ClientDataSet1.FieldByName(kFilename).AsString();
    if (!f.empty() && SurelyMissing(f)) {
      emptied.push_back(ClientDataSet1.FieldByName(kCollection).AsString());
      ClientDataSet1.Delete();
    } else {
      ClientDataSet1.Next();
    }
  }
  if (emptied.empty()) return;
  for (const std::string& c : emptied) KeepCollection(c);
  Save();
}
