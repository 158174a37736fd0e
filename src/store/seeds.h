#pragma once
// The default message templates and keyword auto-reply rules every Zalo
// account starts with, and the one-time seeding that puts them in. A marker
// per account ("templates_seeded:<id>", "auto_replies_seeded:<id>") makes each
// seeding happen once: after it, or once the account is found to hold rows of
// its own, nothing is inserted again, even when the user deletes them all.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "base/errors.h"

namespace db {

struct TemplateSeed {
  const char* name;
  const char* text;
};

struct AutoReplySeed {
  const char* keywords;
  const char* matchMode;
  const char* scope;
  int64_t cooldownSecs;
  const char* reply;
};

// The first "[…]" in a reply, brackets included: text left for the user to
// fill in ("[điền STK]"), which must never reach a customer as it stands. The
// template language uses braces, so square brackets carry nothing else.
std::optional<std::string> reply_placeholder(std::string_view reply);

// The ten templates and nine rules, in their order.
std::span<const TemplateSeed> default_templates();
std::span<const AutoReplySeed> default_auto_replies();

// Inserts the seeds as templates of the account unless its marker is set or it
// already has templates; sets the marker either way. The number inserted. A
// failure leaves the marker unset, so the next start tries again.
Result<uint64_t> seed_templates(SQLite::Database& conn, const std::string& account_id,
                                std::span<const TemplateSeed> seeds);
// The same for rules; the i-th rule is created at the seeding time plus i, so
// listing by creation keeps the seed order. A rule whose reply still holds a
// placeholder is seeded disabled.
Result<uint64_t> seed_auto_replies(SQLite::Database& conn, const std::string& account_id,
                                   std::span<const AutoReplySeed> seeds);

// Start-up seeding: both seedings for every Zalo account, oldest first. A call
// that inserted logs it, a failure is logged and the next call goes on; when
// the accounts cannot be listed nothing happens.
void seed_all_accounts(SQLite::Database& conn);

}  // namespace db
