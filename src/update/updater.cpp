/*
 * Runs self-update on top of the service: find_update asks for a release and turns failures into
 * text for the user, and the other coroutines build on it. The background loop and check_update
 * announce a found release as an event, while install_update looks for it afresh, installs it and
 * restarts the application. A Found has two levels, an error or a pointer, and the pointer is null
 * when nothing newer exists, so both are tested before use.
 */
#include "update/updater.h"

#include <fmt/format.h>

#include "base/config.h"
#include "shell/events.h"
#include "update/log.h"

namespace updater {

nlohmann::ordered_json to_json(const UpdateInfo& i) {
  nlohmann::ordered_json j;
  j["version"] = i.version;
  j["current"] = i.current;
  j["notes"] = i.notes ? nlohmann::ordered_json(*i.notes) : nlohmann::ordered_json(nullptr);
  j["date"] = i.date ? nlohmann::ordered_json(*i.date) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string current_version() {
  auto v = config::parse_version(config::version());
  return v ? v->to_string() : std::string(config::version());
}

runtime::Task<Found> find_update(AppState&) {
  auto svc = service();
  auto up = svc->updater();
  if (!up) co_return Found(err(up.error()));
  // The updater is destroyed when this coroutine ends, so the Update handed back must not depend
  // on it.
  Found found = co_await (*up)->check();
  if (found) co_return found;
  const std::string& e = found.error();
  if (e.find(kNoManifest) != std::string::npos) co_return Found(err(kNoManifestText));
  // Only the fixed prefix is cut off: kUnreachable followed by "timed out" becomes
  // kUnreachableText followed by "(timed out)".
  if (std::string_view(e).starts_with(kUnreachable))
    co_return Found(err(fmt::format("{} ({})", kUnreachableText, e.substr(std::string_view(kUnreachable).size()))));
  co_return Found(err(fmt::format("Kiểm tra bản mới thất bại: {}", e)));
}

UpdateInfo info(AppState&, const Update& u) {
  UpdateInfo i;
  i.version = u.version();
  i.current = current_version();
  i.notes = u.notes();
  if (auto d = u.date()) i.date = format_date(*d);
  return i;
}

runtime::Task<void> startup_check(AppState& app) {
  co_await app.clock.sleep(kFirstCheck);
  while (true) {
    try {
      Found found = co_await find_update(app);
      if (!found) {
        log()->warn("{}", found.error());
      } else if (!*found) {
        log()->info("no update");
      } else {
        log()->info("update available: {}", (*found)->version());
        events::update_available(app.shell, to_json(info(app, **found)));
      }
    } catch (const std::exception& e) {
      log()->warn("{}", e.what());
    }
    // Outside the handler because a coroutine cannot co_await in a catch block; a failed check
    // therefore waits as long as a successful one.
    co_await app.clock.sleep(kCheckEvery);
  }
}

// The task keeps only a reference, so app must outlive it.
void spawn_startup_check(AppState& app) { app.rt.spawn(startup_check(app), "update check"); }

runtime::Task<Result<nlohmann::ordered_json>> check_update(AppState& app) {
  Found found = co_await find_update(app);
  if (!found) co_return err(found.error());
  if (!*found) co_return nlohmann::ordered_json(nullptr);
  auto j = to_json(info(app, **found));
  events::update_available(app.shell, j);
  co_return j;
}

runtime::Task<Result<nlohmann::ordered_json>> install_update(AppState& app) {
  Found found = co_await find_update(app);
  if (!found) co_return err(found.error());
  if (!*found) co_return err(kNoUpdateText);
  // Pieces arrive one after another on the download's own thread.
  auto downloaded = std::make_shared<uint64_t>(0);
  shell::Shell& sh = app.shell;
  auto r = co_await (*found)->download_and_install([downloaded, &sh](uint64_t len, std::optional<uint64_t> total) {
    *downloaded += len;
    events::update_progress(sh, *downloaded, total);
  });
  if (!r) co_return err(fmt::format("cài bản mới: {}", r.error()));
  log()->info("update {} installed; restarting", (*found)->version());
  co_await app.clock.sleep(kShownBeforeRestart);
  app.shell.restart();
  // The restart replaces the process; still being here means it did not.
  co_await app.clock.sleep(kRestartWait);
  // Reached 31 seconds after the install at the earliest: 1 before the restart call and 30 after
  // it.
  co_return err("Đã cài bản mới nhưng không tự khởi động lại được; hãy đóng và mở lại ứng dụng");
}

}  // namespace updater
