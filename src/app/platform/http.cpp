/*
 * Runs one blocking GET through libcurl and reports the outcome in a THttpResult. HttpGet refuses
 * URLs that are not HTTP or HTTPS, then sets up a handle used for this call only; while the
 * transfer runs, libcurl calls WriteBody with data and Progress for cancellation, both working on
 * one TSink on HttpGet's stack. The options must be set before curl_easy_perform.
 */
#include "app/platform/http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace {

struct TSink {
  std::string* body;
  int64_t maxSize;
  bool tooLarge = false;
  const std::atomic<bool>* stop;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<TSink*>(user);
  size_t n = size * count;
  // The limit itself is allowed: with maxSize 10 and 8 bytes held, 2 more fit and 3 end the
  // transfer.
  if (int64_t(s->body->size() + n) > s->maxSize) {
    s->tooLarge = true;
    return 0;  // makes libcurl fail the transfer
  }
  s->body->append(data, n);
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<TSink*>(user);
  // A nonzero result makes libcurl abort; without a stop flag the transfer cannot be cancelled
  // here.
  return s->stop && s->stop->load(std::memory_order_acquire) ? 1 : 0;
}

struct TCurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool IsHttpUrl(const std::string& url) {
  auto starts = [&](const char* p) {
    size_t n = std::char_traits<char>::length(p);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

THttpResult HttpGet(const std::string& url, const THttpOptions& o) {
  THttpResult r;
  if (!IsHttpUrl(url)) {
    r.Error = "Unsupported URL";
    return r;
  }
  HttpGlobalInit();
  std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
  if (!curl) {
    r.Error = "Out of memory";
    return r;
  }
  CURL* c = curl.get();
  TSink sink{&r.Body, o.MaxSize, false, o.StopRequest};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // IsHttpUrl checked the first address only; this holds redirects to the same schemes.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.MaxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, o.ConnectTimeout);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, o.Timeout);
  // Gives up when the rate stays below 1 byte per second for LowSpeedTime seconds.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.LowSpeedTime);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // several download threads at once
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.CAFile.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  // libcurl calls Progress only when this is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!o.UserAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.UserAgent.c_str());
  std::unique_ptr<curl_slist, TSlistDeleter> headers, connectTo;
  // release gives up the old head first; otherwise reset would free the list it is about to keep.
  for (const auto& h : o.Headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  for (const auto& h : o.ConnectTo) connectTo.reset(curl_slist_append(connectTo.release(), h.c_str()));
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  r.Status = status;
  // Means the exchange completed, whatever the status: a 404 also sets Transferred.
  if (rc == CURLE_OK) {
    r.Transferred = true;
  } else {
    r.Body.clear();
    r.TimedOut = rc == CURLE_OPERATION_TIMEDOUT;
    // Tested first because libcurl would report just a failed write.
    if (sink.tooLarge) r.Error = "The response is too large";
    else r.Error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  }
  return r;
}
