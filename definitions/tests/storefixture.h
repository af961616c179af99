// Helpers for the definitions tests: a private scratch directory, small file
// helpers, a configuration file naming a base directory, and definition sets
// written the way the store expects them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/scratchdir.h"

namespace deftest {

using testkit::ScratchDir;

// Runs work(i) for i = 0 .. count-1, each in a child process of its own, all
// at once; true when every child ended with work's result true.
inline bool RunInChildren(int count, const std::function<bool(int)>& work) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(work(i) ? 0 : 1);
    children.push_back(pid);
  }
  bool all = true;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    all &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return all;
}

inline void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets a file's modification time to `age` seconds ago.
inline void Age(const std::string& path, time_t age) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - age;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The 32-byte header of a definitions file: revision, month, day, year - 1900.
inline std::string DefsHeader(uint32_t revision, int month, int day, int yearByte) {
  std::string h(32, '\0');
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((revision >> (8 * i)) & 0xff);
  h[8] = static_cast<char>(month);
  h[9] = static_cast<char>(day);
  h[10] = static_cast<char>(yearByte);
  return h;
}

// A base directory with a configuration file naming it; the object's
// definitions directory is base/virusdefs.
struct Installation {
  ScratchDir scratch;
  std::string base = scratch / "base";
  std::string config = scratch / "defutils.conf";
  std::string defs = base + "/virusdefs";

  Installation() {
    std::filesystem::create_directories(base);
    Write(config, "[Korvalis Shared]\nBaseDir=" + base + "\n");
  }

  // A set directory named for its catalog date (YYYYMMDD.RRR), holding the
  // catalog and a definitions file whose header carries the same date.
  std::string AddSet(const std::string& name) const {
    std::string dir = defs + "/" + name;
    std::filesystem::create_directories(dir);
    Write(dir + "/catalog.dat", "[verInfo]\nDate=" + name + "\n\n[Files]\nvirscan1.dat\n");
    int year = std::stoi(name.substr(0, 4)), month = std::stoi(name.substr(4, 2)), day = std::stoi(name.substr(6, 2));
    Write(dir + "/virscan1.dat", DefsHeader(static_cast<uint32_t>(std::stoi(name.substr(9))), month, day, year - 1900));
    return dir;
  }

  void SetNewest(const std::string& name) const {
    std::filesystem::create_directories(defs);
    Write(defs + "/definfo.dat", "[DefDates]\nCurDefs=" + name + "\n");
  }
};

}  // namespace deftest
