/*
 * Keeps each file as two byte strings, the synced ones and the current ones, plus the list of
 * operations that lead from the first to the second. Reads see the current bytes; write and
 * truncate change them and append to the list; sync copies current over durable and empties the
 * list. Images for a simulated cut come from the durable bytes, with or without a random prefix of
 * that list. Files and counters are guarded by the mutex of the owning PowercutVfs, which is
 * released while test callbacks run.
 */
#include "support/powercut_vfs.h"

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace testing_support {

namespace {

struct Op {
  bool truncate = false;
  int64_t offset = 0;  // or the new size of a truncation
  std::string data;
};

// Used for the live bytes and again when torn() replays pending operations, so both give the same
// result. A write past the end fills the gap with zeros: 100 bytes at offset 4096 of an empty file
// give 4196 bytes, the first 4096 of them zero.
void apply_op(std::string& bytes, const Op& op) {
  if (op.truncate) {
    bytes.resize(static_cast<size_t>(op.offset));
    return;
  }
  const size_t end = static_cast<size_t>(op.offset) + op.data.size();
  if (bytes.size() < end) bytes.resize(end, '\0');
  std::memcpy(bytes.data() + op.offset, op.data.data(), op.data.size());
}

sqlite3_vfs* base_vfs() { return sqlite3_vfs_find(nullptr); }

}  // namespace

struct PowercutVfs::File {
  // Replaying all of `pending` over `durable` gives `current`; every change must keep this true,
  // or torn() builds images that no run of writes could have left.
  std::string durable, current;
  std::vector<Op> pending;  // since the last sync
  // Each region has its own allocation, so pointers already given to SQLite stay valid when the
  // vector grows.
  std::vector<std::unique_ptr<char[]>> shm;
};

// The io methods and the VFS entry points, with access to the private state.
struct Io {
  struct Handle {
    // Must stay first: SQLite passes a sqlite3_file pointer, and h() casts it to the whole Handle.
    sqlite3_file base;
    PowercutVfs* owner;
    std::shared_ptr<PowercutVfs::File> file;
    std::string name;
    bool delete_on_close;
  };
  static Handle* h(sqlite3_file* f) { return reinterpret_cast<Handle*>(f); }
  static PowercutVfs* owner(sqlite3_vfs* v) { return static_cast<PowercutVfs*>(v->pAppData); }

  static int close(sqlite3_file* f) {
    Handle* x = h(f);
    if (x->delete_on_close) {
      std::lock_guard lk(x->owner->mu_);
      x->owner->files_.erase(x->name);
    }
    // SQLite owns the raw memory and open() built the object in it with placement new, so only the
    // destructor runs here.
    x->~Handle();
    return SQLITE_OK;
  }
  static int read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
    Handle* x = h(f);
    std::lock_guard lk(x->owner->mu_);
    const std::string& bytes = x->file->current;
    // Zero at or past the end. With 100 bytes, a read of 16 at offset 90 has 10 to copy and then
    // zeroes the other 6, which SQLite requires with a short read.
    size_t have = off < static_cast<sqlite3_int64>(bytes.size()) ? bytes.size() - static_cast<size_t>(off) : 0;
    size_t n = std::min(have, static_cast<size_t>(amt));
    if (n) std::memcpy(buf, bytes.data() + off, n);
    if (n < static_cast<size_t>(amt)) {
      std::memset(static_cast<char*>(buf) + n, 0, static_cast<size_t>(amt) - n);
      return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
  }
  static int write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    Handle* x = h(f);
    uint64_t n;
    {
      std::lock_guard lk(x->owner->mu_);
      if (x->owner->fail_code_) return x->owner->fail_code_;
      Op op{false, off, std::string(static_cast<const char*>(buf), static_cast<size_t>(amt))};
      apply_op(x->file->current, op);
      x->file->pending.push_back(std::move(op));
      n = ++x->owner->writes_;
    }
    // Runs without the lock, because the callback may take an image, and durable() and torn() lock
    // the same non-recursive mutex.
    if (x->owner->on_write) x->owner->on_write(n);
    return SQLITE_OK;
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    Handle* x = h(f);
    std::lock_guard lk(x->owner->mu_);
    if (x->owner->fail_code_) return x->owner->fail_code_;
    // A truncation waits for a sync like a write does: until then a cut brings back the longer
    // durable file.
    Op op{true, size, {}};
    apply_op(x->file->current, op);
    x->file->pending.push_back(std::move(op));
    return SQLITE_OK;
  }
  static int sync(sqlite3_file* f, int) {
    Handle* x = h(f);
    {
      std::lock_guard lk(x->owner->mu_);
      if (x->owner->fail_code_) return x->owner->fail_code_ == SQLITE_FULL ? SQLITE_IOERR_FSYNC : x->owner->fail_code_;
    }
    // At this call durable() still gives the old bytes; at the one after the copy it gives the new
    // ones.
    if (x->owner->on_sync) x->owner->on_sync(x->name, false);
    {
      std::lock_guard lk(x->owner->mu_);
      x->file->durable = x->file->current;
      x->file->pending.clear();
      ++x->owner->syncs_;
    }
    if (x->owner->on_sync) x->owner->on_sync(x->name, true);
    return SQLITE_OK;
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) {
    Handle* x = h(f);
    std::lock_guard lk(x->owner->mu_);
    *size = static_cast<sqlite3_int64>(x->file->current.size());
    return SQLITE_OK;
  }
  static int lock(sqlite3_file*, int) { return SQLITE_OK; }
  static int check_reserved(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
  }
  static int file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
  static int sector_size(sqlite3_file*) { return 4096; }
  static int device(sqlite3_file*) { return 0; }  // no atomic or ordered writes promised
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    Handle* x = h(f);
    std::lock_guard lk(x->owner->mu_);
    auto& shm = x->file->shm;
    if (static_cast<size_t>(region) >= shm.size()) {
      if (!extend) {
        *out = nullptr;
        return SQLITE_OK;
      }
      while (shm.size() <= static_cast<size_t>(region)) {
        shm.emplace_back(new char[static_cast<size_t>(size)]);
        std::memset(shm.back().get(), 0, static_cast<size_t>(size));
      }
    }
    *out = shm[static_cast<size_t>(region)].get();
    return SQLITE_OK;
  }
  static int shm_lock(sqlite3_file*, int, int, int) { return SQLITE_OK; }
  static void shm_barrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }
  static int shm_unmap(sqlite3_file* f, int remove) {
    Handle* x = h(f);
    if (remove) {
      std::lock_guard lk(x->owner->mu_);
      x->file->shm.clear();
    }
    return SQLITE_OK;
  }

  // Version 2 brings in the shared-memory methods WAL needs but not memory-mapped fetches, hence
  // the null pair at the end. `lock` serves both xLock and xUnlock, which have the same signature.
  static const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods m = {
        2,         close,       read,         write,       truncate,   sync,      file_size, lock,
        lock,      check_reserved, file_control, sector_size, device,   shm_map,   shm_lock,  shm_barrier,
        shm_unmap, nullptr,     nullptr,
    };
    return &m;
  }

  static int open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    PowercutVfs* o = owner(v);
    // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the
    // Handle exists.
    f->pMethods = nullptr;
    std::shared_ptr<PowercutVfs::File> file;
    std::string n;
    {
      std::lock_guard lk(o->mu_);
      n = name ? std::string(name) : "temp-" + std::to_string(++o->temp_seq_);
      auto it = o->files_.find(n);
      if (it == o->files_.end()) {
        if (!(flags & SQLITE_OPEN_CREATE)) return SQLITE_CANTOPEN;
        it = o->files_.emplace(n, std::make_shared<PowercutVfs::File>()).first;
      }
      file = it->second;
    }
    new (f) Handle{{methods()}, o, std::move(file), std::move(n), (flags & SQLITE_OPEN_DELETEONCLOSE) != 0};
    if (out_flags) *out_flags = flags;
    return SQLITE_OK;
  }
  static int remove(sqlite3_vfs* v, const char* name, int) {
    PowercutVfs* o = owner(v);
    std::lock_guard lk(o->mu_);
    // A deletion is durable at once: the name is missing from the next image without any sync.
    o->files_.erase(name);
    return SQLITE_OK;
  }
  static int access(sqlite3_vfs* v, const char* name, int, int* out) {
    PowercutVfs* o = owner(v);
    std::lock_guard lk(o->mu_);
    *out = o->files_.count(name) ? 1 : 0;
    return SQLITE_OK;
  }
  static int full_path(sqlite3_vfs*, const char* name, int n, char* out) {
    if (static_cast<int>(std::strlen(name)) >= n) return SQLITE_CANTOPEN;
    std::strcpy(out, name);
    return SQLITE_OK;
  }
  static int randomness(sqlite3_vfs*, int n, char* out) { return base_vfs()->xRandomness(base_vfs(), n, out); }
  static int sleep(sqlite3_vfs*, int us) { return base_vfs()->xSleep(base_vfs(), us); }
  static int current_time(sqlite3_vfs*, double* out) { return base_vfs()->xCurrentTime(base_vfs(), out); }
  static int last_error(sqlite3_vfs*, int n, char* out) { return base_vfs()->xGetLastError(base_vfs(), n, out); }
  static int current_time64(sqlite3_vfs*, sqlite3_int64* out) {
    return base_vfs()->xCurrentTimeInt64(base_vfs(), out);
  }
};

PowercutVfs::PowercutVfs(std::string name) : name_(std::move(name)) {
  vfs_.iVersion = 2;
  vfs_.szOsFile = sizeof(Io::Handle);
  vfs_.mxPathname = 512;
  // SQLite keeps this pointer, so name_ must not change while the VFS is registered.
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = Io::open;
  vfs_.xDelete = Io::remove;
  vfs_.xAccess = Io::access;
  vfs_.xFullPathname = Io::full_path;
  vfs_.xRandomness = Io::randomness;
  vfs_.xSleep = Io::sleep;
  vfs_.xCurrentTime = Io::current_time;
  vfs_.xGetLastError = Io::last_error;
  vfs_.xCurrentTimeInt64 = Io::current_time64;
  if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) throw std::runtime_error("vfs register " + name_);
}

// Connections must be closed first, since their handles point back to this object.
PowercutVfs::~PowercutVfs() { sqlite3_vfs_unregister(&vfs_); }

std::string PowercutVfs::uri(const std::string& path) const { return "file:" + path + "?vfs=" + name_; }

void PowercutVfs::load(const DiskImage& image) {
  std::lock_guard lk(mu_);
  files_.clear();
  for (const auto& [n, bytes] : image) {
    auto f = std::make_shared<File>();
    f->durable = f->current = bytes;
    files_.emplace(n, std::move(f));
  }
}

DiskImage PowercutVfs::durable() const {
  std::lock_guard lk(mu_);
  DiskImage out;
  for (const auto& [n, f] : files_) out.emplace(n, f->durable);
  return out;
}

DiskImage PowercutVfs::torn(std::mt19937& rng) const {
  std::lock_guard lk(mu_);
  DiskImage out;
  for (const auto& [n, f] : files_) {
    std::string bytes = f->durable;
    // Both ends count: 0 keeps only the synced bytes, pending.size() goes through the whole list.
    // Each file draws separately, so a later write to one file can survive while an earlier write
    // to another is lost.
    const size_t kept = std::uniform_int_distribution<size_t>(0, f->pending.size())(rng);
    for (size_t i = 0; i < kept; ++i) {
      // A copy, so cutting it leaves the pending list as it is. A 4096-byte write ends up as 512
      // to 4096 bytes in steps of 512; a 1000-byte one is cut to 512, and one of 512 or less stays
      // whole.
      Op op = f->pending[i];
      // The last one may be cut short, at a sector boundary.
      if (i + 1 == kept && !op.truncate && op.data.size() > 512)
        op.data.resize(512 * std::uniform_int_distribution<size_t>(1, op.data.size() / 512)(rng));
      apply_op(bytes, op);
    }
    out.emplace(n, std::move(bytes));
  }
  return out;
}

void PowercutVfs::fail_writes(int code) {
  std::lock_guard lk(mu_);
  fail_code_ = code;
}

uint64_t PowercutVfs::syncs() const {
  std::lock_guard lk(mu_);
  return syncs_;
}

}  // namespace testing_support
