#pragma once
// Queries over an account's contacts, their tags and exclusions, the
// conversation list's state, and per-conversation notes.
//
// Every function takes the connection from a caller that holds the database
// lock; a failure is the database's own message (commands add "db: ").
// Tags live apart from contacts, keyed by contact id: they outlive a contact
// that leaves the list and come back with it.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/errors.h"
#include "store/records.h"

namespace db {

// The account's contacts (of one kind when given) by name, ASCII case ignored,
// each with its tags in byte order.
Result<std::vector<Contact>> list_contacts(SQLite::Database& conn, const std::string& account_id,
                                           const std::optional<std::string>& kind);
// Replaces every stored contact of the account with `contacts`, keeping the
// exclusion of ids that are still listed; tags are left alone. All or nothing
// (an id listed twice fails it). Rows written.
Result<uint64_t> replace_contacts(SQLite::Database& conn, const std::string& account_id,
                                  const std::vector<Contact>& contacts);
// Applies the page's conversation list: every contact first loses pinned and
// unread, then each listed conversation gets its state (a last-message time
// never moves backwards) or is added with source "thread". All or nothing;
// the number of conversations given.
Result<uint64_t> update_threads(SQLite::Database& conn, const std::string& account_id,
                                const std::vector<ThreadInfo>& threads);

Result<std::optional<std::string>> contact_name(SQLite::Database& conn, const std::string& account_id,
                                                const std::string& contact_id);
// False for a contact that is not stored.
Result<bool> contact_is_hidden(SQLite::Database& conn, const std::string& account_id, const std::string& contact_id);
Result<bool> contact_excluded(SQLite::Database& conn, const std::string& account_id, const std::string& contact_id);
Result<std::unordered_set<std::string>> excluded_ids(SQLite::Database& conn, const std::string& account_id);
// Sets the exclusion of stored contacts (others are passed over). All or
// nothing; rows changed.
Result<uint64_t> set_contacts_excluded(SQLite::Database& conn, const std::string& account_id,
                                       const std::vector<std::string>& contact_ids, bool excluded);

// The contact's tags in byte order.
Result<std::vector<std::string>> contact_tags(SQLite::Database& conn, const std::string& account_id,
                                              const std::string& contact_id);
// Adds or removes one tag on each id (stored contact or not). All or nothing;
// tags actually added or removed.
Result<uint64_t> set_contacts_tag(SQLite::Database& conn, const std::string& account_id,
                                  const std::vector<std::string>& contact_ids, const std::string& tag, bool add);

// A conversation's note.
Result<std::optional<std::string>> get_thread_note(SQLite::Database& conn, const std::string& account_id,
                                                   const std::string& target_id);
// Stores the text as given; a text of white space only removes the note.
Result<void> set_thread_note(SQLite::Database& conn, const std::string& account_id, const std::string& target_id,
                             const std::string& text);

}  // namespace db
