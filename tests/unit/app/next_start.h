#pragma once
// A file left by a power cut, brought up as the next start brings up its data
// file: the store's and the friend-request schema steps, then the recovery of
// what the last run left under way.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "store/friends_schema.h"
#include "store/schema.h"
#include "support/powercut_cuts.h"

namespace power_test {

constexpr const char* kFile = "/pc/vireolan.db";

// Listed as a fixture's first base: the store it opens is an empty file on
// `Disk()`, for each test of the suite.
template <testing_support::PowercutVfs& (*Disk)()>
struct OnDisk {
  OnDisk() {
    Disk().load({});
    testing_support::store_uri() = Disk().uri(kFile);
  }
  ~OnDisk() {
    Disk().on_sync = nullptr;
    Disk().on_write = nullptr;
    Disk().fail_writes(0);
    testing_support::store_uri() = ":memory:";
  }
  OnDisk(const OnDisk&) = delete;
  OnDisk& operator=(const OnDisk&) = delete;
};

// The image on `disk`, started on: what the integrity check said first.
inline testing_support::Reopened next_start(testing_support::PowercutVfs& disk,
                                            const testing_support::DiskImage& image) {
  auto r = testing_support::reopen(disk, image, kFile);
  auto schema = db::ensure_schema(*r.db);
  EXPECT_TRUE(schema.ok()) << schema.error();
  auto friends = friends::ensure_schema(*r.db);
  EXPECT_TRUE(friends.ok()) << friends.error();
  app::recover_interrupted(*r.db);
  return r;
}

}  // namespace power_test
