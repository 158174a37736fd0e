// The no-GL EGL vendor through the real libglvnd: what WebKit's web process
// asks of EGL at start, and that Mesa (and LLVM under it) stays out.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The probe's "key value" lines, run with the environment given.
std::map<std::string, std::string> probe(const std::string& env) {
  const std::string cmd = env + " " + VIREOLAN_EGL_PROBE + " 2>/dev/null";
  std::map<std::string, std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    auto sp = l.find(' ');
    if (sp != std::string::npos) out[l.substr(0, sp)] = l.substr(sp + 1);
  }
  pclose(p);
  return out;
}

TEST(EglNone, GivesADisplayWithNothingToDrawWithAndKeepsMesaOut) {
  // A file of this process: another run of the test removes its own.
  const fs::path file = fs::temp_directory_path() / ("vireolan-egl-none-test-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << R"({"file_format_version":"1.0.0","ICD":{"library_path":")" << VIREOLAN_EGL_NONE
                      << R"("}})";
  auto got = probe("__EGL_VENDOR_LIBRARY_FILENAMES=" + file.string());
  fs::remove(file);
  EXPECT_EQ(got["display"], "1");
  EXPECT_EQ(got["initialize"], "1 1.5");
  EXPECT_EQ(got["vendor"], "Vireolan (no GL)");
  EXPECT_EQ(got["choose"], "1 0");                // asked fine, no configs
  EXPECT_EQ(got["context"], "0 0x3005");          // EGL_BAD_CONFIG
  EXPECT_EQ(got["release"], "1");
  EXPECT_EQ(got["terminate"], "1");
  EXPECT_EQ(got["llvm"], "0");
  EXPECT_EQ(got["mesa"], "0");
}

// The same probe on the system's vendors, so that the test above shows the
// vendor file's doing: Mesa answers there, with configs.
TEST(EglNone, TheSystemVendorDrawsForComparison) {
  auto got = probe("");
  EXPECT_EQ(got["mesa"], "1");
  EXPECT_NE(got["vendor"], "Vireolan (no GL)");
}

}  // namespace
