/*
 * Exercises the contact list of one account: replacing it from a fresh list, merging thread state
 * into it, and keeping tags, exclusion marks and notes. Tests write through the queries and read
 * back mostly with listed() and find(), which query the database on each call, so a contact
 * fetched before a write is stale. The three kinds of data live for different times: tags outlast
 * the removal of their contact, an exclusion survives a replacement only while its id stays
 * listed, and thread state is reset by a replacement.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/queries_contacts.h"
#include "unit/store/queries_fixture.h"

namespace {

using store_test::must;

class ContactQueries : public store_test::StoreTest {
 protected:
  // The source "dom" differs from the "thread" that update_threads gives to rows it adds, so a
  // test can tell where a row came from.
  static db::Contact contact(const std::string& id, const std::string& name, const std::string& kind = "friend") {
    db::Contact c;
    c.accountId = "acc";
    c.id = id;
    c.kind = kind;
    c.name = name;
    c.source = "dom";
    return c;
  }

  // The name is derived from the id, so thread "k" is called "Hội thoại k" and a test can see
  // whether it replaced a stored name. An empty last stands for a thread whose last message time
  // is not known.
  static db::ThreadInfo thread(const std::string& id, std::optional<int64_t> last, bool pinned = false,
                               int64_t unread = 0) {
    db::ThreadInfo t;
    t.id = id;
    t.kind = "friend";
    t.name = "Hội thoại " + id;
    t.pinned = pinned;
    t.unread = unread;
    t.lastMsgAt = last;
    return t;
  }

  std::vector<db::Contact> listed(const std::optional<std::string>& kind = std::nullopt) {
    return must(db::list_contacts(conn(), "acc", kind));
  }

  // Searches the whole list, so it also shows that list_contacts returns the contact, hidden ones
  // included. The result is a copy, and tests dereference it directly where the contact has to
  // exist.
  std::optional<db::Contact> find(const std::string& id) {
    for (auto& c : listed()) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }

  static std::vector<std::string> ids(const std::vector<db::Contact>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.id);
    return out;
  }
};

TEST_F(ContactQueries, ListsByNameIgnoringAsciiCaseAndFiltersByKind) {
  // Plain byte order would put "Binh" first, since "B" is 0x42 and "a" is 0x61; ignoring case puts
  // it between "anh" and "chi". "Ánh" begins with byte 0xC3, above every ASCII letter.
  must(db::replace_contacts(conn(), "acc",
                            {contact("3", "chi"), contact("1", "anh"), contact("g", "Binh", "group"),
                             contact("4", "Ánh")}));
  auto all = listed();
  EXPECT_EQ(ids(all), (std::vector<std::string>{"1", "g", "3", "4"})) << "letters with diacritics sort by bytes, last";
  EXPECT_EQ(ids(listed("group")), (std::vector<std::string>{"g"}));
  EXPECT_TRUE(must(db::list_contacts(conn(), "other", std::nullopt)).empty());
}

TEST_F(ContactQueries, TagsInByteOrder) {
  must(db::replace_contacts(conn(), "acc", {contact("x", "X"), contact("y", "Y")}));
  // Added one by one in unsorted order. Unlike contact names, tags keep case in their order, so
  // "B" comes before "a", and both ways of reading tags must agree.
  for (const char* tag : {"b", "B", "a", "khách quen"}) must(db::set_contacts_tag(conn(), "acc", {"x"}, tag, true));

  const std::vector<std::string> want = {"B", "a", "b", "khách quen"};
  EXPECT_EQ(find("x")->tags, want);
  EXPECT_EQ(must(db::contact_tags(conn(), "acc", "x")), want);
  EXPECT_TRUE(find("y")->tags.empty());
}

TEST_F(ContactQueries, TagCountsOnlyRealChanges) {
  // A tag needs no contact row: "not-stored" counts as a change here and its tag can be read back
  // at the end.
  EXPECT_EQ(must(db::set_contacts_tag(conn(), "acc", {"x", "not-stored"}, "vip", true)), 2u);
  EXPECT_EQ(must(db::set_contacts_tag(conn(), "acc", {"x"}, "vip", true)), 0u);
  EXPECT_EQ(must(db::set_contacts_tag(conn(), "acc", {"x"}, "other", false)), 0u);
  // The id is given twice but there is one tag to remove, so the count is 1 and not the length of
  // the list.
  EXPECT_EQ(must(db::set_contacts_tag(conn(), "acc", {"x", "x"}, "vip", false)), 1u);
  EXPECT_EQ(must(db::contact_tags(conn(), "acc", "not-stored")), (std::vector<std::string>{"vip"}));
}

TEST_F(ContactQueries, ReplaceKeepsExclusionOfListedIdsAndTagsOfAll) {
  must(db::replace_contacts(conn(), "acc", {contact("x", "X"), contact("y", "Y")}));
  EXPECT_EQ(must(db::set_contacts_excluded(conn(), "acc", {"x"}, true)), 1u);
  must(db::set_contacts_tag(conn(), "acc", {"x"}, "vip", true));

  // The steps share one database and depend on their order: each replaces the list the previous
  // one left. x_excluded has no meaning where x_present is false.
  struct Step {
    std::vector<std::string> listed;
    bool x_present;
    bool x_excluded;
  } steps[] = {
      {{"x", "y"}, true, true},   // still listed: still excluded, still tagged
      {{"y"}, false, false},      // gone, with its exclusion
      {{"x", "y"}, true, false},  // back: not excluded, tags again
  };
  for (const auto& s : steps) {
    std::vector<db::Contact> next;
    for (const auto& id : s.listed) next.push_back(contact(id, id));
    // The returned count is the number of contacts given, whether or not their ids were stored
    // before.
    EXPECT_EQ(must(db::replace_contacts(conn(), "acc", next)), s.listed.size());
    auto x = find("x");
    ASSERT_EQ(x.has_value(), s.x_present);
    if (x) {
      EXPECT_EQ(x->excluded, s.x_excluded);
      EXPECT_EQ(x->tags, (std::vector<std::string>{"vip"}));
    }
  }
  EXPECT_FALSE(must(db::contact_excluded(conn(), "acc", "x")));
}

TEST_F(ContactQueries, ReplaceStoresRecordFieldsAndResetsThreadState) {
  auto c = contact("x", "X");
  c.avatar = "https://a/x.png";
  c.hidden = true;
  c.raw = db::ordered_json{{"userId", "x"}, {"n", 1}};
  // Here the exclusion comes with the record itself, with no earlier mark in the database to carry
  // over.
  c.excluded = true;
  must(db::replace_contacts(conn(), "acc", {c}));
  must(db::update_threads(conn(), "acc", {thread("x", 2000, true, 4)}));

  // The same record again. What update_threads wrote in between (pinned, 4 unread, time 2000) must
  // not survive, while the fields of the record do.
  must(db::replace_contacts(conn(), "acc", {c}));
  auto got = find("x");
  EXPECT_EQ(got->avatar, "https://a/x.png");
  EXPECT_TRUE(got->hidden);
  EXPECT_EQ(got->raw, c.raw);
  EXPECT_TRUE(got->excluded) << "a record marked excluded is stored excluded";
  EXPECT_FALSE(got->pinned);
  EXPECT_EQ(got->unread, 0);
  EXPECT_FALSE(got->lastMsgAt.has_value());
}

TEST_F(ContactQueries, ReplaceWritesUnderTheGivenAccount) {
  // The account passed to replace_contacts wins over the accountId inside the record.
  auto stray = contact("x", "X");
  stray.accountId = "someone-else";
  must(db::replace_contacts(conn(), "acc", {stray}));
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_TRUE(must(db::list_contacts(conn(), "someone-else", std::nullopt)).empty());
}

TEST_F(ContactQueries, ReplaceWithEmptyListClearsEverything) {
  must(db::replace_contacts(conn(), "acc", {contact("x", "X")}));
  // No contact "t" exists, so this adds a row and makes two. An empty replacement must clear such
  // thread-made rows as well.
  must(db::update_threads(conn(), "acc", {thread("t", 5)}));
  ASSERT_EQ(listed().size(), 2u);
  EXPECT_EQ(must(db::replace_contacts(conn(), "acc", {})), 0u);
  EXPECT_TRUE(listed().empty());
}

TEST_F(ContactQueries, ReplaceWithDuplicateIdLeavesOldList) {
  must(db::replace_contacts(conn(), "acc", {contact("x", "X")}));
  must(db::set_contacts_excluded(conn(), "acc", {"x"}, true));
  // The second "a" makes the whole replacement fail, so the removal of the old list must be undone
  // too; otherwise "x" and its exclusion would be lost. The result is tested with ok() because
  // failure is expected.
  EXPECT_FALSE(db::replace_contacts(conn(), "acc", {contact("a", "A"), contact("a", "A2")}).ok());
  auto all = listed();
  ASSERT_EQ(ids(all), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(all[0].excluded);
}

TEST_F(ContactQueries, UpdateThreadsAddsUnknownAndKeepsKnownContacts) {
  // The thread sent for "k" says "friend" and has another name. For a known contact only the
  // thread state is taken from it; name, kind, hidden and source stay.
  auto known = contact("k", "Tên thật", "group");
  known.hidden = true;
  must(db::replace_contacts(conn(), "acc", {known, contact("quiet", "Q")}));
  // Gives "quiet" a state to lose: the next update leaves it out, which must clear pinned and
  // unread but keep the time 10.
  must(db::update_threads(conn(), "acc", {thread("quiet", 10, true, 2)}));

  // The count of 2 covers one updated and one added contact; "quiet", whose state is reset, is not
  // in it.
  EXPECT_EQ(must(db::update_threads(conn(), "acc", {thread("k", 100, true, 3), thread("new", 50)})), 2u);
  auto k = find("k");
  EXPECT_EQ(k->name, "Tên thật");
  EXPECT_EQ(k->kind, "group");
  EXPECT_TRUE(k->hidden);
  EXPECT_EQ(k->source, "dom");
  EXPECT_TRUE(k->pinned);
  EXPECT_EQ(k->unread, 3);

  auto added = find("new");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->name, "Hội thoại new");
  EXPECT_EQ(added->source, "thread");
  EXPECT_FALSE(added->hidden);
  EXPECT_FALSE(added->excluded);
  EXPECT_FALSE(added->raw.has_value());
  EXPECT_EQ(added->lastMsgAt, 50);

  auto quiet = find("quiet");
  EXPECT_FALSE(quiet->pinned) << "missing from the list: not pinned";
  EXPECT_EQ(quiet->unread, 0);
  EXPECT_EQ(quiet->lastMsgAt, 10);
}

TEST_F(ContactQueries, LastMessageTimeNeverMovesBack) {
  // The wanted value is the later of the two times, with an empty one counting as earlier than
  // any: 2000 then 1500 stays 2000, and empty then 1500 gives 1500.
  struct Case {
    std::optional<int64_t> stored;
    std::optional<int64_t> given;
    std::optional<int64_t> want;
  } cases[] = {
      {2000, 1500, 2000}, {2000, std::nullopt, 2000}, {2000, 2500, 2500},
      {std::nullopt, 1500, 1500}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A replacement clears the last message time, so no case inherits the time of the one before.
    must(db::replace_contacts(conn(), "acc", {contact("x", "X")}));
    if (c.stored) must(db::update_threads(conn(), "acc", {thread("x", c.stored)}));
    must(db::update_threads(conn(), "acc", {thread("x", c.given)}));
    EXPECT_EQ(find("x")->lastMsgAt, c.want);
  }
}

TEST_F(ContactQueries, LookupsOfMissingContacts) {
  auto h = contact("h", "Ẩn");
  h.hidden = true;
  must(db::replace_contacts(conn(), "acc", {h, contact("e", "E")}));
  must(db::set_contacts_excluded(conn(), "acc", {"e", "ghost"}, true));

  // A missing contact has an empty name, but the yes/no lookups answer false for it, so false does
  // not tell "not hidden" or "not excluded" from "not stored".
  EXPECT_EQ(must(db::contact_name(conn(), "acc", "h")), "Ẩn");
  EXPECT_FALSE(must(db::contact_name(conn(), "acc", "ghost")).has_value());
  EXPECT_TRUE(must(db::contact_is_hidden(conn(), "acc", "h")));
  EXPECT_FALSE(must(db::contact_is_hidden(conn(), "acc", "ghost")));
  EXPECT_TRUE(must(db::contact_excluded(conn(), "acc", "e")));
  EXPECT_FALSE(must(db::contact_excluded(conn(), "acc", "ghost")));
  EXPECT_FALSE(must(db::contact_excluded(conn(), "other", "e")));
  auto excluded = must(db::excluded_ids(conn(), "acc"));
  EXPECT_EQ(excluded.size(), 1u);
  EXPECT_TRUE(excluded.contains("e"));
  EXPECT_EQ(must(db::set_contacts_excluded(conn(), "acc", {"ghost"}, true)), 0u);
  EXPECT_FALSE(find("ghost").has_value()) << "no row is created";
}

TEST_F(ContactQueries, NotesKeepTextAndBlankTextRemoves) {
  struct Case {
    const char* text;
    std::optional<std::string> stored;
  } cases[] = {
      {" giao sau 5h ", " giao sau 5h "},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\t\n\u00a0\u3000", std::nullopt},  // tab, line feed, no-break and ideographic spaces
      {"\u200b", "\u200b"},                  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An old note goes in first, so a blank text has something to remove and any other text has
    // something to replace. No contact "t" is stored; a note does not need one.
    must(db::set_thread_note(conn(), "acc", "t", "ghi chú cũ"));
    must(db::set_thread_note(conn(), "acc", "t", c.text));
    EXPECT_EQ(must(db::get_thread_note(conn(), "acc", "t")), c.stored);
  }
  // Blank text for a thread without a note is accepted and leaves it without one.
  must(db::set_thread_note(conn(), "acc", "nothing", " "));
  EXPECT_FALSE(must(db::get_thread_note(conn(), "acc", "nothing")).has_value());
}

}  // namespace
