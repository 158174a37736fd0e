#pragma once
// The updater service as the core sees it: obtain an updater, check for a
// release, download and install it with a callback per received piece. The
// Linux service (linux_service.h) is the real one; tests put a fake in its
// place with set_service.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "runtime/runtime.h"

namespace updater {

// A release's publication time as the manifest gives it (RFC 3339).
struct PubDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int offset_seconds = 0;  // east of UTC
};
std::optional<PubDate> parse_pub_date(std::string_view text);
// "2025-03-07 9:05:00.0 +00:00:00"
std::string format_date(const PubDate& d);

// One received piece: its length and the size the server announced, if any.
using Chunk = std::function<void(uint64_t len, std::optional<uint64_t> total)>;

// An offered release, able to install itself; lives for one check or install.
class Update {
 public:
  virtual ~Update() = default;
  virtual std::string version() const = 0;
  virtual std::optional<std::string> notes() const = 0;
  virtual std::optional<PubDate> date() const = 0;
  // Downloads, checks the signature, installs. on_chunk may run on any thread.
  virtual runtime::Task<Result<void>> download_and_install(Chunk on_chunk) = 0;
};

// nullptr: no newer release.
using Found = Result<std::unique_ptr<Update>>;

class Updater {
 public:
  virtual ~Updater() = default;
  virtual runtime::Task<Found> check() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // An updater with the built-in endpoint and key; fails with the service's text.
  virtual Result<std::unique_ptr<Updater>> updater() = 0;
};

// The process's service: the Linux one from the built-in configuration until
// a test sets another.
std::shared_ptr<Service> service();
void set_service(std::shared_ptr<Service> s);

// The text the service puts in a failure that means no endpoint gave a valid
// release manifest.
inline constexpr const char* kNoManifest = "Could not fetch a valid release JSON";
// The start of a failure to reach the update server at all (no network, no
// name resolution, refused, stalled); the transfer's own text follows.
inline constexpr const char* kUnreachable = "không kết nối được máy chủ cập nhật: ";

}  // namespace updater
