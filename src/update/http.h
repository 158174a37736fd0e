#pragma once
// HTTPS GET through libcurl for the update check and download: time limits on
// connecting and on a stalled transfer, redirects followed by hand (each hop
// must pass the same address rule), and plain http only to loopback addresses.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"

namespace http {

struct Limits {
  std::chrono::milliseconds connect{15'000};
  // A transfer that moves no byte for this long is given up.
  std::chrono::milliseconds stall{30'000};
  // Whole request; 0: none (package downloads may take long but never stall).
  std::chrono::milliseconds total{0};
  int max_redirects = 5;
};

// Whether an address may be fetched: https anywhere, http only to
// 127.0.0.0/8, ::1 or localhost. The failure text names the address.
Result<void> check_url(const std::string& url);

struct Response {
  long status = 0;
  std::string url;  // after redirects
};

// Called for every piece of a 2xx body with the announced total (none when
// the server sent no length); returning false stops the transfer.
using Sink = std::function<bool(const char* data, size_t len, std::optional<uint64_t> total)>;

// GET; a non-2xx final status is a Response, not a failure. Failures carry
// curl's own text (connection refused, timeout, ...), a stall text, or
// "stopped" when the sink stopped the transfer.
Result<Response> get(const std::string& url, const Limits& limits, const Sink& sink, const std::string& user_agent);

}  // namespace http
