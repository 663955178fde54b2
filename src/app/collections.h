#pragma once
// The collections store: one table of (collection name, image file) records kept in the data-packet
// file "Brimova.xml", the collection list shown beside the thumbnails, and the operations that add,
// create, empty and delete collections and tidy the image folder.
//
// Decisions that differ from a plain table of records:
// - A collection's thumbnails are its own records only (an exact filter), never those of other
//   collections whose names merely begin with the same text.
// - A file is deleted from disk only when no record of any collection still names it (full path).
// - The store is saved, atomically, after every change, not only at exit.
// - A collection keeps a placeholder record when its last image is removed, so it survives a restart.
// - The clean-up of the image folder never runs while the store could not be read this session, nor
//   while a damaged store's copy lies beside the file (its images are still the user's).
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/platform/clientdataset.h"

class TImageMView;

enum class TMsgIcon { Warning, Error, Information, Confirmation };

// How the store talks to the user. Each member may be left empty (messages are then dropped,
// questions answered No / Cancel); MakeDefaultStoreDialogs() gives the real windows.
struct TStoreDialogs {
  std::function<void(const std::string& text, const std::string& title, TMsgIcon icon)> Message;
  // Yes / No question with the confirmation icon; true for Yes.
  std::function<bool(const std::string& text, const std::string& title)> AskYesNo;
  // The "New Collection" name-entry window; nothing for Cancel.
  std::function<std::optional<std::string>()> AskCollectionName;
};

class TCollectionsStore {
public:
  static constexpr const char* GeneralCollection = "General";
  static constexpr const char* StoreFileName = "Brimova.xml";

  // strip: the main window's thumbnail strip, which is the view in use unless ViewInUse says otherwise.
  explicit TCollectionsStore(TImageMView& strip);

  // ---- folders (set before Open) ----
  std::filesystem::path ALocalAppDataFolder;  // holds the store file
  std::filesystem::path AUserImagesFolder;    // the images the clean-up tidies
  std::filesystem::path StorePath() const { return ALocalAppDataFolder / StoreFileName; }

  // ---- collaborators ----
  TStoreDialogs Dialogs;
  // The thumbnail view in use: the undocked grid while it is visible, else the strip.
  std::function<TImageMView&()> ViewInUse;
  std::function<void()> OnCollectionsChanged;  // the list's names or selection changed
  std::function<void()> OnClearView;           // blank the main image view
  std::function<void()> OnDrawLevelIconGrey;   // level icon in its grey state
  std::function<void()> OnFocusStrip;          // give the strip the keyboard focus

  TClientDataSet ClientDataSet1;

  // ---- start-up and saving ----
  // Loads the store file, or makes a new store with the collection "General" when the file is
  // missing, empty or unreadable (a damaged file is kept beside it by the table). Builds the list
  // ("General" first, then names in first-appearance order), selects savedIndex when it is a valid
  // index (-1 keeps "General"), and sets the selected collection's filter. True when the thumbnails
  // should be loaded (an existing store was read).
  bool Open(int savedIndex);
  // Writes the store atomically; false (and the old file kept) when that failed or saving is
  // blocked because the file on disk could not even be read.
  bool Save();
  bool LoadFailed() const { return fLoadFailed; }

  // ---- the collection list ----
  const std::vector<std::string>& Collections() const { return fCollections; }
  int ItemIndex() const { return fItemIndex; }
  void SetItemIndex(int index);
  // The selected collection's name, or empty when none is selected.
  std::string SelectedCollection() const;

  // ---- filters ----
  static std::string QuotedStr(const std::string& s);
  // "(Collection ='<name>')": exactly this collection's records.
  static std::string ExactFilter(const std::string& collection);
  // The filter that lists a collection's thumbnails (the exact filter).
  static std::string ViewFilter(const std::string& collection) { return ExactFilter(collection); }
  static void SetCollectionFilter(TClientDataSet& ds, const std::string& filter);

  // ---- operations ----
  // Files the image in the selected collection; false (with a message) when none is selected.
  // Callers test for duplicates themselves.
  bool AddToCollection(const std::string& file);
  void NewCollection1Click();
  void RemoveAll1Click();
  void DeleteCollection();
  void RemoveAllImages(const std::string& collection);
  void RemoveSelectedImages(const std::string& collection);
  // Leaves the exact filter of the collection set.
  bool IsImageInCollection(const std::string& collection, const std::string& fileName);
  bool IsFileInThumbnails(const std::string& file);
  // Shut-down tidying.
  void DeleteUnusedImageFiles();
  void DeleteMissingFileRecords();

  // True when a record of any collection names this file (full path).
  bool IsNamedByAnyRecord(const std::string& file);

private:
  struct TNamedFiles {
    std::set<std::string> normal, real;  // folded spellings, and folded paths with links resolved
    size_t records = 0;
    bool Names(const std::string& file) const;
  };
  TNamedFiles NamedFiles();
  void Message(const std::string& text, const std::string& title, TMsgIcon icon);
  void AppendRecord(const std::string& collection, const std::string& file);
  void RemoveImages(const std::string& collection, bool selectedOnly);
  // Adds a placeholder when the collection has no record left.
  void KeepCollection(const std::string& collection);
  // Deletes each file that exists and that no record names any more.
  void DeleteUnnamedFiles(const std::vector<std::string>& files);
  bool DamagedCopyExists() const;
  void CollectionsChanged();

  TImageMView& fStrip;
  std::vector<std::string> fCollections;
  int fItemIndex = -1;
  bool fLoadFailed = false;
  bool fSaveBlocked = false;
};

// The name of a file without its folders, as the collections compare them.
std::string ExtractFileName(const std::string& path);
// Comparison of names without regard to case (full Unicode case folding).
bool SameTextNoCase(const std::string& a, const std::string& b);
