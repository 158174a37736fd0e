#pragma once
// The rectangle in which the front end shows one account's page: logical
// pixels of the front end's view, origin at its top left, and whether the
// area is on screen at all.
#include <string>

namespace bridge {

struct ZaloBounds {
  std::string accountId;
  double x = 0, y = 0, w = 0, h = 0;
  bool visible = false;
  bool operator==(const ZaloBounds&) const = default;
};

}  // namespace bridge
