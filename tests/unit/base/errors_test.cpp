/*
 * Checks the "db: " prefix on database errors and that a Result holds either a value or its error
 * text.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

TEST(DbErr, PrefixesTheDatabaseMessage) {
  EXPECT_EQ(db_err(std::runtime_error("no such table: jobs")), "db: no such table: jobs");
  EXPECT_EQ(db_err(kNoRows), "db: Query returned no rows");
}

TEST(ResultType, CarriesValueOrText) {
  Result<int> good(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  Result<int> bad = err("hỏng");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "hỏng");
  // Without a value, default construction means success.
  Result<void> v;
  EXPECT_TRUE(v.ok());
  Result<void> e = err("x");
  EXPECT_EQ(e.error(), "x");
}
