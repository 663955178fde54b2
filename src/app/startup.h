#pragma once
// The program's start: the application set-up, the style, the five windows in their order, and
// the services the windows share (task dialogs, connection state).
#include <QString>
#include <memory>

#include "app/platform/connection.h"
#include "app/platform/taskdialog.h"

class TForm1;
class TCollectionForm;
class TEXIFForm;
class TOptions;
class TMessageForm;

inline const QString kApplicationTitle = QStringLiteral("Brimova Image Viewer");

class TViewerApp {
public:
  // Services default to the real ones (message boxes, the system's network state).
  explicit TViewerApp(std::unique_ptr<TTaskDialogs> dialogs = nullptr,
                      std::unique_ptr<TWebConnect> connection = nullptr);
  ~TViewerApp();
  TViewerApp(const TViewerApp&) = delete;
  TViewerApp& operator=(const TViewerApp&) = delete;

  // Selects the style "Amakrits", sets the title and creates the main window, then the thumbnail,
  // details, options and message windows. Throws std::runtime_error when the main window cannot
  // be created (no data folder).
  void CreateForms();
  // Shows the main window (its first show runs the delayed start).
  void ShowMainForm();
  // Destroys the windows: the main window first, so that it can still read the others while it
  // saves its state; then the rest in reverse order of creation.
  void DestroyForms();

  TForm1* Form1() const { return form1_.get(); }
  TCollectionForm* CollectionForm() const { return collectionForm_.get(); }
  TEXIFForm* EXIFForm() const { return exifForm_.get(); }
  TOptions* Options() const { return options_.get(); }
  TMessageForm* MessageForm() const { return messageForm_.get(); }

  TTaskDialogs& Dialogs() { return *dialogs_; }
  TWebConnect& Connection() { return *connection_; }

private:
  std::unique_ptr<TTaskDialogs> dialogs_;
  std::unique_ptr<TWebConnect> connection_;
  std::unique_ptr<TForm1> form1_;
  std::unique_ptr<TCollectionForm> collectionForm_;
  std::unique_ptr<TEXIFForm> exifForm_;
  std::unique_ptr<TOptions> options_;
  std::unique_ptr<TMessageForm> messageForm_;
};

// The entry point's work: returns the program's exit code.
int RunViewer(int argc, char** argv);
