// The command table against the published command surface: names, order,
// where each runs, argument keys with their types, and the routing of a call.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/access.h"
#include "app/commands.h"
#include "commands_fixture.h"

using app::Runs;
using app_test::CommandFixture;
using app_test::ui_caller;
using app_test::zalo_caller;
using shell::Json;

namespace {

// One expected row of the command list. Rows are compared by index, so a new command must be put
// at the same position here as in the app, and the totals in MatchesTheCommandSurface raised with
// it.
struct Expected {
  const char* name;
  Runs runs;
  bool in_table;
  // Must equal the output of signature() character for character, including the ", " between
  // arguments and type names of two words such as "text list".
  const char* args;  // "key type" in decoding order; "?" marks an optional key
};

constexpr Runs U = Runs::Ui;
constexpr Runs T = Runs::Task;

// clang-format off
const Expected kTable[] = {
    {"check_update", T, false, ""},
    {"install_update", T, false, ""},
    {"app_settings", U, false, ""},
    {"save_app_settings", U, false, "settings record"},
    {"account_settings", T, false, "accountId text"},
    {"save_account_settings", T, false, "accountId text, settings record"},
    {"app_version", U, false, ""},
    {"ui_shown", U, false, ""},
    {"pick_files", T, false, "title? text, folder boolean, multiple boolean, filters any"},
    {"open_url", T, false, "url text"},
    {"open_path", T, false, "path text"},
    {"reveal_path", T, false, "path text"},
    {"copy_text", U, false, "text text"},
    {"check_images", T, false, "paths text list"},
    {"list_accounts", U, false, ""},
    {"add_account", T, false, "name? text, kind? text"},
    {"rename_account", U, false, "id text, name text"},
    {"remove_account", T, false, "id text"},
    {"account_overview", U, true, "accountId text"},
    {"bridge_event", U, true, "kind text, payload any, token? text"},
    {"bridge_result", U, true, "id text, ok boolean, data any, token? text, pressed? boolean"},
    {"bridge_pressing", T, false, "id text, token? text"},
    {"zalo_status", T, false, "accountId text"},
    {"zalo_call", T, false, "accountId text, method text, params? any, timeoutMs? unsigned"},
    {"queue_snapshot", U, true, ""},
    {"set_zalo_viewport", T, false, "accountId text, x number, y number, w number, h number, visible boolean"},
    {"open_zalo", T, false, "accountId text"},
    {"close_zalo", T, false, "accountId text"},
    {"reload_account_window", T, false, "accountId text"},
    {"add_jobs", T, false, "accountId text, targets targets, text text, runAt? integer, gapSecs? integer, "
                          "images? text list, repeat? integer, repeatEverySecs? integer, roundStarts? integer list, "
                          "splitImages? boolean, batchName? text, requestKey? text"},
    {"scheduler_info", U, false, "accountId text"},
    {"render_preview", U, false, "text text, name text"},
    {"list_templates", U, false, "accountId text"},
    {"save_template", U, false, "accountId text, id? text, name text, text text, images? text list, splitImages? boolean"},
    {"delete_template", U, false, "id text"},
    {"list_batches", U, false, "accountId? text, limit? integer"},
    {"rename_batch", U, false, "id text, name text"},
    {"cancel_batch", T, false, "id text"},
    {"retry_batch", T, false, "id text, pressed? boolean"},
    {"delete_batch", T, false, "id text"},
    {"list_jobs", U, false, "accountId? text, batchId? text, limit? integer"},
    {"run_jobs_now", T, false, "ids text list"},
    {"cancel_job", U, false, "id text"},
    {"delete_job", U, false, "id text"},
    {"delete_jobs", T, false, "ids text list"},
    {"clear_jobs", T, false, "accountId? text, status? text"},
    {"list_contacts", U, false, "accountId text, kind? text"},
    {"sync_contacts", T, false, "accountId text"},
    {"refresh_threads", T, false, "accountId text"},
    {"set_contacts_tag", U, false, "accountId text, ids text list, tag text, add boolean"},
    {"set_contacts_excluded", U, false, "accountId text, ids text list, excluded boolean"},
    {"list_auto_replies", U, false, "accountId text"},
    {"save_auto_reply", U, false, "accountId text, id? text, keywords text, matchMode text, scope text, reply text, "
                                  "cooldownSecs? integer, enabled? boolean"},
    {"delete_auto_reply", U, false, "id text"},
    {"auto_reply_log", U, false, "accountId text, limit? integer"},
    {"list_thread_autoreply", U, false, "accountId text"},
    {"clear_thread_autoreply", U, true, "accountId text, targetId text"},
    {"friend_list", U, false, "accountId text"},
    {"friend_settings", U, false, "accountId text"},
    {"friend_save_settings", U, false, "accountId text, settings record"},
    {"friend_preview_message", U, false, "accountId text, template text"},
    {"friend_import", T, false, "accountId text, path text, groupId? text, groupName? text"},
    {"friend_import_phones", T, false, "accountId text, path text"},
    {"import_member_targets", T, false, "path text"},
    {"import_phone_targets", T, false, "path text"},
    {"friend_requeue", T, false, "ids text list"},
    {"friend_delete", T, false, "ids text list"},
    {"friend_send_now", T, false, "id text"},
    {"friend_recall_now", T, false, "id text"},
    {"friend_check_accepted", T, false, "accountId text"},
    {"friend_recall_tool_sent", T, false, "accountId text"},
    {"friend_recall_all_zalo", T, false, "accountId text"},
    {"friend_bulk_cancel", T, false, "accountId text"},
    {"list_group_members", T, false, "accountId text, groupId text, groupName text"},
    {"export_group_members", T, false, "accountId text, targetId text, targetName text, outDir text, withIds? boolean"},
    {"cancel_members_export", T, false, "accountId text"},
    {"export_conversation", T, false, "accountId text, targetId text, targetName text, outDir text, "
                                      "maxMessages? integer, withImages? boolean"},
    {"cancel_export", U, false, ""},
    {"facebook_user_agents", U, true, ""},
    {"facebook_sites", U, true, ""},
    {"fb_list_groups", U, false, "accountId text"},
    {"fb_sync_groups", T, false, "accountId text"},
    {"fb_search_groups", T, false, "accountId text, keyword text, limit? integer"},
    {"fb_add_groups", U, false, "accountId text, groups groups"},
    {"fb_enrich_groups", T, false, "accountId text, ids text list"},
    {"fb_leave_group", T, false, "accountId text, groupId text, dryRun? boolean"},
    {"fb_delete_group", U, true, "accountId text, id text"},
    {"fb_import_groups", T, false, "accountId text, path text"},
    {"fb_export_groups", U, false, "accountId text, outDir text"},
    {"fb_list_profiles", T, false, "accountId text"},
    {"fb_switch_profile", T, false, "accountId text, name text"},
    {"fb_list_posts", U, false, "accountId text, limit? integer"},
    {"fb_schedule_posts", U, false, "accountId text, groupIds text list, text text, images text list, "
                                    "startAt? integer, gapMin? integer, jitterMin? integer"},
    {"fb_create_post", T, false, "accountId text, groupId text, text text, images text list, dryRun? boolean"},
    {"fb_post_now", U, false, "id text"},
    {"fb_cancel_post", U, false, "id text"},
    {"fb_delete_post", U, false, "id text"},
    {"fb_scheduler_info", U, false, "accountId text"},
};
// clang-format on

std::string signature(const app::CommandInfo& c) {
  // Rebuilds the notation of kTable from a row. For list_jobs the three optional arguments give
  // "accountId? text, batchId? text, limit? integer"; a row without arguments gives an empty
  // string.
  std::string out;
  for (const auto& a : c.args) {
    if (!out.empty()) out += ", ";
    out += a.key + (a.optional ? "? " : " ") + std::string(app::arg_type_name(a.type));
  }
  return out;
}

// A value of the argument's type that decodes.
Json valid_value(app::ArgType t) {
  // EachRowRunsWhereTheTableSays needs each of these values to decode, and
  // RowsWithoutTheirSubsystemSaySo needs decoding to pass so that it sees the later error. A new
  // ArgType needs a case here, or its arguments are sent as null.
  switch (t) {
    case app::ArgType::Text:
      return "x";
    case app::ArgType::Integer:
    case app::ArgType::Unsigned:
      // Small and not negative, so the same value serves the signed and the unsigned type.
      return 5;
    case app::ArgType::Number:
      return 1.5;
    case app::ArgType::Boolean:
      return true;
    case app::ArgType::Any:
      // A braced list of pairs that start with a string becomes an object, so this is {"k":1} and
      // not a nested array.
      return Json{{"k", 1}};
    case app::ArgType::Record:
      // A record without any keys has to decode too.
      return Json::object();
    case app::ArgType::TextList:
      // Json::array is spelled out because a nested brace list of two strings could be taken for a
      // key and its value.
      return Json::array({"a", "b"});
    case app::ArgType::IntegerList:
      return Json::array({1, 2});
    case app::ArgType::Targets:
      // The phone is left out, so this also shows that a target decodes with only an id and a
      // name.
      return Json::array({Json{{"id", "u1"}, {"name", "An"}}});
    case app::ArgType::Groups:
      // Here "joined" is left out, so a group has to decode without it.
      return Json::array({Json{{"fbId", "1"}, {"name", "G"}, {"url", "https://www.facebook.com/groups/1/"}}});
  }
  return nullptr;
}

// Fills in the optional arguments as well, so each declared key of a row goes through its decoder.
Json valid_args(const app::CommandInfo& c) {
  Json args = Json::object();
  for (const auto& a : c.args) args[a.key] = valid_value(a.type);
  return args;
}

}  // namespace

TEST(CommandTable, MatchesTheCommandSurface) {
  const auto& rows = app::command_list();
  // Has to stop the test on a mismatch: the loop below uses one index for both lists and would run
  // past the end of the shorter one.
  ASSERT_EQ(rows.size(), std::size(kTable));
  size_t ui = 0, tasks = 0, in_table = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kTable[i].name);
    EXPECT_EQ(rows[i].name, kTable[i].name);
    EXPECT_EQ(rows[i].runs, kTable[i].runs);
    EXPECT_EQ(rows[i].in_table, kTable[i].in_table);
    EXPECT_EQ(signature(rows[i]), kTable[i].args);
    (rows[i].runs == Runs::Ui ? ui : tasks)++;
    // The flag adds 0 or 1.
    in_table += rows[i].in_table;
  }
  // Fixed totals catch what the row-by-row comparison cannot: a command removed from both lists at
  // once would still match there. The UI and task counts add up to the whole, 47 + 51 = 98.
  EXPECT_EQ(rows.size(), 98u);
  EXPECT_EQ(ui, 47u);
  EXPECT_EQ(tasks, 51u);
  EXPECT_EQ(in_table, 8u);
}

TEST(CommandTable, LookupIsExact) {
  for (const auto& e : kTable) EXPECT_NE(app::find_command(e.name), nullptr) << e.name;
  // Near misses that a loose comparison would let through: another separator, other letter case,
  // spaces at either end, and a real name with its last letter missing or one letter too many.
  for (const char* name : {"add-jobs", "Add_jobs", "ADD_JOBS", "add_jobs ", " add_jobs", "add_job", "add_jobss",
                           "", "list_job", "cancel_jo", "friend_recall_tool_sentx"})
    EXPECT_EQ(app::find_command(name), nullptr) << name;
  // The shortest and longest names bound what is compared at all.
  EXPECT_NE(app::find_command("add_jobs"), nullptr);
  // This name has 23 characters and "add_jobs" has 8, so the lengths 7 and 24 tried next lie just
  // outside the range on either side.
  EXPECT_NE(app::find_command("friend_recall_tool_sent"), nullptr);
  EXPECT_EQ(app::find_command(std::string(7, 'a')), nullptr);
  EXPECT_EQ(app::find_command(std::string(24, 'a')), nullptr);
  // The length 9 keeps the NUL in the name. A comparison that stopped at the NUL, as C strings do,
  // would see "add_jobs" and find it.
  EXPECT_EQ(app::find_command(std::string("add_jobs\0", 9)), nullptr);
}

TEST(CommandTable, UnknownAndNearMissNamesAreRefused) {
  CommandFixture f;
  // Sent through the shell as the app's own page, so the refusal is about the name and not about
  // who is calling.
  for (const char* name : {"add-jobs", "Add_jobs", "nope", "add_jobs_"}) {
    auto a = f.call(name, Json{{"accountId", "a"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, std::string("Command ") + name + " not allowed by ACL");
  }
  // Past the access rules (the table alone) an unknown name is not found.
  std::promise<std::pair<bool, Json>> got;
  // Calls the table directly, without the shell. The same name that was refused by the access
  // rules above now gets the table's own, different error.
  app::dispatch(f.state, ui_caller(), "add-jobs", Json::object(),
                [&](bool ok, Json v) { got.set_value({ok, std::move(v)}); });
  // Waits for the answer, which is also what keeps the promise captured by reference alive until
  // the callback has used it.
  auto [ok, v] = got.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, "Command add-jobs not found");
}

// Every row decodes a full set of valid arguments and runs where the table
// says: a UI-thread row answers before the call returns, on the calling
// thread; a task row answers from a runtime thread.
TEST(CommandTable, EachRowRunsWhereTheTableSays) {
  // The stubbed handlers let all rows be called without doing their real work; what is tested is
  // decoding and the choice of thread.
  CommandFixture f(app::Handlers::Stubbed);
  const auto me = std::this_thread::get_id();
  for (const auto& c : app::command_list()) {
    SCOPED_TRACE(std::string(c.name));
    struct Got {
      bool ok;
      Json value;
      std::thread::id thread;
    };
    // Owned jointly with the callback: on a task row get() can return here while set_value is
    // still finishing on the runtime thread, and the promise must outlive that.
    auto p = std::make_shared<std::promise<Got>>();
    // Atomic because a task row's callback reads returned on a runtime thread while this thread
    // sets it.
    std::atomic<bool> answered_inline{false}, returned{false};
    // The page-bridge commands come from an account view on its site.
    shell::Caller caller = app::access::is_bridge_command(c.name) ? zalo_caller() : ui_caller();
    // The flags are captured by reference, so they must be used before set_value. Once that has
    // run, this thread may go on to the next row and the flags are gone.
    f.shell.send_async(caller, std::string(c.name), valid_args(c), [&, p](bool ok, Json v) {
      if (!returned) answered_inline = true;
      p->set_value(Got{ok, std::move(v), std::this_thread::get_id()});
    });
    // Set only after send_async is back. A UI row has answered by then, so its callback saw false
    // and marked the answer as inline.
    returned = true;
    auto fut = p->get_future();
    // A row that does not answer fails here after five seconds instead of blocking the test in
    // get().
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Got g = fut.get();
    EXPECT_TRUE(g.ok) << g.value.dump();
    EXPECT_EQ(g.value, "stub");
    // Only UI rows are checked for an inline answer. A fast task may also answer before returned
    // is set, so for task rows the thread id is the one dependable sign.
    if (c.runs == Runs::Ui) {
      EXPECT_TRUE(answered_inline);
      EXPECT_EQ(g.thread, me);
    } else {
      EXPECT_NE(g.thread, me);
    }
  }
}

// A row whose subsystem is not built yet says so, after decoding its arguments.
TEST(CommandTable, RowsWithoutTheirSubsystemSaySo) {
  // Uses the real handlers, the fixture's default, since the stubbed ones would answer "stub" for
  // these rows.
  CommandFixture f;
  size_t unbuilt = 0;
  for (const auto& c : app::command_list()) {
    // Built rows are skipped without being called, as their real handlers would run.
    if (c.built) continue;
    ++unbuilt;
    SCOPED_TRACE(std::string(c.name));
    shell::Caller caller = app::access::is_bridge_command(c.name) ? zalo_caller() : ui_caller();
    // The arguments have to be valid: decoding comes first, and an argument error would hide the
    // text this test looks for.
    auto a = f.shell.send(caller, std::string(c.name), valid_args(c));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, app::unsupported_text(c.name));
  }
  // Pins the wording itself; the loop only compares the answer with the same function.
  EXPECT_EQ(app::unsupported_text("list_jobs"), "Chưa hỗ trợ: list_jobs");
  // The one row the table answers itself is always built.
  EXPECT_TRUE(app::find_command("facebook_user_agents")->built);
  // At most 93 rows may be unbuilt, so at least 5 of the 98 have to be built.
  EXPECT_LT(unbuilt, 94u);
}

// Covers both routes: zalo_call is a task row and rename_batch a UI row, and a missing required
// key must be reported in the same wording by each. The optional keys zalo_call also lacks are not
// complained about.
TEST(CommandTable, ArgumentErrorsComeBeforeTheCommand) {
  CommandFixture f;
  // A task row decodes inside its task and answers the argument error from there.
  auto a = f.call("zalo_call", Json{{"method", "ping"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value,
            "invalid args `accountId` for command `zalo_call`: command zalo_call missing required key accountId");
  auto b = f.call("rename_batch", Json{{"id", "b1"}});
  EXPECT_EQ(b.value, "invalid args `name` for command `rename_batch`: command rename_batch missing required key name");
}

TEST(CommandTable, FacebookUserAgentsAnswersTheFourPresets) {
  CommandFixture f;
  // Parsed and dumped again before comparing, so the line breaks and indentation of this literal
  // do not matter.
  const Json expected = Json::parse(R"json([
    {"key":"desktop","label":"Máy tính (giao diện Facebook đầy đủ, khuyến nghị)"},
    {"key":"android4","label":"Điện thoại Android cũ (bản lite Bloks sau đăng nhập, chỉ để thử)"},
    {"key":"kaios","label":"Điện thoại KaiOS (bản lite, Facebook báo không hỗ trợ)"},
    {"key":"iphone","label":"iPhone (Facebook vẫn trả bản lite Bloks)"}])json");
  // The row declares no arguments, so whatever is sent must be ignored: an empty object, null
  // instead of an object, and keys the row does not know with values of odd types.
  for (const Json& args : {Json::object(), Json(nullptr), Json{{"accountId", 5}, {"x", Json::array()}}}) {
    auto a = f.call("facebook_user_agents", args);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value.dump(), expected.dump());  // key order too
  }
}

// The sites the account windows open, as origins: a loopback fixture named in
// the environment (its path and query dropped), else the real hosts; any other
// address in the environment is not a site.
TEST(CommandTable, FacebookSitesAnswersTheConfiguredOrigins) {
  // One state of the two environment variables and the exact JSON text expected for it.
  struct Case {
    const char* desktop;  // VIREOLAN_FACEBOOK_URL, null: unset
    const char* mobile;   // VIREOLAN_FACEBOOK_MOBILE_URL, null: unset
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, R"({"desktop":"https://www.facebook.com","mobile":"https://m.facebook.com"})"},
      {"http://127.0.0.1:41234/?scenario=posting", "http://127.0.0.1:41235/m/",
       R"({"desktop":"http://127.0.0.1:41234","mobile":"http://127.0.0.1:41235"})"},
      {"https://evil.example/", "http://192.168.1.5:8080/",
       R"({"desktop":"https://www.facebook.com","mobile":"https://m.facebook.com"})"},
  };
  // One fixture serves all cases, so the addresses must be taken from the environment at each
  // call; a value remembered from the first case would fail the second.
  CommandFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Null removes the variable instead of leaving it alone, so a value already set in the shell
    // that runs the tests cannot reach the first case. The 1 makes setenv replace an existing
    // value.
    auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
    set("VIREOLAN_FACEBOOK_URL", c.desktop);
    set("VIREOLAN_FACEBOOK_MOBILE_URL", c.mobile);
    // The answer is complete when call returns, so the variables can be removed right after it.
    auto a = f.call("facebook_sites", Json::object());
    ::unsetenv("VIREOLAN_FACEBOOK_URL");
    ::unsetenv("VIREOLAN_FACEBOOK_MOBILE_URL");
    // Comes after the variables are removed: a failed ASSERT leaves the test at once and would
    // otherwise pass them on to later tests in the same process.
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value.dump(), c.expected);
  }
}
