// Memory of account windows: proportional set size (PSS) of the whole process
// tree of the real binary with 1, 3 and 5 accounts open on the offline Zalo
// fixture site, beside headless Chromium with one profile folder
// (--user-data-dir) per account on the same page, the way an app that gives
// every account a browser of its own would run.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "bench/proc_tree.h"
#include "store/db.h"
#include "store/friends_schema.h"
#include "store/queries_accounts.h"
#include "store/schema.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// PSS of a process and all its descendants, in MB, and how many processes.
std::pair<double, int> tree_pss(const std::vector<pid_t>& roots) {
  const auto all = bench::tree_of(roots);
  long kb = 0;
  for (pid_t p : all) kb += pss_kb(p);
  return {kb / 1024.0, int(all.size())};
}

// Where one process's PSS goes: by mapping, anonymous memory and the heap
// apart, file mappings by file name; the largest first.
std::vector<std::pair<std::string, long>> pss_by_mapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kb;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]"
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode, path;
      f >> range >> perms >> offset >> dev >> inode;
      std::getline(f >> std::ws, path);
      if (path.empty()) path = "anonymous";
      else if (path[0] == '/') path = fs::path(path).filename().string();
      name = path;
    } else if (line.rfind("Pss:", 0) == 0) {
      kb[name] += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  std::vector<std::pair<std::string, long>> out(kb.begin(), kb.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string c;
  std::getline(in, c);
  return c;
}

// Each process of the tree with its PSS and its six largest mappings.
void print_split(const std::vector<pid_t>& roots) {
  for (pid_t p : bench::tree_of(roots)) {
    const auto maps = pss_by_mapping(p);
    std::printf("    %-18s %6.1f MB:", comm_of(p).c_str(), pss_kb(p) / 1024.0);
    for (size_t i = 0; i < maps.size() && i < 6; ++i)
      std::printf(" %s %.1f", maps[i].first.c_str(), maps[i].second / 1024.0);
    std::printf("\n");
  }
}

std::string fmt_ratio(double r) {
  char b[16];
  std::snprintf(b, sizeof b, "%.1fx", r);
  return b;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool make_accounts(const fs::path& data_dir, int n) {
  fs::create_directories(data_dir);
  auto conn = db::open_file(data_dir / db::kFileName);
  if (!conn || !db::ensure_schema(**conn) || !friends::ensure_schema(**conn)) return false;
  for (int i = 0; i < n; ++i) {
    db::Account a;
    a.id = "0000000000000000000000000000000" + std::to_string(i);
    a.name = "Tài khoản " + std::to_string(i + 1);
    a.kind = "zalo";
    a.status = "new";
    a.createdAt = 1700000000 + i;
    if (!db::insert_account(**conn, a)) return false;
  }
  return true;
}

// The real binary with n accounts, settled after every account page loaded.
std::optional<std::pair<double, int>> vireolan(int n, const std::string& chat, const std::string& login, bool split) {
  e2e::Home home;
  if (!make_accounts(home.data_dir(), n)) return std::nullopt;
  auto env = home.env({"VIREOLAN_ZALO_URL=" + chat, "VIREOLAN_ZALO_LOGIN_URL=" + login, "VIREOLAN_LOG=debug"});
  e2e::Process app(e2e::app_binary(), env, home.root / "app.log");
  auto end = std::chrono::steady_clock::now() + 60s;
  while (count_of(app.output(), " loaded " + chat.substr(0, chat.find('?'))) < n) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "vireolan with %d accounts: pages did not load\n%s\n", n, app.output().c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(5s);
  auto r = tree_pss({app.pid()});
  if (n == 1 && split) {
    std::printf("  vireolan with 1 account, PSS by process (MB, largest mappings):\n");
    print_split({app.pid()});
  }
  app.terminate();
  app.wait_exit(e2e::milliseconds(10000));
  return r;
}

// n headless Chromium browsers, one profile folder each, on the same page.
std::pair<double, int> chromium(int n, const std::string& chat, bool split) {
  e2e::Home home;
  std::vector<std::unique_ptr<e2e::Process>> browsers;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    fs::path profile = home.root / ("profile-" + std::to_string(i));
    std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                     "--no-first-run", "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile.string(), chat};
    browsers.push_back(std::make_unique<e2e::Process>(argv, home.env(), home.root / ("chromium-" + std::to_string(i) + ".log")));
    pids.push_back(browsers.back()->pid());
  }
  std::this_thread::sleep_for(12s);
  auto r = tree_pss(pids);
  if (n == 1 && split) {
    std::printf("  chromium with 1 profile, PSS by process (MB, largest mappings):\n");
    print_split(pids);
  }
  for (auto& b : browsers) b->terminate();
  for (auto& b : browsers) b->wait_exit(e2e::milliseconds(10000));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  e2e::Home site_home;
  e2e::Process site({"node", (fs::path(VIREOLAN_SOURCE_DIR) / "tests/fixtures/zalo/server.mjs").string()},
                    site_home.env(), site_home.root / "site.log");
  if (!site.wait_for("chatUrl", e2e::milliseconds(20000))) {
    std::fprintf(stderr, "the fixture site did not start\n%s\n", site.output().c_str());
    return 1;
  }
  std::string out = site.output();
  auto j = nlohmann::json::parse(out.substr(out.find('{'), out.find('\n', out.find('{')) - out.find('{')), nullptr,
                                 false);
  const std::string chat = j.value("chatUrl", ""), login = j.value("loginUrl", "");

  // Three rounds in one run, each Vireolan launch beside Chromium's, so that a
  // machine whose speed or load drifts shows in the spread.
  const char* rounds_env = std::getenv("VIREOLAN_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  const std::map<int, double> target = {{1, 0.5}, {5, 0.4}};
  std::map<int, std::vector<double>> ratios;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d of %d\n", round, rounds);
    std::printf("%-9s %16s %16s %9s %8s %18s\n", "accounts", "vireolan MB", "chromium MB", "ratio", "target",
                "per account MB");
    std::optional<std::pair<double, double>> one;
    for (int n : {1, 3, 5}) {
      auto v = vireolan(n, chat, login, round == 1);
      if (!v) return 1;
      auto c = chromium(n, chat, round == 1);
      const double ratio = v->first / c.first;
      ratios[n].push_back(ratio);
      const std::string want = target.count(n) ? fmt_ratio(target.at(n)) : "";
      std::printf("%-9d %10.0f (%2d p) %10.0f (%2d p) %8.2fx %8s %8.0f vs %6.0f\n", n, v->first, v->second, c.first,
                  c.second, ratio, want.c_str(), v->first / n, c.first / n);
      if (n == 1) {
        one = std::make_pair(v->first, c.first);
      } else {
        double dv = (v->first - one->first) / (n - 1), dc = (c.first - one->second) / (n - 1);
        std::printf("          each account beyond the first: vireolan %.0f MB, chromium %.0f MB (%.2fx)\n", dv, dc,
                    dv / dc);
      }
    }
  }
  for (const auto& [n, rs] : ratios) {
    std::printf("accounts_memory: %d account(s), PSS ratio to Chromium in %d rounds:", n, int(rs.size()));
    for (double r : rs) std::printf(" %.2fx", r);
    if (target.count(n)) std::printf(" (target <= %s)", fmt_ratio(target.at(n)).c_str());
    std::printf("\n");
  }
  return 0;
}
