/*
 * Carries out the commands that reach the desktop: file dialogs, opening links and paths, and the
 * clipboard. Paths and links pass a gate before the shell sees them. A path opens only if
 * `opener_paths` allows it, and picking a file grants that, so a pick must come before opening a
 * path the app has not otherwise granted. A link must pass `url_in_scope`, which checks
 * characters, origin and path in turn.
 */
#include "app/shell_commands.h"

#include <filesystem>

#include "app/access.h"
#include "app/commands_decode.h"
#include "base/config.h"
#include "base/logging.h"
#include "sending/images.h"

namespace app::shell_cmd {

namespace {

auto log() { return logging::get("vireolan_lib"); }

constexpr size_t kMaxFilters = 10, kMaxExtensions = 20, kMaxTitle = 200;
constexpr size_t kMaxClipboard = 1 << 20;

// ASCII only, whatever the locale, so accented letters are refused in extensions and invite codes.
bool plain_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The path part of an absolute URL: from the first "/" after the authority up
// to "?" or "#".
std::string_view url_path(std::string_view url) {
  auto sep = url.find("://");
  std::string_view rest = url.substr(sep + 3);
  auto start = rest.find_first_of("/?#");
  if (start == std::string_view::npos || rest[start] != '/') return {};
  rest = rest.substr(start);
  return rest.substr(0, rest.find_first_of("?#"));
}

// "/g/<code>" or "/g/<code>/": the code is letters, digits, '_' and '-'.
bool zalo_invite_path(std::string_view p) {
  if (!p.starts_with("/g/")) return false;
  p.remove_prefix(3);
  // One trailing slash is dropped, so "/g/ab/" passes; "/g/ab//" and "/g/ab/c" fail on the slash
  // left in the code.
  if (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return false;
  for (char c : p)
    if (!plain_char(c) && c != '_' && c != '-') return false;
  return true;
}

// No dot segments, plain or escaped: the browser would resolve them and land
// outside the checked path.
bool no_dot_segments(std::string_view p) {
  std::string lower(p);
  // Lowering first lets one search catch both "%2e" and "%2E".
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("%2e") != std::string::npos || lower.find("%2f") != std::string::npos) return false;
  size_t i = 0;
  // "/a/../b" is split into "", "a" and "..", where it is refused. Running up to and including the
  // size also covers an empty last segment.
  while (i <= lower.size()) {
    size_t j = lower.find('/', i);
    if (j == std::string::npos) j = lower.size();
    std::string_view seg(lower.data() + i, j - i);
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

// Filters as the dialog takes them: a name and plain extensions ("csv").
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> read_filters(const Json& j) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  const std::string bad = invalid_args_text("pick_files", "filters", "expected a list of {name, extensions}");
  if (!j.is_array() || j.size() > kMaxFilters) return err(bad);
  for (const Json& f : j) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array() || f["extensions"].empty() || f["extensions"].size() > kMaxExtensions)
      return err(bad);
    std::vector<std::string> exts;
    for (const Json& e : f["extensions"]) {
      if (!e.is_string()) return err(bad);
      std::string x = e.get<std::string>();
      // Counted in bytes; a leading dot fails the character test, so ".csv" is refused and "csv"
      // passes.
      if (x.empty() || x.size() > 10) return err(bad);
      for (char c : x)
        if (!plain_char(c)) return err(bad);
      exts.push_back(std::move(x));
    }
    // An overlong name is cut, not refused.
    out.emplace_back(f["name"].get<std::string>().substr(0, kMaxTitle), std::move(exts));
  }
  return out;
}

Result<void> check_path(AppState& s, const std::string& path) {
  if (!s.opener_paths.allowed(std::filesystem::path(path))) {
    log()->warn("opener: refused a path the user did not pick and the app did not write");
    return err(kPathRefused);
  }
  return {};
}

}  // namespace

bool url_in_scope(std::string_view url) {
  // Spaces, control characters and backslashes go first: browsers may drop some of them or read a
  // backslash as a slash, and would then see another address than the one checked here.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return false;
  auto o = access::parse_origin(url);
  if (!o || o->scheme != "https" || o->port != 443) return false;
  // The scheme as written must be https too (parse_origin lowers it).
  if (!url.starts_with("https://") && !url.starts_with("HTTPS://")) return false;
  std::string_view path = url_path(url);
  if (!no_dot_segments(path)) return false;
  if (o->host == kMakerHost) return true;
  if (o->host == kZaloShortLinkHost) return zalo_invite_path(path);
  auto fb = access::parse_origin(config::facebook_url());
  return fb && fb->scheme == "https" && fb->host.starts_with("www.") && o->host == fb->host;
}

Json app_version(AppState&, const cmd::None&) { return Json(config::version()); }

runtime::Task<Result<Json>> pick_files(AppState& s, cmd::PickFiles a) {
  auto filters = read_filters(a.filters);
  if (!filters) co_return err(filters.error());
  shell::DialogSpec spec;
  spec.folder = a.folder;
  // A folder pick yields single choice even when several were asked for.
  spec.multiple = a.multiple && !a.folder;
  spec.filters = std::move(*filters);
  if (a.title && !a.title->empty())
    spec.title = a.title->substr(0, kMaxTitle);
  else
    spec.title = a.folder ? "Chọn thư mục" : spec.multiple ? "Chọn các tệp" : "Chọn tệp";

  using Picked = std::optional<std::vector<std::string>>;
  auto ex = co_await asio::this_coro::executor;
  runtime::OneShot<Picked> slot(ex);
  shell::Shell& sh = s.shell;
  // The dialog is opened on the UI thread while this coroutine waits. The closure owns `spec`, and
  // its copy of `slot` delivers the result to the one awaited below.
  sh.post_ui([&sh, spec = std::move(spec), slot]() mutable {
    sh.pick(spec, [slot](Picked r) mutable { slot.set_value(std::move(r)); });
  });
  auto out = co_await slot.wait();
  if (out.index() == 1) co_return err(std::get<1>(out));
  Picked& picked = std::get<0>(out);
  // A cancelled dialog and an empty choice both answer null, not an empty list.
  if (!picked || picked->empty()) co_return Json(nullptr);
  Json paths = Json::array();
  for (const std::string& p : *picked) {
    // This grant is what lets `open_path` and `reveal_path` accept the file later.
    s.opener_paths.grant(std::filesystem::path(p));
    paths.push_back(p);
  }
  co_return paths;
}

runtime::Task<Result<void>> open_url(AppState& s, cmd::Url a) {
  if (!url_in_scope(a.url)) {
    log()->warn("opener: refused an address outside its scope");
    co_return err(kUrlRefused);
  }
  co_return s.shell.open_url(a.url);
}

runtime::Task<Result<void>> open_path(AppState& s, cmd::Path a) {
  if (auto r = check_path(s, a.path); !r) co_return r;
  co_return s.shell.open_path(a.path);
}

runtime::Task<Result<void>> reveal_path(AppState& s, cmd::Path a) {
  if (auto r = check_path(s, a.path); !r) co_return r;
  co_return s.shell.reveal_path(a.path);
}

Result<void> check_images(AppState&, const cmd::Paths& a) {
  if (auto refused = images::refusal(a.paths)) return err(std::move(refused->text));
  return {};
}

Result<void> copy_text(AppState& s, const cmd::Text& a) {
  // The limit is 1,048,576 bytes, not characters, so accented text reaches it sooner.
  if (a.text.size() > kMaxClipboard) return err("Nội dung quá dài để sao chép");
  return s.shell.clipboard_set_text(a.text);
}

}  // namespace app::shell_cmd
