// Argument decoding: the exact texts of each kind of failure, and what counts
// as absent, in range or of the right type.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/commands_decode.h"
#include "commands_fixture.h"

using app_test::ui_caller;
using shell::Json;

namespace {

// One row of the table: a command, the arguments it is called with and the outcome. The arguments
// are kept as text so that the parser decides how each number is stored, which is what several
// rows depend on. They need not be an object, as the rows with null and [1,2] show.
struct Case {
  const char* cmd;
  const char* args;      // JSON text
  const char* expected;  // error text; nullptr: decodes
};

// Rows are independent, so a new one can go anywhere. The wording depends on how a number arrives.
// For an i64, 9223372036854775807 (2^63 - 1) decodes. One more is still held as an integer, so it
// has the right type but is out of range: "invalid value". 18446744073709551616 (2^64) fits no
// 64-bit integer and arrives as a double, so it is "invalid type: floating point". For the same
// reason 5.0 is refused although it is whole. Element numbers in list errors count from 0.
const Case kCases[] = {
    // missing required keys: the inner text names command and key
    {"rename_batch", R"({"id":"b1"})",
     "invalid args `name` for command `rename_batch`: command rename_batch missing required key name"},
    {"zalo_call", R"({"method":"ping"})",
     "invalid args `accountId` for command `zalo_call`: command zalo_call missing required key accountId"},
    {"bridge_result", R"({"id":"r1","ok":true})",
     "invalid args `data` for command `bridge_result`: command bridge_result missing required key data"},
    {"fb_schedule_posts", R"({"accountId":"a","groupIds":[],"text":"t"})",
     "invalid args `images` for command `fb_schedule_posts`: command fb_schedule_posts missing required key images"},
    {"fb_create_post", R"({"accountId":"a","groupId":"g","text":"t"})",
     "invalid args `images` for command `fb_create_post`: command fb_create_post missing required key images"},
    {"friend_preview_message", R"({"accountId":"a","tmpl":"x"})",
     "invalid args `template` for command `friend_preview_message`: command friend_preview_message missing "
     "required key template"},
    // the first bad argument in table order wins
    {"rename_batch", R"({"name":5})",
     "invalid args `id` for command `rename_batch`: command rename_batch missing required key id"},
    {"add_jobs", R"({"accountId":"a","targets":[{"id":"u1"}]})",
     "invalid args `targets` for command `add_jobs`: element 0: missing field `name`"},
    // optional: missing and null are the same; extra members are ignored
    {"list_jobs", R"({})", nullptr},
    {"list_jobs", R"({"accountId":null,"batchId":null,"limit":null})", nullptr},
    {"list_jobs", R"({"unknown":[1,2,3],"limit":3})", nullptr},
    {"add_jobs", R"({"accountId":"a","targets":[],"text":""})", nullptr},
    {"save_template", R"({"accountId":"a","name":"n","text":"t"})", nullptr},
    {"zalo_call", R"({"accountId":"a","method":"m","params":null,"timeoutMs":null})", nullptr},
    // a required argument given as null is of the wrong type
    {"rename_batch", R"({"id":"b1","name":null})",
     "invalid args `name` for command `rename_batch`: invalid type: null, expected a string"},
    {"set_contacts_tag", R"({"accountId":"a","ids":[],"tag":"t","add":null})",
     "invalid args `add` for command `set_contacts_tag`: invalid type: null, expected a boolean"},
    // "any JSON" takes null as a value, but the key must be there
    {"bridge_result", R"({"id":"r1","ok":false,"data":null})", nullptr},
    {"bridge_event", R"({"kind":"ready","payload":null})", nullptr},
    // text
    {"delete_job", R"({"id":12})", "invalid args `id` for command `delete_job`: invalid type: integer `12`, expected a string"},
    {"delete_job", R"({"id":["x"]})", "invalid args `id` for command `delete_job`: invalid type: sequence, expected a string"},
    {"delete_job", R"({"id":{"a":1}})", "invalid args `id` for command `delete_job`: invalid type: map, expected a string"},
    {"delete_job", R"({"id":true})", "invalid args `id` for command `delete_job`: invalid type: boolean `true`, expected a string"},
    // integers: signed 64-bit, never a float
    {"list_jobs", R"({"limit":"10"})",
     "invalid args `limit` for command `list_jobs`: invalid type: string \"10\", expected i64"},
    {"list_jobs", R"({"limit":1.5})",
     "invalid args `limit` for command `list_jobs`: invalid type: floating point `1.5`, expected i64"},
    {"list_jobs", R"({"limit":5.0})",
     "invalid args `limit` for command `list_jobs`: invalid type: floating point `5.0`, expected i64"},
    {"list_jobs", R"({"limit":9223372036854775807})", nullptr},
    {"list_jobs", R"({"limit":-9223372036854775808})", nullptr},
    {"list_jobs", R"({"limit":9223372036854775808})",
     "invalid args `limit` for command `list_jobs`: invalid value: integer `9223372036854775808`, expected i64"},
    {"list_jobs", R"({"limit":18446744073709551616})",
     "invalid args `limit` for command `list_jobs`: invalid type: floating point `1.8446744073709552e+19`, "
     "expected i64"},
    // unsigned timeoutMs
    {"zalo_call", R"({"accountId":"a","method":"m","timeoutMs":18446744073709551615})", nullptr},
    {"zalo_call", R"({"accountId":"a","method":"m","timeoutMs":0})", nullptr},
    {"zalo_call", R"({"accountId":"a","method":"m","timeoutMs":-1})",
     "invalid args `timeoutMs` for command `zalo_call`: invalid value: integer `-1`, expected u64"},
    {"zalo_call", R"({"accountId":"a","method":"m","timeoutMs":1500.0})",
     "invalid args `timeoutMs` for command `zalo_call`: invalid type: floating point `1500.0`, expected u64"},
    // floating viewport numbers take integers too
    {"set_zalo_viewport", R"({"accountId":"a","x":0,"y":-3,"w":812.5,"h":1e3,"visible":true})", nullptr},
    {"set_zalo_viewport", R"({"accountId":"a","x":"0","y":0,"w":0,"h":0,"visible":false})",
     "invalid args `x` for command `set_zalo_viewport`: invalid type: string \"0\", expected f64"},
    // strict booleans
    {"set_zalo_viewport", R"({"accountId":"a","x":0,"y":0,"w":0,"h":0,"visible":1})",
     "invalid args `visible` for command `set_zalo_viewport`: invalid type: integer `1`, expected a boolean"},
    {"set_zalo_viewport", R"({"accountId":"a","x":0,"y":0,"w":0,"h":0,"visible":"true"})",
     "invalid args `visible` for command `set_zalo_viewport`: invalid type: string \"true\", expected a boolean"},
    {"fb_leave_group", R"({"accountId":"a","groupId":"g","dryRun":0})",
     "invalid args `dryRun` for command `fb_leave_group`: invalid type: integer `0`, expected a boolean"},
    // lists: every element is checked
    {"delete_jobs", R"({"ids":"j1"})",
     "invalid args `ids` for command `delete_jobs`: invalid type: string \"j1\", expected a sequence"},
    {"delete_jobs", R"({"ids":["j1",null]})",
     "invalid args `ids` for command `delete_jobs`: element 1: invalid type: null, expected a string"},
    {"add_jobs", R"({"accountId":"a","targets":[],"text":"","roundStarts":[1,"2"]})",
     "invalid args `roundStarts` for command `add_jobs`: element 1: invalid type: string \"2\", expected i64"},
    // job targets: objects by key or arrays of two to five values
    {"add_jobs", R"({"accountId":"a","targets":[{"id":"u1","name":"An","viaGroupId":null,"extra":1}],"text":""})",
     nullptr},
    {"add_jobs", R"({"accountId":"a","targets":[["u1","An"],["p:0901","B",null,null,"0901"]],"text":""})", nullptr},
    {"add_jobs", R"({"accountId":"a","targets":[["u1"]],"text":""})",
     "invalid args `targets` for command `add_jobs`: element 0: invalid length 1, expected 2 to 5 elements"},
    {"add_jobs", R"({"accountId":"a","targets":[["u1","n",null,null,null,null]],"text":""})",
     "invalid args `targets` for command `add_jobs`: element 0: invalid length 6, expected 2 to 5 elements"},
    {"add_jobs", R"({"accountId":"a","targets":[{"id":"u1","name":"n"},5],"text":""})",
     "invalid args `targets` for command `add_jobs`: element 1: invalid type: integer `5`, expected struct "
     "NewJobTarget"},
    {"add_jobs", R"({"accountId":"a","targets":[{"id":"u1","name":"n","phone":901}],"text":""})",
     "invalid args `targets` for command `add_jobs`: element 0: field `phone`: invalid type: integer `901`, "
     "expected a string"},
    {"add_jobs", R"({"accountId":"a","targets":{"id":"u1","name":"n"},"text":""})",
     "invalid args `targets` for command `add_jobs`: invalid type: map, expected a sequence"},
    // named records are JSON objects
    {"save_app_settings", R"({"settings":"on"})",
     "invalid args `settings` for command `save_app_settings`: invalid type: string \"on\", expected a map"},
    {"save_account_settings", R"({"accountId":"a","settings":{}})", nullptr},
    // no arguments at all: everything ignored
    {"facebook_user_agents", R"({"anything":[1]})", nullptr},
    {"cancel_export", R"(null)", nullptr},
    // arguments that are not an object have no members
    {"delete_job", R"([1,2])", "invalid args `id` for command `delete_job`: command delete_job missing required key id"},
};

}  // namespace

// The decoder's English detail of an error text (a value of the wrong type
// or range has a Vietnamese line before it).
std::string detail(const std::string& text) {
  // Everything before the first "invalid args `" is dropped, so "... Chi tiết: invalid args `id`
  // ..." becomes "invalid args `id` ...". A missing-key text starts with the marker and comes back
  // unchanged. A text without the marker is returned whole, so that a failed comparison shows what
  // was really said.
  auto at = text.find("invalid args `");
  return at == std::string::npos ? text : text.substr(at);
}

TEST(CommandDecode, TableOfCases) {
  for (const auto& c : kCases) {
    // All rows fail at the same source lines, so the trace is what tells which command and
    // arguments were being tried.
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    // check_args answers with an optional error text: empty means that the arguments decode.
    // Nothing here runs the command itself.
    auto got = app::check_args(c.cmd, ui_caller(), Json::parse(c.args));
    if (c.expected) {
      // Fatal, because the next line dereferences the result. It also ends the loop, so rows after
      // an unexpected success are not tried until that one is settled.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(detail(*got), c.expected);
    } else {
      // The streamed text is evaluated only when the expectation fails, that is when there is an
      // error to show, so an empty optional is never dereferenced here.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST(CommandDecode, FoundGroupsUseTheirRecordReader) {
  // The group has an id and a name but no url, which is enough to be refused. Json::array keeps
  // the one-element list an array.
  Json args = {{"accountId", "a"}, {"groups", Json::array({Json{{"fbId", "1"}, {"name", "G"}}})}};
  auto got = app::check_args("fb_add_groups", ui_caller(), args);
  ASSERT_TRUE(got.has_value());
  // Only the common prefix is compared, searched for anywhere in the text. What follows it is the
  // record reader's own wording, which this test leaves free to change.
  EXPECT_NE(got->find("invalid args `groups` for command `fb_add_groups`: "), std::string::npos) << *got;
  // Adding the url to the same object is the only change between the two calls, so the missing url
  // is what caused the refusal above.
  args["groups"][0]["url"] = "https://www.facebook.com/groups/1/";
  EXPECT_FALSE(app::check_args("fb_add_groups", ui_caller(), args).has_value());
}

TEST(CommandDecode, AValueOfTheWrongTypeIsSaidInVietnameseNamingTheField) {
  // Unlike the rows of kCases, these are compared whole, without detail(), so the Vietnamese
  // sentence, the "Chi tiết:" joint and the English detail are all fixed here. The sentence quotes
  // the argument's key and says what is needed: i64 asks for a whole number, u64 for one that is
  // not negative, and a list of strings is named as such even though the detail only says "a
  // sequence".
  struct Wrong {
    const char* cmd;
    const char* args;
    const char* expected;
  };
  const Wrong cases[] = {
      {"add_jobs", R"({"accountId":"a","targets":[],"text":"","gapSecs":2.5})",
       "Giá trị của \"gapSecs\" không hợp lệ: cần một số nguyên. Chi tiết: invalid args `gapSecs` for command "
       "`add_jobs`: invalid type: floating point `2.5`, expected i64"},
      {"add_jobs", R"({"accountId":"a","targets":[],"text":"","repeat":"5"})",
       "Giá trị của \"repeat\" không hợp lệ: cần một số nguyên. Chi tiết: invalid args `repeat` for command "
       "`add_jobs`: invalid type: string \"5\", expected i64"},
      {"zalo_call", R"({"accountId":"a","method":"m","timeoutMs":-1})",
       "Giá trị của \"timeoutMs\" không hợp lệ: cần một số nguyên không âm. Chi tiết: invalid args `timeoutMs` "
       "for command `zalo_call`: invalid value: integer `-1`, expected u64"},
      {"delete_job", R"({"id":12})",
       "Giá trị của \"id\" không hợp lệ: cần một chuỗi chữ. Chi tiết: invalid args `id` for command `delete_job`: "
       "invalid type: integer `12`, expected a string"},
      {"fb_leave_group", R"({"accountId":"a","groupId":"g","dryRun":0})",
       "Giá trị của \"dryRun\" không hợp lệ: cần đúng hoặc sai (true/false). Chi tiết: invalid args `dryRun` for "
       "command `fb_leave_group`: invalid type: integer `0`, expected a boolean"},
      {"delete_jobs", R"({"ids":"j1"})",
       "Giá trị của \"ids\" không hợp lệ: cần một danh sách chuỗi chữ. Chi tiết: invalid args `ids` for command "
       "`delete_jobs`: invalid type: string \"j1\", expected a sequence"},
      {"fb_schedule_posts",
       R"({"accountId":"a","groupIds":[],"text":"t","images":[],"startAt":0,"gapMin":1.5,"jitterMin":0})",
       "Giá trị của \"gapMin\" không hợp lệ: cần một số nguyên. Chi tiết: invalid args `gapMin` for command "
       "`fb_schedule_posts`: invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = app::check_args(c.cmd, ui_caller(), Json::parse(c.args));
    // Guards the dereference below; a case that decodes by mistake stops the test here, with its
    // arguments in the trace.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
  // a missing key is the caller's fault, not a typed value: its text is unchanged
  EXPECT_EQ(*app::check_args("rename_batch", ui_caller(), Json::parse(R"({"id":"b1"})")),
            "invalid args `name` for command `rename_batch`: command rename_batch missing required key name");
}

TEST(CommandDecode, MismatchTextsStayShortAndValid) {
  // A long value is cut at a character boundary; bad UTF-8 is replaced, never thrown.
  std::string long_text;
  // 30 characters of two bytes make 60 bytes, comfortably over the length at which the text is
  // cut.
  for (int i = 0; i < 30; ++i) long_text += "đ";  // two bytes each
  auto got = app::check_args("list_jobs", ui_caller(), Json{{"limit", long_text}});
  ASSERT_TRUE(got.has_value());
  // The first 40 bytes are 20 whole characters, followed by an ellipsis inside the quotes. The
  // length counts bytes, not characters: 40 characters would have let all 30 through uncut.
  EXPECT_EQ(detail(*got), "invalid args `limit` for command `list_jobs`: invalid type: string \"" +
                      long_text.substr(0, 40) + "…\", expected i64");
  // The bytes FF and FE never occur in valid UTF-8. The value is built in code because a JSON
  // parser would be expected to refuse such text before the decoder saw it.
  auto bad = app::check_args("list_jobs", ui_caller(), Json{{"limit", std::string("\xff\xfe", 2)}});
  ASSERT_TRUE(bad.has_value());
  // At least one replacement character must be in the message; how many stand for the two bad
  // bytes is left open.
  EXPECT_NE(bad->find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD
}

// NaN has no JSON literal, and it is refused for a viewport coordinate although its type is a
// floating number. The signed timeouts cover the other gap: a non-negative number in JSON text
// need not be stored the way an int64_t put in by code is.
TEST(CommandDecode, NumbersBuiltInCodeStayInRange) {
  // Values that JSON text cannot carry still decode safely.
  EXPECT_TRUE(app::check_args("set_zalo_viewport", ui_caller(),
                              Json{{"accountId", "a"},
                                   {"x", std::numeric_limits<double>::quiet_NaN()},
                                   {"y", 0},
                                   {"w", 0},
                                   {"h", 0},
                                   {"visible", true}})
                  .has_value());
  // A signed 5 is accepted for the unsigned timeoutMs: the value decides, not the signedness it
  // was stored with.
  EXPECT_FALSE(app::check_args("zalo_call", ui_caller(),
                               Json{{"accountId", "a"}, {"method", "m"}, {"timeoutMs", int64_t{5}}})
                   .has_value());
  // The same signed type with -5 must be refused; a plain conversion to unsigned would turn it
  // into 18446744073709551611, an enormous timeout.
  EXPECT_TRUE(app::check_args("zalo_call", ui_caller(),
                              Json{{"accountId", "a"}, {"method", "m"}, {"timeoutMs", int64_t{-5}}})
                  .has_value());
}

TEST(CommandDecode, DecodedValuesAreThoseGiven) {
  app::cmd::AddJobs a;
  // The two targets use the two accepted forms, an array and an object, in one list. The optional
  // arguments cover a given value, an explicit null (gapSecs) and a key left out (repeat,
  // batchName).
  Json args = Json::parse(R"({"accountId":"acc","targets":[["u1","An",null,"G"],{"id":"p:0901","name":"B","phone":"0901"}],
    "text":"hi","runAt":-5,"gapSecs":null,"images":["/a.png"],"roundStarts":[10,20],"splitImages":false})");
  // Unlike check_args, decode_args also fills the struct passed last. Its fields are worth reading
  // only after success, so a failure ends the test here.
  ASSERT_FALSE(app::decode_args("add_jobs", args, ui_caller(), a).has_value());
  EXPECT_EQ(a.accountId, "acc");
  // Fatal, since both elements are indexed below.
  ASSERT_EQ(a.targets.size(), 2u);
  EXPECT_EQ(a.targets[0].id, "u1");
  EXPECT_EQ(a.targets[0].name, "An");
  // In the array form the position gives the field: id, name, viaGroupId, viaGroupName, phone.
  // ["u1","An",null,"G"] therefore leaves the third empty and puts "G" in the fourth, and the
  // fifth may be left off.
  EXPECT_FALSE(a.targets[0].viaGroupId.has_value());
  EXPECT_EQ(a.targets[0].viaGroupName, "G");
  EXPECT_EQ(a.targets[1].phone, "0901");
  EXPECT_EQ(a.text, "hi");
  // A negative time is passed on as given. Decoding checks only that the number fits the type, so
  // any rule about sensible times has to be applied after it.
  EXPECT_EQ(a.runAt, -5);
  // The null given for gapSecs and the absent repeat both end as an empty optional, so a command
  // can't tell the two apart.
  EXPECT_FALSE(a.gapSecs.has_value());
  EXPECT_EQ(a.images, std::vector<std::string>{"/a.png"});
  EXPECT_FALSE(a.repeat.has_value());
  // List order is kept.
  EXPECT_EQ(a.roundStarts, (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(a.splitImages, false);
  EXPECT_FALSE(a.batchName.has_value());

  // The calling view comes from the caller, never from the arguments.
  app::cmd::BridgeEvent e;
  // The arguments carry a "view" of their own, "zalo-x", which differs from the caller's
  // "zalo-a1". It is passed over like any other extra member, not reported as an error.
  ASSERT_FALSE(app::decode_args("bridge_event", Json{{"view", "zalo-x"}, {"kind", "ready"}, {"payload", 1}},
                                shell::Caller{"zalo-a1", "https://chat.zalo.me/"}, e)
                   .has_value());
  EXPECT_EQ(e.view, "zalo-a1");
}

// Through the shell: a decoding failure is the answer, before the command runs.
TEST(CommandDecode, FailureIsTheAnswer) {
  // The fixture sends calls by the command's name, so this covers the path from the shell through
  // decoding to the answer, which the tests above leave out by calling the decoder directly.
  app_test::CommandFixture f;
  auto a = f.call("list_jobs", Json{{"limit", "x"}});
  EXPECT_FALSE(a.ok);
  // The answer's value is the whole error text, Vietnamese sentence included, just as the decoder
  // words it.
  EXPECT_EQ(a.value, "Giá trị của \"limit\" không hợp lệ: cần một số nguyên. Chi tiết: invalid args `limit` for "
                     "command `list_jobs`: invalid type: string \"x\", expected i64");
  // The same arguments with nulls reach the command as an empty object would.
  auto b = f.call("list_jobs", Json{{"accountId", nullptr}, {"limit", nullptr}});
  auto c = f.call("list_jobs", Json::object());
  // The two answers are compared with each other and not with a fixed result, so the test holds
  // whatever list_jobs returns for an unfiltered call.
  EXPECT_EQ(b.ok, c.ok);
  EXPECT_EQ(b.value, c.value);
}
