// Scratch directories of a fuzz run, on a memory file system.
//
// Many targets truncate and rewrite a file for every input. On a disk's
// file system each such open waits on that disk's journal: on a machine
// busy writing (a build beside the run) one open took seconds, past the
// run's time-out, though nothing was wrong with the input. A tmpfs has no
// journal and no device to wait on. The directories and what is left in
// them go at exit.
#pragma once

#include <ftw.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzkit {

inline std::vector<std::string>& ScratchRoots() {
  static std::vector<std::string> roots;
  return roots;
}

inline void RemoveScratchRoots() {
  for (const std::string& root : ScratchRoots()) {
    nftw(
        root.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) {
          remove(path);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
}

// A fresh directory named after `tag` in the first writable tmpfs of
// /dev/shm and /run; aborts when there is none.
inline std::string MemoryScratch(const char* tag) {
  for (const char* base : {"/dev/shm", "/run"}) {
    struct statfs fs;
    if (statfs(base, &fs) != 0 || fs.f_type != TMPFS_MAGIC) continue;
    std::string templ = std::string(base) + "/" + tag + "-XXXXXX";
    if (!mkdtemp(templ.data())) continue;
    if (ScratchRoots().empty()) atexit(RemoveScratchRoots);
    ScratchRoots().push_back(templ);
    return templ;
  }
  fprintf(stderr, "%s: no writable tmpfs in /dev/shm or /run for the scratch files\n", tag);
  abort();
}

}  // namespace fuzzkit
