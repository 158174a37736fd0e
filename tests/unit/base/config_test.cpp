/*
 * Pins the fixed product values, the version parser and its ordering, the updater settings, and
 * the rules for which web addresses are accepted. Version text goes through parse_version, whose
 * empty result marks bad input; load_context turns a bad version into an error instead. The
 * override test changes the process environment, so it unsets the variable before it checks the
 * default address and the bridge origins.
 */
#include "base/config.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

TEST(Config, ProductValues) {
  EXPECT_STREQ(config::kProductName, "Vireolan");
  EXPECT_STREQ(config::kShortName, "vireolan");
  // std::string::size counts bytes, so a non-ASCII letter in the description would count more than
  // once.
  EXPECT_EQ(std::string(config::kDescription).size(), 90u);
  EXPECT_TRUE(config::parse_version(config::version()).has_value()) << config::version();
}

TEST(Config, ParsesSemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A leading zero is refused only where the whole identifier is digits: "-01" fails, while "0A"
  // holds a letter and passes. An identifier may not be empty, which rules out a trailing "-" or
  // "+" and the double dot. The last text has twenty digits and exceeds what 64 bits can hold, so
  // it must be refused rather than wrap.
  for (auto [text, ok] : std::initializer_list<Case>{{"0.7.3", true},
                                                     {"1.0.0-alpha.1+build.5", true},
                                                     {"10.20.30", true},
                                                     {"1.0.0-0A.is.legal", true},
                                                     {"", false},
                                                     {"0.7", false},
                                                     {"0.7.3.1", false},
                                                     {"v0.7.3", false},
                                                     {"01.2.3", false},
                                                     {"1.2.3-01", false},
                                                     {"1.2.3-", false},
                                                     {"1.2.3+", false},
                                                     {"1.2.3-a..b", false},
                                                     {"1.2.x", false},
                                                     {" 1.2.3", false},
                                                     {"99999999999999999999.0.0", false}})
    EXPECT_EQ(config::parse_version(text).has_value(), ok) << text;
  auto v = config::parse_version("1.2.3-rc.1+sha.9");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "sha.9");
  EXPECT_EQ(v->to_string(), "1.2.3-rc.1+sha.9");
}

// Checking neighbours in both directions catches a comparison that calls two different versions
// equal. Numeric identifiers compare as numbers, so beta.2 comes before beta.11, and they rank
// below words, so alpha.1 comes before alpha.beta. A release follows its own pre-releases.
TEST(Config, OrdersVersionsBySemverPrecedence) {
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.1",      "1.2.0",
                           "1.10.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *config::parse_version(ordered[i]), b = *config::parse_version(ordered[i + 1]);
    EXPECT_TRUE(a < b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_FALSE(b < a) << ordered[i + 1] << " < " << ordered[i];
  }
  // Build metadata takes no part in equality.
  EXPECT_TRUE(*config::parse_version("1.0.0+a") == *config::parse_version("1.0.0+b"));
}

TEST(Config, UpdaterSettingsShape) {
  auto j = config::updater_settings();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The JSON type keeps insertion order, so this checks the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(j["endpoints"].size(), 1u);
  EXPECT_TRUE(j["endpoints"][0].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(j["endpoints"][0].get<std::string>().ends_with("/latest.json"));
  EXPECT_EQ(j["windows"], (nlohmann::ordered_json{{"installMode", "passive"}}));
  EXPECT_FALSE(j.contains("installMode"));
}

TEST(Config, ContextFailsOnABadVersion) {
  auto ok = config::load_context("0.7.3");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->version.to_string(), "0.7.3");
  EXPECT_EQ(ok->identifier, "org.vireolan.Vireolan");
  auto bad = config::load_context("0.7");
  ASSERT_FALSE(bad.ok());
  // The error must quote the rejected text, so that the reader can tell which version failed.
  EXPECT_NE(bad.error().find("0.7"), std::string::npos);
}

// A site override hands the bridge to whatever it names: only loopback
// addresses (the fixture pages) are taken, anything else is ignored with a warning.
TEST(Config, SiteOverridesOnlyForLoopback) {
  // Capture starts before the first lookup so that the warnings from the refused values are in the
  // text searched below.
  testing_support::LogCapture logs;
  struct Case {
    const char* value;
    bool taken;
  } cases[] = {
      {"http://127.0.0.1:8123/", true},       {"http://localhost:9/login", true},
      {"http://[::1]:80/", true},             {"https://127.9.8.7/", true},
      {"https://evil.example/", false},       {"http://127.0.0.1.evil.example/", false},
      {"http://10.0.0.1/", false},            {"file:///tmp/x.html", false},
      {"http://user@127.0.0.1/", false},      {"http://127.0.0.256/", false},
  };
  for (const auto& c : cases) {
    ::setenv("VIREOLAN_FACEBOOK_MOBILE_URL", c.value, 1);
    EXPECT_EQ(config::facebook_mobile_url(), c.taken ? c.value : "https://m.facebook.com/") << c.value;
  }
  ::unsetenv("VIREOLAN_FACEBOOK_MOBILE_URL");
  EXPECT_EQ(config::facebook_mobile_url(), "https://m.facebook.com/");
  EXPECT_NE(logs.text().find("VIREOLAN_FACEBOOK_MOBILE_URL ignored: only a loopback address may replace "
                             "https://m.facebook.com/"),
            std::string::npos)
      << logs.text();
  // The path does not matter here, but the full host and the scheme do: a longer host that starts
  // the same fails, and so does plain http.
  EXPECT_TRUE(config::is_bridge_origin("https://m.facebook.com/groups/1"));
  EXPECT_TRUE(config::is_bridge_origin("https://facebook.com/"));
  EXPECT_FALSE(config::is_bridge_origin("https://m.facebook.com.evil.example/"));
  EXPECT_FALSE(config::is_bridge_origin("http://chat.zalo.me/"));
}

TEST(Config, OriginText) {
  // Scheme and host are lowercased and the default port 443 is dropped, so equal origins give
  // equal text; port 8123 below is kept.
  EXPECT_EQ(web::to_string(*web::parse_origin("HTTPS://Chat.Zalo.me:443/x")), "https://chat.zalo.me");
  EXPECT_EQ(web::to_string(*web::parse_origin("http://127.0.0.1:8123/?q")), "http://127.0.0.1:8123");
}
