/*
 * Fetches a URL through a libcurl opened at run time and streams the body to the caller's sink.
 * get makes one request per loop turn and follows redirects itself, so each address passes
 * check_url, which also triggers the load that the rest relies on. During a request curl calls
 * on_write and on_progress, which share a Transfer on get's stack and leave the reason for an
 * abort there; get reads those flags before curl's own result.
 */
#include "update/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

namespace http {
namespace {

// libcurl and the dozen libraries under it (TLS, LDAP, SSH, RTMP...) are
// loaded when the first address is checked, 20 s after start, not by the
// loader before main: they cost every start-up some 15 ms for a check that
// runs once a day.
struct Curl {
  // The types must match libcurl's declarations, as dlsym checks nothing. The variadic setopt
  // doesn't convert its argument either, hence the long casts and 0L in get.
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

// The table is complete only when error is empty; otherwise pointers in it may be null.
struct Loaded {
  Curl api{};
  std::string error;  // why it could not be loaded
};

const Loaded& loaded() {
  // A function-local static, so the load runs once even with several threads. A failure is kept as
  // well: the same process doesn't try again.
  static const Loaded l = [] {
    Loaded out;
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      out.error = fmt::format("không tải được thư viện libcurl: {}", e ? e : "?");
      return out;
    }
    bool all = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
      all = all && fn != nullptr;
    };
    bind(out.api.global_init, "curl_global_init");
    bind(out.api.easy_init, "curl_easy_init");
    bind(out.api.easy_cleanup, "curl_easy_cleanup");
    bind(out.api.easy_setopt, "curl_easy_setopt");
    bind(out.api.easy_getinfo, "curl_easy_getinfo");
    bind(out.api.easy_perform, "curl_easy_perform");
    bind(out.api.easy_strerror, "curl_easy_strerror");
    bind(out.api.url, "curl_url");
    bind(out.api.url_cleanup, "curl_url_cleanup");
    bind(out.api.url_set, "curl_url_set");
    bind(out.api.url_get, "curl_url_get");
    bind(out.api.free, "curl_free");
    if (!all) {
      out.error = "thư viện libcurl thiếu hàm cần dùng";
      return out;
    }
    // Must run before the first handle is created; its place in the static initialiser ensures
    // that.
    out.api.global_init(CURL_GLOBAL_DEFAULT);
    return out;
  }();
  return l;
}

// The loaded library, or nullptr with `loaded().error` saying why.
const Curl* curl() {
  const Loaded& l = loaded();
  return l.error.empty() ? &l.api : nullptr;
}

bool loopback_host(std::string host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.a.b.c with decimal parts only.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

struct UrlParts {
  std::string scheme, host;
};

// Uses curl's own parser, so the host is read by the library that will connect to it. With flags 0
// an address without a scheme is refused. The strings from url_get must be released with curl's
// free.
std::optional<UrlParts> split_url(const Curl& lib, const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(lib.url(), lib.url_cleanup);
  if (!u || lib.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  UrlParts out;
  if (lib.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) out.scheme = scheme;
  if (lib.url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out.host = host;
  lib.free(scheme);
  lib.free(host);
  if (out.host.empty()) return std::nullopt;
  for (auto& c : out.host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Transfer {
  const Curl* lib = nullptr;
  CURL* curl = nullptr;
  const Sink* sink = nullptr;
  bool stopped = false;
  bool stalled = false;
  std::chrono::milliseconds stall{0};
  // Starts when the Transfer is built, so name lookup and connecting count towards the stall
  // limit, and each redirect restarts it.
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

// curl calls this at least once a second: the stall limit counts from the
// last byte received (or the start), to the millisecond.
int on_progress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  (void)now_down;
  if (std::chrono::steady_clock::now() - t->last_byte > t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Set before the status test, so a body that is dropped still counts as activity.
  t->last_byte = std::chrono::steady_clock::now();
  long status = 0;
  t->lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return len;  // redirect and error bodies are dropped
  // Stays negative when the length is unknown, which reaches the sink as an empty total; a length
  // of 0 is a known total.
  curl_off_t cl = -1;
  t->lib->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  std::optional<uint64_t> total;
  if (cl >= 0) total = uint64_t(cl);
  if (!(*t->sink)(data, len, total)) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

Result<void> check_url(const std::string& url) {
  const Curl* lib = curl();
  if (!lib) return err(loaded().error);
  auto parts = split_url(*lib, url);
  if (!parts) return err(fmt::format("địa chỉ không hợp lệ: {}", url));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && loopback_host(parts->host)) return {};
  return err(fmt::format("địa chỉ không an toàn (chỉ nhận https): {}", url));
}

// With max_redirects 5, hops 0 to 4 may redirect, and a redirect at hop 5 fails, reporting 6.
// Error statuses such as 404 come back as a Response, so the caller must check status.
Result<Response> get(const std::string& first_url, const Limits& limits, const Sink& sink,
                     const std::string& user_agent) {
  std::string url = first_url;
  for (int hop = 0;; ++hop) {
    if (auto ok = check_url(url); !ok) return err(ok.error());
    const Curl& lib = *curl();  // check_url has loaded it
    std::unique_ptr<CURL, void (*)(CURL*)> handle(lib.easy_init(), lib.easy_cleanup);
    if (!handle) return err("curl_easy_init failed");
    CURL* c = handle.get();
    Transfer t;
    t.lib = &lib;
    t.curl = c;
    t.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    lib.easy_setopt(c, CURLOPT_URL, url.c_str());
    lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
    t.stall = limits.stall;
    // Progress calls are off by default; without this the stall limit would never be tested.
    lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Zero means no overall limit. Each hop has a new handle and gets the full time again.
    if (limits.total.count() > 0) lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limits.total.count()));
    lib.easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // A loopback address is never sent through a proxy.
    if (url.rfind("http://", 0) == 0) lib.easy_setopt(c, CURLOPT_PROXY, "");
    CURLcode rc = lib.easy_perform(c);
    // Both aborts also make rc an error, so the flags come first to give their own message. The
    // stall time is rounded up: 1500 ms is reported as 2 seconds.
    if (t.stopped) return err("stopped");
    if (t.stalled)
      return err(fmt::format("máy chủ ngừng gửi dữ liệu quá {} giây", (limits.stall.count() + 999) / 1000));
    if (rc != CURLE_OK) return err(errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc)));
    long status = 0;
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A 3xx answer without a target, such as 304, falls through and is returned.
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      lib.easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next && *next) {
        if (hop >= limits.max_redirects) return err(fmt::format("quá nhiều lần chuyển hướng ({})", hop + 1));
        // Copied now, since next belongs to the handle that continue destroys.
        url = next;
        continue;
      }
    }
    return Response{status, url};
  }
}

}  // namespace http
