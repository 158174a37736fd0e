/*
 * Tests how stored rows become records and how records become JSON. Most tests insert rows with
 * plain SQL, read them with a column list and its row reader through read_all, and compare the
 * JSON as exact text, which fixes the key order and the nulls too. The rest work without a
 * database: the image and tag lists, the overview, and the groups parsed from JSON. Inserts often
 * leave columns out or store odd values, to show what the schema's defaults and the readers make
 * of them.
 */
#include "store/records.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "store/db.h"
#include "store/friends_schema.h"
#include "store/schema.h"

namespace {

using db::ordered_json;

// Builds the main schema first and the friends schema second, as the shared fixture does. The
// checks are EXPECT and not ASSERT because an ASSERT returns without a value, which a function
// with a result cannot do.
std::unique_ptr<SQLite::Database> fresh() {
  auto conn = db::open_memory();
  EXPECT_TRUE(db::ensure_schema(*conn).ok());
  EXPECT_TRUE(friends::ensure_schema(*conn).ok());
  return conn;
}

// Reads every row of `sql` with `read`, the way a listing query does.
template <class F>
auto read_all(SQLite::Database& conn, const std::string& sql, F read) {
  // An exception from the statement or from the reader becomes a failed result here, so a test can
  // check its text. Rows already read are dropped with it.
  return db::attempt([&] {
    SQLite::Statement st(conn, sql);
    return db::collect(st, read);
  });
}

// A stored list counts only if it is a JSON array made of strings. Any other content reads as an
// empty list and not as an error, and one wrong element drops the good ones too: ["/a.png",3]
// gives nothing.
TEST(Images, StoredListsParseOrReadEmpty) {
  struct Case {
    const char* stored;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"[]", {}},
                                         {R"(["/a/1.png","/b/2 ảnh.jpg"])", {"/a/1.png", "/b/2 ảnh.jpg"}},
                                         {"not json", {}},
                                         {R"("/a.png")", {}},
                                         {"[1,2]", {}},
                                         {R"(["/a.png",3])", {}},
                                         {R"({"a":"b"})", {}},
                                         {"", {}},
                                         {"[\"\xff\"]", {}}}) {
    EXPECT_EQ(db::parse_images(c.stored), c.want) << c.stored;
  }
  EXPECT_EQ(db::images_to_json({}), "[]");
  // Quotes inside a path are escaped, so the stored text stays valid JSON.
  EXPECT_EQ(db::images_to_json({"/a.png", "/b \"c\".png"}), R"(["/a.png","/b \"c\".png"])");
}

// The values are pasted into the SQL. run_at goes in without quotes, so the caller chooses its
// type: 5 is a number and 'soon', passed with its own quotes, is text. images stands between
// single quotes and must not contain one. The final 2 is the split flag, a true value other than
// 1.
void insert_job(SQLite::Database& conn, const std::string& id, const std::string& images, const char* run_at = "5") {
  conn.exec("INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, created_at, images, "
            "split_images) VALUES('" + id + "', 'a', 't', 'T', 'hi', " + run_at + ", 'pending', 1, '" + images +
            "', 2)");
}

TEST(JobRows, ReadThroughTheColumnListAndWriteEveryKey) {
  auto conn = fresh();
  insert_job(*conn, "j1", R"(["/x.png","/y.png"])");
  insert_job(*conn, "j2", "garbage");
  insert_job(*conn, "j3", R"("str")");
  // The reader takes values by column position, so the column list and row_to_job have to keep the
  // same order.
  auto jobs = read_all(*conn, std::string("SELECT ") + db::JOB_COLS + " FROM jobs ORDER BY id", db::row_to_job);
  ASSERT_TRUE(jobs.ok()) << jobs.error();
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].images, (std::vector<std::string>{"/x.png", "/y.png"}));
  // A broken image list costs the job its images but not the row, unlike a wrong due time in the
  // next test.
  EXPECT_TRUE((*jobs)[1].images.empty());
  EXPECT_TRUE((*jobs)[2].images.empty());
  EXPECT_TRUE((*jobs)[0].splitImages) << "2 is true";

  ordered_json j = (*jobs)[0];
  // Absent fields are written as null and not left out. The insert gave no attempts, so the 0
  // comes from the schema.
  EXPECT_EQ(db::json_text(j),
            R"({"id":"j1","accountId":"a","targetId":"t","targetName":"T","text":"hi","runAt":5,)"
            R"("status":"pending","result":null,"sentText":null,"error":null,"attempts":0,"createdAt":1,)"
            R"("images":["/x.png","/y.png"],"splitImages":true,"batchId":null,"sentAt":null,)"
            R"("viaGroupId":null,"viaGroupName":null,"phone":null,"pressedAt":null})");
}

TEST(JobRows, AValueOfTheWrongTypeFailsTheWholeListing) {
  auto conn = fresh();
  insert_job(*conn, "j1", "[]");
  // SQLite keeps text that is no number in an integer column, so the insert succeeds and the
  // trouble appears on reading.
  insert_job(*conn, "j2", "[]", "'soon'");
  auto jobs = read_all(*conn, std::string("SELECT ") + db::JOB_COLS + " FROM jobs ORDER BY id", db::row_to_job);
  // The readable first row does not save the listing.
  ASSERT_FALSE(jobs.ok());
  // The index counts from 0: id, account_id, target_id, target_name and text come before run_at.
  // The leading "db: " is added by db_err and is not part of the stored error.
  EXPECT_EQ(db_err(jobs.error()), "db: Invalid column type Text at index: 5, name: run_at");
}

// The first account is inserted without a kind and comes out as zalo through the schema's default.
TEST(AccountRows, KindComesThirdInJsonAndIsZaloUnlessFacebook) {
  auto conn = fresh();
  conn->exec("INSERT INTO accounts(id, name, status, created_at) VALUES('a1', 'Bán hàng', 'new', 10);"
             "INSERT INTO accounts(id, name, status, created_at, kind, fb_profile_kind, last_seen) "
             "VALUES('a2', 'FB', 'logged_in', 20, 'facebook', 'page', 30);");
  auto accounts = read_all(*conn, std::string("SELECT ") + db::ACCOUNT_COLS + " FROM accounts ORDER BY created_at",
                           db::row_to_account);
  ASSERT_TRUE(accounts.ok()) << accounts.error();
  // A vector of records converts to a JSON array, each element through the record's own
  // conversion.
  ordered_json j = *accounts;
  EXPECT_EQ(db::json_text(j),
            R"([{"id":"a1","name":"Bán hàng","kind":"zalo","zaloName":null,"status":"new","createdAt":10,)"
            R"("lastSeen":null,"avatar":null,"fbProfileId":null,"fbProfileName":null,"fbProfileKind":null},)"
            R"({"id":"a2","name":"FB","kind":"facebook","zaloName":null,"status":"logged_in","createdAt":20,)"
            R"("lastSeen":30,"avatar":null,"fbProfileId":null,"fbProfileName":null,"fbProfileKind":"page"}])");
  EXPECT_TRUE((*accounts)[0].is_zalo());
  EXPECT_FALSE((*accounts)[1].is_zalo());
  db::Account other;
  // The capital F makes this a different text from the stored kind, so the account counts as zalo.
  other.kind = "Facebook";
  EXPECT_TRUE(other.is_zalo()) << "only the exact text counts";
}

// The account is the last column of the row but the second key of the JSON. A NULL there becomes
// an empty text, not null.
TEST(TemplateRows, NullAccountReadsEmpty) {
  auto conn = fresh();
  // The schema would hand it to an account; read a literal row instead.
  auto t = read_all(*conn, "SELECT 't1', 'Chào', 'Xin chào {name}', '[\"/a.png\"]', 0, 1, 2, NULL", db::row_to_template);
  ASSERT_TRUE(t.ok()) << t.error();
  ordered_json j = t->at(0);
  EXPECT_EQ(db::json_text(j), R"({"id":"t1","accountId":"","name":"Chào","text":"Xin chào {name}",)"
                              R"("images":["/a.png"],"splitImages":false,"createdAt":1,"updatedAt":2})");
}

// The batch counting shape, as the listing builds it.
constexpr const char* kBatchCounts =
    "SELECT b.id, b.account_id, b.name, b.created_at, COUNT(j.id), "
    "SUM(j.status = 'pending'), SUM(j.status = 'running'), SUM(j.status = 'done'), SUM(j.status = 'failed'), "
    "SUM(j.status = 'cancelled'), MIN(CASE WHEN j.status = 'pending' THEN j.run_at END) "
    "FROM batches b LEFT JOIN jobs j ON j.batch_id = b.id GROUP BY b.id ORDER BY b.id";

// The left join keeps batch b2, which has no jobs. SUM over no jobs is NULL in SQL and has to read
// as 0, while the missing next run stays null.
TEST(BatchRows, CountsWithAndWithoutJobs) {
  auto conn = fresh();
  conn->exec("INSERT INTO batches VALUES('b1', 'a', 'Đợt 1', 5), ('b2', 'a', 'rỗng', 6);"
             "INSERT INTO jobs(id, account_id, target_id, target_name, text, run_at, status, created_at, batch_id) "
             "VALUES('1', 'a', 't', 'T', 'x', 50, 'pending', 1, 'b1'), ('2', 'a', 't', 'T', 'x', 40, 'pending', 1, 'b1'),"
             "('3', 'a', 't', 'T', 'x', 10, 'done', 1, 'b1'), ('4', 'a', 't', 'T', 'x', 1, 'failed', 1, 'b1');");
  // For b1 the next run is 40, the smaller of the pending times 50 and 40. The done job at 10 and
  // the failed one at 1 are earlier but do not count.
  auto batches = read_all(*conn, kBatchCounts, db::row_to_batch);
  ASSERT_TRUE(batches.ok()) << batches.error();
  ordered_json j = *batches;
  EXPECT_EQ(db::json_text(j),
            R"([{"id":"b1","accountId":"a","name":"Đợt 1","createdAt":5,"total":4,"pending":2,"running":0,)"
            R"("done":1,"failed":1,"cancelled":0,"nextRunAt":40},)"
            R"({"id":"b2","accountId":"a","name":"rỗng","createdAt":6,"total":0,"pending":0,"running":0,)"
            R"("done":0,"failed":0,"cancelled":0,"nextRunAt":null}])");
}

// The overview's keys go straight into the given object, not under a key of their own. The status
// added afterwards therefore follows them at the same level.
TEST(Overview, WritesItsKeysIntoTheEnclosingObject) {
  db::AccountOverview o;
  o.sentToday = 3;
  o.nextRunAt = 99;
  ordered_json reply = ordered_json::object();
  db::write_overview(reply, o);
  reply["status"] = "ok";
  EXPECT_EQ(db::json_text(reply),
            R"({"sentToday":3,"pending":0,"running":0,"doneTotal":0,"failed7d":0,"lastSentAt":null,)"
            R"("nextRunAt":99,"batchesActive":0,"friends":0,"groups":0,"unread":0,"pinned":0,"status":"ok"})");
}

TEST(AutoReplyRows, RulesLogAndOverrides) {
  auto conn = fresh();
  conn->exec("INSERT INTO auto_replies(id, account_id, keywords, reply, created_at, updated_at, enabled) "
             "VALUES('r1', 'a', 'giá, bao nhiêu', 'Dạ', 1, 2, 3);"
             "INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply, error, at) "
             "VALUES('a', 't', 'T', 'tpl:x', 'giá?', 'Dạ', NULL, 9);"
             "INSERT INTO thread_autoreply(account_id, target_id, mode, updated_at) VALUES('a', 't', 'off', 4);");
  // The insert leaves out the match mode, scope and cooldown, so these come from the schema's
  // defaults. The stored 3 in enabled reads as true.
  auto rules = read_all(*conn, std::string("SELECT ") + db::AUTO_REPLY_COLS + " FROM auto_replies",
                        db::row_to_auto_reply);
  ASSERT_TRUE(rules.ok()) << rules.error();
  ordered_json r = rules->at(0);
  EXPECT_EQ(db::json_text(r), R"({"id":"r1","accountId":"a","keywords":"giá, bao nhiêu","matchMode":"contains",)"
                              R"("scope":"all","reply":"Dạ","cooldownSecs":0,"enabled":true,"createdAt":1,)"
                              R"("updatedAt":2})");

  auto log = read_all(*conn,
                      "SELECT id, account_id, target_id, target_name, rule_id, incoming, reply, error, at "
                      "FROM auto_reply_log",
                      db::row_to_auto_reply_log);
  ASSERT_TRUE(log.ok()) << log.error();
  // The id 1 is given by the database. The rule id names no stored rule, and the log keeps it as
  // plain text.
  ordered_json l = log->at(0);
  EXPECT_EQ(db::json_text(l), R"({"id":1,"accountId":"a","targetId":"t","targetName":"T","ruleId":"tpl:x",)"
                              R"("incoming":"giá?","reply":"Dạ","error":null,"at":9})");

  auto overrides = read_all(*conn,
                            "SELECT account_id, target_id, target_name, mode, source, ref_id, updated_at "
                            "FROM thread_autoreply",
                            db::thread_autoreply_row);
  ASSERT_TRUE(overrides.ok()) << overrides.error();
  // This row is checked field by field. The target name, source and reference were left out of the
  // insert and read as empty texts.
  const auto& o = overrides->at(0);
  EXPECT_EQ(o.mode, "off");
  EXPECT_EQ(o.target_name, "");
  EXPECT_EQ(o.source, "");
  EXPECT_EQ(o.ref_id, "");
  EXPECT_EQ(o.updated_at, 4);
}

// The contact listing shape, tags joined with the unit separator.
constexpr const char* kContactListing =
    "SELECT c.account_id, c.id, c.kind, c.name, c.avatar, c.source, c.hidden, c.raw, c.pinned, c.unread, "
    "c.last_msg_at, c.excluded, (SELECT group_concat(tag, char(31)) FROM contact_tags t "
    "WHERE t.account_id = c.account_id AND t.contact_id = c.id) FROM contacts c ORDER BY c.id";

// The three contacts cover tags and valid raw JSON, one empty tag and broken raw JSON, and no tags
// with no raw value.
TEST(ContactRows, TagsRawAndFlags) {
  auto conn = fresh();
  conn->exec(
      "INSERT INTO contacts(account_id, id, kind, name, raw, hidden, updated_at, pinned, unread, excluded) VALUES"
      "('a', 'c1', 'friend', 'Lan', '{\"z\":1,\"a\":[true,null]}', 0, 1, 1, 3, 0),"
      "('a', 'c2', 'group', 'Nhóm', '{broken', 1, 1, 0, 0, 5),"
      "('a', 'c3', 'friend', 'Không tag', NULL, 0, 1, 0, 0, 0);"
      "INSERT INTO contact_tags VALUES('a', 'c1', 'b'), ('a', 'c1', 'B'), ('a', 'c1', 'a'), ('a', 'c1', 'ab'),"
      "('a', 'c1', 'Đ'), ('a', 'c2', '');");
  auto contacts = read_all(*conn, kContactListing, db::row_to_contact);
  ASSERT_TRUE(contacts.ok()) << contacts.error();
  ASSERT_EQ(contacts->size(), 3u);
  // Sorted by bytes, so the capital B comes before a, and the two-byte Đ comes after the ASCII
  // letters. The tags were inserted in another order.
  EXPECT_EQ(contacts->at(0).tags, (std::vector<std::string>{"B", "a", "ab", "b", "Đ"}));
  // An empty tag is still a tag: the joined text is empty but not NULL, and splits into one empty
  // piece. For the third contact the subquery finds no rows and gives NULL, which reads as no
  // tags.
  EXPECT_EQ(contacts->at(1).tags, (std::vector<std::string>{""}));
  EXPECT_TRUE(contacts->at(2).tags.empty());

  ordered_json c1 = contacts->at(0);
  // The raw value is embedded as JSON, not as a quoted text, and keeps its own key order, z before
  // a.
  EXPECT_EQ(db::json_text(c1), R"({"accountId":"a","id":"c1","kind":"friend","name":"Lan","avatar":null,)"
                               R"("source":null,"hidden":false,"raw":{"z":1,"a":[true,null]},"pinned":true,)"
                               R"("unread":3,"lastMsgAt":null,"excluded":false,"tags":["B","a","ab","b","Đ"]})");
  ordered_json c2 = contacts->at(1);
  // Raw text that does not parse becomes null and leaves the rest of the contact readable. The 5
  // stored in excluded reads as true.
  EXPECT_TRUE(c2["raw"].is_null());
  EXPECT_TRUE(c2["hidden"].get<bool>());
  EXPECT_TRUE(c2["excluded"].get<bool>());
  ordered_json c3 = contacts->at(2);
  EXPECT_TRUE(c3["raw"].is_null());
  EXPECT_EQ(c3["tags"], ordered_json::array());
}

TEST(SplitTags, KeepsEmptyPiecesAndSortsByBytes) {
  EXPECT_EQ(db::split_tags(std::nullopt), std::vector<std::string>{});
  // The text splits into x, an empty piece, y and another empty piece after the last separator.
  // Sorting puts the two empty ones first.
  EXPECT_EQ(db::split_tags(std::string("x\x1f\x1fy\x1f")), (std::vector<std::string>{"", "", "x", "y"}));
  // z is the byte 7a and the accented letter starts with c3, so byte order puts z first, where a
  // dictionary would not.
  EXPECT_EQ(db::split_tags(std::string("\xc3\xa9\x1f" "z")), (std::vector<std::string>{"z", "\xc3\xa9"}));
}

TEST(FbRows, GroupsReadOptionalBooleansAndPostsTheirImages) {
  auto conn = fresh();
  conn->exec("INSERT INTO fb_groups(id, account_id, fb_id, name, url, synced_at, created_at, postable, joined) VALUES"
             "('g1', 'a', '1', 'Một', 'u1', 1, 1, NULL, 5), ('g2', 'a', '2', 'Hai', 'u2', 1, 1, 0, 0),"
             "('g3', 'a', '3', 'Ba', 'u3', 1, 1, 2, 1);"
             "INSERT INTO fb_posts(id, account_id, group_name, group_url, text, images, status, created_at) VALUES"
             "('p1', 'a', 'Một', 'u1', 'bài', '[1]', 'queued', 3);");
  auto groups = read_all(*conn, std::string("SELECT ") + db::FB_GROUP_COLS + " FROM fb_groups ORDER BY id",
                         db::row_to_fb_group);
  ASSERT_TRUE(groups.ok()) << groups.error();
  // postable has three states: NULL stays unknown, 0 is false, and any other number, here 2, is
  // true.
  EXPECT_EQ(groups->at(0).postable, std::nullopt);
  EXPECT_EQ(groups->at(1).postable, false);
  EXPECT_EQ(groups->at(2).postable, true);
  EXPECT_TRUE(groups->at(0).joined) << "5 is true";
  ordered_json g = groups->at(0);
  // The privacy and source were not inserted and show the schema's defaults. An unknown postable
  // is written as null, so it cannot be mistaken for false.
  EXPECT_EQ(db::json_text(g), R"({"id":"g1","accountId":"a","fbId":"1","name":"Một","url":"u1","note":null,)"
                              R"("syncedAt":1,"lastPostedAt":null,"createdAt":1,"privacy":"unknown","joined":true,)"
                              R"("source":"joined","members":null,"postable":null,"profileId":null})");

  auto posts = read_all(*conn, std::string("SELECT ") + db::FB_POST_COLS + " FROM fb_posts", db::row_to_fb_post);
  ASSERT_TRUE(posts.ok()) << posts.error();
  // The stored image list holds a number, so it reads as empty, by the same rule as for jobs.
  ordered_json p = posts->at(0);
  EXPECT_EQ(db::json_text(p), R"({"id":"p1","accountId":"a","groupId":null,"groupName":"Một","groupUrl":"u1",)"
                              R"("text":"bài","images":[],"status":"queued","postUrl":null,"error":null,)"
                              R"("createdAt":3,"postedAt":null,"runAt":0,"batchId":null,"attempts":0,)"
                              R"("profileId":null,"profileName":null})");
}

// A found group can be an object or an array whose values follow the field order. fbId, name and
// url must be texts. Privacy, members and joined may be missing or null, but a value of the wrong
// type fails, such as the number 1200 for members. Unknown keys in an object are ignored, while an
// array must have from three to six values.
TEST(FoundGroup, ReadsObjectsAndArrays) {
  struct Case {
    const char* json;
    const char* want;  // JSON form, or nullptr when reading fails
  };
  const Case cases[] = {
      {R"({"fbId":"1","name":"N","url":"u"})", R"({"fbId":"1","name":"N","url":"u","privacy":null,"members":null,"joined":null})"},
      {R"({"url":"u","fbId":"1","name":"N","pending":true,"meta":{"x":1}})",
       R"({"fbId":"1","name":"N","url":"u","privacy":null,"members":null,"joined":null})"},
      {R"({"fbId":"1","name":"N","url":"u","privacy":"public","members":"1,2K","joined":false})",
       R"({"fbId":"1","name":"N","url":"u","privacy":"public","members":"1,2K","joined":false})"},
      {R"({"fbId":"1","name":"N","url":"u","privacy":null,"members":null,"joined":null})",
       R"({"fbId":"1","name":"N","url":"u","privacy":null,"members":null,"joined":null})"},
      {R"({"fbId":"1","name":"N"})", nullptr},
      {R"({"fbId":"1","name":"N","url":"u","joined":"yes"})", nullptr},
      {R"({"fbId":"1","name":"N","url":"u","members":1200})", nullptr},
      {R"({"fbId":1,"name":"N","url":"u"})", nullptr},
      {R"({"FBID":"1","name":"N","url":"u"})", nullptr},
      {R"(["1","N","u"])", R"({"fbId":"1","name":"N","url":"u","privacy":null,"members":null,"joined":null})"},
      {R"(["1","N","u","private"])", R"({"fbId":"1","name":"N","url":"u","privacy":"private","members":null,"joined":null})"},
      {R"(["1","N","u",null,"5",true])", R"({"fbId":"1","name":"N","url":"u","privacy":null,"members":"5","joined":true})"},
      {R"(["1","N"])", nullptr},
      {R"(["1","N","u",null,null,null,null])", nullptr},
      {R"(["1","N","u",null,null,"true"])", nullptr},
      {R"([null,"N","u"])", nullptr},
      {R"("1")", nullptr},
      {"42", nullptr},
      {"true", nullptr},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    auto g = db::found_group_from_json(ordered_json::parse(c.json));
    // A null want marks an input that must be refused. The error is read only if the result did
    // fail, since EXPECT_FALSE does not stop the test, and just its beginning is compared.
    if (!c.want) {
      EXPECT_FALSE(g.ok()) << c.json;
      if (!g.ok()) EXPECT_EQ(g.error().rfind("Nhóm không hợp lệ: ", 0), 0u) << g.error();
      continue;
    }
    // An ASSERT, because the next line takes the value out of the result.
    ASSERT_TRUE(g.ok()) << c.json << ": " << g.error();
    ordered_json j = *g;
    EXPECT_EQ(db::json_text(j), c.want) << c.json;
  }
  // For a missing key the message ends with the key's name.
  EXPECT_EQ(db::found_group_from_json(ordered_json::parse(R"({"fbId":"1","name":"N"})")).error(),
            "Nhóm không hợp lệ: thiếu url");
}

TEST(FoundGroup, ArrayFailsAsAWholeAtTheFirstBadElement) {
  // The two forms may be mixed in one list.
  auto good = db::found_groups_from_json(ordered_json::parse(R"([{"fbId":"1","name":"A","url":"a"},["2","B","b"]])"));
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ(good->at(1).fbId, "2");

  auto bad = db::found_groups_from_json(ordered_json::parse(R"([{"fbId":"1","name":"A","url":"a"},{"fbId":"2","url":"b"}])"));
  ASSERT_FALSE(bad.ok());
  // The position in the message counts from 1, so the element at index 1 is named as the second.
  EXPECT_EQ(bad.error(), "Nhóm thứ 2 không hợp lệ: thiếu name");
  // A single object is not taken as a list of one, but an empty array is a valid list.
  EXPECT_FALSE(db::found_groups_from_json(ordered_json::parse(R"({"fbId":"1"})")).ok());
  auto empty = db::found_groups_from_json(ordered_json::array());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The first request has no group and stores empty texts, which stay empty texts in the JSON. Its
// status was not inserted and comes out as queued. The second has no phone, which is written as
// null.
TEST(FriendRequestRows, ReadByPositionAndWriteEveryKey) {
  auto conn = fresh();
  conn->exec("INSERT INTO friend_requests(id, account_id, uid, name, group_id, group_name, created_at, updated_at, phone)"
             " VALUES('f1', 'a', 'p:0912345678', '0912345678', '', '', 10, 11, '0912345678');"
             "INSERT INTO friend_requests(id, account_id, uid, name, group_id, group_name, status, created_at, "
             "updated_at, sent_at) VALUES('f2', 'a', 'u2', 'Mai', 'g', 'Nhóm', 'sent', 10, 12, 12);");
  auto reqs = read_all(*conn, std::string("SELECT ") + friends::FRIEND_REQUEST_COLS + " FROM friend_requests ORDER BY id",
                       friends::row_to_req);
  ASSERT_TRUE(reqs.ok()) << reqs.error();
  ordered_json j = *reqs;
  EXPECT_EQ(db::json_text(j),
            R"([{"id":"f1","accountId":"a","uid":"p:0912345678","name":"0912345678","groupId":"","groupName":"",)"
            R"("status":"queued","message":null,"error":null,"createdAt":10,"sentAt":null,"recalledAt":null,)"
            R"("updatedAt":11,"phone":"0912345678"},)"
            R"({"id":"f2","accountId":"a","uid":"u2","name":"Mai","groupId":"g","groupName":"Nhóm","status":"sent",)"
            R"("message":null,"error":null,"createdAt":10,"sentAt":12,"recalledAt":null,"updatedAt":12,"phone":null}])");

  // A literal row, with NULL in the place of the group id. That field must be a text, so the row
  // fails, while the NULLs in the message and error columns beside it are allowed.
  auto bad = read_all(*conn, "SELECT 'id', 'a', 'u', 'n', NULL, '', 'queued', NULL, NULL, 1, NULL, NULL, 1, NULL",
                      friends::row_to_req);
  ASSERT_FALSE(bad.ok());
  // Index 4 is the fifth column. The name is NULL because SQLite names a column without an alias
  // after its expression.
  EXPECT_EQ(bad.error(), "Invalid column type Null at index: 4, name: NULL");
}

TEST(Utf8, InvalidBytesAreKeptOnReadAndReplacedOnWrite) {
  auto conn = fresh();
  // The cast marks the bytes as text without checking them, which is how invalid UTF-8 gets into a
  // text column.
  conn->exec("INSERT INTO accounts(id, name, status, created_at) VALUES('a1', CAST(x'4c61ff6e' AS TEXT), 'new', 1)");
  auto accounts = read_all(*conn, std::string("SELECT ") + db::ACCOUNT_COLS + " FROM accounts", db::row_to_account);
  ASSERT_TRUE(accounts.ok()) << accounts.error();
  EXPECT_EQ(accounts->at(0).name, "La\xffn");
  ordered_json j = accounts->at(0);
  std::string text;
  // The JSON library's default way of writing throws on invalid UTF-8, so one bad name would
  // otherwise stop a whole reply.
  ASSERT_NO_THROW(text = db::json_text(j));
  // The bad byte becomes the three bytes of the replacement character U+FFFD, and the letters
  // around it stay.
  EXPECT_NE(text.find("\"name\":\"La\xef\xbf\xbdn\""), std::string::npos) << text;
  // Image lists are written by the same rule.
  EXPECT_EQ(db::images_to_json({"/a\xff.png"}), "[\"/a\xef\xbf\xbd.png\"]");
}

}  // namespace
