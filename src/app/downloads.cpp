/*
 * Downloads an image in pieces, rebuilds it in the main view, saves it as a JPEG and files it in
 * the collection. Each piece has a slot with its own thread, which fetches the bytes and, for
 * detail layers, decodes them; the calling thread waits on the slots in order and alone touches
 * the view and the dialogs. There are two roads: cloud storage, entered after a gatekeeper
 * request, and a plain web folder. They differ in how they name the pieces and then share the same
 * fetch and save steps. Results pass between threads through the slot's Done flag.
 */
#include "app/downloads.h"

#include <QString>

#include <cctype>

#include "app/links.h"
#include "imageio/imageio.h"
#include "imageio/params.h"
#include "platform/streams.h"
#include "platform/view.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kDownloadProblemText = "Sorry, there was a problem downloading this image.";

// Two slots make one level: 1 is "1h", 2 is "1v", 3 is "2h" and 8 is "4v". Slots outside 1 to 8
// give an empty name.
std::string LayerName(int slot) {
  if (slot < 1 || slot > 8) return {};
  return std::to_string((slot + 1) / 2) + (slot % 2 ? "h" : "v");
}

// ---- TDownloadSlots ----

TDownloadSlots::~TDownloadSlots() { StopAll(); }

void TDownloadSlots::Start(int index, TJob job) {
  auto& t = threads_[size_t(index)];
  if (t.joinable()) t.join();  // never two writers of one slot
  // One flag serves all slots: StopAll ends every job with it, and the next Start clears it for
  // new work.
  stop_.store(false, std::memory_order_release);
  // The slot is reset before the thread exists, so nothing else can be reading or writing it here.
  // Done is cleared too, or a Wait would take the previous result for the new one.
  TFetchSlot& s = slots_[size_t(index)];
  s.Stream.clear();
  s.Layer.Allocate(0, 0, ie24RGB);
  s.Message.clear();
  s.Failed.store(0, std::memory_order_relaxed);
  s.Done.store(0, std::memory_order_release);
  t = std::thread([&s, job = std::move(job), this] {
    // An exception leaving a thread's function would end the whole program, so it becomes a failed
    // slot.
    try {
      job(s, stop_);
    } catch (...) {
      s.Failed.store(1, std::memory_order_release);
    }
    // Failed (when set) was stored before this, so a reader that sees done sees it too.
    s.Done.store(1, std::memory_order_release);
  });
}

// Waits on the calling thread, running pump about every 5 ms so the window stays alive. True means
// the job finished without failing; a time-out or a cancel gives false, with the slot's thread
// already joined.
bool TDownloadSlots::Wait(int index, std::chrono::milliseconds limit, const std::function<void()>& pump,
                          const std::atomic<bool>* cancel) {
  TFetchSlot& s = slots_[size_t(index)];
  // Nothing was started in this slot, so waiting would only run into the limit.
  if (!threads_[size_t(index)].joinable() && !s.Done.load(std::memory_order_acquire)) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!s.Done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > deadline || (cancel && cancel->load(std::memory_order_acquire))) {
      // The transfer's own time-outs should have ended it; this is the last guard.
      stop_.store(true, std::memory_order_release);
      // The flag must be set before the join, or a job still transferring would hold the caller
      // here. The slot is marked failed afterwards even if the job finished at the last moment.
      threads_[size_t(index)].join();
      s.Failed.store(1, std::memory_order_release);
      return false;
    }
    if (pump) pump();
    std::this_thread::sleep_for(5ms);
  }
  return !s.Failed.load(std::memory_order_acquire);
}

// The flag goes up before the first join, so all threads wind down together instead of one after
// another.
void TDownloadSlots::StopAll() {
  stop_.store(true, std::memory_order_release);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

// ---- helpers ----

namespace {

// Only s is lowered, so the prefix has to be given in lower case.
bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The link without its scheme (any) and a leading "www.".
std::string StripSchemeAndWww(std::string s) {
  // The scheme counts only if it stands before the first slash; a "://" later in the path is left
  // alone.
  const size_t p = s.find("://");
  if (p != std::string::npos && p > 0 && s.find('/') > p) s.erase(0, p + 3);
  if (StartsWithNoCase(s, "www.")) s.erase(0, 4);
  return s;
}

// A dot at the very end is no extension: "tree." gives false, "tree.jpg" gives true.
bool HasExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot + 1 < name.size();
}

// Cuts at the last dot only, so "a.b.jpg" becomes "a.b".
std::string WithoutExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// A JPEG cut short still decodes (the missing rows come out grey), so a piece must end its
// image: an end-of-image marker after the last start-of-scan (entropy-coded data never holds
// either marker; an EXIF thumbnail's scan lies before the image's own).
bool JpegIsComplete(const std::vector<uint8_t>& d) {
  size_t sos = std::string::npos;
  // Searches backwards and stops at index 1, so d[i - 1] stays in range; data of fewer than two
  // bytes never enters the loop and is rejected below.
  for (size_t i = d.size(); i-- > 1;)
    if (d[i - 1] == 0xFF && d[i] == 0xDA) {
      sos = i;
      break;
    }
  if (sos == std::string::npos) return false;
  for (size_t i = sos + 1; i + 1 < d.size(); ++i)
    if (d[i] == 0xFF && d[i + 1] == 0xD9) return true;
  return false;
}

// The decoded JPEG of a download, on the calling thread's own I/O object.
bool DecodeLayer(TFetchSlot& s) {
  if (!JpegIsComplete(s.Stream)) return false;
  // Runs in the download thread, so several layers can decode side by side without sharing an I/O
  // object.
  auto io = TImageIO::CreateFromBitmap(s.Layer);
  TIEMemStream stream(s.Stream.data(), int64_t(s.Stream.size()));
  try {
    return io->LoadFromStreamJpeg(stream) && !io->Aborting && s.Layer.Width() > 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Accepts a whole number with an optional sign: "3" and "+3" give 3, while an empty reply, a lone
// sign or "3a" gives -1, which the caller treats as a bad answer.
int TProductFetcher::GatekeeperValue(const std::string& reply) {
  std::string t = TrimText(reply);
  if (t.empty() || t.size() > 10) return -1;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return -1;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return -1;
  long v = std::stol(t);
  return v > 0x7fffffff || v < -0x7fffffff ? -1 : int(v);
}

// ---- TProductFetcher ----

struct TProductFetcher::TPieces {
  // Indexed by slot. The cloud road fills bucket and key, the web road url and notFound; the other
  // pair stays empty.
  std::array<std::string, kFetchSlots> url, bucket, key, notFound;
};

TProductFetcher::TProductFetcher(TFetchHost host, TFetchSettings settings)
    : host_(std::move(host)), settings_(std::move(settings)) {}

TProductFetcher::~TProductFetcher() { slots_.StopAll(); }

void TProductFetcher::Message(const std::string& text, const std::string& title, TMsgDlgType type) {
  if (host_.Dialogs)
    host_.Dialogs->Show(host_.DialogParent, QString::fromStdString(title), QString::fromStdString(text), type,
                        TMsgDlgButtons::mbOK);
}

// Longer than the transfer's own time-outs, so those normally end it first: 10 and 30 seconds give
// a limit of 45.
std::chrono::milliseconds TProductFetcher::WaitLimit() const {
  return std::chrono::seconds(settings_.Http.ConnectTimeout + settings_.Http.Timeout + 5);
}

bool TProductFetcher::WaitSlot(int slot) { return slots_.Wait(slot, WaitLimit(), host_.Pump, host_.Cancel); }

bool TProductFetcher::Cancelled() const { return host_.Cancel && host_.Cancel->load(std::memory_order_acquire); }

void TProductFetcher::Progress(const std::string& text) {
  if (host_.Progress) host_.Progress(text);
}

void TProductFetcher::ShowSlotMessage(int slot) {
  // Written by the download thread before its flags; read after done was seen.
  if (!slots_[slot].Message.empty()) Message(slots_[slot].Message, "Warning", TMsgDlgType::mtWarning);
}

// Uses the main view's I/O object, so it belongs on the calling thread, after the slot's wait has
// succeeded. The thumbnail and then the base image are both shown this way.
bool TProductFetcher::LoadJpegIntoView(int slot) {
  TFetchSlot& s = slots_[slot];
  if (!JpegIsComplete(s.Stream)) return false;
  TIEMemStream stream(s.Stream.data(), int64_t(s.Stream.size()));
  bool ok = false;
  try {
    ok = host_.MainIO->LoadFromStreamJpeg(stream) && !host_.MainIO->Aborting;
  } catch (...) {
    ok = false;
  }
  // A decoded image that is empty or not 24-bit RGB counts as a failure too.
  ok = ok && host_.MainView->IEBitmap().Width() > 0 && host_.MainView->IEBitmap().PixelFormat() == ie24RGB;
  if (host_.Fit) host_.Fit();
  return ok;
}

void TProductFetcher::StartPiece(TRoad road, int slot, const TPieces& p) {
  // Only layers are decoded in the download thread. The thumbnail and base image stay as raw
  // bytes, because LoadJpegIntoView loads them into the main view.
  const bool layer = slot >= 1 && slot <= 8;
  THttpOptions http = settings_.Http;
  if (road == TRoad::Cloud) {
    TStorageAccount account{settings_.Service.StorageEndpoint, settings_.Service.StorageRegion,
                            settings_.Service.StorageKeyId, settings_.Service.StorageSecret};
    // The job takes copies of all it needs, so the pieces and this call may be gone while it runs.
    // It is mutable so that it can point its own copy of the options at the stop flag.
    slots_.Start(slot, [account, bucket = p.bucket[size_t(slot)], key = p.key[size_t(slot)], http,
                        layer](TFetchSlot& s, const std::atomic<bool>& stop) mutable {
      http.StopRequest = &stop;
      THttpResult r = S3GetObject(account, bucket, key, http);
      if (!r.Ok()) {
        s.Failed.store(1, std::memory_order_release);
        return;
      }
      s.Stream.assign(r.Body.begin(), r.Body.end());
      if (layer && !DecodeLayer(s)) s.Failed.store(1, std::memory_order_release);
    });
  } else {
    slots_.Start(slot, [url = p.url[size_t(slot)], notFound = p.notFound[size_t(slot)], http,
                        layer](TFetchSlot& s, const std::atomic<bool>& stop) mutable {
      http.StopRequest = &stop;
      THttpResult r = HttpGet(url, http);
      if (r.Transferred && r.Status >= 400) {
        // The message is written before the flags are set, so whoever sees the slot finished can
        // read it. A 404 uses the text prepared for the piece, other errors show the status.
        s.Message = r.Status == 404 ? notFound : "HTTP/1.1 " + std::to_string(r.Status) + " error getting " + url;
        s.Failed.store(1, std::memory_order_release);
        return;
      }
      if (!r.Ok()) {  // transport errors and time-outs: no message of their own
        s.Failed.store(1, std::memory_order_release);
        return;
      }
      s.Stream.assign(r.Body.begin(), r.Body.end());
      if (layer && !DecodeLayer(s)) s.Failed.store(1, std::memory_order_release);
    });
  }
}

TFetchOutcome TProductFetcher::FetchFromCloud(const std::string& currentLink, const std::string& gatekeeperURL) {
  TFetchOutcome out;
  out.End = TFetchEnd::feRefused;
  THttpOptions http = settings_.Http;
  // A redirect is not followed; its own body is read as the gatekeeper's answer.
  http.FollowRedirects = false;
  // Asked on a thread of its own, so that the window stays responsive and the user can cancel.
  Progress("Asking for the image...");
  THttpResult g;
  {
    std::atomic<bool> stop{false}, done{false};
    http.StopRequest = &stop;
    // The thread works on this block's locals by reference, so it has to be joined before the
    // block ends; g is read only after that.
    std::thread asker([&] {
      g = HttpGet(gatekeeperURL, http);
      done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) {
      // Cancelling only asks the request to stop; the loop goes on until the thread reports that
      // it is done.
      if (Cancelled()) stop.store(true, std::memory_order_release);
      if (host_.Pump) host_.Pump();
      std::this_thread::sleep_for(5ms);
    }
    asker.join();
    http.StopRequest = nullptr;
  }
  if (Cancelled()) {
    Progress("");
    out.End = TFetchEnd::feCancelled;
    return out;
  }
  if (!g.Transferred || g.Status >= 400) {
    const std::string cls = g.Transferred ? "EHTTPProtocolException" : "ESocketError";
    const std::string msg = g.Transferred ? "HTTP/1.1 " + std::to_string(g.Status) : g.Error;
    Message("Indy exception\r\nException class: " + cls + "\r\nError message: " + msg, "Error",
            TMsgDlgType::mtWarning);
    return out;
  }
  // Only 3 lets the download go on. The values -1 to 2 each show their reason, and any other value
  // is refused without a message.
  switch (GatekeeperValue(g.Body)) {
    case -1:
      Message("Error getting gatekeeper value from server.  Please contact Brimova.", "Warning",
              TMsgDlgType::mtWarning);
      return out;
    case 0:
      Message("Creator account not found.", "Warning", TMsgDlgType::mtWarning);
      return out;
    case 1:
      Message("Insufficient creator account bandwidth.", "Warning", TMsgDlgType::mtWarning);
      return out;
    case 2:
      Message("Image not found.", "Warning", TMsgDlgType::mtWarning);
      return out;
    case 3:
      break;
    default:
      return out;
  }

  const std::string creator = ThirdLinkPart(currentLink);
  const std::string image = LastLinkPart(currentLink);
  // The layer's name is added to this prefix, so a document "tree" gives keys ending in "tree_1h"
  // to "tree_4v".
  const std::string layerKey = GetLinkPath(currentLink) + GetLinkDocument(currentLink) + "_";
  TPieces p;
  p.bucket[kThumbnailSlot] = "brimova.tn";
  p.key[kThumbnailSlot] = creator + "/" + image;
  p.bucket[kBaseSlot] = "brimova.base";
  p.key[kBaseSlot] = creator + "/" + image;
  for (int slot = 1; slot <= 8; ++slot) {
    p.bucket[size_t(slot)] = "brimova." + LayerName(slot);
    p.key[size_t(slot)] = layerKey + LayerName(slot);
  }
  out = Fetch(TRoad::Cloud, p);
  // From Fetch, feSaved only means that the image is complete and may be saved; SaveAndFile then
  // decides the final outcome.
  if (out.End != TFetchEnd::feSaved) return out;
  return SaveAndFile(TRoad::Cloud, currentLink, out.Levels);
}

TFetchOutcome TProductFetcher::FetchFromWebFolder(const std::string& link) {
  // The third part of the link names the site and its document the image. The address is built
  // first and then taken apart again, so host and image come from the same parsing.
  WebBaseURL = "http://" + ThirdLinkPart(link) + "/KVQ/" + GetLinkDocument(link);
  const std::string site = GetLinkHost(WebBaseURL);
  const std::string image = GetLinkDocument(WebBaseURL);
  LayerURLPrefix = "http://www." + site + "/KVQ/EDF/" + image + "_";
  TPieces p;
  p.url[kThumbnailSlot] = "http://www." + site + "/KVQ/Thumbnails/" + image;
  p.notFound[kThumbnailSlot] = "TN is invalid.";
  p.url[kBaseSlot] = "http://www." + site + "/KVQ/" + image;
  p.notFound[kBaseSlot] = "The url " + p.url[kBaseSlot] + " is invalid.";
  for (int slot = 1; slot <= 8; ++slot) {
    p.url[size_t(slot)] = LayerURLPrefix + LayerName(slot);
    p.notFound[size_t(slot)] = "The url " + LayerURLPrefix + LayerName(slot) + " is invalid.";
  }
  TFetchOutcome out = Fetch(TRoad::Web, p);
  if (out.End != TFetchEnd::feSaved) return out;
  return SaveAndFile(TRoad::Web, link, out.Levels);
}

TFetchOutcome TProductFetcher::Fetch(TRoad road, const TPieces& p) {
  TFetchOutcome out;
  out.End = TFetchEnd::feFailed;
  // Whatever happens below, no thread of this fetch outlives it.
  struct TJoinAll {
    TDownloadSlots& s;
    ~TJoinAll() { s.StopAll(); }
  } joinAll{slots_};
  struct TEndProgress {
    TProductFetcher& f;
    ~TEndProgress() { f.Progress(""); }
  } endProgress{*this};
  // Ends the fetch for a failed slot. A cancel also makes a wait fail, so it is checked first and
  // stays silent.
  auto fail = [&](int slot) {
    if (Cancelled()) {  // the user's choice: no message, nothing saved
      out.End = TFetchEnd::feCancelled;
      return out;
    }
    ShowSlotMessage(slot);
    Message(kDownloadProblemText, "", TMsgDlgType::mtWarning);
    out.End = TFetchEnd::feFailed;
    return out;
  };

  // Level 1 starts together with the thumbnail and base image to save time; the higher levels wait
  // until the thumbnail has told how many there are.
  for (int slot : {kThumbnailSlot, kBaseSlot, 1, 2}) StartPiece(road, slot, p);
  int userMax = 5;
  bool enhance = false;
  // The same mapping as in TOptions::UserMaxLevelSetting1Click.
  switch (settings_.MaxLevelIndex) {
    case 0: userMax = 3; break;
    case 1: userMax = 4; break;
    case 2: userMax = 5; break;
    default: userMax = 5, enhance = true; break;
  }

  Progress("Downloading the thumbnail...");
  if (!WaitSlot(kThumbnailSlot) || !LoadJpegIntoView(kThumbnailSlot)) return fail(kThumbnailSlot);
  TLevelTable table{};
  // The thumbnail carries the level table in its EXIF comment, so it has to be loaded before the
  // base image replaces it. Entry 0 is the level count; level k uses entries k and k + 4.
  if (!LevelTableFromComment(host_.MainIO->Params().EXIF_UserComment, table)) return fail(kThumbnailSlot);
  LevelTable = table;
  const int levels = LimitLevels(table[0], userMax);
  LevelCount = levels;
  // Level k uses slots 2k - 1 and 2k, so level 2 starts slots 3 and 4.
  for (int k = 2; k <= levels; ++k) {
    StartPiece(road, 2 * k - 1, p);
    StartPiece(road, 2 * k, p);
  }

  Progress("Downloading the base image...");
  if (!WaitSlot(kBaseSlot) || !LoadJpegIntoView(kBaseSlot)) return fail(kBaseSlot);

  TImageView& view = *host_.MainView;
  // Goes through the odd slots, one level per pass: l = 3 is level 2, with slots 3 and 4 and table
  // entries 2 and 6.
  for (int l = 1; l <= 2 * levels - 1; l += 2) {
    const int k = (l + 1) / 2;
    // Painting stays locked for the whole pass, and the guard releases it on the early returns
    // too, so a half-rebuilt level is not painted.
    view.LockPaint();
    struct TUnlock {
      TImageView& v;
      ~TUnlock() { v.UnlockPaint(); }
    } unlock{view};
    Progress("Downloading level " + std::to_string(k) + " of " + std::to_string(levels) + "...");
    if (!WaitSlot(l)) return fail(l);
    if (!WaitSlot(l + 1)) return fail(l + 1);
    // Changes the view's bitmap in place, starting from what the previous pass left, so the levels
    // must run in ascending order.
    const TLevelResult r = RebuildLevel(view.IEBitmap(), slots_[l].Layer, slots_[l + 1].Layer, table[size_t(k)],
                                        table[size_t(k + 4)]);
    if (r != TLevelResult::lrOK) {
      if (host_.DrawLevelIcon) host_.DrawLevelIcon(true, l, levels, true, false);
      out.End = TFetchEnd::feLevelError;
      return out;
    }
    // Counted only after success, so after an error out.Levels tells how many levels the view
    // really holds.
    out.Levels = k;
  }
  view.Update();
  if (host_.Fit) host_.Fit();
  if (enhance) {
    view.LockPaint();
    EnhanceImage(view.IEBitmap());
    view.UnlockPaint();
    view.Update();
    if (host_.Fit) host_.Fit();
  }
  if (host_.SetZoomStep) host_.SetZoomStep(1);
  out.Levels = levels;
  if (Cancelled()) {  // cancelled during the last step: still nothing is saved
    out.End = TFetchEnd::feCancelled;
    return out;
  }
  out.End = TFetchEnd::feSaved;
  return out;
}

// Files the saved image through the host's optional hooks. The share link is cleared here, so
// SaveAndFile must set a new one only after this call.
void TProductFetcher::File(const std::string& file) {
  if (host_.AddToCollection) host_.AddToCollection(file);
  if (host_.UpdateThumbnailsFromTheThread) host_.UpdateThumbnailsFromTheThread();
  if (host_.GetEXIFData) host_.GetEXIFData(file);
  if (host_.DrawLevelIconState) host_.DrawLevelIconState(false, false, false);
  if (host_.SetShareLinkString) host_.SetShareLinkString("");
}

TFetchOutcome TProductFetcher::SaveAndFile(TRoad road, const std::string& link, int levels) {
  TFetchOutcome out;
  out.Levels = levels;
  const std::string s = StripSchemeAndWww(link);
  const std::string second = SecondLinkPart(s);
  std::string image = LastLinkPart(s);
  if (road == TRoad::Web && !HasExtension(image)) image += ".jpg";
  // On the cloud road the folder name loses its extension and a file without one gets ".jpg":
  // "anna.x" and "tree" become folder "anna" and file "tree.jpg". The web road keeps the folder
  // name as it is.
  const std::string folderName = road == TRoad::Cloud ? WithoutExtension(second) : second;
  const std::string fileName = road == TRoad::Cloud && !HasExtension(image) ? image + ".jpg" : image;
  auto path = ImagePathInFolder(settings_.ImagesFolder, folderName, fileName);
  // No path means the names could not be used; nothing has been created or written at this point.
  if (!path) {
    Message(kDownloadProblemText, "", TMsgDlgType::mtWarning);
    out.End = TFetchEnd::feBadName;
    return out;
  }
  const fs::path folder = path->parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec))
    Message("An error ocurred creating a Domain folder- " + folder.string() + "/", "Warning", TMsgDlgType::mtError);

  TIOParamsVals& params = host_.MainIO->Params();
  params.JPEG_Quality = 98;
  params.JPEG_CromaSubsampling = ioJPEG_MEDIUM;
  params.EXIF_HasEXIFData = true;
  params.EXIF_XPRating = 1;
  params.EXIF_XPAuthor.clear();
  bool saved = true;
  // The cloud road writes the file again each time, while the web road keeps one that already
  // exists and goes on to file it.
  if (road == TRoad::Cloud || !fs::exists(*path, ec)) {
    try {
      host_.MainIO->SaveToFileJpeg(*path);
      saved = !host_.MainIO->Aborting;
    } catch (...) {
      saved = false;
    }
  }
  out.File = *path;
  // Judged by the file on disk as well, so a folder that could not be created ends here as a
  // failed save.
  if (!saved || !fs::is_regular_file(*path, ec)) {
    out.End = TFetchEnd::feSaveFailed;
    return out;
  }
  out.End = TFetchEnd::feSaved;
  const std::string nameInCollection = WithoutExtension(fileName) + ".jpg";
  // With DuplicateFile set, an image already in the selected collection is not added again.
  // Without the lookup hook it counts as not there.
  if (!settings_.DuplicateFile || !(host_.IsInSelectedCollection && host_.IsInSelectedCollection(nameInCollection))) {
    File(path->string());
    out.Filed = true;
  }

  if (road == TRoad::Cloud) {
    const std::string host = FirstLinkPart(s);
    const bool product = host == settings_.Service.Domain || host == "www." + settings_.Service.Domain;
    // Passing levels + 1 marks the step after the last level, as all of them are done.
    if (host_.DrawLevelIcon) host_.DrawLevelIcon(product, levels + 1, levels, false, false);
    return out;
  }
  const bool m = host_.SelectedThumbnailHasLevelCode && host_.SelectedThumbnailHasLevelCode();
  if (host_.DrawLevelIcon) host_.DrawLevelIcon(m, levels + 1, levels, false, false);
  const std::string name = WithoutExtension(image);
  // Only an image whose thumbnail has a level code gets a share link, and it needs a name to end
  // in.
  if (m && !name.empty()) {
    const std::string share = settings_.Service.Domain + "/" + second + "/" + name;
    if (host_.SetShareLinkString) host_.SetShareLinkString(share);
    if (host_.SetClipboardCanChange) host_.SetClipboardCanChange(false);
    // Blocks the calling thread for the set delay. The flag is lowered before the clipboard is
    // written and raised again afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.ClipboardDelayMs));
    if (host_.SetClipboardText) host_.SetClipboardText(share);
    if (host_.SetClipboardCanChange) host_.SetClipboardCanChange(true);
  }
  return out;
}
