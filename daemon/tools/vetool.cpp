// vetool: drives the engine adapter through its VE interface, as the daemon
// does: start, definitions loading on the newest set of the definitions
// store, scans, repairs and the signature list (usage below).
//
// Each file is looked at before the engine opens it: a missing, unreadable
// or looping path and a directory are reported with their cause, and FIFOs,
// sockets and device nodes are skipped with a message, since reading one
// may block for ever or never end.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "base/text/strings.h"
#include "daemon/decomp/containerscan.h"
#include "daemon/decomp/dechost.h"
#include "daemon/filescan/greyware.h"
#include "daemon/engine/vebind.h"
#include "daemon/engine/vedump.h"
#include "daemon/engine/vetext.h"
#include "daemon/enginedefs/defload.h"

namespace {

uint32_t g_traceMask = 0;
bool g_found = false;
const char* g_current = "";  // the file being scanned

void TraceToStderr(uint32_t, uint32_t, const char* format, ...) {
  va_list a;
  va_start(a, format);
  std::vfprintf(stderr, format, a);
  va_end(a);
}

uint32_t Notify(uint32_t code, void* argument) {
  if (code == VENOTIFY_DEBUG_HOOK && argument) {
    auto* hook = static_cast<VEDEBUGHOOK*>(argument);
    hook->trace = TraceToStderr;
    hook->debugFlags = &g_traceMask;
  }
  return 0;
}

// While cleaning: every infected member is asked to be repaired, as the
// daemon's callback does, so the container is rebuilt around it.
bool g_repairMembers = false;
bool g_quiet = false;

uint32_t VirusFound(VEHANDLE, _VEVIRUSINFO* info, const char* sha256, uint64_t size) {
  g_found = true;
  const bool inMember = (info->dwVirusType & VEVIRUS_COMPRESSED) && !info->scanStatus.threatDetails.aggregate;
  if (g_repairMembers && inMember) info->scanStatus.dwRepair[0] = 1;
  if (g_quiet) return 0;
  uint32_t category = (info->dwVirusType >> 4) & 0xF;
  const char* member = info->scanStatus.threatDetails.memberName;
  std::string where = g_current;
  if ((info->dwVirusType & VEVIRUS_COMPRESSED) && member && *member) where += std::string(">>") + member;
  std::printf("%s: %s id=%u category=%u type=%s clean=%s sha256=%s size=%llu\n",
              where.c_str(), info->szVirusName, info->dwVirusID,
              category, VirusTypeText(info->dwVirusType).c_str(), CleanInfoText(info->dwCleanInfo).c_str(),
              sha256 && *sha256 ? sha256 : "-", static_cast<unsigned long long>(size));
  return 0;
}

constexpr char kUsage[] =
    "usage: vetool [-v] info\n"
    "       vetool [-v] scan [-z DEPTH] FILE...\n"
    "       vetool [-v] clean FILE...\n"
    "       vetool [-v] list\n"
    "       vetool --help | --version\n"
    "Drives the scanning engine as wardend does, on the newest definitions set\n"
    "of the definitions store.\n"
    "  info        engine version and the definitions set loaded\n"
    "  scan        one line per detection (path: threat ...) or \"path: clean\"\n"
    "  -z DEPTH    containers are walked DEPTH levels deep (0 to 255) and each\n"
    "              gets a summary line of its members\n"
    "  clean       repairs each file (infected members of a container first,\n"
    "              the container rebuilt around them)\n"
    "  list        the viruses the loaded definitions know\n"
    "  -v          the engine adapter's trace lines on standard error\n"
    "FIFOs, sockets and device nodes are skipped with a message.\n"
    "Exit status: 0 nothing found (scan) or every file cleaned (clean);\n"
    "1 something found, or a file not cleaned; 2 a usage error, a file that\n"
    "could not be scanned, or a definitions store this user may not read;\n"
    "3 nothing found but container members left unscanned;\n"
    "another value: the engine failed to start or load its definitions (the low\n"
    "byte of its result code, named on standard error).\n";

constexpr kor::cli::Tool kTool{"vetool", kUsage};

int Fail(const char* call, VERESULT r) {
  kTool.Error(std::string(call) + " returned " + VeResultText(r));
  return static_cast<int>(r & 0xFF) ? static_cast<int>(r & 0xFF) : 2;
}

// Looks at a file before the engine opens it: 0 to scan it, 2 for an error
// (reported), -1 for a file skipped (reported).
int CheckInput(const std::string& path) {
  const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kFile);
  if (in.ok) return 0;
  if (in.special) {
    kTool.Note(path + ": skipped: " + in.cause);
    return -1;
  }
  kTool.Error(path + ": " + in.cause);
  return 2;
}

// When the definitions could not be loaded because this user may not read
// the store or its configuration (both are open to root and the avdefs
// group only): "PATH: Permission denied (...)". "" when that is not why.
std::string StorePermissionProblem() {
  CDefUtils utils(CBexDefUtils::kConfigFile);
  int error = 0;
  const std::string problem = utils.StoreAccessProblem(&error);
  if (error != EACCES && error != EPERM) return "";
  return problem + " (the definitions store is open to root and the avdefs group only)";
}

// The engine started and loaded for one run; stopped in the daemon's order.
class Engine {
 public:
  ~Engine() {
    if (loaded_) VEFreePatternFiles(handle_, 0);
    if (handle_) VEDeInit(handle_);
    std::error_code ec;
    if (!tempParent_.empty()) std::filesystem::remove_all(tempParent_, ec);
  }

  // 0 or the failing call's exit code.
  int Start() {
    BindVirusEngine();
    VERESULT r = VEInit(&handle_, Notify, VirusFound);
    if (r != VEOK) {
      handle_ = 0;
      return Fail("VEInit", r);
    }
    // The engine's work directory goes where $TMPDIR says, as for other
    // programs; /tmp without it.
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vetool-XXXXXX";
    if (pattern.size() >= sizeof pattern_.szTempParent) return kTool.Error("TMPDIR is too long: " + pattern, 2);
    if (!mkdtemp(pattern.data())) return kTool.FileError(pattern.c_str(), errno, 2);
    const char* temp = pattern.c_str();
    tempParent_ = temp;
    pattern_ = VEPATTINFO{};
    pattern_.wSize = kVePattInfoSize;
    SafeStrCopy(pattern_.szPattern, "/", sizeof pattern_.szPattern);
    SafeStrCopy(pattern_.szTempParent, temp, sizeof pattern_.szTempParent);
    pattern_.dwFlags = VEPATT_FIND | VEPATT_LOAD;
    VELOADPATTERNSTATUS status{};
    r = VELoadPatternFile(handle_, &pattern_, &status);
    if (r != VEOK) {
      // A store this user may not read is no corrupt store.
      if (std::string denied = StorePermissionProblem(); !denied.empty()) return kTool.Error(denied, 2);
      if (status.dwDuResult) std::fprintf(stderr, "vetool: definitions utilities result %u\n", status.dwDuResult);
      return Fail("VELoadPatternFile", r);
    }
    loaded_ = true;
    return 0;
  }

  VEHANDLE handle() const { return handle_; }
  const VEPATTINFO& pattern() const { return pattern_; }

 private:
  VEHANDLE handle_ = 0;
  bool loaded_ = false;
  VEPATTINFO pattern_{};
  std::string tempParent_;
};

int Info(Engine& engine) {
  VEINFO* info = nullptr;
  VERESULT r = VEGetInfo(engine.handle(), &info);
  if (r != VEOK) return Fail("VEGetInfo", r);
  uint64_t v = info->qwEngineVersion;
  uint32_t p = info->dwCurrentPatternVersion;
  std::printf("vendor: %s\n", info->szVendor);
  std::printf("engine version: %u.%u.%u.%u\n", static_cast<unsigned>(v >> 48 & 0xFFFF),
              static_cast<unsigned>(v >> 32 & 0xFFFF), static_cast<unsigned>(v >> 16 & 0xFFFF),
              static_cast<unsigned>(v & 0xFFFF));
  std::printf("pattern version: 0x%08X\n", p);
  std::printf("definitions set: %s\n", kor::cli::DefinitionsSetText(p).c_str());
  std::printf("definitions directory: %s\n", engine.pattern().szPattern);
  std::printf("definitions: %u\n", info->wPatternsLoaded);
  std::printf("sequence: %u\n", engine.pattern().dwDefsSequence);
  return 0;
}

// -1: containers are not walked.
int g_zipDepth = -1;

int Scan(Engine& engine, const std::vector<std::string>& files) {
  int worst = 0;
  bool unscanned = false;
  for (const std::string& f : files) {
    VEFILEINFO fi{};
    fi.wSize = kVeFileInfoSize;
    if (g_zipDepth >= 0) {
      fi.dwScanFlags = VESCAN_WALK_CONTAINERS;
      fi.wZipLevel = static_cast<uint16_t>(g_zipDepth);
    }
    fi.fd = -1;
    fi.file.name = f.c_str();
    THREAT_CAT_SETTINGS settings;
    InitThreatCatSettings(&settings);
    bool before = g_found;
    g_found = false;
    g_current = f.c_str();
    VERESULT r = VEScanFile(engine.handle(), &fi, &settings);
    FreeThreatCatSettings(&settings);
    if (g_zipDepth >= 0 && fi.dwMemberFlag) {
      const ContainerSummary& s = LastContainerSummary();
      std::printf("%s: members scanned %u unscanned %u", f.c_str(), s.scanned, s.unscanned);
      if (s.firstCode != 0) {
        std::printf(" first 0x%08X %s", static_cast<uint32_t>(s.firstCode), DecErrText(static_cast<uint32_t>(s.firstCode)));
      }
      std::printf("\n");
      if (s.unscanned) unscanned = true;
    } else if (g_zipDepth >= 0 && LastContainerSummary().firstCode != 0) {
      const ContainerSummary& s = LastContainerSummary();
      std::printf("%s: not walked: 0x%08X %s\n", f.c_str(), static_cast<uint32_t>(s.firstCode),
                  DecErrText(static_cast<uint32_t>(s.firstCode)));
      unscanned = true;
    }
    if (r == VEOPENFAIL) {
      // The file changed since it was looked at: tell why it cannot be read.
      const kor::cli::Input again = kor::cli::ProbeInput(f, kor::cli::InputKind::kFile);
      kTool.Error(f + ": " + (again.ok ? std::string("VEScanFile returned ") + VeResultText(r) : again.cause));
      worst = 2;
    } else if (r != VEOK) {
      kTool.Error(f + ": VEScanFile returned " + VeResultText(r));
      worst = 2;
    } else if (!g_found) {
      std::printf("%s: clean\n", f.c_str());
    } else if (worst == 0) {
      worst = 1;
    }
    g_found = g_found || before;
  }
  if (worst == 0 && unscanned) worst = 3;
  return worst;
}

// A scan that walks containers (three levels): true when anything is found.
bool WalkScan(Engine& engine, const std::string& f) {
  VEFILEINFO fi{};
  fi.wSize = kVeFileInfoSize;
  fi.dwScanFlags = VESCAN_WALK_CONTAINERS;
  fi.wZipLevel = 3;
  fi.fd = -1;
  fi.file.name = f.c_str();
  THREAT_CAT_SETTINGS settings;
  InitThreatCatSettings(&settings);
  g_found = false;
  g_current = f.c_str();
  VEScanFile(engine.handle(), &fi, &settings);
  FreeThreatCatSettings(&settings);
  return g_found;
}

int Clean(Engine& engine, const std::vector<std::string>& files) {
  int worst = 0;
  for (const std::string& f : files) {
    // Members first: each infected one is repaired (or deleted when that is
    // how it is cleaned) and the container rebuilt around it.
    g_repairMembers = true;
    WalkScan(engine, f);
    g_repairMembers = false;
    VECLEANINFO ci{};
    ci.wSize = kVeCleanInfoSize;
    ci.file.name = f.c_str();
    VERESULT r = VECleanFile(engine.handle(), &ci);
    g_quiet = true;
    const bool left = r == VEOK && WalkScan(engine, f);
    g_quiet = false;
    if (left) {
      std::printf("%s: not cleaned: members still infected\n", f.c_str());
      worst = 1;
    } else if (r == VEOK) {
      std::printf("%s: cleaned\n", f.c_str());
    } else {
      std::printf("%s: not cleaned: %s\n", f.c_str(), VeResultText(r));
      worst = 1;
    }
  }
  return worst;
}

int List(Engine& engine) {
  std::vector<char> buffer(4096);
  VESIGNATUREINFO si{};
  si.wSize = kVeSignatureInfoSize;
  do {
    si.pBuffer = buffer.data();
    si.dwBufferSize = static_cast<uint32_t>(buffer.size());
    VERESULT r = VEEnumSignatures(engine.handle(), &si);
    if (r != VEOK) return Fail("VEEnumSignatures", r);
    auto* entries = reinterpret_cast<const VESIGENTRY*>(buffer.data());
    for (uint32_t i = 0; i < si.dwReturned; ++i)
      std::printf("%u\t%s\t%s\t%s\n", entries[i].dwVirusId, entries[i].pszName,
                  entries[i].dwType ? VirusTypeText(entries[i].dwType).c_str() : "-",
                  entries[i].dwRepairable ? "repairable" : "-");
    if (si.dwReturned == 0 && si.dwLeft) return Fail("VEEnumSignatures", VEMEMERROR);
  } while (si.dwLeft);
  uint32_t count = 0;
  VERESULT r = VEGetSignatureVirusCount(engine.handle(), &count);
  if (r != VEOK) return Fail("VEGetSignatureVirusCount", r);
  std::printf("viruses: %u\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "-v") == 0) {
    g_traceMask = 0xF8000200;
    ++i;
  }
  if (i >= argc) return kTool.UsageError("missing command");
  std::string command = argv[i++];
  if (command == "scan" && i < argc && std::strcmp(argv[i], "-z") == 0) {
    if (i + 1 >= argc) return kTool.MissingArgument("-z");
    char* end = nullptr;
    long depth = std::strtol(argv[i + 1], &end, 10);
    if (!*argv[i + 1] || *end || depth < 0 || depth > 255)
      return kTool.UsageError(std::string("invalid depth '") + argv[i + 1] + "' (0 to 255)");
    g_zipDepth = static_cast<int>(depth);
    i += 2;
  }
  bool needFiles = command == "scan" || command == "clean";
  if (command != "info" && command != "list" && !needFiles)
    return command[0] == '-' ? kTool.UnknownOption(command) : kTool.UsageError("unknown command '" + command + "'");
  std::vector<std::string> files;
  bool options = true;
  for (int k = i; k < argc; ++k) {
    const std::string arg = argv[k];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return kTool.UnknownOption(arg);
    } else {
      files.push_back(arg);
    }
  }
  if (needFiles && files.empty()) return kTool.UsageError("missing file operand");
  if (!needFiles && !files.empty()) return kTool.UsageError("extra operand '" + files[0] + "'");
  // Every file is looked at before the engine starts: those that cannot be
  // scanned are reported (or skipped) and the others scanned.
  int inputs = 0;
  std::vector<std::string> usable;
  for (const std::string& f : files) {
    const int checked = CheckInput(f);
    if (checked > 0) inputs = 2;
    if (checked == 0) usable.push_back(f);
  }
  if (needFiles && usable.empty()) return inputs;
  InstallContainerScanning([](const char* text) { std::fprintf(stderr, "vetool: %s\n", text); });
  Engine engine;
  if (int rc = engine.Start()) return rc;
  if (command == "info") return Info(engine);
  // A file that could not be scanned makes the run an error, whatever the
  // others gave.
  if (command == "scan") {
    const int found = Scan(engine, usable);
    return inputs ? inputs : found;
  }
  if (command == "clean") {
    const int cleaned = Clean(engine, usable);
    return inputs ? inputs : cleaned;
  }
  return List(engine);
}
