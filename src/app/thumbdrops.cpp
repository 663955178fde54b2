/*
 * Turns clicks and drags on the collection list and the trash into changes of the collections
 * store, asking before each one that adds, removes or deletes. Dragging over the list moves the
 * store's own selection, so a drop takes its target from SelectedCollection().
 * ThumbnailDragStarted() therefore has to run before the first drag-over: it saves the index that
 * the drop puts back after its question. Removing and deleting act on whichever collection is
 * selected at that moment. Views, worker and windows are reached through host_, whose Store must
 * be set, as it is used without a test.
 */
#include "app/thumbdrops.h"

#include <filesystem>

#include "app/collections.h"
#include "app/links.h"
#include "app/routines.h"
#include "platform/view.h"

namespace {

// Cuts at the last dot only: "a.b.jpg" becomes "a.b", and a name without a dot is left whole.
std::string BareName(const std::string& file) {
  std::string name = ExtractFileName(file);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

std::string Words(int n) { return NumberToWords(false, true, double(n)).toStdString(); }
std::string Digits(int n) { return FormatNumber(0, 0, double(n)).toStdString(); }

// The error_code form makes a failed lookup return false instead of throwing; a folder also gives
// false.
bool FileExists(const std::string& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(file), ec);
}

}  // namespace

TThumbnailDrops::TThumbnailDrops(TThumbDropsHost host) : host_(std::move(host)) {
  // The default question captures this and reads host_.Dialogs when it is asked, so the object
  // must stay where it was built.
  if (!host_.AskYesNo)
    host_.AskYesNo = [this](const std::string& caption, const std::string& title, const std::string& text) {
      // With no dialog service the answer is No, so nothing gets added, removed or deleted.
      if (!host_.Dialogs) return false;
      return host_.Dialogs->Show(host_.DialogParent, QString::fromStdString(caption),
                                 QString::fromStdString(title + "\n\n" + text), TMsgDlgType::mtConfirmation,
                                 TMsgDlgButtons::mbYesNo) == TModalResult::mrYes;
    };
}

// Without Dialogs the warning is dropped silently; the callers return after it in either case.
void TThumbnailDrops::Message(const std::string& text, const std::string& title) {
  if (host_.Dialogs)
    host_.Dialogs->Show(host_.DialogParent, QString::fromStdString(title), QString::fromStdString(text),
                        TMsgDlgType::mtWarning, TMsgDlgButtons::mbOK);
}

bool TThumbnailDrops::Ask(const std::string& caption, const std::string& title, const std::string& text) {
  return host_.AskYesNo(caption, title, text);
}

// Keeps the order of MultiSelected and skips indices the view no longer has, so a stale selection
// cannot read past the images.
std::string TThumbnailDrops::NamesList(TImageMView& view) {
  std::string list;
  for (int i : view.MultiSelected) {
    if (i < 0 || i >= view.ImageCount()) continue;
    if (!list.empty()) list += "\n\r";
    list += BareName(view.ImageFileName(i));
  }
  return TrimText(list);
}

void TThumbnailDrops::ThumbnailDragStarted() { AOriginalCollectionIndex = host_.Store->ItemIndex(); }

// The result says whether a drop is accepted. With -1 the last item hovered over stays selected
// and remains the target.
bool TThumbnailDrops::Collections1DragOver(bool sourceIsThumbnailView, int itemUnderPointer) {
  if (!sourceIsThumbnailView) return false;
  if (itemUnderPointer >= 0) host_.Store->SetItemIndex(itemUnderPointer);
  return true;
}

void TThumbnailDrops::Collections1DragDrop(TImageMView& source) {
  TCollectionsStore& store = *host_.Store;
  const std::string c = store.SelectedCollection();
  if (c.empty()) {
    Message("Please select a collection.", "Select A Collection");
    return;
  }
  // The indices are checked once here; the duplicate test, the count and the file list below all
  // work from this copy.
  std::vector<int> selected;
  for (int i : source.MultiSelected)
    if (i >= 0 && i < source.ImageCount()) selected.push_back(i);
  const int n = int(selected.size());
  if (n == 0) return;
  // All or nothing: one file that is already in the collection rejects the whole drop before
  // anything has been added.
  for (int i : selected) {
    const std::string file = source.ImageFileName(i);
    if (store.IsImageInCollection(c, file)) {
      Message("The image " + BareName(file) + " exists in the " + c +
                  " collection.  A collection can not have duplicate images.",
              "Duplicate Image");
      return;
    }
  }
  std::string title;
  if (n >= 6) title = "Add Images To " + Words(n) + " (" + Digits(n);
  else if (n == 1) title = "Add Image To " + c + " Collection?";
  else title = "Add Images To " + c + " Collection?";
  if (Ask("Add Images", title, NamesList(source))) {
    // The files first: adding changes the collection's filter and may refill the view.
    std::vector<std::string> files;
    for (int i : selected) files.push_back(source.ImageFileName(i));
    for (const auto& file : files) {
      // A file that vanished since its thumbnail was made is skipped, and the others are still
      // added.
      if (!FileExists(file)) continue;
      store.AddToCollection(file);
      if (host_.UpdateThumbnailsFromTheThread) host_.UpdateThumbnailsFromTheThread();
    }
  }
  // Reached after Yes and No alike, so the list returns to the collection that was selected before
  // the drag moved it.
  store.SetItemIndex(AOriginalCollectionIndex);
}

// With -1 the selection stays and the current collection is loaded again. The message window is
// opened here but not closed; TThumbnails reports the end of a run through OnHideMessageWindow.
void TThumbnailDrops::Collections1MouseDown(int itemIndex) {
  TCollectionsStore& store = *host_.Store;
  if (itemIndex >= 0) store.SetItemIndex(itemIndex);
  if (store.SelectedCollection().empty()) return;
  if (host_.ShowMessageWindow) host_.ShowMessageWindow(true);
  if (host_.ClearView) host_.ClearView();
  if (host_.StopThumbnailWorker) host_.StopThumbnailWorker();
  if (host_.UpdateThumbnailsFromTheThread) host_.UpdateThumbnailsFromTheThread();
}

// Thumbnails are accepted from any collection, but the general collection's own name is refused,
// so it cannot be dropped here for deletion.
bool TThumbnailDrops::TrashCan1DragOver(bool sourceIsThumbnailView, bool sourceIsCollectionList) const {
  if (sourceIsThumbnailView) return true;
  return sourceIsCollectionList && host_.Store->SelectedCollection() != TCollectionsStore::GeneralCollection;
}

void TThumbnailDrops::TrashCan1DragDropThumbnails(TImageMView& source) {
  TCollectionsStore& store = *host_.Store;
  const std::string c = store.SelectedCollection();
  if (c.empty()) {
    Message("Please select a collection.", "Select A Collection");
    return;
  }
  TImageMView* grid = host_.Grid ? host_.Grid() : nullptr;
  const bool fromGrid = grid && &source == grid;
  // This comes before the count, so when source is the strip, the selection copied from the grid
  // is the one counted and named.
  if (grid && host_.Strip) {
    host_.Strip->MultiSelected = grid->MultiSelected;
    host_.Strip->SetSelectedImage(grid->SelectedImage());
  }
  int n = 0;
  for (int i : source.MultiSelected)
    if (i >= 0 && i < source.ImageCount()) ++n;
  if (n == 0) return;
  const std::string names = NamesList(source);
  bool yes;
  // Up to five images are listed by name; from six on the text gives the count in words and
  // digits, which keeps the dialog short.
  if (n >= 6)
    yes = Ask("Remove Images", "Remove Images From " + c + " Collection?",
              "Remove " + Words(n) + " (" + Digits(n) + " ) images?");
  else
    yes = Ask("Remove Image",
              n == 1 ? "Remove Image From " + c + " Collection?" : "Remove Images From " + c + " Collection?", names);
  if (!yes) return;

  // Decided before the removal, while the indices still match their files. Six or more images from
  // the grid blank the main view in any case; otherwise it is blanked only if its file is among
  // those removed. An empty name matches nothing.
  const std::string shown = host_.MainViewFile ? host_.MainViewFile() : std::string();
  bool blank = fromGrid && n >= 6;
  for (int i : source.MultiSelected)
    if (i >= 0 && i < source.ImageCount() && !shown.empty() && source.ImageFileName(i) == shown) blank = true;
  if (blank && host_.BlankView) host_.BlankView();
  // The store is given the collection but no indices, so the selections are left in place until
  // this call has returned.
  store.RemoveSelectedImages(c);
  source.MultiSelected.clear();
  source.SetSelectedImage(-1);
  if (grid) {
    grid->MultiSelected.clear();
    grid->SetSelectedImage(-1);
  }
  if (host_.RepaintViews) host_.RepaintViews();
  if (host_.ClearInfoTexts) host_.ClearInfoTexts();
  if (!fromGrid) {
    store.Save();
    if (n >= 6 && host_.EndListDrag) host_.EndListDrag();
  }
}

void TThumbnailDrops::TrashCan1DragDropCollection() {
  TCollectionsStore& store = *host_.Store;
  const std::string c = store.SelectedCollection();
  if (c.empty()) {
    Message("Please select a collection.", "Select A Collection");
    return;
  }
  if (!Ask("Delete " + c + " Collection?", "Delete Collection", "Delete " + c + " collection?")) return;
  store.DeleteCollection();
  // Only when a single collection is left and none is selected does the code pick index 0 and load
  // it; otherwise the selection is left as DeleteCollection() made it.
  if (store.Collections().size() == 1 && store.ItemIndex() < 0) {
    store.SetItemIndex(0);
    if (host_.ShowMessageWindow) host_.ShowMessageWindow(true);
    if (host_.ClearView) host_.ClearView();
    if (host_.UpdateThumbnailsFromTheThread) host_.UpdateThumbnailsFromTheThread();
    if (host_.ShowMessageWindow) host_.ShowMessageWindow(false);
  }
}
