/*
 * Checks the starter templates and auto-reply rules: their exact text, and when they are written
 * to an account. Seeding runs either directly for one account through seed_templates and
 * seed_auto_replies, or over the stored accounts through seed_all_accounts. Both ways leave a pair
 * of key-value markers for an account, and the tests compare rows with markers to tell "was seeded
 * once" from "has rows now". Where a failure is needed, a SQL trigger makes the insert abort, so
 * the real error path runs.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.h"

#include "store/kv.h"
#include "store/queries_autoreply.h"
#include "store/queries_templates.h"
#include "store/seeds.h"
#include "unit/store/queries_fixture.h"

namespace {

using store_test::must;

class Seeds : public store_test::StoreTest {
 protected:
  // The key joins name and account id, so "templates_seeded" and "z" give "templates_seeded:z".
  // nullopt means the key is missing, which the tests read as "not seeded yet".
  std::optional<std::string> marker(const char* name, const std::string& id) {
    return must(db::kv_get(conn(), std::string(name) + ":" + id));
  }
  size_t templates_of(const std::string& id) { return must(db::list_templates(conn(), id)).size(); }
  size_t rules_of(const std::string& id) { return must(db::list_auto_replies(conn(), id)).size(); }
};

std::string sha256_hex(const std::string& s) {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  std::string hex;
  for (unsigned char b : md) hex += fmt::format("{:02x}", b);
  return hex;
}

// The seed texts are part of the product: any change to a byte shows here.
TEST_F(Seeds, TextsAreUnchanged) {
  ASSERT_EQ(db::default_templates().size(), 10u);
  ASSERT_EQ(db::default_auto_replies().size(), 9u);
  // The fields are joined with newlines in list order, so two swapped entries change the digest
  // just as an edited byte does. A deliberate change to a seed needs a new digest below.
  std::string all;
  for (const auto& t : db::default_templates()) all += std::string(t.name) + "\n" + t.text + "\n";
  for (const auto& r : db::default_auto_replies()) {
    all += std::string(r.keywords) + "\n" + r.matchMode + "\n" + r.scope + "\n" + std::to_string(r.cooldownSecs) +
           "\n" + r.reply + "\n";
  }
  EXPECT_EQ(sha256_hex(all), "0cbf19b943d2c75cdd19f8b5956ceb5d5210ebfac57b93f941029e3d24ec5cfd");
  EXPECT_STREQ(db::default_templates()[0].name, "01 Chào hỏi làm quen");
  EXPECT_STREQ(db::default_auto_replies()[0].matchMode, "starts");
}

TEST_F(Seeds, NewZaloAccountGetsEverythingOnce) {
  add_account("z");
  EXPECT_EQ(must(db::seed_templates(conn(), "z", db::default_templates())), 10u);
  EXPECT_EQ(must(db::seed_auto_replies(conn(), "z", db::default_auto_replies())), 9u);
  EXPECT_EQ(marker("templates_seeded", "z"), "1");
  EXPECT_EQ(marker("auto_replies_seeded", "z"), "1");

  auto templates = must(db::list_templates(conn(), "z"));
  ASSERT_EQ(templates.size(), 10u);
  for (size_t i = 0; i < templates.size(); ++i) {
    const auto& t = templates[i];
    EXPECT_EQ(t.name, db::default_templates()[i].name) << "the numbered names list in seed order";
    EXPECT_EQ(t.text, db::default_templates()[i].text);
    EXPECT_TRUE(t.images.empty());
    EXPECT_FALSE(t.splitImages);
    EXPECT_EQ(t.createdAt, t.updatedAt);
    EXPECT_EQ(t.id.size(), 32u);
  }

  auto rules = must(db::list_auto_replies(conn(), "z"));
  ASSERT_EQ(rules.size(), 9u);
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    const auto& s = db::default_auto_replies()[i];
    EXPECT_EQ(r.keywords, s.keywords) << "listing by creation keeps the seed order";
    EXPECT_EQ(r.matchMode, s.matchMode);
    EXPECT_EQ(r.scope, s.scope);
    EXPECT_EQ(r.cooldownSecs, s.cooldownSecs);
    EXPECT_EQ(r.reply, s.reply);
    // The address and bank-account rules wait for the shop's own details.
    EXPECT_EQ(r.enabled, i != 3 && i != 5) << r.reply;
    // The nine rules share one updatedAt while createdAt steps up by one: from a base T they get T
    // to T+8. Without the step, listing by creation would meet ties and could lose the seed order.
    EXPECT_EQ(r.createdAt, rules[0].updatedAt + int64_t(i));
    EXPECT_EQ(r.updatedAt, rules[0].updatedAt);
  }

  // The markers are set and the rows exist by now, so a repeated call writes nothing and reports 0
  // new rows.
  EXPECT_EQ(must(db::seed_templates(conn(), "z", db::default_templates())), 0u);
  EXPECT_EQ(must(db::seed_auto_replies(conn(), "z", db::default_auto_replies())), 0u);
  EXPECT_EQ(templates_of("z"), 10u);
}

TEST(ReplyPlaceholder, FindsTheFirstBracketedGap) {
  // For "[[điền]" the gap starts at the inner bracket, the one nearest to the closing one. A "["
  // that is not closed, or a "]" that comes before it, gives nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Số tài khoản: [điền STK] – [tên ngân hàng].", "[điền STK]"},
      {"Địa chỉ: [ Điền địa chỉ ]", "[ Điền địa chỉ ]"},
      {"Chào [tên], {anh/chị|mình}", "[tên]"},
      {"a [ ] b [x]", "[x]"},          // blank brackets are no gap
      {"[a\nb] ok", std::nullopt},     // a gap never spans lines
      {"[[điền]", "[điền]"},
      {"Chào {name}, giá 100k", std::nullopt},
      {"mở [ không đóng", std::nullopt},
      {"]ngược[", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(db::reply_placeholder(reply), want) << reply;
}

TEST_F(Seeds, DeletedSeedsNeverComeBack) {
  add_account("z");
  db::seed_all_accounts(conn());
  // Only the rows go. The markers stay in the key-value table, and they are what keeps the second
  // run from filling the empty account again.
  db::execute(conn(), "DELETE FROM templates WHERE account_id = 'z'");
  db::execute(conn(), "DELETE FROM auto_replies WHERE account_id = 'z'");
  db::seed_all_accounts(conn());
  EXPECT_EQ(templates_of("z"), 0u);
  EXPECT_EQ(rules_of("z"), 0u);
}

TEST_F(Seeds, OwnTemplatesStopTemplateSeedsOnly) {
  add_account("z");
  db::Template own;
  own.id = "own";
  own.accountId = "z";
  own.name = "Của tôi";
  own.text = "x";
  must(db::upsert_template(conn(), own));

  db::seed_all_accounts(conn());
  EXPECT_EQ(templates_of("z"), 1u);
  // The marker is set although no template was seeded, so deleting the own template later does not
  // bring the seeds in.
  EXPECT_EQ(marker("templates_seeded", "z"), "1");
  EXPECT_EQ(rules_of("z"), 9u);
}

TEST_F(Seeds, StartupSeedsZaloAccountsOnly) {
  add_account("z1", "zalo", 1);
  add_account("f", "facebook", 2);
  add_account("z2", "zalo", 3);
  db::seed_all_accounts(conn());
  EXPECT_EQ(templates_of("z1") + templates_of("z2"), 20u);
  EXPECT_EQ(rules_of("z1") + rules_of("z2"), 18u);
  EXPECT_EQ(templates_of("f") + rules_of("f"), 0u);
  EXPECT_FALSE(marker("templates_seeded", "f").has_value());
  EXPECT_FALSE(marker("auto_replies_seeded", "f").has_value());
}

// A failure half way keeps what was written and leaves the marker unset; the
// next try finds templates, so it only sets the marker.
TEST_F(Seeds, FailedSeedingIsMarkedOnTheNextTry) {
  add_account("z");
  // The trigger aborts the insert that finds two rows already there, so the first two go in and
  // the third fails. It stays in place for the retry below, where one more insert would abort
  // again.
  db::exec_batch(conn(),
                 "CREATE TRIGGER third BEFORE INSERT ON templates WHEN (SELECT COUNT(*) FROM templates) = 2 "
                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  auto failed = db::seed_templates(conn(), "z", db::default_templates());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(templates_of("z"), 2u);
  EXPECT_FALSE(marker("templates_seeded", "z").has_value());

  db::seed_all_accounts(conn());
  EXPECT_EQ(templates_of("z"), 2u);
  EXPECT_EQ(marker("templates_seeded", "z"), "1");
  EXPECT_EQ(rules_of("z"), 9u) << "one failed seeding does not stop the other";
}

TEST_F(Seeds, StartupLogsWhatItDidAndGoesOnAfterFailures) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // Only level, logger name and message: without a time stamp the lines can be compared as fixed
  // text.
  sink->set_pattern("%l %n: %v");
  logging::add_sink(sink);
  add_account("z");
  // There is no WHEN clause here, so the first template insert already fails, and the rules must
  // still be seeded after it.
  db::exec_batch(conn(),
                 "CREATE TRIGGER no_templates BEFORE INSERT ON templates BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  db::seed_all_accounts(conn());
  logging::remove_sink(sink);

  EXPECT_EQ(sink->last_formatted(), (std::vector<std::string>{
                                        "error vireolan_lib: seed templates: disk full\n",
                                        "info vireolan_lib: seeded 9 default auto-reply rules for Tài khoản z\n",
                                    }));
}

}  // namespace
