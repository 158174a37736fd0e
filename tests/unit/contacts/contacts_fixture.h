#pragma once
// The accounts fixture (AppState over FakeShell, in-memory store, virtual
// clock, fake page) with a page that answers each method its own way:
// a JSON answer, a failure text, or silence.
#include <map>
#include <optional>

#include "settings/settings.h"
#include "store/queries_contacts.h"
#include "unit/bridge/accounts_fixture.h"

namespace contacts_test {

using accounts_test::Json;
using testing_support::PageCall;
using namespace std::chrono_literals;

struct PageReply {
  enum class Kind { Ok, Fail, Silent } kind = Kind::Ok;
  Json data;
  static PageReply ok(Json d) { return {Kind::Ok, std::move(d)}; }
  static PageReply fail(std::string text) { return {Kind::Fail, Json(std::move(text))}; }
  static PageReply silent() { return {Kind::Silent, nullptr}; }
};

class PageFixture : public accounts_test::AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    std::lock_guard lk(mu);
    page = [this](const PageCall& c) { answer(c); };
  }

  // How the page answers `method` from now on (replies queued with then() go first).
  void on(const std::string& method, PageReply r) {
    std::lock_guard lk(replies_mu_);
    replies_[method] = std::move(r);
  }
  // One answer for the next call of `method` only.
  void then(const std::string& method, PageReply r) {
    std::lock_guard lk(replies_mu_);
    once_[method].push_back(std::move(r));
  }
  // A call left unanswered, answered now.
  void answer_held(const PageCall& c, PageReply r) {
    testing_support::answer_call(shell, c, r.kind == PageReply::Kind::Ok, r.data);
  }

  // A Zalo account with its window open.
  void open_account(const std::string& id) {
    add(id);
    shell::ViewSpec v;
    v.label = "zalo-" + id;
    v.url = "https://chat.zalo.me/";
    ASSERT_TRUE(shell.create_view(v).ok());
  }
  void set_pin(const std::string& account, const std::string& pin) {
    std::lock_guard lk(shell.mu);
    shell.secrets[{settings::kPinService, account}] = pin;
  }
  std::vector<PageCall> calls_of(const std::string& method) {
    std::vector<PageCall> out;
    for (auto& c : seen_calls())
      if (c.method == method) out.push_back(c);
    return out;
  }
  std::vector<db::Contact> stored(const std::string& account) {
    auto lk = state.db();
    auto r = db::list_contacts(lk.db, account, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : std::vector<db::Contact>{};
  }
  std::optional<std::string> kv(const std::string& key) {
    auto lk = state.db();
    auto r = db::kv_get(lk.db, key);
    return r ? *r : std::nullopt;
  }
  void exec(const std::string& sql) {
    auto lk = state.db();
    lk.db.exec(sql);
  }

 private:
  void answer(const PageCall& c) {
    PageReply r = PageReply::fail("no answer set for " + c.method);
    {
      std::lock_guard lk(replies_mu_);
      if (auto q = once_.find(c.method); q != once_.end() && !q->second.empty()) {
        r = std::move(q->second.front());
        q->second.erase(q->second.begin());
      } else if (auto it = replies_.find(c.method); it != replies_.end()) {
        r = it->second;
      }
    }
    if (r.kind == PageReply::Kind::Silent) return;
    answer_held(c, r);
  }

  std::mutex replies_mu_;
  std::map<std::string, PageReply> replies_;
  std::map<std::string, std::vector<PageReply>> once_;
};

}  // namespace contacts_test
