// A private directory of the fuzz process and the input written as a file
// in it; the library opens logs by path.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kolog_fuzz {

inline const std::string& PrivateDir() {
  static const std::string dir = [] {
    std::string templ = "/tmp/kolog-fuzz-XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    return templ;
  }();
  return dir;
}

// Empties the directory and writes the input as `name`.
inline std::string WriteInput(const char* name, const uint8_t* data, size_t size) {
  const std::string& dir = PrivateDir();
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") unlink((dir + "/" + n).c_str());
    }
    closedir(d);
  }
  std::string path = dir + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

}  // namespace kolog_fuzz
