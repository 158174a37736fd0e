#include "update/http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

std::optional<UrlParts> split_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  UrlParts out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) out.scheme = scheme;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out.host = host;
  curl_free(scheme);
  curl_free(host);
  if (out.host.empty()) return std::nullopt;
  for (auto& c : out.host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Transfer {
  CURL* curl = nullptr;
  const Sink* sink = nullptr;
  bool stopped = false;
  bool stalled = false;
  std::chrono::milliseconds stall{0};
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
  t->last_byte = std::chrono::steady_clock::now();
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return len;  // redirect and error bodies are dropped
  curl_off_t cl = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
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
  auto parts = split_url(url);
  if (!parts) return err(fmt::format("địa chỉ không hợp lệ: {}", url));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && loopback_host(parts->host)) return {};
  return err(fmt::format("địa chỉ không an toàn (chỉ nhận https): {}", url));
}

Result<Response> get(const std::string& first_url, const Limits& limits, const Sink& sink,
                     const std::string& user_agent) {
  global_init();
  std::string url = first_url;
  for (int hop = 0;; ++hop) {
    if (auto ok = check_url(url); !ok) return err(ok.error());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return err("curl_easy_init failed");
    CURL* c = curl.get();
    Transfer t;
    t.curl = c;
    t.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
    t.stall = limits.stall;
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (limits.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limits.total.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // A loopback address is never sent through a proxy.
    if (url.rfind("http://", 0) == 0) curl_easy_setopt(c, CURLOPT_PROXY, "");
    CURLcode rc = curl_easy_perform(c);
    if (t.stopped) return err("stopped");
    if (t.stalled)
      return err(fmt::format("máy chủ ngừng gửi dữ liệu quá {} giây", (limits.stall.count() + 999) / 1000));
    if (rc != CURLE_OK) return err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next && *next) {
        if (hop >= limits.max_redirects) return err(fmt::format("quá nhiều lần chuyển hướng ({})", hop + 1));
        url = next;
        continue;
      }
    }
    return Response{status, url};
  }
}

}  // namespace http
