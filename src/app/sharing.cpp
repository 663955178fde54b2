/*
 * Reads an image file's EXIF texts for display, writes the user's notes into the file and saves a
 * copy of the view for sharing. Results and message texts go back to the caller as values.
 * ReadJpegParams fills a TImageIO with the file's parameters, which ReadImageDetails turns into
 * UTF-8 and SaveNotes changes and injects back. ShareImage has WriteShareImage write the picture
 * first and only then builds a link with ShareLinkText, for images with a level code.
 */
#include "app/sharing.h"

#include <cmath>
#include <system_error>

#include "app/levels.h"
#include "app/links.h"
#include "imageio/imageio.h"
#include "imageio/jpeg/jpeg.h"
#include "imageio/params.h"
#include "platform/imageproc.h"
#include "platform/textutil.h"

namespace fs = std::filesystem;

namespace {

// Going through u8string makes the path read the bytes as UTF-8 and not in the system's narrow
// encoding.
fs::path Utf8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

bool IsFile(const fs::path& p) {
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be queried counts as no file.
  return !p.empty() && fs::is_regular_file(p, ec);
}

// The file's parameters read as a JPEG file (headers and metadata only). False when the file
// cannot be read or is no JPEG file.
bool ReadJpegParams(const fs::path& file, TImageIO& io) {
  io.ParamsFromFileFormat(file, ioJPEG);
  return !io.Aborting;
}

// Text of a UTF-16 field without the zero characters some writers leave at its end.
std::string FieldText(const std::u16string& s) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == 0) --end;
  return Utf16ToUtf8(s.substr(0, end));
}
std::string FieldText(const std::string& bytes) {
  size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0) --end;
  return BytesToUtf8(bytes.substr(0, end));
}

}  // namespace

// ---- details ----

std::optional<TImageDetails> ReadImageDetails(const fs::path& file) {
  if (!IsFile(file)) return std::nullopt;
  TImageDetails d;
  TImageIO io;
  if (!ReadJpegParams(file, io) || !io.Params().EXIF_HasEXIFData) return d;
  const TIOParamsVals& params = io.Params();
  d.HasEXIF = true;
  d.Title = FieldText(params.EXIF_XPTitle);
  if (d.Title.empty()) d.Title = "Untitled";
  d.Artist = FieldText(params.EXIF_Artist);
  d.Copyright = FieldText(params.EXIF_Copyright);
  d.Description = FieldText(params.EXIF_XPComment);
  d.Notes = FieldText(params.EXIF_XPAuthor);
  d.UserComment = FieldText(params.EXIF_UserComment);
  // The test gets the raw UTF-16 field, including any closing zeros that FieldText would remove.
  d.HasLevelCode = IsLevelCodeText(std::u16string_view(params.EXIF_UserComment));
  return d;
}

// ---- notes ----

bool IsInsideFolder(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(folder, ec);
  if (ec || d.empty()) return false;
  // Comparing whole components instead of text keeps "/pics2/a.jpg" out of "/pics".
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
    if (di->empty()) continue;  // the trailing separator of a folder name
    if (fi == f.end() || *fi != *di) return false;
  }
  // Something must be left after the folder's own components, so a folder is not inside itself.
  return fi != f.end();
}

TNotesResult SaveNotes(TImageIO& viewIO, const std::string& notes, const fs::path& imagesFolder) {
  TIOParamsVals& view = viewIO.Params();
  // The view is updated before any check, so it keeps the new notes even when the file is missing
  // or cannot be written.
  view.EXIF_XPAuthor = Utf8ToUtf16(notes);
  view.EXIF_HasEXIFData = true;
  const fs::path file = Utf8Path(view.FileName);
  if (!IsFile(file)) return TNotesResult::nrNoFile;
  if (!imagesFolder.empty() && !IsInsideFolder(file, imagesFolder)) return TNotesResult::nrFailed;

  // The block written is the file's own, with the new notes: a record that belongs to another
  // image can never put its details into this file.
  TImageIO io;
  if (!ReadJpegParams(file, io)) return TNotesResult::nrFailed;
  io.Params().EXIF_XPAuthor = view.EXIF_XPAuthor;
  io.Params().EXIF_HasEXIFData = true;
  try {
    return io.InjectJpegEXIF(file) ? TNotesResult::nrSaved : TNotesResult::nrFailed;
  } catch (const std::exception&) {
    return TNotesResult::nrFailed;
  }
}

std::optional<TUserMessage> NotesMessage(TNotesResult result) {
  switch (result) {
    case TNotesResult::nrSaved:
      return TUserMessage{"Notes were were successfully saved. ", "Notes Saved", TMsgIcon::Information};
    case TNotesResult::nrFailed:
      return TUserMessage{"There was an error saving the notes.", "Error Saving Notes", TMsgIcon::Warning};
    case TNotesResult::nrNoFile:
      break;
  }
  return std::nullopt;
}

// ---- sharing ----

bool WriteShareImage(const TIEBitmap& image, const fs::path& file) {
  if (image.IsEmpty()) return false;
  try {
    TImageIO io;
    TIEBitmap& copy = *io.IEBitmap();
    copy.Assign(image);
    // An image of 1920 x 1080 gives 540 lines; 4000 x 1 rounds to 0 and is raised to 1. An image
    // narrower than ShareWidth is enlarged.
    const int height = std::max(1, int(std::lround(double(image.Height()) * ShareWidth / image.Width())));
    IEResample(copy, ShareWidth, height, rfLanczos3);
    io.Params().JPEG_Quality = ShareQuality;
    io.Params().JPEG_CromaSubsampling = ioJPEG_MEDIUM;
    io.SaveToFileJpeg(file);
    // A share file left from an earlier call would satisfy IsFile alone, so Aborting is tested as
    // well.
    return !io.Aborting && IsFile(file);
  } catch (const std::exception&) {
    return false;
  }
}

std::string ShareLinkText(const std::string& serviceDomain, const std::string& imageFile) {
  const size_t cut = imageFile.find_last_of("/\\");
  std::string name = cut == std::string::npos ? imageFile : imageFile.substr(cut + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  // A path ending in a separator, or a name such as ".jpg", leaves nothing to link to.
  if (name.empty()) return {};
  // The slash between folder and name has to come from ParentFolderPart, as none is added here.
  return serviceDomain + "/" + ParentFolderPart(imageFile) + name;
}

TShareResult ShareImage(const TIEBitmap& image, const fs::path& desktopFolder, const std::string& imageFile,
                        bool hasLevelCode, const TServiceSettings& service) {
  TShareResult r;
  if (image.IsEmpty()) return r;
  // Replaces the default soRefused, so an early return before the file is written reports a
  // failure.
  r.Outcome = TShareOutcome::soFailed;
  std::error_code ec;
  if (desktopFolder.empty() || !fs::is_directory(desktopFolder, ec)) {
    r.Message = TUserMessage{"Could not find Documents folder location.", "Share", TMsgIcon::Warning};
    return r;
  }
  r.File = desktopFolder / ShareFileName;
  // File is already set when the write fails, so a caller must go by Outcome. This failure carries
  // no message.
  if (!WriteShareImage(image, r.File)) return r;
  r.Outcome = TShareOutcome::soSaved;
  if (!hasLevelCode) {
    r.Message = TUserMessage{"Viewer ShareImage saved to desktop.", "Share", TMsgIcon::Information};
    return r;
  }
  r.ShareLink = ShareLinkText(service.Domain, imageFile);
  // The clipboard is not touched here; the caller has to put ShareLink on it for the text to be
  // true. An empty link leaves soSaved without a message.
  if (!r.ShareLink.empty())
    r.Message = TUserMessage{"Viewer ShareImage saved to desktop and Brimova draglink saved to clipboard.", "Share",
                             TMsgIcon::Information};
  return r;
}
