#pragma once
// Product images: the gatekeeper query, the ten download slots with one download thread per
// piece, the level-by-level rebuild and the save and filing of the result, for the two roads
// that fetch them (the service's cloud buckets, a site's web folders).
//
// Decisions:
// - Every download is bounded (connect time-out, overall time-out, a stall limit); a piece that
//   does not arrive in time counts as failed. While the main thread waits for a slot it keeps
//   the window painting through TFetchHost::Pump (no user input is taken meanwhile).
// - A fetch owns its threads: starting a slot joins the slot's previous thread first, and every
//   way out of a fetch stops and joins all of them, so no thread of an earlier fetch ever
//   writes a slot that a later fetch reads.
// - A piece counts as downloaded only with a 2xx status, and a layer only when its JPEG decodes;
//   the thumbnail and the base image are checked the same way on the main thread.
// - A thumbnail without a level code fails the fetch (no stale level table is used).
// - A link with "https://" is stripped like one with "http://" before the folder names are
//   taken; creator and site names reach the disk only through ImagePathInFolder.
// - The web folders' "not found" texts name the piece that is missing.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/levels.h"
#include "app/platform/http.h"
#include "app/platform/s3.h"
#include "app/platform/taskdialog.h"
#include "app/serviceconfig.h"
#include "platform/bitmap.h"

class TImageIO;
class TImageView;

// ---- the download slots ----

// Slot 9 the thumbnail, 0 the base image, 2k-1 the width layer and 2k the height layer of
// level k.
constexpr int kFetchSlots = 10;
constexpr int kThumbnailSlot = 9;
constexpr int kBaseSlot = 0;
// "1h", "1v", ... "4v" for slots 1..8.
std::string LayerName(int slot);

struct TFetchSlot {
  std::vector<uint8_t> Stream;  // the downloaded bytes
  TIEBitmap Layer;              // a residual layer, decoded on the download thread
  std::string Message;          // a web piece's message for the main thread to show
  std::atomic<uint8_t> Done{0};
  std::atomic<uint8_t> Failed{0};
};

class TDownloadSlots {
public:
  TDownloadSlots() = default;
  ~TDownloadSlots();  // stops and joins every thread
  TDownloadSlots(const TDownloadSlots&) = delete;
  TDownloadSlots& operator=(const TDownloadSlots&) = delete;

  using TJob = std::function<void(TFetchSlot& slot, const std::atomic<bool>& stop)>;
  // Joins the slot's previous thread, clears the slot and runs job on a new thread. The job
  // fills the slot and sets Failed (when it failed) before Done; Done is set for it when it
  // returns without doing so, and Failed too when it throws.
  void Start(int slot, TJob job);
  // Whether the slot's thread was started in this fetch.
  bool Started(int slot) const { return threads_[size_t(slot)].joinable(); }
  // Waits for the slot's done flag, calling pump every few milliseconds. After `limit` the
  // slot's thread is asked to stop and the piece counts as failed. True when the piece arrived.
  bool Wait(int slot, std::chrono::milliseconds limit, const std::function<void()>& pump,
            const std::atomic<bool>* cancel = nullptr);
  // Asks every thread to stop and joins them; the flags are left as they are.
  void StopAll();
  TFetchSlot& operator[](int slot) { return slots_[size_t(slot)]; }

private:
  std::array<TFetchSlot, kFetchSlots> slots_;
  std::array<std::thread, kFetchSlots> threads_;
  std::atomic<bool> stop_{false};
};

// ---- the fetch ----

// What a fetch needs from the main window.
struct TFetchHost {
  TImageView* MainView = nullptr;  // the main image view
  TImageIO* MainIO = nullptr;      // its I/O object (attached to MainView)
  TTaskDialogs* Dialogs = nullptr;
  QWidget* DialogParent = nullptr;
  std::function<void()> Fit;   // fit the main view to the window
  std::function<void()> Pump;  // keep the window painting while waiting
  std::function<void(bool product, int count, int levels, bool error, bool grey)> DrawLevelIcon;
  std::function<void(bool lime, bool red, bool grey)> DrawLevelIconState;
  // Files the image in the selected collection.
  std::function<bool(const std::string& file)> AddToCollection;
  // The selected collection already holds an image of this name (name without folders).
  std::function<bool(const std::string& name)> IsInSelectedCollection;
  std::function<void()> UpdateThumbnailsFromTheThread;
  std::function<void(const std::string& file)> GetEXIFData;
  // The strip's selected thumbnail carries a level code.
  std::function<bool()> SelectedThumbnailHasLevelCode;
  std::function<void(const std::string& link)> SetShareLinkString;  // AShareLinkString
  std::function<void(bool)> SetClipboardCanChange;                  // AClipboardCanChange
  std::function<void(const std::string& text)> SetClipboardText;
  std::function<void(int zoomStep)> SetZoomStep;
  // Set (by the user) to end the fetch: its transfers stop and nothing is saved.
  const std::atomic<bool>* Cancel = nullptr;
  // How far the fetch got, for the message window; empty text: the fetch ended.
  std::function<void(const std::string& text)> Progress;
};

struct TFetchSettings {
  TServiceSettings Service;
  THttpOptions Http;  // time-outs and the test-only ConnectTo of every download
  std::filesystem::path ImagesFolder;  // AUserImagesFolder
  int MaxLevelIndex = 3;               // the options' "New Image Max Level" index, 0..3
  bool DuplicateFile = false;          // ADuplicateFile of the drop that started the fetch
  int ClipboardDelayMs = 1000;         // the pause before the web road's share link is copied
};

enum class TFetchEnd {
  feSaved,        // saved (and filed unless it was a duplicate)
  feRefused,      // the gatekeeper said no, or answered something else
  feFailed,       // a piece failed: "Sorry, there was a problem downloading this image."
  feLevelError,   // a level step failed: the icon shows the error
  feBadName,      // the link's names cannot make a file inside the image folders
  feSaveFailed,   // the JPEG file could not be written
  feCancelled,    // the user cancelled it: nothing saved, no message
};

struct TFetchOutcome {
  TFetchEnd End = TFetchEnd::feFailed;
  std::filesystem::path File;  // the saved (or already existing) file
  bool Filed = false;
  int Levels = 0;  // levels rebuilt
};

// The messages of a fetch.
extern const char* const kDownloadProblemText;  // "Sorry, there was a problem downloading this image."

class TProductFetcher {
public:
  TProductFetcher(TFetchHost host, TFetchSettings settings);
  ~TProductFetcher();

  TFetchSettings& Settings() { return settings_; }
  TDownloadSlots& Slots() { return slots_; }

  // The cloud road: gatekeeperURL first, then the buckets. currentLink as the routing set it.
  TFetchOutcome FetchFromCloud(const std::string& currentLink, const std::string& gatekeeperURL);
  // The web-folder road of a product link naming a site.
  TFetchOutcome FetchFromWebFolder(const std::string& link);

  // Unit-wide texts of the web-folder road, kept for the messages.
  std::string WebBaseURL, LayerURLPrefix;
  TLevelTable LevelTable{};
  int LevelCount = 0;  // L

  // The gatekeeper's reply text as a number: decimal digits with an optional sign, blanks and
  // line ends around them allowed; -1 otherwise.
  static int GatekeeperValue(const std::string& reply);

private:
  enum class TRoad { Cloud, Web };
  struct TPieces;
  void StartPiece(TRoad road, int slot, const TPieces& pieces);
  TFetchOutcome Fetch(TRoad road, const TPieces& pieces);
  TFetchOutcome SaveAndFile(TRoad road, const std::string& link, int levels);
  void File(const std::string& file);
  bool WaitSlot(int slot);
  bool Cancelled() const;
  void Progress(const std::string& text);
  void ShowSlotMessage(int slot);
  void Message(const std::string& text, const std::string& title, TMsgDlgType type);
  bool LoadJpegIntoView(int slot);
  std::chrono::milliseconds WaitLimit() const;

  TFetchHost host_;
  TFetchSettings settings_;
  TDownloadSlots slots_;
};
