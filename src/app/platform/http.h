#pragma once
// One HTTP GET over libcurl, as the viewer's downloads need it: bounded in time and size, the
// status checked by the caller, redirects only when asked for, https always verified.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct THttpOptions {
  long ConnectTimeout = 15;  // seconds to connect
  long Timeout = 120;        // seconds for the whole transfer
  long LowSpeedTime = 30;    // seconds without progress before giving up
  int64_t MaxSize = int64_t(256) << 20;
  bool FollowRedirects = false;
  long MaxRedirects = 5;
  std::string UserAgent;
  // Extra request headers, "Name: value".
  std::vector<std::string> Headers;
  // "host:port:address:port" entries that send a host's connections elsewhere (tests point
  // the service's and sites' hosts at local servers this way).
  std::vector<std::string> ConnectTo;
  // Certificate authorities (PEM) trusted in place of the system's; empty: the system's.
  std::string CAFile;
  // Set by another thread to stop the transfer.
  const std::atomic<bool>* StopRequest = nullptr;
};

struct THttpResult {
  bool Transferred = false;  // a complete response arrived (any status)
  long Status = 0;           // HTTP status, 0 when none arrived
  std::string Body;
  std::string Error;  // why the transfer failed (transport errors)
  bool TimedOut = false;
  bool Ok() const { return Transferred && Status >= 200 && Status < 300; }
};

// Only "http://" and "https://" URLs are fetched (redirects included); anything else fails
// without traffic.
THttpResult HttpGet(const std::string& url, const THttpOptions& options = {});

// Sets up libcurl once for the whole program (thread-safe; later calls do nothing).
void HttpGlobalInit();
