// Test modules for the faults of the patch library binding (the road itself
// runs the real libmendkit), built three ways:
//   TEST_MENDKIT_V31_BASE only the version-31 and base creators; ApplyPatch
//                         needs hub.scr or cur.scr (else 0, detail 57),
//                         copies the source set to the destination, then the
//                         patch directory's other files over it, reporting 0
//                         to 99; an abort gives 40.
//   TEST_MENDKIT_NO_CREATOR none of the creators.
//   TEST_MENDKIT_NULL     a version-33 creator that returns null.
// With TEST_MENDKIT_LOG set, each creator and ApplyPatch form appends a line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/mendkit/include/mendkit_api.h"

namespace {

// Does nothing when the variable is unset or the file cannot be opened. The file is opened and
// closed for each line, so a line is on record as soon as the call returns.
void Trace(const char* what) {
  const char* path = getenv("TEST_MENDKIT_LOG");
  if (path == nullptr) return;
  if (FILE* f = fopen(path, "a")) {
    fprintf(f, "%s\n", what);
    fclose(f);
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names of the regular files directly in the directory, in the order readdir gives them. lstat
// keeps links out even when they lead to a file, and a directory that cannot be opened gives an
// empty list.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      struct stat st;
      std::string name = e->d_name;
      if (name != "." && name != ".." && lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

bool Copy(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // Clears the way for O_EXCL below. A file already there is replaced and not written into, so a
  // link at the destination does not pass the data on to its target.
  unlink(to.c_str());
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  char buffer[65536];
  ssize_t n = 0;
  // Drops to false when the destination cannot be opened or a write is short. The loop then ends
  // and the source is still closed.
  bool ok = out >= 0;
  while (ok && (n = read(in, buffer, sizeof buffer)) > 0) ok = write(out, buffer, static_cast<size_t>(n)) == n;
  close(in);
  if (out >= 0) close(out);
  // n is 0 at the end of the file and -1 after a read error, so a copy cut off by an error counts
  // as failed. The partial file stays for Fail to remove.
  return ok && n == 0;
}

// The narrow ApplyPatch forms differ in the word they trace and then share Run. The log thus tells
// which overload the binding chose, while the outcome is the same for each.
class Patcher final : public CDoduzEdulication33 {
 public:
  // The object frees itself, so it has to come from new, as in the creators below, and the pointer
  // is dead after this call.
  void Release() override {
    Trace("release");
    delete this;
  }
  int ApplyPatch(char* p, char* s, char* d, CDoduzEdulicationNotify* n) override {
    Trace("apply3");
    return Run(p, s, d, n);
  }
  int ApplyPatch(const char* p, const char* s, const char* d, CDoduzEdulicationNotify* n) override {
    Trace("apply3c");
    return Run(p, s, d, n);
  }
  // The hub argument decides the traced word and nothing else: Run looks for the script files in
  // the patch directory.
  int ApplyPatch(const char* p, const char* s, const char* d, const char* h, CDoduzEdulicationNotify* n) override {
    Trace(h != nullptr && *h != '\0' ? "apply4" : "apply4-nohub");
    return Run(p, s, d, n);
  }
  int GetDetailedResult(eMDRESULT* result) override {
    if (result == nullptr) return 0;
    *result = detail_;
    return 1;
  }
  int ApplyPatch(char* p, char* s, char* d, char* h, CDoduzEdulicationNotify* n) override {
    Trace(h != nullptr && *h != '\0' ? "apply4char" : "apply4char-nohub");
    return Run(p, s, d, n);
  }
  // The wide form fails without a trace line and leaves a script error as the detail.
  int ApplyPatch(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, CDoduzEdulicationNotify*) override {
    detail_ = MD_SCRIPT_ERROR;
    return 0;
  }

 private:
  // Empties the destination of regular files, including any that were there before the patch. It
  // returns 0 so that Run can report the failure in one statement.
  int Fail(eMDRESULT detail, const std::string& dest) {
    detail_ = detail;
    for (const std::string& name : Files(dest)) unlink((dest + "/" + name).c_str());
    return 0;
  }
  int Run(const std::string& patch, const std::string& src, const std::string& dest, CDoduzEdulicationNotify* n) {
    detail_ = MD_OK;
    if (!Exists(patch + "/hub.scr") && !Exists(patch + "/cur.scr")) {
      detail_ = MD_NO_SCRIPT;
      return 0;
    }
    // Source files come first and patch files after them. When both have a name, the patch's copy
    // replaces the source's.
    std::vector<std::pair<std::string, std::string>> steps;
    for (const std::string& name : Files(src)) steps.emplace_back(src + "/" + name, dest + "/" + name);
    // Scripts are left out of the result. The length test comes first because size() - 4 would
    // wrap round for a shorter name.
    for (const std::string& name : Files(patch))
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".scr") != 0)
        steps.emplace_back(patch + "/" + name, dest + "/" + name);
    // Reports 0, 10 and so on to 90, then 99: the step is 9 at 90, and 99 + 10 ends the loop.
    for (int percent = 0; percent <= 99; percent += percent == 90 ? 9 : 10) {
      int abort = 0;
      if (n != nullptr) n->Sink(static_cast<uint32_t>(percent), &abort);
      if (abort != 0) return Fail(MD_ABORTED, dest);
      // All copying happens after the report of 0 has been accepted. An abort at 0 therefore comes
      // before any copy, and a later one has Fail remove what was copied.
      if (percent == 0) {
        for (const auto& step : steps)
          if (!Copy(step.first, step.second)) return Fail(MD_COPY_FAILED, dest);
      }
    }
    return 1;
  }
  // Set again at the start of each Run, so it speaks of the latest call on this object.
  eMDRESULT detail_ = MD_OK;
};

}  // namespace

extern "C" {
#if defined(TEST_MENDKIT_V31_BASE)
CDoduzEdulication31* CreateDoduzEdulication31Instance() {
  Trace("create31");
  return new Patcher;
}
CDoduzEdulication* CreateDoduzEdulicationInstance() {
  Trace("createbase");
  return new Patcher;
}
#elif defined(TEST_MENDKIT_NULL)
// The creator is found but gives no object, which is a different fault from a missing creator.
CDoduzEdulication33* CreateDoduzEdulication33Instance() {
  Trace("create33-null");
  return nullptr;
}
#else
int TestMendkitWithoutCreators() { return 0; }
#endif
}
