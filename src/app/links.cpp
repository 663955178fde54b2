/*
 * Turns a dropped or pasted text into a TLinkRoute and, for a drop that replaces an image, finds
 * and deletes the older copies. Links are cut in two ways: ParseUri knows the structure of a URI,
 * while the link-part functions count the non-empty pieces between slashes, so a scheme left in
 * the text counts as a piece. Both routing functions trim the text, turn a file: URI into a path,
 * work out the parts and then choose one road; they ask about the disk only through the fileExists
 * callback. FindDuplicateImage collects the stored copies, and its result is what
 * RemoveReplacedFiles needs once the new file is on disk.
 */
#include "app/links.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>
#include <QUrl>
#include <set>
#include <system_error>

#include "app/collections.h"

namespace fs = std::filesystem;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// substr cuts the count at the end of the text, so a text shorter than the prefix just compares
// unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Changes only A to Z, whatever the locale; the bytes of UTF-8 characters stay as they are.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have tested the character with IsHexDigit: whatever is neither a digit nor a to
// f is computed as a capital letter.
int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string LinkPart(std::string_view text, int index) {
  std::vector<std::string> parts;
  SplitToList(CollapseWhitespace(text), '/', parts);
  return index < int(parts.size()) ? parts[size_t(index)] : std::string();
}

// The pieces of a URI (see GetLinkProtocol and the others in the header).
struct TUriParts {
  std::string Protocol, Host, Path, Document;
};

TUriParts ParseUri(std::string_view text) {
  TUriParts u;
  std::string s(text);
  // Backslashes of the location part count as slashes.
  size_t query = s.find('?');
  // Without a "?" query is npos, the largest size_t, and the loop runs over the whole text.
  for (size_t i = 0; i < s.size() && i < query; ++i)
    if (s[i] == '\\') s[i] = '/';
  size_t q = s.find('?');
  size_t h = s.find('#');
  // An absent mark is npos, so the minimum is the first mark present, or npos when there is none.
  size_t end = std::min(q, h);
  size_t sep = s.find("://");
  if (sep != std::string::npos && sep < end) {
    u.Protocol = s.substr(0, sep);
    std::string rest = s.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // The last "@" ends the user information, so an "@" within a password does not end up in the
    // host.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 address holds colons itself, so it is cut at its bracket and not at the first ":";
    // "[::1]:80" gives "::1".
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      u.Host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
      u.Host = authority.substr(0, authority.find(':'));
    }
    size_t last = rest.rfind('/');
    if (last != std::string::npos) {
      u.Path = "/" + rest.substr(0, last + 1);
      u.Document = rest.substr(last + 1);
    } else {
      u.Path = "/";
      u.Document = rest;
    }
  } else {
    std::string rest = s.substr(0, end);
    size_t last = rest.rfind('/');
    if (last != std::string::npos) {
      u.Path = rest.substr(0, last + 1);
      u.Document = rest.substr(last + 1);
    } else {
      u.Document = rest;
    }
  }
  return u;
}

// Cuts at the last dot only: "a.b.jpg" becomes "a.b", and a name without a dot stays whole.
std::string StripLastExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

}  // namespace

// ---- text routines ----

std::string CollapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    if (IsBlank(c)) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

// The bytes are compared as unsigned; as signed chars, UTF-8 bytes from 0x80 up would be negative
// and would be trimmed like blanks.
std::string TrimText(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

bool ContainsAnyChar(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// The text must not be a view of head or tail: head is written before the tail is cut from the
// text.
bool SplitAtFirst(std::string_view text, char ch, std::string& head, std::string& tail) {
  size_t pos = text.find(ch);
  if (pos == std::string_view::npos) {
    head = std::string(text);
    tail.clear();
    return false;
  }
  head = std::string(text.substr(0, pos));
  tail = std::string(text.substr(pos + 1));
  return true;
}

int SplitToList(std::string_view text, char ch, std::vector<std::string>& list) {
  list.clear();
  // Three separate strings, because SplitAtFirst still reads rest while it writes head and tail.
  std::string rest(text), head, tail;
  while (!rest.empty()) {
    bool more = SplitAtFirst(rest, ch, head, tail);
    std::string part = TrimText(head);
    if (!part.empty()) list.push_back(std::move(part));
    // Without a further separator the head was the last part. A separator at the end leaves rest
    // empty, which ends the loop as well: "a//b/" gives "a" and "b".
    if (!more) break;
    rest = std::move(tail);
  }
  return int(list.size());
}

std::string FirstLinkPart(std::string_view text) { return LinkPart(text, 0); }
std::string SecondLinkPart(std::string_view text) { return LinkPart(text, 1); }
std::string ThirdLinkPart(std::string_view text) { return LinkPart(text, 2); }

std::string LastLinkPart(std::string_view text) {
  std::vector<std::string> parts;
  SplitToList(CollapseWhitespace(text), '/', parts);
  return parts.empty() ? std::string() : parts.back();
}

// The dot alone does not decide, since a script name has one too: "view.php?a=1&b=2" is refused
// for its "&" and "=".
bool IsSiteName(std::string_view text) {
  bool query = text.find('&') != std::string_view::npos && text.find('=') != std::string_view::npos;
  return text.find('.') != std::string_view::npos && !query;
}

// The last piece is taken as the file, the one before it as its folder: "C:\pics\bob\x.jpg" gives
// "bob/", while "/x.jpg" has a single piece and gives "".
std::string ParentFolderPart(std::string_view path) {
  std::string unified = CollapseWhitespace(path);
  for (char& c : unified)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  SplitToList(unified, '/', parts);
  return parts.size() < 2 ? std::string() : parts[parts.size() - 2] + "/";
}

bool IsValidLink(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAsciiLetter(text[0])) return false;
  // The first character, tested above, must be a letter; digits and signs are allowed only after
  // it.
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 1);
  if (StartsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return !TrimText(authority).empty();
  }
  return !TrimText(rest).empty();
}

std::string GetLinkProtocol(std::string_view text) { return ParseUri(text).Protocol; }
std::string GetLinkHost(std::string_view text) { return ParseUri(text).Host; }
std::string GetLinkDocument(std::string_view text) { return ParseUri(text).Document; }
std::string GetLinkPathRaw(std::string_view text) { return ParseUri(text).Path; }

std::string GetLinkPath(std::string_view text) {
  std::string p = ParseUri(text).Path;
  // substr(1) throws on an empty string, and the path is empty for a text with neither "://" nor a
  // slash.
  return p.empty() ? p : p.substr(1);
}

std::string EncodeQueryValue(std::string_view value) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    bool keep = IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
    // Only the "%" needs this exception, as the two hex digits after it are kept anyway. A "%"
    // that starts no escape is encoded: "a&b 100%" becomes "a%26b%20100%25".
    if (c == '%' && i + 2 < value.size() && IsHexDigit(value[i + 1]) && IsHexDigit(value[i + 2])) keep = true;
    if (keep) {
      out += c;
    } else {
      // Unsigned, so that the shift gives an index from 0 to 15 for bytes from 0x80 up too.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The base goes in unencoded, so it must be URL text already and must not end in "/".
std::string MakeGatekeeperURL(std::string_view base, std::string_view token, std::string_view creator,
                              std::string_view image) {
  return std::string(base) + "/gatekeeper.php?gk=" + EncodeQueryValue(token) + "&un=" + EncodeQueryValue(creator) +
         "&image=" + EncodeQueryValue(image);
}

std::optional<std::string> LocalPathFromFileUri(std::string_view text) {
  std::string_view rest;
  if (StartsWith(AsciiLower(text.substr(0, 5)), "file:"))
    rest = text.substr(5);
  else
    return std::nullopt;
  if (StartsWith(rest, "//")) {
    rest.remove_prefix(2);
    // Only this machine's files: an empty host or "localhost".
    if (StartsWith(AsciiLower(rest.substr(0, 9)), "localhost")) rest.remove_prefix(9);
    if (!StartsWith(rest, "/")) return std::nullopt;
  }
  // Needed for the form without "//": a relative path such as "file:a.jpg" is refused.
  if (!StartsWith(rest, "/")) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && IsHexDigit(rest[i + 1]) && IsHexDigit(rest[i + 2])) {
      out += char(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      // With the loop's own step this passes the whole escape, so each one is decoded once:
      // "%2541" gives "%41", not "A".
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      out += rest[i];
    }
  }
  // A decoded "%00" would end the path early in system calls that take zero-terminated names, so
  // another file than the one tested could be opened.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// A local file goes before the plain text, and a text of blanks alone falls through to the first
// URL. With none of these the result is empty, which RouteDroppedText does not accept.
std::string DroppedText(const QMimeData& data) {
  const QList<QUrl> urls = data.hasUrls() ? data.urls() : QList<QUrl>();
  if (!urls.isEmpty() && urls.front().isLocalFile()) return urls.front().toLocalFile().toStdString();
  // The plain text keeps the link as the user saw it; the URL list is re-encoded by Qt.
  if (data.hasText() && !TrimText(data.text().toStdString()).empty()) return data.text().toStdString();
  if (!urls.isEmpty()) return urls.front().toString().toStdString();
  return {};
}

// ---- image folders ----

bool IsSafeImageName(std::string_view name) {
  // The length is counted in bytes, so a name in UTF-8 with non-ASCII letters reaches the limit
  // with fewer characters.
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
    if (std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<fs::path> ImagePathInFolder(const fs::path& imagesFolder, std::string_view folderName,
                                          std::string_view fileName) {
  // The test must come before the join: operator/ drops the left side when the right one is an
  // absolute path, so a name starting with "/" would replace the images folder.
  if (!IsSafeImageName(fileName) || !IsSafeImageName(folderName)) return std::nullopt;
  // Building the path from a u8string makes the bytes count as UTF-8 whatever the system's narrow
  // encoding is.
  return imagesFolder / fs::path(std::u8string(folderName.begin(), folderName.end())) /
         fs::path(std::u8string(fileName.begin(), fileName.end()));
}

// ---- routing ----

void FlashFailureCursor() {
  QGuiApplication::setOverrideCursor(QCursor(Qt::ForbiddenCursor));
  QThread::msleep(300);
  // Qt keeps override cursors on a stack, so each set needs its restore; a cursor overridden by
  // the caller then shows again.
  QGuiApplication::restoreOverrideCursor();
}

bool LinkFileExists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The overload with an error code does not throw: a path that cannot be examined counts as
  // absent.
  return fs::is_regular_file(fs::path(std::u8string(path.begin(), path.end())), ec);
}

TLinkRoute RouteDroppedText(std::string_view text, const TServiceSettings& service, const TFileExistsFunc& fileExists) {
  TLinkRoute r;
  std::string original = TrimText(text);
  if (auto local = LocalPathFromFileUri(original)) original = *local;
  std::string t = original;
  if (t.empty()) return r;

  // Must be read before the scheme is cut off below.
  r.Protocol = GetLinkProtocol(t);
  if (r.Protocol.empty()) r.Protocol = "http";
  if (StartsWith(t, "http://")) t.erase(0, 7);
  if (StartsWith(t, "https://")) t.erase(0, 8);
  if (StartsWith(t, "www.")) t.erase(0, 4);

  r.Host = FirstLinkPart(t);
  r.SecondPart = SecondLinkPart(t);
  r.LastPart = AsciiLower(LastLinkPart(t));
  const std::string link = r.Protocol + "://www." + t;
  if (!IsValidLink(link) || r.LastPart.empty()) return r;

  r.Accepted = true;
  r.Site = IsSiteName(r.SecondPart);
  t = original;
  r.File = fileExists(t);
  r.Product = r.Host == service.Domain || r.Host == "www." + service.Domain;
  if (r.Product) r.CurrentLink = t;
  r.WebFolderLinkText = r.Product ? link : t;
  r.FlashFirst = !r.Product && (r.LastPart == "url" || r.LastPart == "imgres");

  // Both tests are needed: "a.com" without a scheme is its own document but has no second part,
  // while "a.com/bob/" has a second part but no document.
  if (!r.File && r.Product && !r.Site && (r.SecondPart.empty() || GetLinkDocument(t).empty())) {
    // The service's home page or a creator's page names no image: nothing to ask the gatekeeper.
    r.Road = TLinkRoad::lrRefuse;
  } else if (!r.File && r.Product && !r.Site) {
    r.Road = TLinkRoad::lrCloud;
    r.Link = link;
    r.CurrentLink = link;
    // The image name is taken from the original text, because LastPart has been lower-cased.
    r.GatekeeperURL = MakeGatekeeperURL("http://www." + r.Host, service.Token, r.SecondPart, GetLinkDocument(t));
  } else if (!r.File && r.Product && r.Site) {
    r.Road = TLinkRoad::lrWebFolder;
    r.Link = link;
  } else if (r.File) {
    r.Road = TLinkRoad::lrLocalFile;
    r.Link = t;
  } else if (r.Site || r.Product) {
    r.Road = TLinkRoad::lrRefuse;
  } else {
    r.Road = TLinkRoad::lrWebImage;
    r.Link = t;
    r.WebImageHost = GetLinkHost(t) + "/";
    r.WebImageName = AsciiLower(GetLinkDocument(t));
  }
  return r;
}

TLinkRoute RoutePastedText(std::string_view text, const TServiceSettings& service, const TFileExistsFunc& fileExists) {
  TLinkRoute r;
  std::string raw = TrimText(text);
  if (auto local = LocalPathFromFileUri(raw)) raw = *local;
  r.File = fileExists(raw);
  if (r.File) {
    // A path of this system names no scheme, so it is taken before any URL test.
    r.Accepted = true;
    r.Road = TLinkRoad::lrLocalFile;
    r.Link = raw;
    r.Protocol = "http";
    r.LastPart = AsciiLower(LastLinkPart(raw));
    return r;
  }
  if (!IsValidLink(raw)) return r;

  r.Protocol = GetLinkProtocol(raw);
  if (r.Protocol.empty()) r.Protocol = "http";
  std::string s = raw;
  if (StartsWith(s, "http://www.")) s.erase(0, 11);
  if (StartsWith(s, "https://www.")) s.erase(0, 12);
  r.Host = FirstLinkPart(s);
  r.SecondPart = SecondLinkPart(s);
  r.LastPart = AsciiLower(LastLinkPart(s));
  if (!IsValidLink(r.Protocol + "://www." + s)) return r;
  s = r.Protocol + "://www." + s;

  r.Accepted = true;
  r.Site = IsSiteName(r.SecondPart);
  r.Product = r.Host == service.Domain || r.Host == "www." + service.Domain;
  r.FlashFirst = r.LastPart == "url" || r.LastPart == "imgres";
  r.WebFolderLinkText = s;

  std::string host = GetLinkHost(raw);
  if (host == service.Domain) host = "www." + service.Domain;
  const std::string creator = ThirdLinkPart(raw);
  const std::string image = StripLastExtension(GetLinkDocument(raw));
  r.GatekeeperURL = MakeGatekeeperURL(r.Protocol + "://" + host, service.Token, creator, image);
  r.CurrentLink = s;

  if (r.Product && (creator.empty() || image.empty())) {
    // No creator or no image name: the gatekeeper would be asked about nothing.
    r.Road = TLinkRoad::lrRefuse;
    // Left unset, so that the route carries no new gatekeeper query.
    r.GatekeeperURL.reset();
  } else if (r.Product) {
    r.Road = TLinkRoad::lrCloud;
    r.Link = s;
  } else {
    r.Road = TLinkRoad::lrWebImage;
    r.Link = raw;
    r.WebImageHost = host;
    r.WebImageName = image;
  }
  return r;
}

bool PasteCommandEnabled(bool current, bool clipboardCanChange, bool ownWrite,
                       const std::optional<std::string>& clipboardText, const std::string& currentLink,
                       const TFileExistsFunc& fileExists) {
  if (!clipboardCanChange || ownWrite || !clipboardText) return current;
  // The file test comes last, so the disk is not asked when either text is a link.
  if (IsValidLink(*clipboardText) || IsValidLink(currentLink)) return true;
  std::string path = TrimText(*clipboardText);
  if (auto local = LocalPathFromFileUri(path)) path = *local;
  return fileExists(path);
}

bool TClipboardEcho::TakeEcho(const std::optional<std::string>& clipboardText) {
  if (!fPending) return false;
  // Compared before the reset below, which destroys the kept text.
  const bool echo = clipboardText && *clipboardText == *fPending;
  // Any notice ends the wait: a later change with the same text is the user's.
  fPending.reset();
  return echo;
}

// ---- the duplicate test ----

TDuplicateImage FindDuplicateImage(TCollectionsStore& store, std::string_view lastPart) {
  // Walks the data set once per collection, with the filter narrowed to that collection. A closed
  // data set gives an empty result, which counts as not found.
  TDuplicateImage dup;
  TClientDataSet& ds = store.ClientDataSet1;
  if (!ds.Active()) return dup;
  // Any extension is replaced: "x.png" looks for "x.jpg".
  const std::string wanted = StripLastExtension(lastPart) + ".jpg";
  const std::string savedFilter = ds.Filter();
  const bool savedFiltered = ds.Filtered();
  std::set<std::string> seen;
  for (const std::string& c : store.Collections()) {
    if (c.empty()) continue;
    TCollectionsStore::SetCollectionFilter(ds, TCollectionsStore::ExactFilter(c));
    bool holds = false;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      const std::string file = ds.FieldByName("Filename").AsString();
      if (file.empty()) continue;
      if (!SameTextNoCase(ExtractFileName(file), wanted)) continue;
      // Set before the test for files already seen: a file stored in two collections is listed
      // once, but both collections are reported.
      holds = true;
      if (seen.insert(file).second) dup.Files.push_back(file);
    }
    if (holds) dup.Collections.push_back(c);
  }
  // Filtering goes off before the text changes, so the old filter applies again only if the saved
  // flag says so.
  ds.SetFiltered(false);
  ds.SetFilter(savedFilter);
  ds.SetFiltered(savedFiltered);
  return dup;
}

std::string DuplicateQuestion(std::string_view lastPart) {
  return "The image " + std::string(lastPart) + " already exists in one or more collections.  Replace the image?";
}

std::vector<std::string> RemoveReplacedFiles(const TDuplicateImage& duplicate, const fs::path& newFile) {
  std::vector<std::string> removed;
  std::error_code ec;
  // Without the new file on disk nothing is replaced: the old copies are all the user has.
  if (!fs::is_regular_file(newFile, ec)) return removed;
  for (const std::string& f : duplicate.Files) {
    fs::path old(std::u8string(f.begin(), f.end()));
    // Compares the files themselves and not the spelling of their paths, so the new image is kept
    // even when the collection reaches it by another path. For an old file that is gone the call
    // reports an error and gives false, and the next test then skips it.
    if (fs::equivalent(old, newFile, ec)) continue;
    // Only a file really deleted is listed; a directory or a failed removal is passed over and the
    // loop goes on.
    if (fs::is_regular_file(old, ec) && fs::remove(old, ec)) removed.push_back(f);
  }
  return removed;
}
