// The scratch directory of a patch fuzz run, on a memory file system.
//
// Every input truncates and rewrites a few files. On a disk's file system
// each such open waits on that disk's journal: on a machine busy writing
// (a build beside the run) one open took seconds, past the run's time-out,
// though nothing was wrong with the input. A tmpfs has no journal and no
// device to wait on. The directory and what is left in it go at exit.
#pragma once

#include <ftw.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mendfuzz {

inline std::string& ScratchRoot() {
  static std::string root;
  return root;
}

inline void RemoveScratch() {
  if (ScratchRoot().empty()) return;
  nftw(
      ScratchRoot().c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) {
        remove(path);
        return 0;
      },
      16,
      FTW_DEPTH | FTW_PHYS);
}

// A fresh directory named after `tag` in the first writable tmpfs of
// /dev/shm and /run; made once per process.
inline const std::string& MemoryScratch(const char* tag) {
  std::string& root = ScratchRoot();
  if (!root.empty()) return root;
  for (const char* base : {"/dev/shm", "/run"}) {
    struct statfs fs;
    if (statfs(base, &fs) != 0 || fs.f_type != TMPFS_MAGIC) continue;
    std::string templ = std::string(base) + "/" + tag + "-XXXXXX";
    if (!mkdtemp(templ.data())) continue;
    root = templ;
    atexit(RemoveScratch);
    return root;
  }
  fprintf(stderr, "%s: no writable tmpfs in /dev/shm or /run for the scratch files\n", tag);
  abort();
}

}  // namespace mendfuzz
