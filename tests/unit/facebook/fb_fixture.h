#pragma once
// A Facebook account with its window open on the configured Facebook site, a
// page that answers each method its own way (contacts' page fixture), the
// window queue's listener attached as the program attaches it, and the
// virtual instant of every page call.
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "bridge/windows.h"
#include "settings/desktop.h"
#include "store/queries_accounts.h"
#include "store/queries_facebook.h"
#include "unit/contacts/contacts_fixture.h"

namespace facebook_test {

using contacts_test::PageReply;
using accounts_test::Json;
using testing_support::PageCall;
using namespace std::chrono_literals;

// A page status as the bridge script reports it.
inline Json page_status(Json extra = Json::object()) {
  Json s = {{"url", "https://www.facebook.com/"},
            {"readyState", "complete"},
            {"loggedIn", true},
            {"loginPage", false},
            {"checkpoint", false},
            {"blocked", false},
            {"fbName", "Lan Anh"},
            {"fbAvatar", "https://cdn.example/a.jpg"},
            {"fbProfileUrl", "https://www.facebook.com/me/"},
            {"fbProfileId", "1001"},
            {"fbProfileKind", "personal"}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

class FbFixture : public contacts_test::PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    state.queue.attach([this](const std::string& id, bool busy, const std::string& note) {
      bridge::notify_busy(state, id, busy, note);
    });
    std::lock_guard lk(mu);
    auto inner = page;
    page = [this, inner](const PageCall& c) {
      {
        std::lock_guard tl(times_mu);
        times.emplace_back(c.method, clock.now_ms());
      }
      inner(c);
    };
  }

  void TearDown() override {
    PageFixture::TearDown();
    // A notification of a task that ended last must not reach a shell that is gone.
    desktop::wait_notifications();
  }

  // A Facebook account, its window open unless asked otherwise.
  db::Account fb_account(const std::string& id, bool open = true) {
    db::Account a = add(id, "facebook");
    if (open) {
      shell::ViewSpec v;
      v.label = "zalo-" + id;
      v.url = config::facebook_url();
      EXPECT_TRUE(shell.create_view(v).ok());
    }
    return a;
  }
  std::optional<db::Account> account(const std::string& id) {
    auto lk = state.db();
    auto r = db::get_account(lk.db, id);
    return r ? *r : std::nullopt;
  }
  // Virtual instants (ms) of the calls of one method, relative to `from`.
  std::vector<int64_t> call_times(const std::string& method, int64_t from) {
    std::lock_guard lk(times_mu);
    std::vector<int64_t> out;
    for (auto& [m, t] : times)
      if (m == method) out.push_back(t - from);
    return out;
  }
  size_t count_events(const std::string& name) { return shell.events_named(name).size(); }

  std::mutex times_mu;
  std::vector<std::pair<std::string, int64_t>> times;
};

}  // namespace facebook_test
