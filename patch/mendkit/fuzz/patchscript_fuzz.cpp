// The patch-script engine on arbitrary scripts: the input is cur.scr (and,
// when it holds a NUL byte, what follows is hub.scr) of a patch directory,
// run over a scratch tree in memory with a few source files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "patch/mendkit/mendkit.h"
#include "testkit/fuzz/memoryscratch.h"

namespace {

void Put(const std::string& path, const void* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

void Empty(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
  }
}

std::string Scratch() {
  static std::string dir;
  if (dir.empty()) {
    dir = fuzzkit::MemoryScratch("patchscript-fuzz");
    for (const char* d : {"/pkg", "/src", "/dest", "/tmp"}) mkdir((dir + d).c_str(), 0700);
  }
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = Scratch();
  for (const char* d : {"/pkg", "/src", "/dest", "/tmp"}) Empty(dir + d);
  Put(dir + "/src/a.dat", "alpha", 5);
  Put(dir + "/src/b.dat", "bravo", 5);
  Put(dir + "/pkg/n.dat", "new", 3);
  const void* nul = std::memchr(data, 0, size);
  size_t curSize = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  Put(dir + "/pkg/cur.scr", data, curSize);
  if (nul) Put(dir + "/pkg/hub.scr", data + curSize + 1, size - curSize - 1);
  CDoduzEdulicationImp p;
  p.ApplyPatch((dir + "/pkg").c_str(), (dir + "/src").c_str(), (dir + "/dest").c_str(), (dir + "/tmp").c_str(),
               nullptr);
  return 0;
}
