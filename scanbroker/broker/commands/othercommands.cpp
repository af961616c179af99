// The quarantine deletion, update hand-over and real-time switch-on
// commands.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/platform/uniquefd.h"
#include "scanbroker/broker/commands/sbcommands.h"
#include "scanbroker/broker/commands/scanregistry.h"
#include "scanbroker/broker/commands/xpathvalues.h"
#include "scanbroker/broker/plugin/sbglobals.h"

namespace {

// Mode 0755 owned by root passes; 0775 fails on the group write bit.
bool RootOnlySb(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The update plug-in as orbd loaded it: "<install>/korvalis_antivirus/
// plugins/TfMan.plg", resolved, when the file and its directory are
// root-owned and writable by nobody else; "" otherwise.
std::string TrustedTfManPathSb() {
  IPathProvider* paths = sb::GetPathProvider();
  std::string dir = paths ? paths->GetPath(2) : "";
  if (dir.empty()) return "";
  if (dir.back() != '/') dir += '/';
  dir += "korvalis_antivirus/plugins";
  char resolvedDir[PATH_MAX];
  char resolvedFile[PATH_MAX];
  struct stat st;
  // The directory is resolved before it is examined, so links in the install path are accepted and
  // the checks apply to the place they lead to.
  if (!realpath(dir.c_str(), resolvedDir) || stat(resolvedDir, &st) != 0 || !S_ISDIR(st.st_mode) ||
      !RootOnlySb(st)) {
    return "";
  }
  const std::string file = std::string(resolvedDir) + "/TfMan.plg";
  // The directory part is already resolved, so a difference here means that TfMan.plg is itself a
  // link, and it is refused.
  if (!realpath(file.c_str(), resolvedFile) || file != resolvedFile) return "";
  if (lstat(resolvedFile, &st) != 0 || !S_ISREG(st.st_mode) || !RootOnlySb(st)) return "";
  return resolvedFile;
}

}  // namespace

CQuarantineCommand::CQuarantineCommand(const char* name, const char* commandId, uint32_t type,
                                       uint32_t unsupported)
    : type_(type), unsupported_(unsupported) {
  SetName(name);
  SetCommandId(commandId);
}

// requested_ grows even for an id that cannot be parsed or exceeds the limit. Run compares it with
// the number of files removed, so a dropped id shows up as an incomplete deletion.
void CQuarantineCommand::AddVbinId(const char* text) {
  ++requested_;
  uint32_t id = 0;
  if (text && ids_.size() < sb::kMaxVbinIds && sb::ParseVbinId(text, &id)) ids_.push_back(id);
}

// The ids must agree in order as well as in value. Comparing requested_ too tells apart commands
// that differ only in how many ids were dropped.
bool CQuarantineCommand::Matches(CCommand* other) {
  if (!CCommand::Matches(other)) return false;
  auto* quarantine = dynamic_cast<CQuarantineCommand*>(other);
  return quarantine && quarantine->ids_ == ids_ && quarantine->requested_ == requested_;
}

uint32_t CQuarantineCommand::DeleteFiles(const std::string& quarantineDirectory) {
  if (ids_.empty()) return 0;
  // Through a descriptor of the directory itself, never through a link:
  // root removes files here on the server's word.
  kor::UniqueFd dir(open(quarantineDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!dir.valid() || fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & S_IWOTH)) {
    sb::LogF("ScanBroker: the quarantine directory is missing or not root's: nothing removed");
    return 0;
  }
  uint32_t count = 0;
  for (uint32_t id : ids_) {
    char name[32];
    // Eight upper-case hex digits, padded with zeros: id 0x1A2B names "00001A2B.VBN".
    snprintf(name, sizeof(name), "%08" PRIX32 ".VBN", id);
    // An absent file is passed over without being counted. An id given twice therefore counts
    // once, as its file is gone the second time.
    if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlinkat(dir.get(), name, 0) == 0) ++count;
  }
  return count;
}

// Acts only on a new command, so a second call changes nothing. Missing files do not make it fail:
// it still completes, and the sub-state and the "c=" text tell how much was removed.
int32_t CQuarantineCommand::Run() {
  if (GetState() != COMMANDSTATUS_NEW) return 0;
  if (unsupported_) {
    SetPercentComplete(100);
    SetState(COMMANDSTATUS_COMPLETED);
    return 0;
  }
  const uint32_t count = DeleteFiles(sb::HomeDirectory() + "/Quarantine");
  // With 3 ids requested, 3 removed gives sub-state 0, 1 or 2 give kSubQuarantineSome and 0 gives
  // kSubQuarantineNone.
  if (count == requested_) {
    SetSubStateId(0);
  } else {
    SetSubStateId(count > 0 ? sb::kSubQuarantineSome : sb::kSubQuarantineNone);
  }
  char text[32];
  snprintf(text, sizeof(text), "c=%" PRIu32, count);
  SetSubStateDesc(text);
  SetPercentComplete(100);
  SetState(COMMANDSTATUS_COMPLETED);
  return 0;
}

// Opens the plug-in ahead of Run. A failure is only logged here and turns into the error state
// when Run is called.
CTFCommand::CTFCommand(const char* name, const char* commandId, uint32_t type) : type_(type) {
  SetCommandId(commandId);
  SetName(name);
  const std::string path = TrustedTfManPathSb();
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a later call.
  if (!path.empty()) library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) sb::LogF("ScanBroker: the update plug-in cannot be opened");
}

CTFCommand::~CTFCommand() {
  // Drops only the reference taken by this command; a copy loaded elsewhere in the process stays
  // loaded.
  if (library_) dlclose(library_);
}

int32_t CTFCommand::Run() {
  if (GetState() != COMMANDSTATUS_NEW) return 0;
  // Set in advance, so that both early returns below leave the command in error.
  SetState(COMMANDSTATUS_ERROR);
  if (!library_) return 0;
  auto entry = reinterpret_cast<sb::AddNewCommandLocalFn>(dlsym(library_, "AddNewCommandLocal"));
  if (!entry) return 0;
  // Kept in a local because the call below passes a pointer into its description text.
  const CCommand::Status status = Snapshot();
  const int32_t result = entry(nullptr, GetCommandId().c_str(), nullptr, "Update_Now", nullptr,
                               static_cast<int64_t>(GetArriveTime()), GetBeginTime(), 0, status.state,
                               status.percentComplete, status.subStateId, status.subStateDesc.c_str(), 0,
                               GetLocalProcessor());
  // A refused hand-over ends the command: nobody will report into it.
  SetState(result < 0 ? COMMANDSTATUS_ERROR : COMMANDSTATUS_INPROGRESS);
  return 0;
}

CEGOnCommand::CEGOnCommand(const char* name, const char* commandId, uint32_t type) : type_(type) {
  SetName(name);
  SetCommandId(commandId);
}

// The command completes even when the switch-on fails. The failure is told by the sub-state and,
// unlike in the other commands here, by the return value as well.
int32_t CEGOnCommand::Run() {
  if (GetState() != COMMANDSTATUS_NEW) return 0;
  const int32_t error = sb::EnableEverGuard();
  SetSubStateId(error == 0 ? 0 : sb::kSubRealTimeFailed);
  SetPercentComplete(100);
  SetState(COMMANDSTATUS_COMPLETED);
  return sb::Win32Result(static_cast<uint32_t>(error));
}
