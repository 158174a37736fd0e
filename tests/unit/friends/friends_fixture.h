/*
 * Builds friend requests, stores them and reads them back for the tests, on top of the page
 * fixture. request() just makes a value; insert() must put it in the store before row() can find
 * it. The store helpers hold state.db() for the length of one call, so a test keeps no lock
 * between them. Settings are written through put() under a key made of name and account.
 */
#pragma once
// The page fixture with the friend-request store at hand: requests put in
// and read back, settings written as stored texts.
#include <string>

#include "friends/friends.h"
#include "friends/store.h"
#include "store/db.h"
#include "store/kv.h"
#include "unit/contacts/contacts_fixture.h"

namespace friends_test {

using contacts_test::Json;
using contacts_test::PageReply;
using testing_support::PageCall;
using namespace std::chrono_literals;

class FriendsFixture : public contacts_test::PageFixture {
 protected:
  // A queued request; `phone` makes it a phone request.
  friends::FriendRequest request(const std::string& id, const std::string& name, const std::string& account = "A",
                                 std::optional<std::string> phone = std::nullopt) {
    friends::FriendRequest r;
    r.id = id;
    r.accountId = account;
    r.uid = phone ? "p:" + *phone : "u-" + id;
    r.name = name;
    r.groupId = phone ? "" : "g300000000001";
    r.groupName = phone ? "" : "Nhóm Bán Hàng";
    r.createdAt = r.updatedAt = clock.now();
    // Moved last: the uid and group lines above still read phone.
    r.phone = std::move(phone);
    return r;
  }
  void insert(const friends::FriendRequest& r) {
    auto lk = state.db();
    auto ok = friends::insert(lk.db, r);
    ASSERT_TRUE(ok.ok()) << ok.error();
    ASSERT_TRUE(*ok);
  }
  friends::FriendRequest row(const std::string& id) {
    auto lk = state.db();
    auto r = friends::get(lk.db, id);
    EXPECT_TRUE(r.ok() && r->has_value()) << id;
    return r && *r ? **r : friends::FriendRequest{};
  }
  void set(const std::string& name, const std::string& value, const std::string& account = "A") {
    put(db::fr_key(name, account), value);
  }
  friends::Settings settings(const std::string& account = "A") {
    auto lk = state.db();
    return friends::settings_of(lk.db, account);
  }
  size_t events_named(const std::string& name) {
    size_t n = 0;
    for (const auto& e : event_names()) n += e == name;
    return n;
  }
  // Gives a Task<void> a value, for callers that run() a task and take its result.
  static runtime::Task<bool> finished(runtime::Task<void> t) {
    co_await std::move(t);
    co_return true;
  }
};

}  // namespace friends_test
