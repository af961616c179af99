// Helpers of the engine adapter's tests: a scratch directory, definition
// sets made by mkdefs, the test file strings and a trace collector.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/engine/veapi.h"
#include "daemon/engine/vehooks.h"
#include "testkit/process.h"

namespace vetest {

// Member files served by stdio, as the decomposer's file system serves its
// memory files.
class StdioMembers : public VeMemberFiles {
 public:
  // The FILE pointer serves as the opaque handle, null when fopen fails; the other methods cast it
  // back through F.
  void* Open(const char* path, const char* mode) override { return std::fopen(path, mode); }
  bool Close(void* s) override { return std::fclose(F(s)) == 0; }
  bool Seek(void* s, int64_t off, int origin) override { return fseeko(F(s), off, origin) == 0; }
  int64_t Tell(void* s) override { return ftello(F(s)); }
  // With an element size of 1 the result counts bytes. A short count can mean end of file or
  // failure, which Error tells apart.
  size_t Read(void* s, void* b, size_t n) override { return std::fread(b, 1, n, F(s)); }
  size_t Write(void* s, const void* b, size_t n) override { return std::fwrite(b, 1, n, F(s)); }
  bool Error(void* s) override { return std::ferror(F(s)) != 0; }
  // ftruncate acts on the descriptor and knows nothing of stdio's buffer. Without the flush, bytes
  // still buffered could be written later and lengthen the file again.
  bool Truncate(void* s, int64_t len) override { return std::fflush(F(s)) == 0 && ftruncate(fileno(F(s)), len) == 0; }
  bool Remove(const char* path) override { return std::remove(path) == 0; }
  bool Stat(void* s) override {
    struct stat st;
    return fstat(fileno(F(s)), &st) == 0;
  }

 private:
  static FILE* F(void* s) { return static_cast<FILE*>(s); }
};


// Owns one temporary directory and deletes it with its contents at destruction. Copying is
// disabled because two owners would both remove the same path.
class Scratch {
 public:
  Scratch() {
    std::string templ = "/tmp/kor-ve-XXXXXX";
    // mkdtemp replaces the X characters in place, so path_ can take the name only after the call.
    if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code form reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The standard anti-virus test string, joined at run time.
inline std::string Eicar() {
  // The escaped backslash is one character, so this piece has 28 and the next 40, 68 bytes in all.
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return s;
}

inline std::string Hex(const std::string& s) {
  std::string out;
  // Unsigned, because a negative char shifted right would index before the digit table. 'K' is
  // 0x4B and gives "4b".
  for (unsigned char c : s) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

// A repairable pattern and a macro-and-boot pattern beside EICAR.
inline const char kRepairPattern[] = "KORVALIS-REPAIRABLE-TEST-PATTERN";
inline const char kMacroPattern[] = "KORVALIS-MACRO-BOOT-TEST-PATTERN";
inline const char kGreyPattern[] = "KORVALIS-GREYWARE-TEST-PATTERN-7";

// Writes a set with mkdefs (EICAR first) into dir/name.
inline std::string MakeSet(const std::string& dir, const std::string& date, int revision, bool extra = true,
                           const std::string& listDir = "") {
  // Pads the revision to three digits: 3 becomes 003, 42 becomes 042 and 120 stays as it is.
  std::string out = dir + "/" + date + "." + (revision < 10 ? "00" : revision < 100 ? "0" : "") +
                    std::to_string(revision);
  std::vector<std::string> argv = {testkit::ProgramPath("mkdefs"), "--eicar", "--date", date, "--revision",
                                   std::to_string(revision)};
  if (extra) {
    // The list lands beside the set unless listDir names another place, which keeps a definitions
    // store free of stray files.
    std::string list = (listDir.empty() ? dir : listDir) + "/sigs-" + date + ".txt";
    // The order of these lines decides the table indexes the tests use, so new entries belong at
    // the end. Counts of 4 elsewhere also depend on it.
    testkit::WriteFile(list, "100 Test.Repairable 2 file,repair " + Hex(kRepairPattern) + "\n" +
                                 "101 Test.MacroBoot 1 macro,boot " + Hex(kMacroPattern) + "\n" +
                                 "102 Test.Greyware 7 file " + Hex(kGreyPattern) + "\n");
    argv.insert(argv.end(), {"--list", list});
  }
  argv.push_back(out);
  auto r = testkit::Run(argv);
  // A failed run is recorded but does not stop the test, and the path is returned regardless.
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// Collects the adapter's trace lines (notify code 81 hands the routine over).
class TraceLog {
 public:
  // One log serves the whole process, so lines from earlier tests remain until Clear is called.
  static TraceLog& Get() {
    static TraceLog log;
    return log;
  }
  // Static, so it can be handed over as a plain function pointer. Each line is formatted on the
  // caller's stack before the lock is taken, and text beyond 2047 characters is cut.
  static void Routine(uint32_t, uint32_t, const char* format, ...) {
    va_list a;
    va_start(a, format);
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, format, a);
    va_end(a);
    std::lock_guard<std::mutex> l(Get().lock_);
    Get().lines_.push_back(buf);
  }
  std::string All() {
    std::lock_guard<std::mutex> l(lock_);
    std::string s;
    for (auto& x : lines_) s += x;
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(lock_);
    lines_.clear();
  }
  uint32_t mask = 0xF8000200;

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Answers only the debug hook request and returns 0 for other codes too. The mask is handed over
// by address, which stays valid because the log is a static object.
inline uint32_t NotifyWithTrace(uint32_t code, void* arg) {
  if (code == VENOTIFY_DEBUG_HOOK) {
    auto* hook = static_cast<VEDEBUGHOOK*>(arg);
    hook->trace = TraceLog::Routine;
    hook->debugFlags = &TraceLog::Get().mask;
  }
  return 0;
}

}  // namespace vetest
