// The embedded front end is served byte for byte as Vite built it, and nothing else.
#include "app/assets.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.h"

namespace fs = std::filesystem;

namespace {

using testing_support::slurp;

// Every file of the build folder, by the path it is served at.
std::vector<std::pair<std::string, fs::path>> built_files() {
  std::vector<std::pair<std::string, fs::path>> out;
  for (const auto& e : fs::recursive_directory_iterator(VIREOLAN_UI_DIST))
    if (e.is_regular_file()) out.emplace_back("/" + fs::relative(e.path(), VIREOLAN_UI_DIST).generic_string(), e.path());
  // Directory iteration comes in no fixed order, while the first test compares the paths with
  // assets::paths() in order. Pairs sort by their first member, so this orders by served path.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Assets, ExactlyTheThreeBuiltFilesAreEmbedded) {
  auto built = built_files();
  // Fatal on purpose: names[0] to names[2] are indexed below and would run past the end with fewer
  // files.
  ASSERT_EQ(built.size(), 3u);
  std::vector<std::string> names;
  for (auto& [path, file] : built) names.push_back(path);
  EXPECT_EQ(assets::paths(), names);
  // "/assets/..." sorts before "/index.html" because 'a' is less than 'i', so the page is last.
  EXPECT_EQ(names[2], "/index.html");
  // Sorted by name, so which comes first depends on the content hashes.
  const std::regex css("/assets/index-[A-Za-z0-9_-]+\\.css"), js("/assets/index-[A-Za-z0-9_-]+\\.js");
  EXPECT_TRUE((std::regex_match(names[0], css) && std::regex_match(names[1], js)) ||
              (std::regex_match(names[0], js) && std::regex_match(names[1], css)))
      << names[0] << " " << names[1];
}

TEST(Assets, EachFileIsServedDecompressedByteForByte) {
  for (auto& [path, file] : built_files()) {
    auto got = assets::find(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, slurp(file)) << path;
    // A second lookup gives the same bytes.
    EXPECT_EQ(assets::find(path), got) << path;
  }
}

TEST(Assets, EntryPageNamesTheEmbeddedBundleAndStyles) {
  auto page = assets::find("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<html lang=\"vi\">"), std::string::npos);
  EXPECT_NE(page->find("<title>Vireolan</title>"), std::string::npos);
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
  for (const auto& p : assets::paths()) {
    if (p == "/index.html") continue;
    // The attribute depends on the ending: "/assets/index-X.js" must appear as crossorigin
    // src="/assets/index-X.js", and a stylesheet with href instead.
    EXPECT_NE(page->find("crossorigin " + std::string(p.ends_with(".js") ? "src" : "href") + "=\"" + p + "\""),
              std::string::npos)
        << p;
  }
}

TEST(Assets, OtherPathsGiveNothing) {
  // Lookup is by exact path: no default page for "/", no case folding, no collapsing of ".." or
  // doubled slashes, no dropping of a query.
  for (const char* p : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "//index.html",
                        "/index.html?x=1", "/assets/", "/assets/../index.html", "/favicon.ico", "/src/main.tsx"})
    EXPECT_FALSE(assets::find(p).has_value()) << p;
}

TEST(Assets, WindowIconIs32x32Rgba) {
  // 32 * 32 pixels * 4 bytes each = 4096.
  EXPECT_EQ(assets::window_icon_rgba().size(), 4096u);
  auto png = assets::icon_png("32x32.png");
  ASSERT_GE(png.size(), 8u);
  // A PNG signature is eight bytes, and its letters start at the second, after a non-ASCII byte.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // An unknown icon name gives an empty string rather than an error.
  EXPECT_TRUE(assets::icon_png("nope.png").empty());
}
