#pragma once
// Runs on the power-cut disk: the images a cut would leave at every sync (just
// before and just after it) and at torn points in between, each with what the
// fake remote side had done by then; and an image opened again as the next
// start opens its file.
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/powercut_vfs.h"

namespace testing_support {

// The store a fixture opens: a private in-memory one unless a suite points
// it at a test disk before its tests run.
inline std::string& store_uri() {
  static std::string uri = ":memory:";
  return uri;
}

// One place a cut may come: the disk it leaves, and what the remote side
// (a page that pressed send, invited, published) had done by then.
struct Cut {
  DiskImage image;
  std::set<std::string> acted;
  std::string where;
};

// Records cuts on `disk` while it lives: at every sync, and a torn image at
// every `torn_every`-th write.
class CutRecorder {
 public:
  CutRecorder(PowercutVfs& disk, std::function<std::set<std::string>()> acted, unsigned torn_every = 3,
              uint32_t seed = 20261216)
      : disk_(disk), acted_(std::move(acted)), rng_(seed) {
    disk_.on_sync = [this](const std::string& file, bool after) {
      add((after ? "after sync of " : "before sync of ") + file, disk_.durable());
    };
    disk_.on_write = [this, torn_every](uint64_t n) {
      if (n % torn_every == 0) add("torn at write " + std::to_string(n), disk_.torn(rng_));
    };
  }
  ~CutRecorder() { stop(); }
  CutRecorder(const CutRecorder&) = delete;
  CutRecorder& operator=(const CutRecorder&) = delete;

  void stop() {
    disk_.on_sync = nullptr;
    disk_.on_write = nullptr;
  }
  std::vector<Cut> cuts() {
    std::lock_guard lk(mu_);
    return cuts_;
  }

 private:
  void add(std::string where, DiskImage image) {
    std::set<std::string> acted = acted_();
    std::lock_guard lk(mu_);
    cuts_.push_back({std::move(image), std::move(acted), std::move(where)});
  }

  PowercutVfs& disk_;
  std::function<std::set<std::string>()> acted_;
  std::mt19937 rng_;
  std::mutex mu_;
  std::vector<Cut> cuts_;
};

// The first column of the first row, as text ("" when there is none).
inline std::string first_text(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement st(db, sql);
  return st.executeStep() ? st.getColumn(0).getString() : std::string();
}

// `image` loaded on `disk` and `file` opened on it as the next start opens
// it, with what the integrity check says before anything else touches it.
struct Reopened {
  std::unique_ptr<SQLite::Database> db;
  std::string integrity;
};
inline Reopened reopen(PowercutVfs& disk, const DiskImage& image, const std::string& file) {
  disk.load(image);
  Reopened out;
  out.db = std::make_unique<SQLite::Database>(disk.uri(file), SQLite::OPEN_READWRITE | SQLite::OPEN_URI);
  out.integrity = first_text(*out.db, "PRAGMA integrity_check");
  return out;
}

}  // namespace testing_support
