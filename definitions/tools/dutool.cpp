// dutool: a developer's and administrator's tool over the definitions store
// (usage below). Prints the result's name; exits 0 when it is below 32, 1
// otherwise, 2 on a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "definitions/defutils.h"

namespace {

constexpr char kUsage[] =
    "usage: dutool [-c CONF] check [-n] SET\n"
    "       dutool [-c CONF] newest [-a]\n"
    "       dutool [-c CONF] register APP\n"
    "       dutool [-c CONF] revert -a\n"
    "       dutool [-c CONF] cleanup\n"
    "       dutool [-c CONF] install [-a] [-t TYPE] SRC\n"
    "       dutool [-c CONF] micro [-a] [--abort-at PCT] --library LIB\n"
    "                      (--hub-deltas | --direct-deltas) DIR\n"
    "       dutool --help | --version\n"
    "The definitions store named by CONF (default /etc/korvalis/defutils.conf).\n"
    "  check     authenticity of the set in directory SET (-n: digests only)\n"
    "  newest    the newest set (-a: authentic sets only); DU_E_VIRSCAN1_OPEN when\n"
    "            its virscan1.dat is not there\n"
    "  register  APP uses the newest set\n"
    "  revert    the newest authentic set before CurDefs becomes CurDefs\n"
    "  cleanup   removes unused sets and old temporary directories\n"
    "  install   installs the set in directory SRC through an update (type 0 by\n"
    "            default; -a: only an authentic set). A set no newer than the\n"
    "            newest set is not installed: the newest set itself gives\n"
    "            DU_S_OK, an older one DU_E_ALREADY_USING_NEWESTDEFS; a\n"
    "            directory that holds no set gives the date's read error\n"
    "            (DU_E_VIRSCAN1_OPEN, ...)\n"
    "  micro     applies the micro-definition deltas in DIR with the patch\n"
    "            library LIB (a name in the product library directory or an\n"
    "            absolute path); prints the pre-step's version text, progress and\n"
    "            the patch library's detailed result\n"
    "Each command prints the name of its result; a failure's reason, and a set\n"
    "refused in the store's incoming directory on the way, go to standard error.\n"
    "Exit status: 0 the result is a success (below 32); 1 a failure (the result\n"
    "named), or a file or directory that cannot be read; 2 a usage error.\n";

constexpr kor::cli::Tool kTool{"dutool", kUsage};

int Usage() { return kTool.UsageError("invalid arguments"); }

// 0 when the directory can be read, else 1 with the cause reported.
int CheckDirectory(const std::string& path) {
  const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kDirectory);
  return in.ok ? 0 : kTool.Error(path + ": " + in.cause);
}

int Report(DuResult result) {
  std::printf("%s\n", CDefUtils::GetResultString(result));
  return result < 32 ? 0 : 1;
}

// Copies the regular files of src into dst (the update directory the
// pre-step made); links and anything else are left out.
bool CopyDirectoryFiles(const std::string& src, const std::string& dst) {
  DIR* dir = opendir(src.c_str());
  if (dir == nullptr) {
    kTool.FileError(src, errno);
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    int in = openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (in >= 0) close(in);
      continue;
    }
    int out = open((dst + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    char buffer[65536];
    ssize_t n = 0;
    while (out >= 0 && (n = read(in, buffer, sizeof buffer)) > 0) {
      if (write(out, buffer, static_cast<size_t>(n)) != n) {
        n = -1;
        break;
      }
    }
    if (out < 0 || n < 0) {
      kTool.FileError(src + "/" + name, errno);
      ok = false;
    }
    if (out >= 0) close(out);
    close(in);
  }
  closedir(dir);
  return ok;
}

// Removes the plain files of the update directory the pre-step made.
void EmptyDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

// Progress of a patch application on standard error; asks to stop once
// the given percentage is reached.
class PrintingProgress : public CDefUtils::CProgress {
 public:
  explicit PrintingProgress(double abortAt) : abortAt_(abortAt) {}
  void OnProgress(double percent, bool* abort) override {
    std::fprintf(stderr, "progress %.0f\n", percent);
    if (abortAt_ >= 0 && percent >= abortAt_) *abort = true;
  }

 private:
  double abortAt_;
};

// The store's utilities object; a set refused in the incoming directory on
// the way (not newer than the newest set) is reported on standard error.
class ToolDefUtils : public CDefUtils {
 public:
  using CDefUtils::CDefUtils;
  void OnIncomingSetRefused(const std::string& refused, const std::string& newest) override {
    kTool.Note("refused the definitions set " + refused + " in the incoming directory: not newer than the newest set " +
               newest);
  }
};

std::string SetText(CDefUtils& utils, const char* dir) {
  uint16_t year = 0, month = 0, day = 0;
  uint32_t revision = 0;
  utils.GetDefDate(dir, &year, &month, &day, &revision, false);
  return kor::cli::DefinitionsSetText(year, month, day, revision);
}

// Why a set the post-step did not install (and that is not the newest set
// already) stays out, as a failure result with its reason on standard
// error; DU_S_OK when it is the newest set itself.
DuResult WhyNotInstalled(CDefUtils& utils, const std::string& src, const std::string& newest) {
  const std::string set = SetText(utils, src.c_str());
  uint64_t minimum = 0;
  uint32_t generation = 0;
  if (!newest.empty() && !utils.DefsAreNewer(src.c_str(), newest.c_str(), 0, 0)) {
    if (!utils.DefsAreNewer(newest.c_str(), src.c_str(), 0, 0)) return DU_S_OK;
    kTool.Error(src + ": the set " + set + " is older than the newest set " + SetText(utils, newest.c_str()) +
                "; not installed");
    return DU_E_ALREADY_USING_NEWESTDEFS;
  }
  if (utils.GetMinimumSequenceNumber(&minimum) && minimum != 0 &&
      !utils.DefsAreAboveMinimumSequenceNumber(src.c_str(), minimum)) {
    kTool.Error(src + ": the set " + set + " is not above the minimum sequence number " + std::to_string(minimum) +
                "; not installed");
    return DU_E_DEFS_BELOW_MIN_SEQ_NUMBER;
  }
  if (utils.GetRequiredGenerationId(&generation) && generation != 0 &&
      !utils.DefsCompatibleWithGenerationIdList(src.c_str(), generation)) {
    kTool.Error(src + ": the set " + set + " is not of the required generation " + std::to_string(generation) +
                "; not installed");
    return DU_E_DEFS_GENERATIONID_NOT_COMPATIBLE;
  }
  return DU_S_OK;
}

int Install(CDefUtils& utils, const std::vector<std::string>& args) {
  bool authenticate = false;
  uint32_t type = DU_INSTALL;
  size_t i = 1;
  for (; i + 1 < args.size(); ++i) {
    if (args[i] == "-a") {
      authenticate = true;
    } else if (args[i] == "-t" && i + 2 < args.size()) {
      type = static_cast<uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else {
      return Usage();
    }
  }
  if (i + 1 != args.size()) return Usage();
  const std::string src = args[i];
  if (int failed = CheckDirectory(src)) return failed;
  // A directory without a set's date holds no set: nothing is started.
  uint16_t year = 0, month = 0, day = 0;
  uint32_t revision = 0;
  if (DuResult dated = utils.GetDefDate(src.c_str(), &year, &month, &day, &revision, false); dated >= 32) {
    kTool.Error(src + ": holds no definitions set: neither catalog.dat nor virscan1.dat gives its date");
    return Report(dated);
  }
  utils.SetDoAuthenticationCheck(authenticate);
  char dir[kDuPathSize] = "";
  if (!utils.PreDefUpdate(dir, sizeof dir, type)) return Report(utils.m_LastResult);
  if (!CopyDirectoryFiles(src, dir)) {
    // A partial copy is never offered for integration: emptied first, the
    // post-step only removes the directory.
    EmptyDirectory(dir);
    utils.PostDefUpdate(false);
    return Report(DU_E_FILE_COPY);
  }
  // The newest set the post-step compares with (incoming was processed by
  // the pre-step), "" when the store has none.
  char newest[kDuPathSize] = "";
  if (utils.GetNewestDefsInternal(newest, sizeof newest, utils.DefsDir(), false) >= 32) newest[0] = '\0';
  utils.PostDefUpdate(false);
  DuResult result = utils.m_LastResult;
  // Nothing installed though the post-step succeeded: say why, unless the
  // set is the newest one already (installing it again is a success).
  if (result == DU_S_OK) result = WhyNotInstalled(utils, src, newest);
  return Report(result);
}

int Micro(CDefUtils& utils, const std::vector<std::string>& args) {
  bool authenticate = false;
  std::string library;
  int deltas = -1;  // 0 hub, 1 direct
  double abortAt = -1;
  size_t i = 1;
  for (; i + 1 < args.size(); ++i) {
    if (args[i] == "-a") {
      authenticate = true;
    } else if (args[i] == "--library" && i + 2 < args.size()) {
      library = args[++i];
    } else if (args[i] == "--abort-at" && i + 2 < args.size()) {
      abortAt = std::strtod(args[++i].c_str(), nullptr);
    } else if (args[i] == "--hub-deltas") {
      deltas = 0;
    } else if (args[i] == "--direct-deltas") {
      deltas = 1;
    } else {
      return Usage();
    }
  }
  if (i + 1 != args.size() || library.empty() || deltas < 0) return Usage();
  if (int failed = CheckDirectory(args[i])) return failed;
  utils.SetDoAuthenticationCheck(authenticate);
  char hubDir[kDuPathSize] = "", directDir[kDuPathSize] = "", version[64] = "";
  bool hubOk = false;
  if (!utils.PreMicroDef25Update(hubDir, sizeof hubDir, directDir, sizeof directDir, version, sizeof version, &hubOk,
                                 DU_OTHER, true))
    return Report(utils.m_LastResult);
  std::printf("version %s\n", version);
  const char* into = deltas == 0 ? hubDir : directDir;
  if (*into == '\0' || !CopyDirectoryFiles(args[i], into)) {
    utils.PostMicroDef25Update(library.c_str(), nullptr, false);
    return Report(DU_E_FILE_COPY);
  }
  PrintingProgress progress(abortAt);
  utils.PostMicroDef25Update(library.c_str(), &progress, true);
  DuResult result = utils.m_LastResult;
  uint32_t detail = 0;
  utils.GetMicroDefsResult(&detail);
  std::printf("detail %u\n", detail);
  return Report(result);
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* config = nullptr;
  if (!args.empty() && args[0] == "-c") {
    if (args.size() < 2) return kTool.MissingArgument("-c");
    config = argv[2];
    args.erase(args.begin(), args.begin() + 2);
    const kor::cli::Input in = kor::cli::ProbeInput(config, kor::cli::InputKind::kFile);
    if (!in.ok) return kTool.Error(std::string(config) + ": " + in.cause);
  }
  if (args.empty()) return kTool.UsageError("missing command");
  static const char* const kCommands[] = {"check", "newest", "register", "revert", "cleanup", "install", "micro"};
  bool known = false;
  for (const char* c : kCommands) known = known || args[0] == c;
  if (!known)
    return args[0][0] == '-' ? kTool.UnknownOption(args[0]) : kTool.UsageError("unknown command '" + args[0] + "'");
  ToolDefUtils utils(config);
  const std::string command = args[0];

  if (command == "check") {
    bool digestsOnly = args.size() == 3 && args[1] == "-n";
    if (args.size() != (digestsOnly ? 3u : 2u)) return Usage();
    const std::string& set = args.back();
    if (int failed = CheckDirectory(set)) return failed;
    bool trusted = false;
    DuResult result = utils.IsAuthenticDefsInternal(set.c_str(), &trusted, 0, !digestsOnly);
    std::printf("%s\n", trusted ? "trusted" : "not trusted");
    return Report(result);
  }
  if (command == "newest") {
    bool authentic = args.size() == 2 && args[1] == "-a";
    if (args.size() != (authentic ? 2u : 1u)) return Usage();
    utils.SetDoAuthenticationCheck(authentic);
    char dir[kDuPathSize] = "";
    DuResult result = utils.GetNewestDefs(dir, sizeof dir, true);
    if (result < 32) {
      std::printf("%s\n", dir);
      // A set whose definitions file is gone (deleted by a scan, say) is
      // no set to use, whatever definfo.dat still names.
      const std::string defs = std::string(dir) + "/virscan1.dat";
      const kor::cli::Input in = kor::cli::ProbeInput(defs, kor::cli::InputKind::kFile);
      if (!in.ok) {
        kTool.Note(defs + ": " + in.cause + ": the newest set is not whole");
        result = DU_E_VIRSCAN1_OPEN;
      }
    }
    return Report(result);
  }
  if (command == "register") {
    if (args.size() != 2) return Usage();
    bool changed = false;
    char dir[kDuPathSize] = "";
    if (!utils.InitWindowsApp(args[1].c_str()) || !utils.UseNewestDefs(dir, sizeof dir, &changed))
      return Report(utils.m_LastResult);
    std::printf("%s\n", dir);
    return Report(utils.m_LastResult);
  }
  if (command == "revert") {
    // Returning to an earlier set means judging sets by their signatures.
    if (args.size() != 2 || args[1] != "-a") return Usage();
    utils.SetDoAuthenticationCheck(true);
    bool reverted = utils.RevertDefs();
    return Report(reverted ? DU_S_OK : DU_E_AUTH_FAILED_NO_RECOVERY);
  }
  if (command == "cleanup") {
    if (args.size() != 1) return Usage();
    bool ok = utils.CleanupUnusedDefSets();
    utils.CleanupObsoleteTempDirs();
    return Report(ok ? DU_S_OK : utils.m_LastResult >= 32 ? utils.m_LastResult : DU_E_GENERAL);
  }
  if (command == "install") return Install(utils, args);
  return Micro(utils, args);
}
