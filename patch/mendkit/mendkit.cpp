/*
 * Runs the scripts of a patch directory to turn an old set of files into a new one. hub.scr, if
 * present, changes the source directory in place; cur.scr then fills the destination from the
 * source and patch directories, and if it fails the destination's files are deleted. ApplyPatch
 * keeps the directories in members, Run counts both scripts for progress and sets outputDir_,
 * ApplyScript reads the format header and then record after record, and Record carries each out.
 * Patch records are built in the temporary directory by PatchFile or PatchFileKorDelta before they
 * are moved into place.
 */
#include "patch/mendkit/mendkit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "patch/delta/kordelta.h"
#include "patch/mendkit/korpatch.h"
#include "sdk/cx/include/cx_loader"
#include "src/cx_util/debuglog.h"
#include "src/cx_util/stringconvert.h"

namespace {

constexpr const char* kMendkitSource = "mendkit.cpp";
#define MLOG(level, ...) CX_LOG(kMendkitSource, level, __VA_ARGS__)

// The scripts' delta library and the builder library's name (never loaded).
namespace KorDeltaModule {
constexpr const char* kClientDll = "libKorDltCl.so";
}

// Takes an int so that EOF can be passed; the set is fixed and doesn't depend on the locale.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A null directory would give a path under the root, so Run refuses null directories before any
// script is read.
std::string Join(const char* dir, const std::string& name) { return std::string(dir ? dir : "") + "/" + name; }

// The progress adapter handed to the binary patch interpreter.
class CMicroPatchNotify : public CKORPatchNotify {
 public:
  explicit CMicroPatchNotify(CDoduzEdulicationImp* owner) : owner_(owner) {}
  virtual ~CMicroPatchNotify() = default;
  // The interpreter's own percentage covers one patch file and is ignored; the owner's figure for
  // the whole script run is sent instead. The abort pointer is passed through, so the client can
  // stop the interpreter in the middle of a file.
  void Sink(unsigned int, int* abort) override {
    if (owner_->Notify()) owner_->Notify()->Sink(owner_->Percent(), abort);
  }

 private:
  CDoduzEdulicationImp* owner_;
};

// A script or patch-directory file: never through a link, regular only.
FILE* OpenScript(const std::string& path) {
  long fd = mendkit::OpenPatchFile(path.c_str());
  if (fd == -1) return nullptr;
  FILE* f = fdopen(static_cast<int>(fd), "r");
  // On success the stream owns the descriptor; if fdopen fails it is still ours to close.
  if (!f) close(static_cast<int>(fd));
  return f;
}

// Closes the stream on whichever return path the reader takes.
struct ScriptFile {
  FILE* f = nullptr;
  ~ScriptFile() {
    if (f) fclose(f);
  }
};

}  // namespace

namespace libmendkit {

// Accepts exactly the 38-character form with braces and dashes and leaves *out alone on failure.
// "{00112233-4455-6677-8899-AABBCCDDEEFF}" gives Data1 0x00112233, Data2 0x4455, Data3 0x6677 and
// Data4 the bytes 88 to FF in order.
bool StringToGuid(const char* text, _KORCXGUID* out) {
  if (!text || !out || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return false;
  static const int kDashes[] = {9, 14, 19, 24};
  for (int d : kDashes)
    if (text[d] != '-') return false;
  uint8_t bytes[16];
  int n = 0;
  for (int i = 1; i < 37; ++i) {
    // Each group has an even number of digits, so a pair read from here can't straddle a dash.
    if (i == 9 || i == 14 || i == 19 || i == 24) continue;
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    char pair[3] = {text[i], text[i + 1], 0};
    bytes[n++] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
    ++i;
  }
  if (n != 16) return false;
  // The first three fields are put together by value, most significant byte first as in the text,
  // so the result is the same on any byte order.
  out->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  out->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  out->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(out->Data4, bytes + 8, 8);
  return true;
}

}  // namespace libmendkit

CDoduzEdulicationImp::CDoduzEdulicationImp() { cx::Util::DebugLogging::SetModuleName("microdef"); }

// For instances made with new; one on the stack must not call it.
void CDoduzEdulicationImp::Release() { delete this; }

// The cast makes overload resolution choose the const version; without it this would call itself.
int CDoduzEdulicationImp::ApplyPatch(char* patchDir, char* srcDir, char* destDir, CDoduzEdulicationNotify* notify) {
  return ApplyPatch(static_cast<const char*>(patchDir), srcDir, destDir, notify);
}

// Returns 1 or 0, with the reason for a failure in GetDetailedResult. The directory pointers are
// kept without a copy and have to stay valid during the call.
int CDoduzEdulicationImp::ApplyPatch(const char* patchDir, const char* srcDir, const char* destDir,
                                     CDoduzEdulicationNotify* notify) {
  patchDir_ = patchDir;
  srcDir_ = srcDir;
  destDir_ = destDir;
  notify_ = notify;
  result_ = MD_OK;
  // Exceptions end here as result codes, so none gets out to the caller.
  try {
    return Run();
  } catch (const std::bad_alloc&) {
    MLOG(2, "Bad allocation exception caught");
    result_ = MD_OUT_OF_MEMORY;
    return 0;
  } catch (...) {
    MLOG(2, "Exception caught");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
}

int CDoduzEdulicationImp::ApplyPatch(const char* patchDir, const char* srcDir, const char* destDir,
                                     const char* hubTempDir, CDoduzEdulicationNotify* notify) {
  // Set for this call alone: P records fail without a temporary directory. The inner ApplyPatch
  // lets no exception out, so the reset below is reached.
  hubTempDir_ = hubTempDir;
  int r = ApplyPatch(patchDir, srcDir, destDir, notify);
  hubTempDir_ = nullptr;
  return r;
}

int CDoduzEdulicationImp::GetDetailedResult(eMDRESULT* result) {
  if (!result) return 0;
  *result = result_;
  return 1;
}

int CDoduzEdulicationImp::ApplyPatch(char* patchDir, char* srcDir, char* destDir, char* hubTempDir,
                                     CDoduzEdulicationNotify* notify) {
  return ApplyPatch(static_cast<const char*>(patchDir), srcDir, destDir, hubTempDir, notify);
}

int CDoduzEdulicationImp::ApplyPatch(const wchar_t* patchDir, const wchar_t* srcDir, const wchar_t* destDir,
                                     const wchar_t* hubTempDir, CDoduzEdulicationNotify* notify) {
  try {
    // These strings own the text that the inner call points into, so they must outlive it. A null
    // argument stays null rather than becoming an empty path.
    std::string narrow[4];
    const wchar_t* wide[4] = {patchDir, srcDir, destDir, hubTempDir};
    for (int i = 0; i < 4; ++i)
      if (wide[i] && !cx::Util::WideToNarrow(wide[i], narrow[i])) return 0;
    return ApplyPatch(patchDir ? narrow[0].c_str() : nullptr, srcDir ? narrow[1].c_str() : nullptr,
                      destDir ? narrow[2].c_str() : nullptr, hubTempDir ? narrow[3].c_str() : nullptr, notify);
  } catch (...) {
    return 0;
  }
}

int CDoduzEdulicationImp::SetDetailedResult(eMDRESULT result) {
  result_ = result;
  return 1;
}

// Translates a delta engine's result code. 0x8007000E gives 115, and a code not in the table gives
// 114. The comparison is unsigned because these codes are negative as an int.
int CDoduzEdulicationImp::ConvertToMdResultCode(int code, eMDRESULT* result) {
  struct Map {
    uint32_t code;
    int value;
  } static const kMap[] = {{0x8004012C, 101}, {0x8004012D, 102}, {0x8004012E, 103}, {0x8004012F, 104},
                           {0x8004013A, 105}, {0x80040190, 106}, {0x80040191, 107}, {0x80040192, 108},
                           {0x80040193, 109}, {0x80040195, 110}, {0x80040196, 111}, {0x80040197, 112},
                           {0x80070057, 113}, {0x8007000E, 115}};
  int value = 114;
  for (const Map& m : kMap)
    if (static_cast<uint32_t>(code) == m.code) value = m.value;
  if (result) *result = static_cast<eMDRESULT>(value);
  return 1;
}

// Says just that something is there; links are followed and directories count. OpenScript is
// stricter when it opens the path.
bool CDoduzEdulicationImp::FileExists(const char* path) const {
  struct stat st;
  return path && stat(path, &st) == 0;
}

// Turns the helper's 0 for success into this class's 1.
int CDoduzEdulicationImp::DeleteAllFiles(const char* directory) {
  return PerformActionOnAllFiles(PA_DELETE, directory, nullptr, nullptr) == 0 ? 1 : 0;
}

int CDoduzEdulicationImp::CopyAllFiles(const char* from, const char* to) {
  PerformActionOnAllFiles(PA_COPY, from, to, nullptr);
  return 1;
}

int CDoduzEdulicationImp::CountFiles(const char* directory, unsigned* count) const {
  PerformActionOnAllFiles(PA_COUNT, directory, nullptr, count);
  return 1;
}

unsigned CDoduzEdulicationImp::Percent() const {
  // Stops at 99, so this never announces completion. Record 3 of 8 gives 37. The comparison also
  // keeps a zero total_ from being divided by.
  return counter_ < total_ ? static_cast<unsigned>(uint64_t{counter_} * 100 / total_) : 99;
}

// Tries the lower-case name first. Not finding either is no error in itself, since Run needs just
// one of the two scripts.
bool CDoduzEdulicationImp::GetScrPath(const char* lower, const char* upper, std::string& out) const {
  out = Join(patchDir_, lower);
  if (FileExists(out.c_str())) return true;
  out = Join(patchDir_, upper);
  if (FileExists(out.c_str())) return true;
  MLOG(4, "%s was not found", upper);
  return false;
}

// Adds the lines that hold more than white space to count. A last line without a newline isn't
// counted, and header lines are, so the total is an estimate for Percent and not a number of
// records.
bool CDoduzEdulicationImp::CountScrLines(const std::string& path, unsigned& count) {
  ScriptFile s;
  s.f = OpenScript(path);
  if (!s.f) {
    MLOG(2, "Unable to open the file %s", path.c_str());
    return false;
  }
  bool content = false;
  for (int c; (c = getc(s.f)) != EOF;) {
    if (c == '\n') {
      if (content) ++count;
      content = false;
    } else if (!IsSpace(c)) {
      content = true;
    }
  }
  return true;
}

int CDoduzEdulicationImp::Run() {
  if (!patchDir_ || !srcDir_ || !destDir_) {
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  std::string hub, cur;
  bool hasHub = GetScrPath("hub.scr", "HUB.SCR", hub);
  bool hasCur = GetScrPath("cur.scr", "CUR.SCR", cur);
  unsigned hubLines = 0, curLines = 0;
  if (hasHub && !CountScrLines(hub, hubLines)) {
    MLOG(2, "CountScrLines() for hub.scr failed");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  // Both scripts are opened and counted before either runs, so an unreadable cur.scr is found
  // while the source directory is still unchanged.
  if (hasCur && !CountScrLines(cur, curLines)) {
    MLOG(2, "CountScrLines() for cur.scr failed");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  total_ += hubLines + curLines;
  if (hasHub) {
    // For hub.scr source and output are the same directory.
    outputDir_ = srcDir_;
    if (!ApplyScript(hub, true)) {
      MLOG(2, "ApplyScript(%s) failed", hub.c_str());
      return 0;
    }
  }
  if (hasCur) {
    outputDir_ = destDir_;
    if (ApplyScript(cur, false)) return 1;
    MLOG(2, "ApplyScript(%s) failed", cur.c_str());
    // A half-built destination is cleared. Changes that hub.scr made to the source directory are
    // not undone.
    DeleteAllFiles(destDir_);
    return 0;
  }
  if (hasHub) return 1;
  MLOG(2, "No .scr file found in patch directory");
  result_ = MD_NO_SCRIPT;
  return 0;
}

// Reads the next token: 1 when there is one, -1 at the end of the file. Quotes allow spaces and
// empty tokens, with no escapes, so C R "my file.dat" is three tokens. Line ends are plain white
// space, which means that a record may span lines and a missing field takes its value from the
// next record.
int CDoduzEdulicationImp::GetStringParam(FILE* f, std::string& out) {
  out.clear();
  int c;
  do c = getc(f);
  while (c != EOF && IsSpace(c));
  if (c == EOF) {
    MLOG(4, "Reached the end of file");
    return -1;
  }
  if (c == '"') {
    c = getc(f);
    if (c == EOF) return -1;
    // A missing closing quote is accepted; the token then runs to the end of the file.
    while (c != EOF && c != '"') {
      out.push_back(static_cast<char>(c));
      c = getc(f);
    }
    return 1;
  }
  while (c != EOF && !IsSpace(c)) {
    out.push_back(static_cast<char>(c));
    c = getc(f);
  }
  return 1;
}

// Text that isn't a number gives 0, fractions are cut off, and values beyond 32 bits become
// INT32_MIN. CRCs must therefore be written as signed numbers: 0xFFFFFFFE has to appear as -2,
// since 4294967294 is out of range.
int CDoduzEdulicationImp::GetLongParam(FILE* f, long& out) {
  std::string token;
  if (GetStringParam(f, token) != 1) return -1;
  double d = std::strtod(token.c_str(), nullptr);
  if (std::isnan(d) || d >= 2147483648.0 || d <= -2147483649.0)
    out = INT32_MIN;
  else
    out = static_cast<long>(static_cast<int32_t>(d));
  return 1;
}

// Ignores case and takes the first match. With no match the output strings keep their old values.
bool CDoduzEdulicationImp::Lookup(const std::vector<EntryData>& table, const std::string& name, std::string& library,
                                  std::string& objectId) const {
  for (const EntryData& e : table)
    if (strcasecmp(e.name.c_str(), name.c_str()) == 0) {
      library = e.library;
      objectId = e.objectId;
      return true;
    }
  return false;
}

// Reads the entries between the version and the first record. At least one entry is required;
// after the first come custom actions, then delta engines, each group possibly empty.
int CDoduzEdulicationImp::Parse35ScrHeader(FILE* f) {
  std::string keyword;
  auto readEntry = [&](EntryData& e, bool engine) {
    if (GetStringParam(f, e.name) != 1) return false;
    // The korpatch engine is built in, so no library or object id follows its name.
    if (engine && e.name == "korpatch") return true;
    return GetStringParam(f, e.library) == 1 && GetStringParam(f, e.objectId) == 1;
  };
  if (GetStringParam(f, keyword) != 1) return 0;
  EntryData first;
  if (keyword == "customaction:") {
    if (!readEntry(first, false)) return 0;
    MLOG(4, "Found custom action %s with dll: %s, objectId: %s", first.name.c_str(), first.library.c_str(),
         first.objectId.c_str());
    customActions_ = true;
    customs_.push_back(first);
  } else if (keyword == "deltaengine:") {
    if (!readEntry(first, true)) return 0;
    MLOG(4, "Found delta engine with name: %s, dll: %s, objectId: %s", first.name.c_str(), first.library.c_str(),
         first.objectId.c_str());
    engines_.push_back(first);
  } else {
    MLOG(2, "No delta engine found in in the .scr file for version 3.5");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  for (const char* kind : {"customaction:", "deltaengine:"}) {
    for (;;) {
      // Remembers the place before the keyword, since the end of a group shows only in a token
      // that belongs to the next group or to the first record.
      long at = ftell(f);
      if (at < 0) return 0;
      // The end of the file is a failure here, so a header without any record after it is refused.
      if (GetStringParam(f, keyword) != 1) return 0;
      if (keyword != kind) {
        if (fseek(f, at, SEEK_SET) != 0) return 0;
        break;
      }
      EntryData e;
      bool engine = std::strcmp(kind, "deltaengine:") == 0;
      if (!readEntry(e, engine)) return 0;
      MLOG(4, engine ? "Found delta engine with name: %s, dll: %s, objectId: %s"
                     : "Found custom action with name: %s, dll: %s, objectId: %s",
           e.name.c_str(), e.library.c_str(), e.objectId.c_str());
      (engine ? engines_ : customs_).push_back(e);
    }
  }
  return 1;
}

// The first token decides the format: "version:" needs 3.5 and an entry header, "xdelta" may be
// followed by a class id, and anything else is already the first command of a script without a
// header.
int CDoduzEdulicationImp::ApplyScript(const std::string& path, bool hub) {
  ScriptFile s;
  s.f = OpenScript(path);
  if (!s.f) {
    MLOG(2, "Unable to open file %s", path.c_str());
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  FILE* f = s.f;
  std::string token;
  if (GetStringParam(f, token) != 1) return 0;
  if (token == "version:") {
    if (GetStringParam(f, token) != 1) return 0;
    if (token != "3.5") {
      MLOG(2, "Unrecognized version in the .scr file");
      result_ = MD_SCRIPT_ERROR;
      return 0;
    }
    version35_ = true;
    if (!Parse35ScrHeader(f)) {
      MLOG(2, "Error while parsing the 3.5 header in the .scr file");
      return 0;
    }
  } else if (token == "xdelta") {
    xdelta_ = true;
    // The class id is optional, so if the next token isn't its keyword the file goes back to read
    // it as a command.
    long at = ftell(f);
    if (at < 0 || GetStringParam(f, token) != 1) return 0;
    if (token == "caclassid") {
      customActions_ = true;
      if (GetStringParam(f, caClassId_) != 1) return 0;
    } else if (fseek(f, at, SEEK_SET) != 0) {
      return 0;
    }
  } else {
    rewind(f);
  }
  int abort = 0;
  for (;;) {
    std::string command;
    // Running out of tokens where a command is due is the normal end. Inside a record it is an
    // error, handled by Record.
    if (GetStringParam(f, command) != 1) return 1;
    if (!Record(f, command, hub)) return 0;
    ++counter_;
    if (notify_) notify_->Sink(Percent(), &abort);
    if (abort == 1) {
      // A separate code tells the caller that the abort came while the source directory was being
      // changed.
      result_ = hub ? MD_ABORTED_HUB : MD_ABORTED;
      MLOG(4, "Abort flag has been detected");
      return 0;
    }
  }
}

// Carries out one record: command, engine name (P in version 3.5 only), requirement R or O, file
// name, then fields that depend on the command. Commands and requirements ignore case. O forgives
// a failed file operation, but a malformed record fails either way. Fields must be read even when
// they aren't used, or the next record would start in the wrong place.
int CDoduzEdulicationImp::Record(FILE* f, const std::string& command, bool hub) {
  std::string engine, requirement, name;
  bool isP = strcasecmp(command.c_str(), "P") == 0;
  if (version35_ && isP && GetStringParam(f, engine) != 1) {
    MLOG(2, "Failed to obtain delta engine for the patch instruction");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  if (GetStringParam(f, requirement) != 1) {
    MLOG(2, "Failed to obtain requirement param from the stream");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  if (GetStringParam(f, name) != 1) {
    MLOG(2, "Failed to obtain source param from the stream");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  bool required = strcasecmp(requirement.c_str(), "R") == 0;
  if (!required && strcasecmp(requirement.c_str(), "O") != 0) {
    MLOG(2, "Extracted from the stream Requirement parameter was not recognized");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  // Every name of a record becomes a path in a directory of ours.
  if (!mendkit::PlainName(name.c_str())) {
    MLOG(2, "Not a plain file name in the script: %s", name.c_str());
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  const char* c = command.c_str();
  if (strcasecmp(c, "D") == 0) {
    // D acts in hub.scr alone. In cur.scr it is accepted and does nothing, since the file is
    // simply not carried into the destination.
    if (hub && unlink(Join(outputDir_, name).c_str()) != 0 && required) {
      MLOG(2, "Delete has failed for %s", Join(outputDir_, name).c_str());
      result_ = MD_DELETE_FAILED;
      return 0;
    }
    return 1;
  }
  if (strcasecmp(c, "C") == 0) {
    // C takes a whole file from the patch directory; for O a failed copy is passed over.
    if (CopyFile(Join(patchDir_, name).c_str(), Join(outputDir_, name).c_str(), 0) != 1 && required) return 0;
    return 1;
  }
  if (strcasecmp(c, "R") == 0) {
    std::string target;
    if (GetStringParam(f, target) != 1) {
      MLOG(2, "Unable to get Target filename from the stream");
      return 0;
    }
    if (!mendkit::PlainName(target.c_str())) {
      MLOG(2, "Not a plain file name in the script: %s", target.c_str());
      result_ = MD_SCRIPT_ERROR;
      return 0;
    }
    // In hub.scr this is a rename inside the source directory. In cur.scr it is a copy under a new
    // name, which leaves the source untouched.
    std::string from = Join(srcDir_, name), to = Join(hub ? outputDir_ : destDir_, target);
    if (hub) {
      if (rename(from.c_str(), to.c_str()) != 0 && required) {
        MLOG(2, "Rename operation has failed %s to %s", from.c_str(), to.c_str());
        return 0;
      }
    } else if (CopyFile(from.c_str(), to.c_str(), 0) != 1 && required) {
      MLOG(2, "Copy operation has failed %s to %s", from.c_str(), to.c_str());
      return 0;
    }
    return 1;
  }
  // S carries an unchanged file over. The CRC is checked for required records; in hub.scr nothing
  // is copied, so the record is then a pure check of the source.
  if (strcasecmp(c, "S") == 0) {
    long crc;
    if (GetLongParam(f, crc) != 1) {
      MLOG(2, "Failed to extract CRC from the stream");
      result_ = MD_CRC_MISSING;
      return 0;
    }
    std::string path = Join(srcDir_, name);
    if (required) {
      uint32_t actual;
      if (ComputeFileNameCRC(path.c_str(), &actual) != 0) {
        MLOG(2, "Failed to compute CRC for %s", path.c_str());
        result_ = MD_CRC_COMPUTE_FAILED;
        return 0;
      }
      // Both sides are cut to 32 signed bits, because the script's number is signed and the
      // computed one isn't: -2 matches 0xFFFFFFFE.
      if (static_cast<int32_t>(actual) != static_cast<int32_t>(crc)) {
        MLOG(2, "CRC mismatch between script %d and actual %d", static_cast<int>(crc), static_cast<int>(actual));
        result_ = MD_CARRY_CRC_MISMATCH;
        return 0;
      }
    }
    if (!hub && CopyFile(path.c_str(), Join(destDir_, name).c_str(), 0) != 1 && required) {
      MLOG(2, "CopyFile(%s,%s) failed", path.c_str(), Join(destDir_, name).c_str());
      result_ = MD_COPY_FAILED;
      return 0;
    }
    return 1;
  }
  if (!isP) {
    MLOG(2, "Unknown command");
    return 0;
  }

  // P: build a target from a patch file.
  std::string extension;
  if (GetStringParam(f, extension) != 1) {
    MLOG(2, "Failed to get file extension from the stream");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  bool usesCustomAction = false;
  std::string caName;
  // The "ca" or "noca" field exists only in scripts that declared custom actions, and "ca" is
  // followed by a name only in version 3.5.
  if (customActions_) {
    std::string part;
    if (GetStringParam(f, part) != 1) {
      MLOG(2, "Failed to get custom action required string from the stream");
      result_ = MD_SCRIPT_ERROR;
      return 0;
    }
    if (part == "ca") {
      usesCustomAction = true;
      if (version35_ && GetStringParam(f, caName) != 1) {
        MLOG(2, "Failed to get custom action name string from the stream");
        result_ = MD_SCRIPT_ERROR;
        return 0;
      }
    } else if (part != "noca") {
      MLOG(2, "Failed to get a valid custom action required string from the stream");
      result_ = MD_SCRIPT_ERROR;
      return 0;
    }
  }
  long crc;
  if (GetLongParam(f, crc) != 1) {
    MLOG(2, "Failed to get CRC from the the stream");
    result_ = MD_CRC_MISSING;
    return 0;
  }
  std::string patch = Join(patchDir_, name);
  // The target's name is the patch file's with its last extension replaced: "data.kp" with "dll"
  // gives "data.dll", and with "null" just "data". A name without a dot is refused.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    MLOG(2, "Failed to extract base filename from patch file");
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  std::string targetName = name.substr(0, dot);
  if (extension != "null") targetName += "." + extension;
  // Tested again because the extension also comes from the script and could bring in a slash.
  if (!mendkit::PlainName(targetName.c_str())) {
    MLOG(2, "Not a plain file name in the script: %s", targetName.c_str());
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  // Every engine writes into the hub temporary directory first; the output
  // takes the new bytes only once their CRC matched.
  if (!hubTempDir_ || !*hubTempDir_) {
    MLOG(2, "No temporary directory for %s", patch.c_str());
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  // In hub.scr source and output are the same path, so an engine writing straight to the output
  // would overwrite the file it reads.
  std::string source = Join(srcDir_, targetName), temp = Join(hubTempDir_, targetName),
              output = Join(outputDir_, targetName);
  // Scripts without a header use the built-in interpreter, "xdelta" scripts the default library,
  // and version 3.5 scripts the engine named in the record.
  bool korpatch = !xdelta_ && (!version35_ || engine == "korpatch");
  std::string library = KorDeltaModule::kClientDll, objectId;
  if (version35_ && engine != "korpatch") {
    std::string lib;
    // The library name comes from the script header and has to be a bare file name, never a path.
    if (!Lookup(engines_, engine, lib, objectId) || !mendkit::PlainName(lib.c_str())) {
      MLOG(2, "Failed to get the delta engine dll and objectId for %s", engine.c_str());
      result_ = MD_SCRIPT_ERROR;
      return 0;
    }
    library = lib;
  }
  if (usesCustomAction && version35_) {
    if (!Lookup(customs_, caName, caLibrary_, caObjectId_)) {
      MLOG(2, "Failed to get the custom action dll and objectId for %s", caName.c_str());
      result_ = MD_SCRIPT_ERROR;
      return 0;
    }
  }
  // A file left from an earlier run must go first: below, a missing temporary means that the patch
  // deletes its target.
  unlink(temp.c_str());
  // PatchFile gets just a directory, as the interpreter takes the file name from the patch's own
  // header; the result is then looked for under targetName.
  int ok = korpatch ? PatchFile(patch, hubTempDir_)
                    : PatchFileKorDelta(patch, source, temp, library, objectId, xdelta_ && !version35_);
  if (!ok) {
    unlink(temp.c_str());
    // An optional patch that fails leaves the output as it was and lets the script go on.
    if (!required) return 1;
    // The interpreter knows one abort code and can't tell which script is running.
    if (korpatch && hub && result_ == MD_ABORTED) result_ = MD_ABORTED_HUB;
    MLOG(2, "Failed required patching of the file %s", patch.c_str());
    return 0;
  }
  struct stat st;
  if (korpatch && lstat(temp.c_str(), &st) != 0) {
    // A patch that deletes its target.
    unlink(output.c_str());
    return 1;
  }
  // The CRC is compared for required records; for optional ones it was merely read.
  if (required) {
    uint32_t actual;
    if (ComputeFileNameCRC(temp.c_str(), &actual) != 0) {
      MLOG(2, "Failed to compute file CRC for %s", temp.c_str());
      unlink(temp.c_str());
      result_ = MD_CRC_COMPUTE_FAILED;
      return 0;
    }
    if (static_cast<int32_t>(actual) != static_cast<int32_t>(crc)) {
      MLOG(2, "CRC from script does not match to file CRC %s, %d != %d", patch.c_str(), static_cast<int>(crc),
           static_cast<int>(actual));
      unlink(temp.c_str());
      result_ = MD_CRC_MISMATCH_PATCHED;
      return 0;
    }
  }
  // The one step that replaces the output with new bytes; a failure above leaves the old file
  // there.
  if (MoveFileEx(temp.c_str(), output.c_str(), 3) != 1) {
    MLOG(2, "CopyFile(%s,%s) failed", temp.c_str(), output.c_str());
    unlink(temp.c_str());
    result_ = MD_MOVE_OUTPUT_FAILED;
    return 0;
  }
  return 1;
}

// Applies one KORPATCH file into outputDir. The calls have a fixed order, since OpenPatch loads
// the target name that ApplyPatch needs. The interpreter's reason is copied to result_ before the
// interpreter goes.
int CDoduzEdulicationImp::PatchFile(const std::string& patch, const std::string& outputDir) {
  CKORDoduzEduly* interpreter = CKORDoduzEdulyFactory::CreateInstance();
  if (!interpreter) {
    MLOG(2, "Failed to create an instance CKORDoduzEduly");
    result_ = MD_PATCHER_CREATE_FAILED;
    return 0;
  }
  // The interface's destructor is protected, so Release is the way to free it, here on each return
  // path.
  struct Releaser {
    CKORDoduzEduly* p;
    ~Releaser() { p->Release(); }
  } releaser{interpreter};
  CMicroPatchNotify sink(this);
  if (interpreter->OpenPatch(patch.c_str()) != 0) {
    MLOG(2, "OpenPatch(%s) failed", patch.c_str());
    eMDRESULT detail = MD_OK;
    interpreter->GetPatchResult(&detail);
    // The interpreter sets a code for a bad target name only; other open failures leave detail at
    // MD_OK and are reported as a patch that can't be opened.
    result_ = detail == MD_SCRIPT_ERROR ? MD_SCRIPT_ERROR : MD_PATCH_OPEN_FAILED;
    return 0;
  }
  if (interpreter->SetNotify(&sink) != 0) {
    MLOG(2, "SetNotify() failed");
    return 0;
  }
  // Record passes the same directory as outputDir, so the interpreter's last step is a plain
  // rename without another copy.
  interpreter->SetTempDirectory(hubTempDir_);
  int mismatch = 0;
  if (interpreter->ApplyPatch(outputDir.c_str(), srcDir_, &mismatch) != 0) {
    eMDRESULT detail;
    if (interpreter->GetPatchResult(&detail)) result_ = detail;
    MLOG(2, "ApplyPatch(%s,%s) failed", outputDir.c_str(), srcDir_);
    return 0;
  }
  return 1;
}

// Builds temp from source and delta with an engine out of a library. With xdelta set the built-in
// class id is used and objectId is ignored; otherwise objectId must parse as a GUID.
int CDoduzEdulicationImp::PatchFileKorDelta(const std::string& delta, const std::string& source,
                                            const std::string& temp, const std::string& library,
                                            const std::string& objectId, bool xdelta) {
  MLOG(4, "CDoduzEdulicationImp::PatchFileKorDelta - start");
  MLOG(4, "The KorDelta DLL's path will be loaded from '%s' with objId = '%s'", library.c_str(), objectId.c_str());
  // Only a library of the product library directory, under the loader's
  // ownership checks.
  cx::CKorInterfaceModule module;
  if (!mendkit::PlainName(library.c_str()) ||
      module.Load(cx::ModulePath("", library).c_str()) != KORCX_S_OK) {
    MLOG(2, "CDoduzEdulicationImp::PatchFileKorDelta - failed to load %s", library.c_str());
    MLOG(2, "Failed to get the delta engine dll and objectId for %s", library.c_str());
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  _KORCXGUID clsid = KorDelta::OBJID_KorDeltaEngine;
  if (!xdelta && !libmendkit::StringToGuid(objectId.c_str(), &clsid)) {
    MLOG(2, "Failed to determine Delta Engine '%s'", objectId.c_str());
    result_ = MD_SCRIPT_ERROR;
    return 0;
  }
  // Declared after module, so it is destroyed first: the engine's code lives in that library and
  // must not be unloaded under it.
  cx::CKorPtr<KorDelta::IKorDelta> engine;
  {
    // The factory is needed just to make the engine and is let go at the end of this block.
    cx::CKorPtr<cx::IKorFactory> factory;
    KORCXRESULT r = module.FactoryEntry()(clsid, factory.out());
    if (r >= 0 && factory) r = factory->CreateInstance(KorDelta::IID_KorDelta, engine.out());
    if (r < 0 || !engine) {
      MLOG(2, "CDoduzEdulicationImp::PatchFileKorDelta - failed to create DeltaEngine object %x",
           static_cast<unsigned>(r));
      return 0;
    }
  }
  MLOG(4, "CDoduzEdulicationImp::PatchFileKorDelta - after creating the KorDelta loader");
  std::wstring wsource, wtemp, wdelta;
  if (!cx::Util::NarrowToWide(source, wsource) || !cx::Util::NarrowToWide(temp, wtemp) ||
      !cx::Util::NarrowToWide(delta, wdelta))
    return 0;
  // Negative means failure. The engine's code is then turned into one of ours, with 114 for codes
  // the table doesn't know.
  int32_t r = engine->DoDelta(false, nullptr, wsource.c_str(), wtemp.c_str(), wdelta.c_str());
  engine.Release();
  if (r < 0) {
    MLOG(2, "CDoduzEdulicationImp::PatchFileKorDelta - DoDelta failed %x", static_cast<unsigned>(r));
    ConvertToMdResultCode(r, &result_);
    return 0;
  }
  MLOG(4, "CDoduzEdulicationImp::PatchFileKorDelta - returning success");
  return 1;
}
