#pragma once
// Placeholder: rectangle and visibility of the account window the front end shows.
namespace bridge {
struct ZaloBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
};
}  // namespace bridge
