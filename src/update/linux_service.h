#pragma once
// The Linux updater service. The manifest ("latest.json") is fetched with
// libcurl; the package is a .tar.gz of the installed tree, streamed into a
// temporary file in the install's parent folder, checked against the
// built-in minisign key, unpacked beside the running tree and swapped in with
// renames. Manifest format: README, section "Self-update".
#include <filesystem>
#include <optional>
#include <string>

#include "update/http.h"
#include "update/service.h"

namespace updater {

// A file every install tree carries (the install target writes it); a folder
// without it is never replaced.
inline constexpr const char* kInstallMarker = "share/vireolan/install-tree";
inline constexpr const char* kBinary = "bin/vireolan";

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<PubDate> date;
  std::string url;        // the package for this platform
  std::string signature;  // base64 of its .minisig file
};

// The manifest's release for `platform`; a body that is no JSON object fails
// with a text holding kNoManifest, bad contents with a text of their own.
Result<Release> parse_manifest(std::string_view body, std::string_view platform);

// "linux-x86_64", "linux-aarch64", ...
std::string platform_key();

struct Options {
  std::string endpoint;
  std::string pubkey;  // base64 of the minisign public key file; empty: nothing installs
  std::string current_version;
  std::string platform = platform_key();
  std::string user_agent;
  // The tree to replace; empty: found from the running binary.
  std::filesystem::path install_root;
  http::Limits manifest_limits{std::chrono::milliseconds(15'000), std::chrono::milliseconds(20'000),
                               std::chrono::milliseconds(30'000), 5};
  http::Limits download_limits{std::chrono::milliseconds(15'000), std::chrono::milliseconds(30'000),
                               std::chrono::milliseconds(0), 5};
  uint64_t max_manifest = 1u << 20;
  uint64_t max_package = 512ull << 20;
};

// The built-in endpoint (VIREOLAN_UPDATE_ENDPOINT may point it at a loopback
// server, never elsewhere), the built-in key and the running version.
Options options_from_config();

// The install tree the running binary belongs to: <root>/bin/vireolan with
// the marker file under <root>.
Result<std::filesystem::path> find_install_root();

// Blocking steps, used by the service's tasks (and tested alone).
Result<std::optional<Release>> check_blocking(const Options& o);
Result<void> install_blocking(const Options& o, const Release& r, const Chunk& on_chunk);

class LinuxService final : public Service {
 public:
  explicit LinuxService(Options o) : opts_(std::move(o)) {}
  Result<std::unique_ptr<Updater>> updater() override;

 private:
  Options opts_;
};

}  // namespace updater
