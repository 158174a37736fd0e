// The sending rows of the command table reach their functions: arguments as
// the front end sends them, answers as it reads them.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "store/queries_accounts.h"
#include "store/schema.h"

namespace {

using shell::Json;

// Tests start from a stored schema and one logged-in account, "a1", which is the account their
// commands name. Commands go in by name with JSON arguments and come back as JSON, so argument
// reading and answer writing are tested along with the work itself.
class SendingRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lk = f.state.db();
    // ASSERT, not EXPECT: a fatal failure in SetUp makes gtest skip the test body, so no test runs
    // on a store without tables or account.
    ASSERT_TRUE(db::ensure_schema(lk.db).ok());
    db::Account a;
    a.id = "a1";
    a.name = "Zalo 1";
    a.kind = "zalo";
    a.status = "logged_in";
    a.createdAt = 1;
    ASSERT_TRUE(db::insert_account(lk.db, a).ok());
  }

  // gtest builds a new SendingRows for each test. The exact event and row counts below depend on
  // that.
  app_test::CommandFixture f;
};

// One press's key through the table: the repeat answers the same jobs.
TEST_F(SendingRows, ARequestKeyAnswersItsFirstBatch) {
  // One constant sent twice, so the two requests agree in their key, recipients and text.
  const Json keyed{{"accountId", "a1"}, {"targets", Json::array({Json{{"id", "u9"}, {"name", "Hoa"}}})},
                   {"text", "x"}, {"requestKey", "k1"}};
  auto once = f.call("add_jobs", keyed);
  auto twice = f.call("add_jobs", keyed);
  ASSERT_TRUE(twice.ok) << twice.value.dump();
  EXPECT_EQ(twice.value, once.value);
  // Two calls, one event: the repeat adds nothing and so announces nothing. Equal answers alone
  // would not prove that; this count and the single batch do.
  EXPECT_EQ(f.shell.events_named("jobs-changed").size(), 1u);
  EXPECT_EQ(f.call("list_batches", Json::object()).value.size(), 1u);
}

TEST_F(SendingRows, AddJobsAndTheJobCommands) {
  // A target may be an object or an array. In the object the unknown key "extra" is ignored; in
  // the array the position gives the field, so "g1" in third place becomes viaGroupId. The second
  // target brings no phone and answers null for it. A null gapSecs is accepted like an absent one.
  auto added = f.call("add_jobs", Json{{"accountId", "a1"},
                                       {"targets", Json::array({Json{{"id", "u1"}, {"name", "Lan"}, {"extra", 1}},
                                                                Json::array({"m2", "Minh", "g1", "Nhóm"})})},
                                       {"text", "Chào {name}"},
                                       {"runAt", 1000},
                                       {"gapSecs", nullptr},
                                       {"batchName", "Thử"}});
  ASSERT_TRUE(added.ok) << added.value.dump();
  ASSERT_EQ(added.value.size(), 2u);
  EXPECT_EQ(added.value[0]["targetId"], "u1");
  EXPECT_EQ(added.value[1]["viaGroupId"], "g1");
  EXPECT_EQ(added.value[1]["phone"], nullptr);
  EXPECT_EQ(added.value[0]["status"], "pending");
  // One event for the command, not one per job: two jobs were added.
  EXPECT_EQ(f.shell.events_named("jobs-changed").size(), 1u);

  // An empty recipient list is well-formed JSON, so the refusal is the sentence meant for the user
  // and not an "invalid args" text.
  auto refused = f.call("add_jobs", Json{{"accountId", "a1"}, {"targets", Json::array()}, {"text", "x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Chưa chọn người nhận");

  const std::string job = added.value[0]["id"];
  const std::string batch = added.value[0]["batchId"];
  const Json listed = f.call("list_jobs", Json{{"batchId", batch}}).value;
  EXPECT_EQ(listed.size(), 2u);
  // The answer is each job whole, in the form the listing gives.
  for (const Json& made : added.value) {
    // Matched by id, so the test does not depend on the order of the listing.
    auto same = std::find_if(listed.begin(), listed.end(), [&](const Json& j) { return j["id"] == made["id"]; });
    ASSERT_NE(same, listed.end()) << made.dump();
    // Compared as text because == on Json values takes 1 and 1.0 as equal, while their dumps
    // differ.
    EXPECT_EQ(made.dump(), same->dump());
  }
  auto batches = f.call("list_batches", Json::object());
  ASSERT_EQ(batches.value.size(), 1u);
  EXPECT_EQ(batches.value[0]["name"], "Thử");
  EXPECT_EQ(batches.value[0]["nextRunAt"], added.value[0]["runAt"]);
  // From here the answers are counts of jobs changed, and the steps build on each other. Of the
  // two jobs this cancels the first, which leaves one pending.
  EXPECT_EQ(f.call("cancel_job", Json{{"id", job}}).value, 1);
  EXPECT_EQ(f.call("run_jobs_now", Json{{"ids", Json::array({job})}}).value, 0);  // cancelled: never again
  // Answers 1, not 2: the job cancelled above is not counted again.
  EXPECT_EQ(f.call("cancel_batch", Json{{"id", batch}}).value, 1);
  // Both jobs are cancelled by now. A cancelled job is neither retried nor counted as maybe sent,
  // with or without the "pressed" flag.
  EXPECT_EQ(f.call("retry_batch", Json{{"id", batch}}).value, (Json{{"retried", 0}, {"maybeSent", 0}}));
  EXPECT_EQ(f.call("retry_batch", Json{{"id", batch}, {"pressed", true}}).value,
            (Json{{"retried", 0}, {"maybeSent", 0}}));
  auto renamed = f.call("rename_batch", Json{{"id", batch}, {"name", " Mới "}});
  EXPECT_TRUE(renamed.ok);
  // A command with nothing to report answers null on success.
  EXPECT_EQ(renamed.value, nullptr);
  EXPECT_EQ(f.call("rename_batch", Json{{"id", batch}, {"name", " "}}).value, "Tên chiến dịch không được trống");
  EXPECT_EQ(f.call("delete_job", Json{{"id", job}}).value, 1);
  // An unknown id is no error; it just adds nothing to the count.
  EXPECT_EQ(f.call("delete_jobs", Json{{"ids", Json::array({"nope"})}}).value, 0);
  // A null status means no filter, so the remaining cancelled job goes too. It is 1 because
  // delete_job already took the other.
  EXPECT_EQ(f.call("clear_jobs", Json{{"accountId", "a1"}, {"status", nullptr}}).value, 1);
  EXPECT_EQ(f.call("delete_batch", Json{{"id", batch}}).value, 0);
  // A negative limit is answered with a list and not refused as a bad argument.
  EXPECT_EQ(f.call("list_batches", Json{{"limit", -1}}).value, Json::array());
}

// The overlay's two rows: the overrides list and clearing one.
TEST_F(SendingRows, ThreadAutoReplyRows) {
  {
    // The inner block gives the store lock back before the first command, which needs the store
    // itself.
    auto lk = f.state.db();
    // Written straight into the table to fix the times and to get a row whose template id, "gone",
    // matches no template.
    lk.db.exec(
        "INSERT INTO thread_autoreply(account_id, target_id, target_name, mode, source, ref_id, updated_at) "
        "VALUES('a1', 'u1', 'Lan', 'off', '', '', 5), ('a1', 'u2', 'Minh', 'on', 'template', 'gone', 9)");
  }
  auto listed = f.call("list_thread_autoreply", Json{{"accountId", "a1"}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  // The latest change comes first: u2 at 9, then u1 at 5. The missing template shows as a "deleted
  // template" label and does not drop the row or fail the listing; the "off" row has an empty
  // label.
  EXPECT_EQ(listed.value.dump(),
            Json::array({Json{{"targetId", "u2"}, {"targetName", "Minh"}, {"mode", "on"}, {"label", "mẫu đã xoá"},
                              {"updatedAt", 9}},
                         Json{{"targetId", "u1"}, {"targetName", "Lan"}, {"mode", "off"}, {"label", ""},
                              {"updatedAt", 5}}})
                .dump());
  auto cleared = f.call("clear_thread_autoreply", Json{{"accountId", "a1"}, {"targetId", "u2"}});
  ASSERT_TRUE(cleared.ok) << cleared.value.dump();
  EXPECT_EQ(cleared.value, nullptr);
  EXPECT_EQ(f.call("list_thread_autoreply", Json{{"accountId", "a1"}}).value.size(), 1u);
  // Counted before the refused call below; listing the overrides sends no event, clearing one
  // does.
  EXPECT_EQ(f.shell.events_named("thread-autoreply").size(), 1u);
  EXPECT_FALSE(f.call("clear_thread_autoreply", Json{{"accountId", "a1"}}).ok);  // targetId is required
}

TEST_F(SendingRows, Templates) {
  // The name is stored without its outer spaces, " Chào " becoming "Chào", and the omitted
  // splitImages is answered as false.
  auto saved = f.call("save_template", Json{{"accountId", "a1"}, {"name", " Chào "}, {"text", "Chào {name}"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["name"], "Chào");
  EXPECT_EQ(saved.value["splitImages"], false);
  auto listed = f.call("list_templates", Json{{"accountId", "a1"}});
  ASSERT_EQ(listed.value.size(), 1u);
  // Saving answers the same record that the listing gives.
  EXPECT_EQ(listed.value[0], saved.value);
  EXPECT_EQ(f.call("render_preview", Json{{"text", "Chào {name}"}, {"name", "Lan"}}).value, "Chào Lan");
  EXPECT_EQ(f.call("save_template", Json{{"accountId", "a1"}, {"name", ""}, {"text", "x"}}).value,
            "Đặt tên cho mẫu tin");
  EXPECT_EQ(f.call("delete_template", Json{{"id", saved.value["id"]}}).value, 1);
}

}  // namespace

// A target whose id is given twice used to be taken with the last id; the
// message is refused with the argument error and nothing is added.
TEST_F(SendingRows, RepeatedKeyInATargetOrTheSettingsRecordIsRefused) {
  // Sent as raw text because a Json object holds a key once: the repeated "id" would be gone
  // before the command saw it.
  auto added = f.shell.send_text(
      app_test::ui_caller(),
      R"({"cmd":"add_jobs","args":{"accountId":"a1","targets":[{"id":"u1","id":"u2","name":"Lan"}],"text":"x"}})");
  EXPECT_FALSE(added.ok);
  EXPECT_EQ(added.value, "invalid args `targets` for command `add_jobs`: duplicate field `id`");
  // The refusal comes while the arguments are read, before a job is stored.
  EXPECT_EQ(f.call("list_jobs", Json::object()).value, Json::array());

  // The repeat may sit anywhere in the record: here three other fields stand between the two
  // "notifications", which also disagree in value.
  auto saved = f.shell.send_text(app_test::ui_caller(),
                                 R"({"cmd":"save_app_settings","args":{"settings":{"notifications":true,)"
                                 R"("preventSleep":true,"closeToTray":true,"autostart":false,"notifications":false}}})");
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.value, "invalid args `settings` for command `save_app_settings`: duplicate field `notifications`");

  // The same message without the repeat goes through.
  auto ok = f.shell.send_text(
      app_test::ui_caller(), R"({"cmd":"add_jobs","args":{"accountId":"a1","targets":[{"id":"u2","name":"Lan"}],"text":"x"}})");
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value[0]["targetId"], "u2");
}

// A bulk add_jobs used to run on the UI thread and hold it (and the database)
// for the whole insert; it runs as a task now and the UI thread stays free.
TEST(SendingRowsUiThread, BulkAddJobsLeavesTheUiThreadFree) {
  testing_support::FakeShell shell({}, testing_support::FakeShell::UiThread::Own);
  runtime::Runtime rt{2};
  runtime::VirtualClock clock;
  runtime::SeededRandom random{7};
  // Declared last on purpose: locals are destroyed in reverse order, so state goes before the
  // shell, runtime, clock and random source it was given.
  AppState state{shell, rt, clock, random, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)};
  {
    auto lk = state.db();
    ASSERT_TRUE(db::ensure_schema(lk.db).ok());
    db::Account a;
    a.id = "a1";
    a.name = "Zalo 1";
    a.kind = "zalo";
    a.status = "logged_in";
    a.createdAt = 1;
    ASSERT_TRUE(db::insert_account(lk.db, a).ok());
  }
  shell.set_command_handler(app::make_command_handler(state, app::Handlers::Real));

  Json targets = Json::array();
  // The number must be large enough for the insert to be still running when the second command is
  // answered. With a few recipients it could finish first, and the overlap check at the end would
  // fail.
  for (int i = 0; i < 20000; ++i) targets.push_back(Json{{"id", "u" + std::to_string(i)}, {"name", "Khách " + std::to_string(i)}});
  std::promise<testing_support::FakeShell::Answer> added;
  // Atomic because the answer may arrive on another thread while this one reads the flag.
  std::atomic<bool> added_done{false};
  // Returns without waiting for the answer, which leaves this thread free to send the next command
  // during the insert.
  shell.send_async(app_test::ui_caller(), "add_jobs",
                   Json{{"accountId", "a1"}, {"targets", std::move(targets)}, {"text", "Chào {name}"}, {"gapSecs", 3}},
                   [&](bool ok, Json v) {
                     added_done = true;
                     added.set_value({ok, std::move(v)});
                   });
  auto asked = std::chrono::steady_clock::now();
  auto snapshot = shell.send(app_test::ui_caller(), "queue_snapshot", Json::object());
  auto took = std::chrono::steady_clock::now() - asked;
  // Read right after the snapshot's answer: false means the bulk insert had not answered yet, so
  // the two really overlapped. The measured time is printed but not checked, so a slow machine
  // does not fail the test.
  const bool overlapped = !added_done.load();
  EXPECT_TRUE(snapshot.ok) << snapshot.value.dump();
  std::printf("ui command during a 20000-recipient add_jobs answered in %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  auto f = added.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto a = f.get();
  // The failure text is cut to 200 characters, since an answer may hold 20000 jobs.
  ASSERT_TRUE(a.ok) << a.value.dump().substr(0, 200);
  EXPECT_EQ(a.value.size(), 20000u);
  EXPECT_TRUE(overlapped) << "the insert ended before the ui command was answered";
  // Stopped by hand because rt is declared before state and would otherwise outlive it.
  rt.stop();
}
