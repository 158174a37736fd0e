#pragma once
// A SQLite VFS for tests that keeps every file in memory and knows what a
// power cut would leave: the bytes synced so far. Images of that state can be
// taken at any point (before or after each sync, or torn: the synced bytes
// plus part of what was written since) and opened again through another
// instance, as the next start after the cut would. It can also fail writes
// and syncs with a chosen code, as a full or failing disk does.
//
// Single process: locks always succeed; the shared-memory index of WAL mode
// lives in memory and is gone after a cut, as on a real reboot. Other calls
// (time, randomness, sleep) go to the default VFS.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

// File name → durable contents.
using DiskImage = std::map<std::string, std::string>;

class PowercutVfs {
 public:
  // Registered under `name` (not the default); unregistered on destruction.
  explicit PowercutVfs(std::string name);
  ~PowercutVfs();
  PowercutVfs(const PowercutVfs&) = delete;
  PowercutVfs& operator=(const PowercutVfs&) = delete;

  const std::string& name() const { return name_; }
  // "file:<path>?vfs=<name>" for an opener that takes URIs.
  std::string uri(const std::string& path) const;

  // Files as a restart after a cut finds them (replaces everything).
  void load(const DiskImage& image);
  // What a power cut now leaves.
  DiskImage durable() const;
  // The durable bytes plus, per file, a random prefix of the writes made
  // since its last sync, the last of them possibly cut short (a torn write).
  DiskImage torn(std::mt19937& rng) const;

  // Called with the file name before (`after` false) and after each sync takes effect.
  std::function<void(const std::string& file, bool after)> on_sync;
  // Called after each write; `n` counts writes so far.
  std::function<void(uint64_t n)> on_write;
  // A non-zero SQLite code makes every write and sync fail with it (SQLITE_FULL, SQLITE_IOERR_WRITE…).
  void fail_writes(int code);
  uint64_t syncs() const;

  struct File;  // one open handle's file data, shared by name

 private:
  friend struct Io;
  std::string name_;
  sqlite3_vfs vfs_{};
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<File>> files_;
  int fail_code_ = 0;
  uint64_t syncs_ = 0, writes_ = 0, temp_seq_ = 0;
};

}  // namespace testing_support
