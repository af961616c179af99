/*
 * Carries out the commands of drodefutil through a CDefUtils object and turns what happened into a
 * result code. The usual order is to make the object, reject an unknown content type, call
 * InitBase, attach to the application and then act on the definitions. Some commands return a bare
 * code, others an Outcome that adds a cause, and FailureLine joins that cause to the text for the
 * code. The micro-definitions update is the longest path, with a download between a preparing and
 * a finishing step.
 */
#include "defcallback/drodefutil/commands.h"

#include <strings.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "base/files/toolcli.h"
#include "defcallback/drodefutil/launcher.h"
#include "definitions/defutils.h"

namespace drodefutil {
namespace {

// The index is the result code: slot 0 is null because success has no text, and codes 1 to 20
// follow. A new code needs its text at its own index and a wider bound in ResultText.
constexpr const char* kResultTexts[] = {
    nullptr,
    "Failure in initialization while installing definitions",
    "Failure in creating the temporary structure before definitions update",
    "Failure in post processing of definitions during update",
    "Failure in getting the location of current definitions",
    "Failure in initializing the application",
    "Failure in uninstalling an application from using definitions",
    "No CLASSPATH set",
    "No BASEDIR set",
    "Problem with Tidefetch",
    "Failure in installing the application with the newest defintions",
    "Failure in copying the definitions",
    "Could not find a \"java\" command to execute",
    "Failure in getting the sequence id of the newest definitions",
    "Failure in post processing of micro definitions during update",
    "The specified content type could not be found",
    "Both the Tidefetch and post microdef clean have failed",
    "Failure in pre processing of micro definitions before update",
    "Failure in authenticating definitions",
    "Definitions are not authentic",
    "Failure while allocating memory",
};

constexpr const char* kInstallApp = "DRODefUtil";
constexpr const char* kMicroDefCurDefs = "MicroDefsB.CurDefs";
constexpr const char* kMicroDefsError = "MicroDefsB.Error";
constexpr const char* kNotice = "Copyright (C) Korvalis. All rights reserved.";

// The utilities object of one command, with -a's signature check.
std::unique_ptr<CDefUtils> MakeUtils(const CommandLine& line) {
  auto utils = MakeToolDefUtils();
  if (line.authenticate) utils->SetDoAuthenticationCheck(true);
  return utils;
}

// Null means that no type was given; an empty type that was given stays an empty string.
const char* TypeOrNull(const CommandLine& line) { return line.hasContentType ? line.contentType.c_str() : nullptr; }

// A content type given must name a known definitions type.
bool TypeIsKnown(CDefUtils& utils, const CommandLine& line) {
  return !line.hasContentType || utils.IsKnownDefsType(line.contentType.c_str());
}

// The progress of a micro-definitions update on standard output.
class CDroDefUtilProgress : public CDefUtils::CProgress {
 public:
  void OnProgress(double percent, bool* /*abort*/) override {
    // The value passes through float, so 33.3 prints as 33.299999%; the flush lets a reader of a
    // pipe see each step as it happens.
    std::printf("%f%%\n", static_cast<double>(static_cast<float>(percent)));
    std::fflush(stdout);
  }
};

// "PATH: CAUSE" when the path is not a readable directory, "" when it is.
std::string DirectoryCause(const std::string& path) {
  const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kDirectory);
  return in.ok ? "" : path + ": " + in.cause;
}

// "PATH: CAUSE" when the file cannot be read, "" when it can.
std::string FileCause(const std::string& path) {
  const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kFile);
  return in.ok ? "" : path + ": " + in.cause;
}

std::string DateNumber(bool hub, const CommandLine& line) {
  // A separate object does the asking, so the caller's object, which is in the middle of an
  // update, is not used for it.
  auto utils = MakeToolDefUtils();
  utils->SetDoAuthenticationCheck(true);
  utils->InitBase(TypeOrNull(line));
  uint16_t year = 0, month = 0, day = 0;
  uint32_t revision = 0;
  bool ok = hub ? utils->GetBinHubDefsDate(&year, &month, &day, &revision)
                : utils->GetNewestDefsDate(&year, &month, &day, &revision);
  // No date and a date out of range both come out as "0".
  return std::to_string(ok ? DefinitionsVersionNumber(year, month, day, revision) : 0);
}

}  // namespace

const char* ResultText(int result) {
  if (result < 1 || result > 20) return nullptr;
  return kResultTexts[result];
}

std::string VersionLine() {
  return std::string("drodefutil version:  ") + kToolVersion + " \t" + kNotice + "\n";
}

std::string HelpPage() {
  static const char* const kLines[] = {
      "\t-a/--authenticate   \n",
      "\t\t  To enable defs authentication, when used with another option.\n",
      "\t-h/--help   \n",
      "\t\t  To print this help page: the summary of all command line options.\n",
      "\t-g/--getcurrentdefs <AppId> [Content Type]    \t\n",
      "\t\t  To print information about the definitions in use by this <AppId>.\n",
      "\t-i/--install <srcdir> [Content Type] \n",
      "\t\t  To install definitions from <srcdir> to a shared def directory.\n",
      "\t-l/--tidefetch [-P product -V version -L language]     \n",
      "\t\t  To update definitions from internet.\n",
      "\t-n/--newest\t<AppId> [Content Type]      \t\n",
      "\t\t  To register AppId with the newest (or newly installed) definition set.\n",
      "\t-u/--uninstall\t<AppId> [Content Type] \n",
      "\t\t  To decrement usage count and remove unused definitions.\n",
      "\t-m/--mdefs <product_name> [Content Type] \n",
      "\t\t  To download microdefs package for this product_name. \n",
      "\t-r/--restorelastdefs [Content Type]      \n",
      "\t\t  To restore the last definitions to be the latest. \n",
      "\t-lv/--libversion        \n",
      "\t\t  To print defutils version number.\n",
      "\t-v/--version        \n",
      "\t\t  To print this tool's version number and copyright to stdout.\n",
      "\t--versiononly \n",
      "\t\t  To print this tool's version number to stdout.\n",
      "\t-c/--checkdefs <definitions path>    \t\n",
      "\t\t  To authenticate definitions.\n",
      "\t-j/--jtfargs <Java command line options>   \n",
      "\t\t  Additional java command line options, when used with --mdefs option.\n",
  };
  std::string page = VersionLine() + "drodefutil\n";
  for (const char* line : kLines) page += line;
  return page;
}

long DefinitionsVersionNumber(unsigned year, unsigned month, unsigned day, unsigned revision) {
  if (year < 2000 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31 || revision >= 1000) return 0;
  // The digits read as year, month, day and revision: 15 March 2024 with revision 7 gives
  // 240000000 + 300000 + 15000 + 7 = 240315007. The checks above keep each part in its own digits,
  // so a later date gives a larger number.
  return static_cast<long>(year - 2000) * 10000000L + month * 100000L + day * 1000L + revision;
}

std::string FailureLine(const Outcome& outcome) {
  if (outcome.code == 0) return "";
  const char* text = ResultText(outcome.code);
  std::string line = std::string("Command failed: ") + (text != nullptr ? text : "An unspecified error occured");
  // Code 5 with cause "x" gives "Command failed: Failure in initializing the application: x."
  if (!outcome.cause.empty()) line += ": " + outcome.cause;
  return line + ".\n";
}

Outcome GetCurrentDefsCommand(const CommandLine& line) {
  auto utils = MakeUtils(line);
  if (!TypeIsKnown(*utils, line)) return {15, ""};
  utils->InitBase(TypeOrNull(line));
  if (!utils->InitWindowsApp(line.appId.c_str())) {
    // Only a missing base directory is looked into further; when that yields nothing, the text of
    // the last result is used.
    std::string cause = utils->m_LastResult == DU_E_MISSING_DEF_BASE_DIR ? utils->StoreAccessProblem() : "";
    return {5, cause.empty() ? CDefUtils::GetResultString(utils->m_LastResult) : cause};
  }
  char dir[4097] = "";
  if (!utils->GetCurrentDefs(dir, sizeof dir)) {
    const std::string usage = std::string(utils->DefsDir()) + "/usage.dat";
    std::string cause;
    switch (utils->m_LastResult) {
      case DU_E_MISSING_USAGE: cause = FileCause(usage); break;
      case DU_E_APPID_NOT_REGISTERED:
        // An unreadable usage.dat is reported first, since a missing registration can only be
        // claimed for a file that can be read.
        cause = FileCause(usage);
        if (cause.empty()) cause = line.appId + " is not registered in " + usage;
        break;
      case DU_E_MISSING_DEF_DIR: cause = DirectoryCause(dir); break;
      default: break;
    }
    // The probe may find nothing wrong, so the result text fills in for the empty cause.
    if (cause.empty()) cause = CDefUtils::GetResultString(utils->m_LastResult);
    return {4, cause};
  }
  // The directory named must be one a scanner can load from.
  if (std::string cause = DirectoryCause(dir); !cause.empty()) return {4, cause};
  std::printf("%s\n", dir);
  return {0, ""};
}

Outcome InstallCommand(const CommandLine& line) {
  auto utils = MakeUtils(line);
  utils->InitBase(TypeOrNull(line));
  if (!utils->InitInstallApp(kInstallApp, nullptr)) return {1, ""};
  // A source that cannot be copied changes nothing in the store.
  if (std::string cause = DirectoryCause(line.sourceDir); !cause.empty()) return {11, cause};
  char dir[4097] = "";
  if (!utils->PreDefUpdate(dir, sizeof dir, 0)) {
    // Saved first, as PostDefUpdate may set m_LastResult anew and hide why the update could not
    // start.
    const DuResult pre = utils->m_LastResult;
    utils->PostDefUpdate(false);
    return {2, CDefUtils::GetResultString(pre)};
  }
  const bool copied = utils->CopyDefs(line.sourceDir.c_str(), dir);
  // Runs after a failed copy too, so that PreDefUpdate is still followed by its closing call; the
  // copy failure is then the one reported.
  const bool posted = utils->PostDefUpdate(false);
  if (!copied)
    return {11, line.sourceDir + ": holds no definitions files (virscan1.dat, virscant.dat, hub.scr, cur.scr)"};
  return {posted ? 0 : 3, posted ? "" : CDefUtils::GetResultString(utils->m_LastResult)};
}

// The code tells which step failed: 15 for the type, 5 for the application and 6 for giving up the
// definitions.
int UninstallCommand(const CommandLine& line) {
  auto utils = MakeUtils(line);
  if (!TypeIsKnown(*utils, line)) return 15;
  utils->InitBase(TypeOrNull(line));
  if (!utils->InitWindowsApp(line.appId.c_str())) return 5;
  return utils->StopUsingDefs() ? 0 : 6;
}

int NewestCommand(const CommandLine& line) {
  auto utils = MakeUtils(line);
  if (!TypeIsKnown(*utils, line)) return 15;
  utils->InitBase(TypeOrNull(line));
  if (!utils->InitWindowsApp(line.appId.c_str())) return 5;
  bool changed = false;
  // Whether anything changed does not affect the result; only a failed call gives 10.
  return utils->UseNewestDefs(&changed) ? 0 : 10;
}

int MicroDefsCommand(const CommandLine& line) {
  auto utils = MakeToolDefUtils();
  // Downloaded patches always build a set that must check out.
  utils->SetDoAuthenticationCheck(true);
  if (!TypeIsKnown(*utils, line)) return 15;
  utils->InitBase(TypeOrNull(line));
  utils->InitWindowsApp(line.appId.c_str());
  char hubDir[4096] = "", directDir[4096] = "", moniker[4096] = "";
  bool hubOk = false;
  if (!utils->PreMicroDef25Update(hubDir, sizeof hubDir, directDir, sizeof directDir, moniker, sizeof moniker,
                                  &hubOk, 1, true))
    return 17;
  std::string hubNumber = "0", curNumber = "0";
  // With a hub both numbers are looked up. Without one the hub number stays "0", and the current
  // number is looked up only if the moniker is not the error one, compared without regard to case.
  if (hubOk) {
    hubNumber = DateNumber(true, line);
    curNumber = DateNumber(false, line);
  } else if (strcasecmp(moniker, kMicroDefsError) != 0) {
    curNumber = DateNumber(false, line);
  }
  // The three groups share two numbers: the moniker is paired with the hub number and with the
  // current number, and the fixed group with the current number again.
  const std::vector<ProductGroup> groups = {
      {moniker, "HubDefs", hubNumber}, {moniker, "CurDefs", curNumber}, {kMicroDefCurDefs, "CurDefs", curNumber}};
  const bool clientOk =
      MicroDownload(line.hasJavaOptions ? line.javaOptions : "", hubDir, directDir, line.appId, groups) == 0;
  CDroDefUtilProgress progress;
  // The finishing step runs after a failed download as well and is told of it through clientOk.
  const bool posted = utils->PostMicroDef25Update("libmendkit.so", &progress, clientOk);
  if (posted) return clientOk ? 0 : 9;
  // Four results come from two flags: 0 when both steps worked, 9 when only the download failed,
  // 14 when only the finishing step failed and 16 when both did.
  return clientOk ? 14 : 16;
}

int RestoreCommand(const CommandLine& line) {
  auto utils = MakeUtils(line);
  if (!TypeIsKnown(*utils, line)) return 15;
  utils->InitBase(TypeOrNull(line));
  utils->RevertDefs();
  return 0;
}

Outcome CheckCommand(const CommandLine& line) {
  if (line.checkPath.empty()) return {18, "the path is empty"};
  // Only a directory can hold a set; the check would fail without saying why.
  if (std::string cause = DirectoryCause(line.checkPath); !cause.empty()) return {18, cause};
  // The path is given directly, so this command uses neither a content type nor InitBase.
  CDefUtils utils(kDefUtilsConfig);
  bool authentic = false;
  if (!utils.CheckDefsAuthenticity(line.checkPath.c_str(), &authentic, 0))
    return {18, line.checkPath + ": " + CDefUtils::GetResultString(utils.m_LastResult)};
  // A check that could not be carried out gives 18; one that ran and found the set not authentic
  // gives 19.
  if (!authentic) return {19, ""};
  std::printf("The definitions in %s are authentic.\n", line.checkPath.c_str());
  return {0, ""};
}

int LibVersionCommand() {
  CDefUtils utils(kDefUtilsConfig);
  uint32_t version[4] = {};
  if (!utils.GetVersion(version)) {
    // An empty line takes the place of the version, so standard output gets one line on either
    // path.
    std::printf("\n");
    return 5;
  }
  std::printf("%u.%u.%u.%u\n", version[0], version[1], version[2], version[3]);
  return 0;
}

}  // namespace drodefutil
