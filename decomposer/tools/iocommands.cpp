#include "decomposer/tools/iocommands.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decomposer/io/deccalls.h"
#include "decomposer/io/sdkio.h"

namespace {

// The IO object and file system of this process, made current for the
// main thread as the scanning daemon does for its threads.
class IoSession {
 public:
  IoSession() {
    manager_ = CDecIOAccessManager::GetInstance();
    if (CDecSDKIO::Create(&io_, manager_) != 0 || CFilteredIDecFiles::Create(&files_) != 0) return;
    ok_ = true;
  }
  bool Start() {
    if (!ok_) return false;
    io_->SetFiles(files_);
    pushed_ = manager_->PushIO(io_) == 0;
    return pushed_;
  }
  ~IoSession() {
    if (pushed_) manager_->PopIO(io_);
    CFilteredIDecFiles::Delete(files_);
    CDecSDKIO::Delete(io_);
  }
  IDecFiles* files() { return files_; }
  CDecFiles* base() { return static_cast<CDecFiles*>(files_->GetBaseFiles()); }

 private:
  CDecIOAccessManager* manager_ = nullptr;
  IDecIO* io_ = nullptr;
  IDecFiles* files_ = nullptr;
  bool ok_ = false;
  bool pushed_ = false;
};

bool ParseNumber(const char* text, uint64_t max, uint64_t* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno || *end || text[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

bool Pump(DecFile in, DecFile out, const char* what) {
  static char buffer[32768];
  for (;;) {
    size_t got = dec_fread(buffer, 1, sizeof buffer, in);
    if (got == 0) break;
    if (dec_fwrite(buffer, 1, got, out) != got) {
      fprintf(stderr, "dectool: writing %s failed: %s\n", what, strerror(errno));
      return false;
    }
  }
  if (dec_ferror(in)) {
    fprintf(stderr, "dectool: reading for %s failed\n", what);
    return false;
  }
  return true;
}

// Temporary files of the file system: names of eight hexadecimal digits.
int CountTempFiles(const char* dir) {
  DIR* d = dir ? opendir(dir) : nullptr;
  if (!d) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (strlen(e->d_name) == 8 && strspn(e->d_name, "0123456789ABCDEF") == 8) ++n;
  }
  closedir(d);
  return n;
}

int Copy(int argc, char** argv) {
  uint64_t budget = kDefaultMemoryBudget, limit = kDefaultMemFileLimit;
  const char* tempDir = nullptr;
  const char* via = nullptr;
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--budget") == 0) {
      if (!ParseNumber(argv[i + 1], UINT32_MAX, &budget)) return 2;
    } else if (strcmp(argv[i], "--limit") == 0) {
      if (!ParseNumber(argv[i + 1], UINT32_MAX, &limit)) return 2;
    } else if (strcmp(argv[i], "--tempdir") == 0) {
      tempDir = argv[i + 1];
    } else if (strcmp(argv[i], "--via") == 0) {
      via = argv[i + 1];
    } else {
      return 2;
    }
  }
  if (argc - i != 2) return 2;
  const char* source = argv[i];
  const char* target = argv[i + 1];
  if (via && !DecIsMemName(via)) {
    fprintf(stderr, "dectool: --via needs a mem:// name\n");
    return 2;
  }

  IoSession session;
  if (!session.Start()) {
    fprintf(stderr, "dectool: cannot set up the decomposer IO\n");
    return 1;
  }
  IDecFiles* files = session.files();
  files->SetTempDir(tempDir);
  files->SetMemoryBudget(uint32_t(budget));
  files->SetMemFileLimit(uint32_t(limit));

  bool ok = true;
  DecFile in = dec_fopen(source, "rb");
  if (!in) {
    fprintf(stderr, "dectool: cannot open %s: %s\n", source, strerror(errno));
    return 1;
  }
  if (via) {
    DecFile mem = dec_fopen(via, "w+b");
    if (!mem) {
      fprintf(stderr, "dectool: cannot create %s: %s\n", via, strerror(errno));
      dec_fclose(in);
      return 1;
    }
    ok = Pump(in, mem, via);
    dec_fclose(in);
    dec_rewind(mem);
    in = mem;
  }
  DecFile out = ok ? dec_fopen(target, "wb") : nullptr;
  if (ok && !out) {
    fprintf(stderr, "dectool: cannot create %s: %s\n", target, strerror(errno));
    ok = false;
  }
  if (ok) ok = Pump(in, out, target);
  if (out && dec_fclose(out) != 0) ok = false;
  dec_fclose(in);
  if (via && dec_remove(via) != 0) {
    fprintf(stderr, "dectool: cannot remove %s: %s\n", via, strerror(errno));
    ok = false;
  }
  printf("spills: %u\n", session.base()->SpillCount());
  printf("temporary files left: %d\n", CountTempFiles(files->GetTempDir()));
  return ok ? 0 : 1;
}

int Range(int argc, char** argv) {
  uint64_t start;
  if (argc != 3 || !ParseNumber(argv[2], UINT32_MAX, &start)) return 2;
  const char* path = argv[1];
  IoSession session;
  if (!session.Start()) {
    fprintf(stderr, "dectool: cannot set up the decomposer IO\n");
    return 1;
  }
  CSubRangeFilter* filter = new CSubRangeFilter(path, uint32_t(start), 0);
  if (!filter->HasName()) {
    delete filter;
    return 1;
  }
  DecAddIOFilter(filter);
  int status = 0;
  DecFile in = dec_fopen(path, "rb");
  if (!in) {
    fprintf(stderr, "dectool: cannot open the range of %s: %s\n", path, strerror(errno));
    status = 1;
  } else {
    static char buffer[32768];
    for (;;) {
      size_t got = dec_fread(buffer, 1, sizeof buffer, in);
      if (got == 0) break;
      if (fwrite(buffer, 1, got, stdout) != got) {
        status = 1;
        break;
      }
    }
    if (dec_ferror(in)) status = 1;
    dec_fclose(in);
  }
  DecRemoveIOFilter(filter);
  if (fflush(stdout) != 0) status = 1;
  return status;
}

int Stat(int argc, char** argv) {
  if (argc != 2) return 2;
  IoSession session;
  if (!session.Start()) return 1;
  struct stat narrow {};
  int r = dec_stat(argv[1], &narrow);
  printf("dec_stat: %d size %lld\n", r, (long long)narrow.st_size);
  struct stat64 wide {};
  int r64 = dec_stat64(argv[1], &wide);
  printf("dec_stat64: %d size %lld\n", r64, (long long)wide.st_size);
  return r64 == 0 ? 0 : 1;
}

}  // namespace

int RunIoCommand(int argc, char** argv) {
  if (argc < 1) return 2;
  if (strcmp(argv[0], "copy") == 0) return Copy(argc, argv);
  if (strcmp(argv[0], "range") == 0) return Range(argc, argv);
  if (strcmp(argv[0], "stat") == 0) return Stat(argc, argv);
  return 2;
}
