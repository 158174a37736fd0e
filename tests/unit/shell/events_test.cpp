// The event catalogue: each event's name and payload as the front end gets it.
#include <stdexcept>

#include <gtest/gtest.h>

#include "shell/events.h"
#include "support/fake_shell.h"

using shell::Json;

namespace {

// One expected emit. The payload is matched as text against dump(), so a moved key or a changed
// number format fails the test even when the JSON means the same.
struct Sent {
  const char* name;
  const char* payload;  // compact JSON, keys in order
};

}  // namespace

// The calls below and the expected table run in parallel: the n-th call must produce the n-th row.
// A new event needs a call here and a row at the same position.
TEST(Events, NamesAndPayloads) {
  testing_support::FakeShell sh;
  events::accounts_changed(sh);
  events::app_settings_changed(sh);
  events::auto_reply(sh, "a1", "Nhóm A");
  events::bridge_event(sh, "a1", "status", Json{{"loggedIn", true}}, 1700000000);
  events::contacts_changed(sh, "a1", 12, 3, true);
  events::export_progress(sh, "a1", "load", 0, 0, std::string("Cửa sổ Zalo đang bận"));
  events::export_progress(sh, "a1", "images", 2, 9, std::nullopt);
  events::facebook_checkpoint(sh, "f1");
  events::fb_enrich_progress(sh, "f1", 1, 4, "Nhóm B");
  events::fb_groups_changed(sh, "f1");
  // An absent account is sent in two ways: fb-posts-changed leaves the key out and gives {}, while
  // settings-changed below keeps it as "accountId":null. The front end can tell these apart, so
  // both forms are pinned.
  events::fb_posts_changed(sh, std::string("f1"));
  events::fb_posts_changed(sh, std::nullopt);
  events::friends_bulk(sh, "a1", "tool", 3, 10, true, std::nullopt);
  events::friends_changed(sh);
  events::jobs_changed(sh);
  events::settings_changed(sh, std::string("a1"));
  events::settings_changed(sh, std::nullopt);
  events::thread_autoreply(sh, "a1");
  events::update_available(sh, Json{{"version", "1.2.0"}, {"current", "1.1.0"}, {"notes", nullptr}, {"date", nullptr}});
  events::update_progress(sh, 4096, std::nullopt);
  events::update_progress(sh, 4096, uint64_t{10000});
  events::window_busy(sh, "a1", true, "Đang gửi tin");
  events::zalo_export(sh, "a1", "t1", "Bạn B");

  // A bare "null" is the dump of a JSON null, the payload of events that carry no data.
  const Sent expected[] = {
      {"accounts-changed", "null"},
      {"app-settings-changed", "null"},
      {"auto-reply", R"({"accountId":"a1","target":"Nhóm A"})"},
      {"bridge-event", R"({"accountId":"a1","kind":"status","payload":{"loggedIn":true},"t":1700000000})"},
      {"contacts-changed", R"({"accountId":"a1","friends":12,"groups":3,"auto":true})"},
      {"export-progress", R"({"phase":"load","done":0,"total":0,"note":"Cửa sổ Zalo đang bận","accountId":"a1"})"},
      {"export-progress", R"({"phase":"images","done":2,"total":9,"note":null,"accountId":"a1"})"},
      {"facebook-checkpoint", R"({"accountId":"f1"})"},
      {"fb-enrich-progress", R"({"accountId":"f1","done":1,"total":4,"name":"Nhóm B"})"},
      {"fb-groups-changed", R"({"accountId":"f1"})"},
      {"fb-posts-changed", R"({"accountId":"f1"})"},
      {"fb-posts-changed", R"({})"},
      {"friends-bulk", R"({"accountId":"a1","kind":"tool","done":3,"total":10,"running":true,"note":null})"},
      {"friends-changed", "null"},
      {"jobs-changed", "null"},
      {"settings-changed", R"({"accountId":"a1"})"},
      {"settings-changed", R"({"accountId":null})"},
      {"thread-autoreply", R"({"accountId":"a1"})"},
      {"update-available", R"({"version":"1.2.0","current":"1.1.0","notes":null,"date":null})"},
      {"update-progress", R"({"downloaded":4096,"total":null})"},
      {"update-progress", R"({"downloaded":4096,"total":10000})"},
      {"window-busy", R"({"accountId":"a1","busy":true,"note":"Đang gửi tin"})"},
      {"zalo-export", R"({"accountId":"a1","targetId":"t1","name":"Bạn B"})"},
  };
  std::lock_guard lk(sh.mu);
  // Stops the test on a count mismatch, because the loop indexes both lists by the same i and
  // would run past the shorter one.
  ASSERT_EQ(sh.events.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(sh.events[i].name, expected[i].name);
    EXPECT_EQ(sh.events[i].payload.dump(), expected[i].payload) << expected[i].name;
  }
  // Every catalogue name was sent at least once.
  for (auto name : events::NAMES) {
    // Ties the catalogue to this test: a name added to NAMES without a call above is reported
    // here, even though the table comparison still passes.
    bool seen = false;
    for (const auto& e : sh.events) seen = seen || e.name == name;
    EXPECT_TRUE(seen) << name;
  }
}

namespace {
// Stands in for a shell whose view can no longer take events: each emit throws.
class BrokenShell : public testing_support::FakeShell {
 public:
  void emit(const std::string&, const Json&) override { throw std::runtime_error("view gone"); }
};
}  // namespace

// Callers need no try block around an event. The exception from emit must stop inside the events
// functions, both for one without data and for one that builds a payload.
TEST(Events, FailureToEmitIsIgnored) {
  BrokenShell sh;
  EXPECT_NO_THROW(events::jobs_changed(sh));
  EXPECT_NO_THROW(events::window_busy(sh, "a1", false, ""));
}
