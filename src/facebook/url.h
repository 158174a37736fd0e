#pragma once
// The part of WHATWG URL parsing that page arrival needs: the path of an
// absolute address, serialised the way a browser's location.href shows it,
// so an address we ask for and the address the page reports compare equal.
#include <string>
#include <string_view>

#include "base/errors.h"

namespace facebook {

// The serialised path of an absolute URL ("/" for an http(s) address without
// one), with dot segments resolved, backslashes read as slashes on the web
// schemes and the path characters percent-encoded as a browser does. A
// relative address, a bad scheme, an empty or malformed host or port fails
// with a short description.
Result<std::string> url_path(std::string_view url);

// The path with every trailing "/" removed (the root gives "").
std::string without_trailing_slashes(std::string path);

// application/x-www-form-urlencoded form of a query value (a space becomes "+").
std::string form_encode(std::string_view value);

// Every "%" and two hex digits as its byte; a "%" without them stays.
std::string percent_decode(std::string_view text);

// Whether a group id, once decoded, names one group: not empty, not "." or
// "..", and no "/", "\", "?" or "#" (any of them would make the address of
// the group another page of the site).
bool group_id_ok(std::string_view id);

// <origin>/groups/<id>/, the id decoded once and then percent-encoded as one
// path segment (only letters, digits, "-", ".", "_" and "~" stay).
std::string group_url(std::string_view origin, std::string_view id);

// Whether an address opens a group: its path, as a browser resolves it, is
// "/groups/" and an id for which group_id_ok holds, alone or with more after
// a "/".
bool is_group_address(std::string_view url);

}  // namespace facebook
