#pragma once
// The files and folders the front end may open or show in the file manager:
// only those the user picked in a dialog during this run, and those the app
// itself wrote (an export grants its folder and everything in it). Nothing is
// kept across restarts. Thread-safe.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace shell {

class PathGrants {
 public:
  // One exact path.
  void grant(const std::filesystem::path& p) {
    if (auto n = normal(p); !n.empty()) {
      std::lock_guard lk(mu_);
      exact_.insert(std::move(n));
    }
  }
  // A folder and everything below it.
  void grant_tree(const std::filesystem::path& dir) {
    if (auto n = normal(dir); !n.empty()) {
      std::lock_guard lk(mu_);
      trees_.insert(std::move(n));
    }
  }
  bool allowed(const std::filesystem::path& p) const {
    auto n = normal(p);
    if (n.empty()) return false;
    std::lock_guard lk(mu_);
    if (exact_.count(n)) return true;
    for (const auto& t : trees_) {
      auto rel = n.lexically_relative(t);
      if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
  }

 private:
  // Absolute and without "." or ".." parts; empty for a relative or empty path,
  // which never matches (the front end always has absolute paths).
  static std::filesystem::path normal(const std::filesystem::path& p) {
    if (p.empty() || !p.is_absolute()) return {};
    auto n = p.lexically_normal();
    if (n.has_filename()) return n;
    return n.parent_path();  // "/a/b/" -> "/a/b"
  }

  mutable std::mutex mu_;
  std::set<std::filesystem::path> exact_, trees_;
};

}  // namespace shell
