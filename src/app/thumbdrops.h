#pragma once
// Filing, removing and deleting by dragging: thumbnails (from the strip or the grid) dropped on a
// collection name are added to it, thumbnails dropped on the trash are removed from the
// selected collection, and a collection name dropped on the trash deletes that collection. The
// widgets report their drag events here; every question goes through AskYesNo.
//
// A file leaves the disk only through the collections store, which keeps every file that a
// record of another collection still names.
#include <functional>
#include <string>
#include <vector>

#include "app/platform/taskdialog.h"

class TCollectionsStore;
class TImageMView;
class QWidget;

// A collection name is dragged from the list only after the pointer moved this far.
constexpr int kCollectionDragDistance = 87;

struct TThumbDropsHost {
  TCollectionsStore* Store = nullptr;
  TTaskDialogs* Dialogs = nullptr;
  QWidget* DialogParent = nullptr;
  // Yes / No task dialog: window caption, main instruction, text; false for No, a cancelled or
  // a failed dialog. Defaults to Dialogs.
  std::function<bool(const std::string& caption, const std::string& title, const std::string& text)> AskYesNo;
  std::function<TImageMView*()> Grid;  // the undocked grid while it is visible, else null
  TImageMView* Strip = nullptr;
  std::function<std::string()> MainViewFile;  // the file the main view shows
  std::function<void()> BlankView;
  std::function<void()> ClearInfoTexts;   // default cursor, seven info texts emptied
  std::function<void()> ClearView;        // as the collection list's selection changes
  std::function<void()> UpdateThumbnailsFromTheThread;
  std::function<void()> StopThumbnailWorker;
  std::function<void(bool shown)> ShowMessageWindow;  // "Loading collection..."
  std::function<void()> RepaintViews;
  std::function<void()> EndListDrag;
};

class TThumbnailDrops {
public:
  explicit TThumbnailDrops(TThumbDropsHost host);

  // The collection list's selection when a thumbnail drag began; put back after the drop.
  int AOriginalCollectionIndex = -1;

  // ---- the collection list ----
  void ThumbnailDragStarted();
  // Dragging over the list: the item under the pointer (or -1) becomes selected.
  bool Collections1DragOver(bool sourceIsThumbnailView, int itemUnderPointer);
  // Thumbnails of `source` (the strip or the grid) dropped on the list.
  void Collections1DragDrop(TImageMView& source);
  // A click on a collection name: the newly selected collection's thumbnails are loaded.
  void Collections1MouseDown(int itemIndex);

  // ---- the trash ----
  bool TrashCan1DragOver(bool sourceIsThumbnailView, bool sourceIsCollectionList) const;
  void TrashCan1DragDropThumbnails(TImageMView& source);
  void TrashCan1DragDropCollection();

  // The names of a view's multi-selected thumbnails (without folders and extension), joined by
  // LF CR.
  static std::string NamesList(TImageMView& view);

private:
  void Message(const std::string& text, const std::string& title);
  bool Ask(const std::string& caption, const std::string& title, const std::string& text);

  TThumbDropsHost host_;
};
