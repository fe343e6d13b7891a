// Counts the bytes SQLite writes to its files (database, log, journals) in this process: a
// pass-through file system layer made the default before the first database opens. Directory and
// file work of the program itself is not counted, unlike the process's write_bytes.
//
// Thread-safe: the counter is atomic; install once, before any database opens.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace bench::sqlite_writes {

// Puts a thin layer between SQLite and its default file system and adds up the sizes passed to
// file writes. install() looks up the default VFS, keeps it in real and registers counted_vfs in
// its place. From then on SQLite opens files through open(), which places the real file object
// behind a File and attaches the methods table, and the functions in that table forward to the
// real object. write() also adds to written, which nothing here resets, so the cost of one phase
// is the difference between two written_mib() readings.
inline std::atomic<uint64_t> written{0};

namespace detail {

// Null until install() runs, which makes it the installed flag as well as the target of the
// forwarding VFS functions.
inline sqlite3_vfs* real = nullptr;
// SQLite keeps a pointer to this struct and links it into its own list, so it needs static storage
// and cannot be const.
inline sqlite3_vfs counted_vfs;
inline sqlite3_io_methods methods;

// SQLite handles this as a plain sqlite3_file, so base must stay the first member for the casts to
// work. inner points into the same allocation, just past this struct.
struct File {
  sqlite3_file base;
  sqlite3_file* inner;
};

inline sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }

// Nothing is freed here: the inner object lies in memory that SQLite allocated and releases
// itself.
inline int close(sqlite3_file* f) { return in(f)->pMethods->xClose(in(f)); }
inline int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return in(f)->pMethods->xRead(in(f), b, n, o);
}
inline int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  // Adds the requested size before the real write runs. Rewriting one 4096-byte page three times
  // adds 12288, even though the file does not grow.
  written += static_cast<uint64_t>(n);
  return in(f)->pMethods->xWrite(in(f), b, n, o);
}
inline int truncate(sqlite3_file* f, sqlite3_int64 n) {
  return in(f)->pMethods->xTruncate(in(f), n);
}
inline int sync(sqlite3_file* f, int flags) { return in(f)->pMethods->xSync(in(f), flags); }
inline int file_size(sqlite3_file* f, sqlite3_int64* n) {
  return in(f)->pMethods->xFileSize(in(f), n);
}
inline int lock(sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); }
inline int unlock(sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); }
inline int check_reserved(sqlite3_file* f, int* r) {
  return in(f)->pMethods->xCheckReservedLock(in(f), r);
}
inline int file_control(sqlite3_file* f, int op, void* arg) {
  return in(f)->pMethods->xFileControl(in(f), op, arg);
}
inline int sector_size(sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); }
inline int device(sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); }
// The mapped region is changed by plain memory stores that never pass through write(), so updates
// to the WAL index do not add to the count.
inline int shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
  return in(f)->pMethods->xShmMap(in(f), pg, sz, extend, p);
}
inline int shm_lock(sqlite3_file* f, int off, int n, int flags) {
  return in(f)->pMethods->xShmLock(in(f), off, n, flags);
}
inline void shm_barrier(sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); }
inline int shm_unmap(sqlite3_file* f, int del) { return in(f)->pMethods->xShmUnmap(in(f), del); }
inline int fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return in(f)->pMethods->xFetch(in(f), o, n, p);
}
inline int unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return in(f)->pMethods->xUnfetch(in(f), o, p);
}

inline int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  auto* file = reinterpret_cast<File*>(f);
  // SQLite allocated szOsFile bytes, enough for both objects. With 8-byte pointers File takes 16
  // bytes, so the real object starts at byte 16.
  file->inner = reinterpret_cast<sqlite3_file*>(file + 1);
  const int rc = real->xOpen(real, name, file->inner, flags, out);
  // SQLite calls xClose whenever pMethods is set, even after a failed open. The null must
  // therefore be passed on, and a failed open that did set it still gets its close forwarded.
  if (file->inner->pMethods == nullptr) {
    file->base.pMethods = nullptr;
    return rc;
  }
  if (methods.xClose == nullptr) {
    // The version tells SQLite which later entries it may call: the shared memory ones from 2,
    // fetch and unfetch from 3. It is taken from the real file so that SQLite does not call
    // forwarders whose target is absent.
    methods = sqlite3_io_methods{file->inner->pMethods->iVersion,
                                 close,
                                 read,
                                 write,
                                 truncate,
                                 sync,
                                 file_size,
                                 lock,
                                 unlock,
                                 check_reserved,
                                 file_control,
                                 sector_size,
                                 device,
                                 shm_map,
                                 shm_lock,
                                 shm_barrier,
                                 shm_unmap,
                                 fetch,
                                 unfetch};
  }
  file->base.pMethods = &methods;
  return rc;
}
// Like the functions below, this ignores the VFS it is given, which is counted_vfs, and passes
// real, because an implementation may read its own struct.
inline int remove(sqlite3_vfs*, const char* name, int sync_dir) {
  return real->xDelete(real, name, sync_dir);
}
inline int access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real->xAccess(real, name, flags, out);
}
inline int full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real->xFullPathname(real, name, n, out);
}
inline void* dl_open(sqlite3_vfs*, const char* name) { return real->xDlOpen(real, name); }
inline void dl_error(sqlite3_vfs*, int n, char* out) { real->xDlError(real, n, out); }
// Declares a function that returns a pointer to a function taking no arguments, the shape SQLite
// requires for xDlSym.
inline void (*dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return real->xDlSym(real, h, sym);
}
inline void dl_close(sqlite3_vfs*, void* h) { real->xDlClose(real, h); }
inline int randomness(sqlite3_vfs*, int n, char* out) { return real->xRandomness(real, n, out); }
inline int sleep(sqlite3_vfs*, int us) { return real->xSleep(real, us); }
inline int current_time(sqlite3_vfs*, double* t) { return real->xCurrentTime(real, t); }
inline int last_error(sqlite3_vfs*, int n, char* out) { return real->xGetLastError(real, n, out); }
inline int current_time64(sqlite3_vfs*, sqlite3_int64* t) {
  return real->xCurrentTimeInt64(real, t);
}

}  // namespace detail

// Makes the counting layer the default file system of SQLite in this process.
inline void install() {
  using namespace detail;
  // Without this check a second call would find counted_vfs as the default and store it in real,
  // and the forwarders would then call themselves without end.
  if (real != nullptr) return;
  real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) std::abort();
  // The initialiser is positional, so the order must follow sqlite3_vfs. Version 2 covers
  // xCurrentTimeInt64 but not the system call hooks, which stay null.
  counted_vfs = sqlite3_vfs{2,
                            static_cast<int>(sizeof(File)) + real->szOsFile,
                            real->mxPathname,
                            nullptr,
                            "counted",
                            nullptr,
                            open,
                            remove,
                            access,
                            full_pathname,
                            dl_open,
                            dl_error,
                            dl_sym,
                            dl_close,
                            randomness,
                            sleep,
                            current_time,
                            last_error,
                            current_time64,
                            nullptr,
                            nullptr,
                            nullptr};
  // The 1 makes this the default VFS. A connection opened earlier keeps the VFS it started with
  // and is not counted.
  if (sqlite3_vfs_register(&counted_vfs, 1) != SQLITE_OK) std::abort();
}

inline double written_mib() { return static_cast<double>(written.load()) / (1024.0 * 1024.0); }

}  // namespace bench::sqlite_writes
