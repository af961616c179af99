#include "decomposer/tools/iocommands.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decomposer/io/deccalls.h"
#include "decomposer/io/sdkio.h"
#include "decomposer/tools/dectoolcli.h"
#include "decomposer/tools/hostsession.h"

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
    // Undone in the reverse of the set-up: the IO object stops being current before it and its
    // file system are deleted, and is popped only if the push succeeded.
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

// Copies from where `in` stands to its end and closes neither file; an empty input is a success.
// The buffer is static, so two threads must not copy at once.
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
  // A read of 0 bytes means the end or an error; only this check tells them apart.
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
    // "0001A2FF" counts; "0001a2ff" and "1A2FF" do not.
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
  // An option and its value are stepped over together, hence the 2; "--" has no value, and its
  // break skips that step.
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i += 2) {
    const std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (option != "--budget" && option != "--limit" && option != "--tempdir" && option != "--via") {
      return kDectool.UnknownOption(option);
    }
    if (i + 1 >= argc) return kDectool.MissingArgument(option);
    const char* value = argv[i + 1];
    if (option == "--budget") {
      // The bound keeps the later cast to uint32_t from losing bits.
      if (!ParseCount(value, UINT32_MAX, &budget)) return InvalidValue(option, value);
    } else if (option == "--limit") {
      if (!ParseCount(value, UINT32_MAX, &limit)) return InvalidValue(option, value);
    } else if (option == "--tempdir") {
      tempDir = value;
    } else {
      via = value;
    }
  }
  if (argc - i < 2) return kDectool.UsageError("missing file operand");
  if (argc - i > 2) return kDectool.UsageError(std::string("extra operand '") + argv[i + 2] + "'");
  const char* source = argv[i];
  const char* target = argv[i + 1];
  if (via && !DecIsMemName(via)) return kDectool.UsageError("--via needs a mem:// name");
  if (!UsableInput(source)) return 1;

  // Without --tempdir the spills go to a private directory in $TMPDIR
  // (else /tmp), removed once empty after the file system is gone.
  SpillDirectory spill;
  if (!tempDir) {
    if (!spill.Make(TemporaryParent(), "kordec")) {
      return kDectool.Error(TemporaryParent() + ": cannot create a temporary directory: " + strerror(errno));
    }
    tempDir = spill.path().c_str();
  }
  IoSession session;
  if (!session.Start()) {
    fprintf(stderr, "dectool: cannot set up the decomposer IO\n");
    return 1;
  }
  IDecFiles* files = session.files();
  // Set before any file is opened, so that the limits hold for the --via file from its first byte.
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
    // Writing left the position at the end: without the rewind the second pass would find nothing
    // to copy. The memory file then takes the place of `in`, so the one close further down fits
    // both cases.
    dec_rewind(mem);
    in = mem;
  }
  // Opened only once the first pass has succeeded, so a failed read into memory does not truncate
  // an existing target.
  DecFile out = ok ? dec_fopen(target, "wb") : nullptr;
  if (ok && !out) {
    fprintf(stderr, "dectool: cannot create %s: %s\n", target, strerror(errno));
    ok = false;
  }
  if (ok) ok = Pump(in, out, target);
  // Closing can be the first call to report that buffered data was not written.
  if (out && dec_fclose(out) != 0) ok = false;
  dec_fclose(in);
  if (via && dec_remove(via) != 0) {
    fprintf(stderr, "dectool: cannot remove %s: %s\n", via, strerror(errno));
    ok = false;
  }
  printf("spills: %u\n", session.base()->SpillCount());
  // Counted after the --via file is closed and removed. In a directory given by --tempdir, other
  // files with such names count too.
  printf("temporary files left: %d\n", CountTempFiles(files->GetTempDir()));
  return ok ? 0 : 1;
}

int Range(int argc, char** argv) {
  uint64_t start;
  if (argc < 3) return kDectool.UsageError("missing operand");
  if (argc > 3) return kDectool.UsageError(std::string("extra operand '") + argv[3] + "'");
  if (!ParseCount(argv[2], UINT32_MAX, &start)) return InvalidValue("START", argv[2]);
  const char* path = argv[1];
  if (!UsableInput(path)) return 1;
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
  // The file is opened below under its plain path, so the filter has to be in place first for the
  // reads to give the range.
  DecAddIOFilter(filter);
  int status = 0;
  DecFile in = dec_fopen(path, "rb");
  if (!in) {
    fprintf(stderr, "dectool: cannot open the range of %s: %s\n", path, strerror(errno));
    // No return here: the filter still has to be removed before the session ends.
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
  // stdout is buffered, so a full disk may show only at this flush, after every fwrite seemed to
  // succeed.
  if (fflush(stdout) != 0) status = 1;
  return status;
}

// Only the sizes are asked for: a path stat() answers needs no probe, and
// its failure is said with its cause.
int Stat(int argc, char** argv) {
  if (argc < 2) return kDectool.UsageError("missing file operand");
  if (argc > 2) return kDectool.UsageError(std::string("extra operand '") + argv[2] + "'");
  IoSession session;
  if (!session.Start()) return 1;
  struct stat narrow {};
  int r = dec_stat(argv[1], &narrow);
  printf("dec_stat: %d size %lld\n", r, (long long)narrow.st_size);
  struct stat64 wide {};
  int r64 = dec_stat64(argv[1], &wide);
  // Kept now because the printf that follows may change errno.
  const int error = errno;
  printf("dec_stat64: %d size %lld\n", r64, (long long)wide.st_size);
  // The 64-bit call alone decides the exit status; a failure of dec_stat shows only in its printed
  // line.
  return r64 == 0 ? 0 : kDectool.FileError(argv[1], error ? error : EIO);
}

}  // namespace

int RunIoCommand(int argc, char** argv) {
  if (argc < 1) return kDectool.UsageError("missing io command");
  if (strcmp(argv[0], "copy") == 0) return Copy(argc, argv);
  if (strcmp(argv[0], "range") == 0) return Range(argc, argv);
  if (strcmp(argv[0], "stat") == 0) return Stat(argc, argv);
  if (argv[0][0] == '-' && argv[0][1]) return kDectool.UnknownOption(argv[0]);
  return kDectool.UsageError(std::string("unknown io command '") + argv[0] + "'");
}
