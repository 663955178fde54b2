#pragma once
// Sharing an image, reading its details and keeping the user's notes in its EXIF block. These are
// the workers behind the main window's "Share" item and the details window: they take paths, the
// image and the service settings, and return what to show, so the windows only display results.
//
// Decisions:
// - Details are read from the file itself, as a JPEG file (other formats yield no details).
// - Notes are written into the file's own EXIF block (read from the file, not from whatever
//   record the view holds), through the in-place injection that rewrites the file by a temporary
//   file and a rename: the image data stays byte for byte, and a failed write leaves the file.
// - Sharing refuses an empty view and never reports a share file that was not written.
#include <filesystem>
#include <optional>
#include <string>

#include "app/collections.h"  // TMsgIcon
#include "app/serviceconfig.h"

class TIEBitmap;
class TImageIO;

struct TUserMessage {
  std::string Text, Title;
  TMsgIcon Icon = TMsgIcon::Information;
};

// ---- details ----

// What the details window and the main window's info line show for an image (UTF-8).
struct TImageDetails {
  bool HasEXIF = false;
  std::string Title;  // "Untitled" when the image has EXIF data but no title
  std::string Artist, Copyright, Description, Notes;
  std::string UserComment;  // carries the level code of a rebuilt product image
  bool HasLevelCode = false;
};
// Nothing when the file does not exist (the texts stay as they are); otherwise the details,
// all empty when the file carries no EXIF data or is no JPEG file.
std::optional<TImageDetails> ReadImageDetails(const std::filesystem::path& file);

// ---- notes ----

enum class TNotesResult { nrSaved, nrFailed, nrNoFile };
// The notes of the image in view: kept in the view's parameters (EXIF_XPAuthor) and written into
// the file named by its FileName when that file exists. nrNoFile: nothing written, no message.
// With imagesFolder given, a file outside that folder is never written (nrFailed): the user's
// own files are not the viewer's to change.
TNotesResult SaveNotes(TImageIO& viewIO, const std::string& notes, const std::filesystem::path& imagesFolder = {});
// The file lies inside the folder (after resolving "..", links and the like).
bool IsInsideFolder(const std::filesystem::path& file, const std::filesystem::path& folder);
// The message after a save (none for nrNoFile).
std::optional<TUserMessage> NotesMessage(TNotesResult result);

// ---- sharing ----

inline constexpr const char* ShareFileName = "Viewer_ShareImage.jpg";
inline constexpr int ShareWidth = 960;
inline constexpr int ShareQuality = 95;

// A 960-pixel-wide copy (height in proportion, Lanczos-3) written as a JPEG file of quality 95.
// False when the image is empty or the file could not be written (an older file then stays).
bool WriteShareImage(const TIEBitmap& image, const std::filesystem::path& file);
// The service domain + "/" + the folder holding the image + "/" + its name without extension;
// empty when the file has no name.
std::string ShareLinkText(const std::string& serviceDomain, const std::string& imageFile);

enum class TShareOutcome {
  soRefused,  // nothing in view: nothing written (flash the no-drop cursor)
  soFailed,   // no share file written; Message says why when there is something to say
  soSaved,
};
struct TShareResult {
  TShareOutcome Outcome = TShareOutcome::soRefused;
  std::filesystem::path File;
  // The text for the clipboard, or empty.
  std::string ShareLink;
  std::optional<TUserMessage> Message;
};
// Share of the image in view. imageFile is the file of that image and hasLevelCode whether it
// carries a level code (a rebuilt product image), which puts its link on the clipboard.
TShareResult ShareImage(const TIEBitmap& image, const std::filesystem::path& desktopFolder,
                        const std::string& imageFile, bool hasLevelCode, const TServiceSettings& service);
