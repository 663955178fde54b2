#pragma once
// Links dropped or pasted on the main window: splitting them into parts, telling what kind of
// link they are, and deciding which road fetches them (the service's cloud road, a site's web
// folders, a plain web image, a local file, or refusal). Everything here is pure text work, so
// the main window's handlers only carry out the decision (TLinkRoute).
//
// Decisions:
// - Link texts are kept raw (no percent-decoding): the parts are what the user dropped, and the
//   roads build their URLs from them unchanged.
// - The leading "http://", "https://" and "www." are removed case-sensitively.
// - Values put into the gatekeeper query are percent-encoded, so a creator or image name with
//   "&", "=", "#", blanks or "%" cannot change or break the query (existing %XX escapes of the
//   link are kept as they are: the link already is URL text).
// - A dropped "file://" URI becomes its local path before routing; a pasted text that names an
//   existing file goes to the local-file road before any URL test (a POSIX path has no scheme).
// - Names taken from a link become file names only through ImagePathInFolder, which refuses
//   anything that could leave the image folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/serviceconfig.h"

class QMimeData;
class TCollectionsStore;

// ---- text routines ----

// Every run of blank, TAB, LF, VT, FF or CR becomes one blank.
std::string CollapseWhitespace(std::string_view text);
// Removes characters up to the blank (control characters included) from both ends.
std::string TrimText(std::string_view text);
bool ContainsAnyChar(std::string_view text, std::string_view chars);
// Head before the first `ch` and tail after it; false (whole text as head) when absent.
bool SplitAtFirst(std::string_view text, char ch, std::string& head, std::string& tail);
// Cuts the text at every `ch`, trims each part and keeps the non-empty ones; returns the count.
int SplitToList(std::string_view text, char ch, std::vector<std::string>& list);

// Parts of SplitToList(CollapseWhitespace(text), '/'); empty when there are not enough parts.
std::string FirstLinkPart(std::string_view text);
std::string SecondLinkPart(std::string_view text);
std::string ThirdLinkPart(std::string_view text);
std::string LastLinkPart(std::string_view text);
// A site's host rather than a script with a query: holds "." and not both "&" and "=".
bool IsSiteName(std::string_view text);
// The name of the folder that holds a file, followed by "/" ("" when the path has no folder).
// Both "\" and "/" separate folders.
std::string ParentFolderPart(std::string_view path);

// A URL as the viewer accepts it: a scheme (a letter, then letters, digits, "+", "-", "."),
// ":", and something after it (a non-empty authority after "//"); no control characters.
bool IsValidLink(std::string_view text);

// URI parts, split the way the roads expect them: with "://" the protocol, host (without user
// information and port), path ("/" + folders + "/", at least "/") and document (the last path
// segment); without "://" no protocol and host, the path is the text up to its last "/" and the
// document what follows. Query ("?...") and fragment ("#...") belong to no part.
std::string GetLinkProtocol(std::string_view text);
std::string GetLinkHost(std::string_view text);
std::string GetLinkDocument(std::string_view text);
std::string GetLinkPathRaw(std::string_view text);
// The path without its first character (the leading "/").
std::string GetLinkPath(std::string_view text);

// Percent-encodes a query value: every byte but letters, digits, "-", ".", "_", "~" and the
// "%" of an existing %XX escape.
std::string EncodeQueryValue(std::string_view value);
// The gatekeeper query of a product link: base + "/gatekeeper.php?gk=" + token + "&un=" +
// creator + "&image=" + image, each value encoded.
std::string MakeGatekeeperURL(std::string_view base, std::string_view token, std::string_view creator,
                              std::string_view image);

// The local path of a "file:" URI (percent-decoded, "localhost" allowed), or nothing.
std::optional<std::string> LocalPathFromFileUri(std::string_view text);
// The one text a drop hands to the routing: the first URL of the data (a local file as its
// path), else its plain text. Several dropped files: the first one.
std::string DroppedText(const QMimeData& data);

// ---- image folders ----

// A name that is safe as one file or folder name inside an image folder: not empty, at most
// 255 bytes, no leading "." (so neither "." nor ".."), no "/" or "\", no control characters and
// none of  < > : " | ? *  (names the images may carry on any system the user copies them to).
bool IsSafeImageName(std::string_view name);
// imagesFolder / folderName / fileName (the creator's or site's folder, or "nonbrimovadomain"),
// or nothing when either name is unsafe or empty.
std::optional<std::filesystem::path> ImagePathInFolder(const std::filesystem::path& imagesFolder,
                                                       std::string_view folderName, std::string_view fileName);

// ---- routing ----

enum class TLinkRoad {
  lrRefuse,     // the no-drop cursor for 300 ms
  lrCloud,      // FetchFromCloud(Link)
  lrWebFolder,  // FetchFromWebFolder(Link)
  lrLocalFile,  // OpenLocalImage(Link)
  lrWebImage,   // FetchWebImage(Protocol, Link, WebImageHost, WebImageName)
};

// What a drop or paste must do. When Accepted is false nothing but the refusal happens; when it
// is true the main window (for a drop: asks the duplicate question for LastPart first, see
// FindDuplicateImage) clears the info texts, applies CurrentLink, GatekeeperURL and
// WebFolderLinkText, flashes the no-drop cursor when FlashFirst is set, and takes the road.
struct TLinkRoute {
  bool Accepted = false;
  bool FlashFirst = false;
  TLinkRoad Road = TLinkRoad::lrRefuse;
  std::string Protocol;    // "http" when the text names none
  std::string Host;        // first part of the link without "http://", "https://", "www."
  std::string SecondPart;  // the creator or site of a product link
  std::string LastPart;    // the image name, lower-cased
  bool Product = false, Site = false, File = false;
  // New values of the unit-wide texts, when the route sets them.
  std::optional<std::string> CurrentLink;
  std::optional<std::string> GatekeeperURL;
  std::string WebFolderLinkText;
  // The road's argument (the normalised link, the local path or the web image's link).
  std::string Link;
  std::string WebImageHost, WebImageName;
};

// The refusal: the no-drop cursor for 300 ms (the window takes no input meanwhile), no message.
void FlashFailureCursor();

using TFileExistsFunc = std::function<bool(const std::string&)>;
// A regular file of that name exists (directories do not count).
bool LinkFileExists(const std::string& path);

// The drop of a text (an internet connection is checked by the caller first).
TLinkRoute RouteDroppedText(std::string_view text, const TServiceSettings& service,
                            const TFileExistsFunc& fileExists = LinkFileExists);
// "Paste Image" with the clipboard's text (no connection test, no duplicate test).
TLinkRoute RoutePastedText(std::string_view text, const TServiceSettings& service,
                           const TFileExistsFunc& fileExists = LinkFileExists);

// The state of "Paste Image" after the clipboard changed: on when the text is a link, names an
// existing file (the paste takes those too), or when CurrentLink is a link. A change the program
// made itself (clipboardCanChange false, or ownWrite for the late notice of our own write) and a
// clipboard without text leave it as it is.
bool PasteCommandEnabled(bool current, bool clipboardCanChange, bool ownWrite,
                       const std::optional<std::string>& clipboardText, const std::string& currentLink,
                       const TFileExistsFunc& fileExists = LinkFileExists);

// The clipboard tells of a write some time after it (once the event loop runs), when the flag
// that guarded the write is back on. The text written is kept so that its notice is known.
class TClipboardEcho {
public:
  void Wrote(std::string text) { fPending = std::move(text); }
  // True (once) when this change is the notice of our own last write.
  bool TakeEcho(const std::optional<std::string>& clipboardText);

private:
  std::optional<std::string> fPending;
};

// ---- the duplicate test of a drop ----

struct TDuplicateImage {
  // The collections (in list order) that hold an image of that name.
  std::vector<std::string> Collections;
  // Their files of that name, as stored (each once).
  std::vector<std::string> Files;
  bool Found() const { return !Collections.empty(); }
};
// Looks in every non-empty collection for a file named lastPart without its extension + ".jpg"
// (the name a product image is saved under; names compared without folders and without regard
// to case). Each collection is matched exactly, never by a name prefix. The store's filter is
// restored afterwards.
TDuplicateImage FindDuplicateImage(TCollectionsStore& store, std::string_view lastPart);
// The question, asked once for all collections that hold the image.
std::string DuplicateQuestion(std::string_view lastPart);
// Once the new image has been saved (and only then): deletes the older copies except the new
// file itself. Returns the files deleted.
std::vector<std::string> RemoveReplacedFiles(const TDuplicateImage& duplicate,
                                             const std::filesystem::path& newFile);
