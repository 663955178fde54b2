// URL downloads over libcurl: name splitting, the transfer with its bounds, and the library's
// set-up. libcurl and its dependency tree (TLS, LDAP, SSH, ...) are loaded on the first download,
// not at program start: most processes only read local files.
#include "imageio/urlload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/backend_loader.h"
#include "platform/streams.h"

namespace {

// The handful of libcurl calls used here, resolved from the library at run time.
struct TCurlApi {
  // decltype takes just the type from the header, so the program has no link-time reference to the
  // library.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_global_cleanup) global_cleanup = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// Guards set-up, clean-up and gCurlLoaded. The function table is filled once under it and
// afterwards read without the lock.
std::mutex gCurlMutex;
// True from a successful global_init until global_cleanup.
bool gCurlLoaded = false;
TCurlApi gCurl;

// Resolves every entry or none (false).
bool ResolveCurl(TCurlApi& api) {
#ifndef BRIMOVA_CURL_SONAME
// Used unless the build defines another library name.
#define BRIMOVA_CURL_SONAME "libcurl.so.4"
#endif
  void* lib = LoadSystemLibrary(BRIMOVA_CURL_SONAME);
  if (!lib) return false;
  // Casts the symbol to the type of the member it fills, so each pointer gets its signature from
  // the table.
  auto get = [lib](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(ResolveSymbol(lib, name));
    return fn != nullptr;
  };
  // Filled as a local copy, so a missing symbol never leaves the caller's table half set.
  TCurlApi a;
  const bool ok = get(a.global_init, "curl_global_init") && get(a.global_cleanup, "curl_global_cleanup") &&
                  get(a.easy_init, "curl_easy_init") && get(a.easy_cleanup, "curl_easy_cleanup") &&
                  get(a.easy_setopt, "curl_easy_setopt") && get(a.easy_perform, "curl_easy_perform") &&
                  get(a.easy_getinfo, "curl_easy_getinfo") && get(a.slist_append, "curl_slist_append") &&
                  get(a.slist_free_all, "curl_slist_free_all");
  if (ok) api = a;
  return ok;
}

// Loads and sets up the library once; false when it is missing or its set-up failed.
bool CurlReady() {
  std::lock_guard<std::mutex> lock(gCurlMutex);
  // Resolved once: transfers of other threads read the table while a later set-up runs.
  static const bool resolved = ResolveCurl(gCurl);
  // Tried again on a later call if it failed or if FreeWinInet has undone it. A library that could
  // not be resolved is not looked for again.
  if (!gCurlLoaded) gCurlLoaded = resolved && gCurl.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return gCurlLoaded;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "p%40ss" becomes "p@ss". An incomplete or invalid escape such as "%4" or "%zz" is copied
// unchanged, and "+" stays a plus sign.
std::string PercentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 &&
        (lo = HexValue(s[i + 2])) >= 0) {
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path is taken as raw bytes; whatever a request line cannot carry is escaped.
std::string EncodePath(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // "%" is not in this list, so escapes already in the path are not escaped twice. A space
    // becomes "%20".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

// The host is pasted into the final URL, so characters that would end or split it there are
// refused. A colon is accepted only inside a bracketed IPv6 literal.
bool HostCharsOk(const std::string& host) {
  bool bracketed = !host.empty() && host.front() == '[';
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (c == ':' && !bracketed) return false;
    switch (c) {
      case '/': case '?': case '#': case '@': case '"': case '<': case '>': case '\\': case '^': case '`':
      case '{': case '|': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Lower-case letters and digits only, at most 10: the text ends up in temporary file names.
std::string CleanExt(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // Counts the characters kept, not those read.
    if (out.size() >= 10) break;
    c = static_cast<unsigned char>(std::tolower(c));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += char(c);
  }
  return out;
}

// "image/jpeg; q=1" gives "jpeg". Punctuation is dropped, so "image/svg+xml" gives "svgxml".
// Without a type or a slash the result is empty.
std::string ExtFromContentType(const char* ct) {
  if (!ct) return {};
  std::string s(ct);
  size_t slash = s.find('/');
  if (slash == std::string::npos) return {};
  s = s.substr(slash + 1);
  size_t end = s.find_first_of("; \t");
  if (end != std::string::npos) s.resize(end);
  return CleanExt(s);
}

// The dot is looked for only behind the last slash: "/a.b/c" has no extension, "/a/b.tar.GZ" gives
// "gz".
std::string ExtFromPath(const std::string& path) {
  size_t seg = path.rfind('/');
  std::string name = seg == std::string::npos ? path : path.substr(seg + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return CleanExt(name.substr(dot + 1));
}

struct CurlDeleter {
  void operator()(CURL* h) const { gCurl.easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { gCurl.slist_free_all(l); }
};

// State shared by DownloadToStream and the two callbacks. It lives on the stack of
// DownloadToStream, which stays active for the whole transfer, and it owns none of the objects it
// points to.
struct Transfer {
  CURL* handle = nullptr;
  TStream* stream = nullptr;
  bool isHttp = false;
  int64_t maxSize = 0;
  int64_t written = 0;
  // -1 while the length is unknown; no progress is reported then.
  int64_t expected = -1;
  bool statusChecked = false;
  bool failed = false;  // refused by us: status, size, short write
  // Starts at -1 so that 0 percent is reported as a change.
  int lastPer = -1;
  const TIEProgressEvent* onProgress = nullptr;
  void* sender = nullptr;
  bool* aborting = nullptr;
  const std::atomic<bool>* stop = nullptr;
  // An exception caught in a callback, kept until the transfer has returned.
  std::exception_ptr error;

  bool Stopped() const { return *aborting || (stop && stop->load(std::memory_order_relaxed)) || error; }
};

#ifdef CURL_WRITEFUNC_ERROR
constexpr size_t kWriteError = CURL_WRITEFUNC_ERROR;
#else
// Libraries without the constant treat any count other than the one passed in as an error; 0
// qualifies because empty blocks are answered earlier.
constexpr size_t kWriteError = 0;
#endif

bool Is2xx(long code) { return code >= 200 && code <= 299; }

// Receives each block of the body. Returning the block's length continues the transfer;
// kWriteError ends it.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (len == 0) return 0;
  if (t.Stopped() || t.failed) return kWriteError;
  // The headers are complete when the first body block arrives, so status and length are looked at
  // once, here.
  if (!t.statusChecked) {
    t.statusChecked = true;
    if (t.isHttp) {
      long code = 0;
      gCurl.easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
      if (!Is2xx(code)) {  // an error page is not the file asked for
        t.failed = true;
        return kWriteError;
      }
    }
    curl_off_t cl = -1;
    if (gCurl.easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl > 0) {
      t.expected = cl;
      if (auto* ms = dynamic_cast<TMemoryStream*>(t.stream)) {
        // Reserves room behind the data already in the stream to avoid repeated growth. The limit
        // caps it, so a huge announced length cannot claim more memory than a permitted download.
        int64_t want = ms->Position() + std::min<int64_t>(cl, t.maxSize);
        if (want > 0) ms->Bytes().reserve(size_t(want));
      }
    }
  }
  // Compares with the room left instead of adding up, so nothing can overflow: with a limit of
  // 1000 and 900 written, a block of 200 exceeds the remaining 100 and is refused as a whole.
  if (int64_t(len) > t.maxSize - t.written) {
    t.failed = true;
    return kWriteError;
  }
  // The stream and the progress handler may throw, but an exception must not cross the library's C
  // code. It is saved here and thrown again by DownloadToStream.
  try {
    if (t.stream->Write(data, int64_t(len)) != int64_t(len)) {
      t.failed = true;
      return kWriteError;
    }
    t.written += int64_t(len);
    if (t.expected > 0 && *t.onProgress) {
      // 300 of 1200 bytes give 25. The handler is called only when the whole number changes, not
      // for every block.
      int per = int(double(t.written) * (100.0 / double(t.expected)));
      if (per != t.lastPer) {
        t.lastPer = per;
        (*t.onProgress)(t.sender, per);
      }
    }
  } catch (...) {
    t.error = std::current_exception();
    return kWriteError;
  }
  return len;
}

// Also called while no data arrives, so a stalled transfer can still be stopped. Any value but 0
// ends it.
int OnXferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->Stopped() ? 1 : 0;
}

}  // namespace

int UrlKind(const std::string& URL) {
  std::string l = Lower(URL.substr(0, 8));
  if (l.rfind("http://", 0) == 0) return 1;
  if (l.rfind("https://", 0) == 0) return 2;
  if (l.rfind("ftp://", 0) == 0) return 3;
  return 0;
}

// Splits the URL into decoded user data, host, port and raw path. A server part
// "me:a%40b@host:2121" gives user "me", password "a@b", host "host" and port 2121. On false, Parts
// may be partly filled, but its Kind has not been set.
bool SplitDownloadUrl(const std::string& URL, TIEUrlParts& Parts) {
  Parts = TIEUrlParts{};
  const int kind = UrlKind(URL);
  static const size_t prefix[] = {0, 7, 8, 6};
  if (kind == 0) return false;
  std::string rest = URL.substr(prefix[kind]);
  size_t slash = rest.find('/');
  // The path is required: a URL that ends after the host is refused.
  if (slash == std::string::npos) return false;
  std::string server = rest.substr(0, slash);
  Parts.Path = rest.substr(slash);
  // The user information ends at the last "@": a password may hold "@", a host never does.
  size_t at = server.rfind('@');
  if (at != std::string::npos) {
    std::string info = server.substr(0, at);
    server = server.substr(at + 1);
    // Split at the first colon and decoded afterwards, so a password may hold colons and an
    // escaped colon in the user name does not split it.
    size_t colon = info.find(':');
    Parts.User = PercentDecode(info.substr(0, colon));
    if (colon != std::string::npos) Parts.Password = PercentDecode(info.substr(colon + 1));
    Parts.HasUser = true;
  }
  std::string portText;
  bool hasPort = false;
  if (!server.empty() && server.front() == '[') {  // IPv6 literal
    size_t close = server.find(']');
    if (close == std::string::npos) return false;
    // The brackets stay in Host, because the URL is put together again from it.
    Parts.Host = server.substr(0, close + 1);
    std::string after = server.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    size_t colon = server.find(':');
    Parts.Host = server.substr(0, colon);
    if (colon != std::string::npos) {
      hasPort = true;
      portText = server.substr(colon + 1);
    }
  }
  if (Parts.Host.empty() || Parts.Host == "[]" || !HostCharsOk(Parts.Host)) return false;
  static const int defaults[] = {0, 80, 443, 21};
  Parts.Port = defaults[kind];
  // A colon with nothing after it keeps the default port.
  if (hasPort && !portText.empty()) {
    // Five digits at most, so the sum below cannot overflow before the range check.
    if (portText.size() > 5) return false;
    int port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return false;
    Parts.Port = port;
  }
  Parts.Kind = kind;
  return true;
}

bool LoadWinInet() {
  // The library itself is loaded and set up by the first download (CurlReady).
  return true;
}

// No transfer may be running: the lock covers set-up only, not downloads in progress. A later
// download sets the library up again.
void FreeWinInet() {
  std::lock_guard<std::mutex> lock(gCurlMutex);
  if (gCurlLoaded) {
    gCurl.global_cleanup();
    gCurlLoaded = false;
  }
}

// Runs the whole transfer on the calling thread and returns true only for a complete one. After
// false or an exception, Stream may already hold part of the data. Exceptions thrown by the stream
// or the progress handler reach the caller.
bool DownloadToStream(const std::string& URL, TStream& Stream, const std::string& ProxyAddress,
                      const std::string& ProxyUser, const std::string& ProxyPassword, const TIEProgressEvent& OnProgress,
                      void* Sender, bool& Aborting, std::string& Ext, const TIEDownloadOptions& Options) {
  Ext.clear();
  TIEUrlParts parts;
  if (!SplitDownloadUrl(URL, parts)) return false;
  if (!CurlReady()) return false;
  std::unique_ptr<CURL, CurlDeleter> handle(gCurl.easy_init());
  if (!handle) return false;
  CURL* h = handle.get();

  static const char* scheme[] = {"", "http", "https", "ftp"};
  // Put together from the checked parts instead of using URL itself. The user information is left
  // out and passed as separate options.
  const std::string target =
      std::string(scheme[parts.Kind]) + "://" + parts.Host + ":" + std::to_string(parts.Port) + EncodePath(parts.Path);
  const bool isHttp = parts.Kind != 3;

  Transfer t;
  t.handle = h;
  t.stream = &Stream;
  t.isHttp = isHttp;
  // A limit of zero or less becomes 0, and OnWrite then refuses the first byte.
  t.maxSize = Options.MaxSize > 0 ? Options.MaxSize : 0;
  t.onProgress = &OnProgress;
  t.sender = Sender;
  t.aborting = &Aborting;
  t.stop = Options.StopRequest;

  // The library does not copy this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add = [&headers](const char* line) {
    // Appending keeps the head, except on the first line; on failure the list is unchanged.
    if (curl_slist* l = gCurl.slist_append(headers.get(), line); l && l != headers.get()) headers.reset(l);
  };

  gCurl.easy_setopt(h, CURLOPT_URL, target.c_str());
  gCurl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // timeouts must not use signals in threads
  gCurl.easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/4.*");
  gCurl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, Options.ConnectTimeout);
  gCurl.easy_setopt(h, CURLOPT_TIMEOUT, Options.Timeout);
  // Less than 1 byte a second for LowSpeedTime seconds ends the transfer.
  gCurl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  gCurl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, Options.LowSpeedTime);
  // Works only when the server announces the size; OnWrite enforces the limit in the other cases.
  gCurl.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t.maxSize));
  gCurl.easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  gCurl.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  gCurl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  gCurl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnXferInfo);
  gCurl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // The library leaves its progress callback off by default, and without this OnXferInfo would
  // never run.
  gCurl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  gCurl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name.
  gCurl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!Options.CAFile.empty()) gCurl.easy_setopt(h, CURLOPT_CAINFO, Options.CAFile.c_str());
  if (isHttp) {
    gCurl.easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Fails on status 400 and above; the remaining codes outside 200 to 299 are caught by the
    // checks in OnWrite and after the transfer.
    gCurl.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    gCurl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    gCurl.easy_setopt(h, CURLOPT_MAXREDIRS, Options.MaxRedirects);
    // A secure download must stay secure: no redirect from https to http.
    const char* protocols = parts.Kind == 2 ? "https" : "http,https";
    gCurl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    gCurl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    add("Cache-Control: no-cache");
    add("Pragma: no-cache");
    gCurl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  } else {
    gCurl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    // Binary mode, so line ends in the data are not converted.
    gCurl.easy_setopt(h, CURLOPT_TRANSFERTEXT, 0L);
  }
  if (ProxyAddress.empty()) {
    gCurl.easy_setopt(h, CURLOPT_PROXY, "");  // direct, whatever the environment says
    if (parts.HasUser) {
      gCurl.easy_setopt(h, CURLOPT_USERNAME, parts.User.c_str());
      gCurl.easy_setopt(h, CURLOPT_PASSWORD, parts.Password.c_str());
    }
  } else {
    gCurl.easy_setopt(h, CURLOPT_PROXY, ProxyAddress.c_str());
    gCurl.easy_setopt(h, CURLOPT_NOPROXY, "");  // every host through it, whatever the environment says
    if (!ProxyUser.empty() || !ProxyPassword.empty()) {
      gCurl.easy_setopt(h, CURLOPT_PROXYUSERNAME, ProxyUser.c_str());
      gCurl.easy_setopt(h, CURLOPT_PROXYPASSWORD, ProxyPassword.c_str());
    }
  }

  CURLcode rc = gCurl.easy_perform(h);
  // Looked at first, because the library itself reports a callback's exception merely as a failed
  // write.
  if (t.error) std::rethrow_exception(t.error);
  if (rc != CURLE_OK || t.failed || t.Stopped()) return false;
  if (isHttp) {
    // An empty body never reaches OnWrite, so the status has to be checked here as well.
    long code = 0;
    gCurl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (!Is2xx(code)) return false;
  }
  curl_off_t cl = -1;
  // A length that was announced must match what was written. It is negative when unknown, and the
  // comparison is skipped.
  if (gCurl.easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0 && cl != t.written)
    return false;
  if (isHttp) {
    char* ct = nullptr;
    gCurl.easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    Ext = ExtFromContentType(ct);
  } else {
    // FTP sends no content type, so the name in the path has to tell.
    Ext = ExtFromPath(parts.Path);
  }
  return true;
}
