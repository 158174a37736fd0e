#pragma once
// The embedded front end (the Vite build, stored Brotli-compressed) and the
// application icons compiled into the executable.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

// Decompressed bytes of the front-end file at exactly `path` ("/index.html",
// "/assets/index-<hash>.js", ...), or nothing for any other path. [any]
std::optional<std::string> find(std::string_view path);
// Every embedded front-end path, sorted.
std::vector<std::string> paths();

// The default window icon: 32 x 32 RGBA pixels, row by row (4,096 bytes).
std::string_view window_icon_rgba();
inline constexpr int kWindowIconSize = 32;
// A bundle icon's PNG bytes by file name ("32x32.png", "128x128.png"); empty when absent.
std::string_view icon_png(std::string_view name);

}  // namespace assets
