// A synchronisation of a large account, core side: 10,000 contacts and 2,000
// conversations answered at once by a fake page, through the whole
// sync_contacts (window, page calls, strict reading, the replacement in one
// transaction, the marker, the conversation update, the final listing), on a
// database file with write-ahead logging as the app opens it. Prints the
// median of several runs and where the time goes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

#include "bridge/app_state.h"
#include "bridge/bridge.h"
#include "contacts/contacts.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/db.h"
#include "store/queries_accounts.h"
#include "store/queries_contacts.h"
#include "store/schema.h"
#include "support/fake_page.h"
#include "support/fake_shell.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kContacts = 10'000;
// Conversations in the page's list, not threads of execution.
constexpr int kThreads = 2'000;
// Odd, so that median() returns the true middle sample: index 4 of 9 after sorting.
constexpr int kRuns = 9;

// Ends the whole process with status 1 on failure, so the steps after a check can rely on its
// result.
void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Every tenth entry is a group, the others are friends: i = 10 gives the group "g6100000000010", i
// = 11 the friend "5100000000011". Every 97th is hidden, starting with i = 0, which is therefore a
// hidden group.
Json page_contacts() {
  Json out = Json::array();
  for (int i = 0; i < kContacts; ++i) {
    const bool group = i % 10 == 0;
    const std::string id = (group ? "g6" : "5") + std::to_string(100000000000LL + i);
    out.push_back(Json{{"id", id},
                       {"kind", group ? "group" : "friend"},
                       {"name", (group ? "Nhóm khách " : "Khách hàng Nguyễn ") + std::to_string(i)},
                       {"avatar", "https://s120-ava-talk.zadn.vn/a/" + id + ".jpg"},
                       {"hidden", i % 97 == 0},
                       {"source", i % 97 == 0 ? "hidden" : "dom"}});
  }
  return out;
}

Json page_threads() {
  Json out = Json::array();
  for (int i = 0; i < kThreads; ++i) {
    // Built to match the friend ids of page_contacts: i = 1 gives "5100000000004", which is
    // contact 4. Where i ends in 3 the number is a multiple of ten (i = 3 gives 10), which
    // page_contacts uses for a group with another prefix, so those conversations match no contact
    // either. Changing the id scheme in one function means changing it in the other.
    const std::string id = "5" + std::to_string(100000000000LL + i * 3 + 1);
    out.push_back(Json{{"id", i % 50 == 0 ? "7" + std::to_string(i) : id},  // a few only in the conversation list
                       {"kind", "friend"},
                       {"name", "Khách hàng Nguyễn " + std::to_string(i * 3 + 1)},
                       {"avatar", nullptr},
                       {"pinned", i < 5},
                       {"unread", i % 7},
                       {"lastMsgAt", 1736000000 + i}});
  }
  return out;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vireolan-bench-contacts-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  testing_support::FakeShell shell(dir);
  runtime::Runtime rt(1);
  // The app's time comes from this clock, while the measurements use steady_clock directly, so the
  // two don't affect each other.
  runtime::VirtualClock clock(1736062200LL * 1000);
  runtime::SeededRandom random(1);
  auto opened = db::open_file(dir / db::kFileName);
  must(opened.ok(), "open");
  AppState app(shell, rt, clock, random, std::move(**opened));
  {
    // The inner scope gives the database back before the first synchronisation needs it.
    auto l = app.db();
    must(db::ensure_schema(l.db).ok(), "schema");
    db::Account a;
    a.id = "A";
    a.name = "A";
    a.kind = "zalo";
    a.status = "logged_in";
    must(db::insert_account(l.db, a).ok(), "account");
  }
  shell::ViewSpec v;
  v.label = "zalo-A";
  v.url = "https://chat.zalo.me/";
  must(shell.create_view(v).ok(), "view");

  const Json contacts = page_contacts();
  const Json threads = page_threads();
  shell.set_command_handler([&](const shell::Caller& c, const std::string& cmd, Json args, shell::Reply reply) {
    if (cmd == "bridge_result")
      reply(true, bridge::bridge_result(app.bridge, c, args));
    else
      reply(false, "unknown command");
  });
  shell.on_evaluate = [&](const std::string& label, const std::string& script) {
    auto call = testing_support::parse_call(label, script);
    if (!call) return;
    // Any method other than "contacts" is answered with the conversation list, so a new page call
    // added to the synchronisation would get that list too.
    testing_support::answer_call(shell, *call, true, call->method == "contacts" ? contacts : threads);
  };

  std::vector<double> whole, parse_c, parse_t, replace, update, list;
  size_t listed = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::promise<Result<std::vector<db::Contact>>> p;
    auto f = p.get_future();
    auto t = std::chrono::steady_clock::now();
    // The lambda captures nothing and takes what it needs as parameters: the closure is a
    // temporary that is gone while the coroutine still runs, whereas parameters live in the
    // coroutine's frame. `app` and `p` are references, kept valid by the f.get() below.
    runtime::spawn(rt.executor(), [](AppState& a, std::promise<Result<std::vector<db::Contact>>>& out)
                                      -> runtime::Task<void> { out.set_value(co_await contacts::sync_contacts(a, "A")); }(
                                      app, p));
    auto got = f.get();
    whole.push_back(ms_since(t));
    // The message is worked out even when the check passes, hence the second test of ok() before
    // error() is touched.
    must(got.ok(), got.ok() ? "" : got.error());
    listed = got->size();

    // The same steps one by one, for the breakdown.
    t = std::chrono::steady_clock::now();
    auto rc = contacts::read_contacts(contacts);
    parse_c.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    auto rt_ = contacts::read_threads(threads);
    parse_t.push_back(ms_since(t));
    std::vector<db::Contact> rows;
    // Turning the parsed entries into rows falls between two timings, so it shows in no line of
    // the breakdown and the parts need not add up to the whole.
    for (auto& r : *rc) rows.push_back(contacts::to_contact("A", std::move(r)));
    std::vector<db::ThreadInfo> ths;
    for (auto& r : *rt_) ths.push_back(contacts::to_thread(std::move(r)));
    // Held until the end of this iteration, so the three store steps run without giving the
    // database up, and it is free again when the next round's sync_contacts starts.
    auto l = app.db();
    t = std::chrono::steady_clock::now();
    // Replaces the rows that the synchronisation above has just stored, so this is timed on a full
    // table. Only the first whole run meets an empty one, and the median keeps that run from
    // setting the result.
    must(db::replace_contacts(l.db, "A", rows).ok(), "replace");
    replace.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    must(db::update_threads(l.db, "A", ths).ok(), "update");
    update.push_back(ms_since(t));
    t = std::chrono::steady_clock::now();
    must(db::list_contacts(l.db, "A", std::nullopt).ok(), "list");
    list.push_back(ms_since(t));
  }
  // Stops the runtime before its database directory is deleted.
  rt.stop();
  fs::remove_all(dir);

  std::printf("contact synchronisation, %d contacts and %d conversations from a fake page (%zu listed after):\n",
              kContacts, kThreads, listed);
  std::printf("  sync_contacts, whole                     %8.1f ms   (target <= 200 ms)\n", median(whole));
  std::printf("    reading the contacts answer             %8.1f ms\n", median(parse_c));
  std::printf("    reading the conversations answer        %8.1f ms\n", median(parse_t));
  std::printf("    replacement, one transaction            %8.1f ms\n", median(replace));
  std::printf("    conversation update, one transaction    %8.1f ms\n", median(update));
  std::printf("    final listing with tags                 %8.1f ms\n", median(list));
  return 0;
}
