// The strict reading of the page's answer to "exportConversation".
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "export/conversation_export.h"
#include "export/export_shared.h"

namespace {

using exporter::Json;

// Parsed anew on every call, so a test may change its copy without touching the next one.
Json good() {
  // The first message fills the optional fields, the second holds only msgId, sender and kind.
  // Removing one of those three must therefore fail, while the rest of the second message shows
  // the defaults.
  return Json::parse(R"({"opened": {"via": "convrow"}, "loaded": 2, "name": "Hoàng Yến", "me": "Lan Anh", "messages": [
    {"msgId": "1", "cliMsgId": "c1", "ts": 1741390200000, "fromUid": "2", "sender": "Hoàng Yến", "me": false,
     "kind": "album", "text": "a", "extra": {"href": "https://x"}, "images": [
       {"idx": 0, "url": "/a.png", "width": 24, "height": 24, "title": "t", "blob": "blob:x/1"},
       {"idx": 3, "url": null, "width": null, "height": null, "title": "", "blob": null}]},
    {"msgId": "2", "sender": "Lan Anh", "kind": "sticker"}]})");
}

TEST(ReadExport, AGoodAnswerAndItsDefaults) {
  auto r = exporter::read_export(good());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "Hoàng Yến");
  EXPECT_EQ(r->me, "Lan Anh");
  EXPECT_EQ(r->loaded, 2);
  // Asserted, not expected, because the lines below index into the list and would read past its
  // end.
  ASSERT_EQ(r->messages.size(), 2u);
  const auto& a = r->messages[0];
  EXPECT_EQ(a.ts, 1741390200000);
  EXPECT_EQ(a.cliMsgId, "c1");
  ASSERT_EQ(a.images.size(), 2u);
  EXPECT_EQ(a.images[0].blob, "blob:x/1");
  // The index is the page's own number and not the position in the list: the second picture
  // carries 3.
  EXPECT_EQ(a.images[1].idx, 3);
  EXPECT_FALSE(a.images[1].blob.has_value());
  // The extra object is kept as JSON, and its text comes back with the same key and value.
  EXPECT_EQ(a.extra->dump(), R"({"href":"https://x"})");
  // Missing ts, text, images, me, extra: accepted with their defaults.
  const auto& b = r->messages[1];
  EXPECT_FALSE(b.ts.has_value());
  EXPECT_EQ(b.text, "");
  EXPECT_TRUE(b.images.empty());
  EXPECT_FALSE(b.me);
  EXPECT_FALSE(b.extra.has_value());
  // Null where none is allowed as the missing value.
  Json nulls = good();
  // For these four fields null is accepted like a missing field. The message's own "me", "text"
  // and "images" may be missing but not null, as the table of bad answers shows.
  nulls["me"] = nullptr;
  nulls["messages"][0]["ts"] = nullptr;
  nulls["messages"][0]["extra"] = nullptr;
  nulls["messages"][0]["fromUid"] = nullptr;
  auto n = exporter::read_export(nulls);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_FALSE(n->me.has_value());
  EXPECT_FALSE(n->messages[0].extra.has_value());
}

// One way to damage a good answer: `spoil` edits the copy in place, `what` labels a failure and
// `error` is the complete text expected.
struct Bad {
  const char* what;
  std::function<void(Json&)> spoil;
  const char* error;
};

TEST(ReadExport, BadAnswersAreUnreadableAndSayWhere) {
  // The texts give the full path of the field, with list positions counted from zero, so
  // "messages[0].images[1].idx" is the second picture of the first message. A missing field, a
  // wrong type and a number out of range have separate wordings. 18446744073709551615 is an
  // integer to the parser but exceeds the signed 64-bit maximum, so it gets the range text and not
  // the type text.
  const Bad cases[] = {
      {"missing name", [](Json& j) { j.erase("name"); }, "thiếu trường `name`"},
      {"missing loaded", [](Json& j) { j.erase("loaded"); }, "thiếu trường `loaded`"},
      {"missing messages", [](Json& j) { j.erase("messages"); }, "thiếu trường `messages`"},
      {"loaded as text", [](Json& j) { j["loaded"] = "2"; }, "`loaded` phải là số nguyên, không phải chuỗi"},
      {"messages not a list", [](Json& j) { j["messages"] = Json::object(); },
       "`messages` phải là danh sách, không phải đối tượng"},
      {"name null", [](Json& j) { j["name"] = nullptr; }, "`name` phải là chuỗi, không phải null"},
      {"message not an object", [](Json& j) { j["messages"][1] = "x"; },
       "`messages[1]` phải là đối tượng, không phải chuỗi"},
      {"no sender", [](Json& j) { j["messages"][1].erase("sender"); }, "thiếu trường `messages[1].sender`"},
      {"no msgId", [](Json& j) { j["messages"][0].erase("msgId"); }, "thiếu trường `messages[0].msgId`"},
      {"msgId a number", [](Json& j) { j["messages"][0]["msgId"] = 1; },
       "`messages[0].msgId` phải là chuỗi, không phải số nguyên"},
      {"no kind", [](Json& j) { j["messages"][0].erase("kind"); }, "thiếu trường `messages[0].kind`"},
      {"ts fraction", [](Json& j) { j["messages"][0]["ts"] = 1.5; },
       "`messages[0].ts` phải là số nguyên, không phải số thập phân"},
      {"ts text", [](Json& j) { j["messages"][0]["ts"] = "1741390200000"; },
       "`messages[0].ts` phải là số nguyên, không phải chuỗi"},
      {"ts too big", [](Json& j) { j["messages"][0]["ts"] = 18446744073709551615ull; },
       "`messages[0].ts` vượt quá số nguyên 64 bit"},
      {"me null", [](Json& j) { j["messages"][0]["me"] = nullptr; },
       "`messages[0].me` phải là true/false, không phải null"},
      {"me as text", [](Json& j) { j["messages"][0]["me"] = "true"; },
       "`messages[0].me` phải là true/false, không phải chuỗi"},
      {"text null", [](Json& j) { j["messages"][0]["text"] = nullptr; },
       "`messages[0].text` phải là chuỗi, không phải null"},
      {"images null", [](Json& j) { j["messages"][0]["images"] = nullptr; },
       "`messages[0].images` phải là danh sách, không phải null"},
      {"image without idx", [](Json& j) { j["messages"][0]["images"][1].erase("idx"); },
       "thiếu trường `messages[0].images[1].idx`"},
      {"idx fraction", [](Json& j) { j["messages"][0]["images"][0]["idx"] = 0.5; },
       "`messages[0].images[0].idx` phải là số nguyên, không phải số thập phân"},
      {"width fraction", [](Json& j) { j["messages"][0]["images"][0]["width"] = 24.5; },
       "`messages[0].images[0].width` phải là số nguyên, không phải số thập phân"},
      {"title null", [](Json& j) { j["messages"][0]["images"][0]["title"] = nullptr; },
       "`messages[0].images[0].title` phải là chuỗi, không phải null"},
      {"blob a number", [](Json& j) { j["messages"][0]["images"][0]["blob"] = 3; },
       "`messages[0].images[0].blob` phải là chuỗi, không phải số nguyên"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the damage to one field. With two faults in one answer the
    // text would depend on which is read first.
    Json j = good();
    c.spoil(j);
    auto r = exporter::read_export(j);
    ASSERT_FALSE(r.ok()) << c.what;
    // The whole text is compared, so a wrong path or a wrong type word fails the case as surely as
    // an accepted answer would.
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The top level has no field path, so the text speaks of the answer itself.
  EXPECT_EQ(exporter::read_export(Json::array()).error(), "câu trả lời phải là đối tượng, không phải danh sách");
  // A default-constructed Json is null.
  EXPECT_EQ(exporter::read_export(Json()).error(), "câu trả lời phải là đối tượng, không phải null");
}

}  // namespace
