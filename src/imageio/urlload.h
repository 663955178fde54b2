#pragma once
// Downloads of "http://", "https://" and "ftp://" names into a stream, over libcurl.
#include <atomic>
#include <cstdint>
#include <string>

#include "imageio/progress.h"

class TStream;

// 1 for "http://", 2 for "https://", 3 for "ftp://" (any case), 0 for anything else.
int UrlKind(const std::string& URL);

// The pieces of a download URL. User and Password are percent-decoded; Path starts with "/".
struct TIEUrlParts {
  int Kind = 0;
  std::string Host;
  int Port = 0;
  std::string Path;
  std::string User;
  std::string Password;
  bool HasUser = false;
};
// Splits URL into its pieces without any traffic. False for an unknown scheme, a missing path
// (no "/" after the server part), an empty host or a port that is not a number in 1..65535.
bool SplitDownloadUrl(const std::string& URL, TIEUrlParts& Parts);

// Bounds of one download: a hostile or stuck server must not exhaust memory or hang a caller.
struct TIEDownloadOptions {
  int64_t MaxSize = int64_t(512) << 20;  // bytes; larger bodies fail the download
  long ConnectTimeout = 30;              // seconds to connect
  long Timeout = 600;                    // seconds for the whole transfer
  long LowSpeedTime = 60;                // seconds without any byte before giving up
  long MaxRedirects = 5;
  std::string CAFile;  // certificate authorities to trust (PEM) in place of the system's; empty: the system's
  // Set by another thread to stop the transfer (besides Aborting, which belongs to the caller).
  const std::atomic<bool>* StopRequest = nullptr;
};

// Downloads URL and appends its bytes to Stream. True only for a complete body: an HTTP status
// outside 2xx, a body shorter than its Content-Length, a refused or timed-out connection, a
// failed certificate check, a body over the size limit, or Aborting set during the transfer all
// give false. OnProgress (Sender, percent) is told the progress when the server sends the body's
// length. Ext receives the file extension the server suggests: the media subtype of an HTTP
// Content-Type, the name's extension for FTP (lower case letters and digits, at most 10).
// With ProxyAddress the transfer goes through that proxy, which gets ProxyUser and ProxyPassword;
// the URL's own user name and password are then not sent.
// Exceptions raised by OnProgress stop the transfer and are passed on.
bool DownloadToStream(const std::string& URL, TStream& Stream, const std::string& ProxyAddress,
                      const std::string& ProxyUser, const std::string& ProxyPassword, const TIEProgressEvent& OnProgress,
                      void* Sender, bool& Aborting, std::string& Ext, const TIEDownloadOptions& Options = {});

// Set-up and clean-up of the transfer library. The library is loaded and set up by the first
// DownloadToStream, so a process that never downloads never loads it: LoadWinInet (start-up)
// only declares the back end available; FreeWinInet (program end) cleans the library up if a
// download set it up. A missing library makes every download fail (false), nothing else.
bool LoadWinInet();
void FreeWinInet();
