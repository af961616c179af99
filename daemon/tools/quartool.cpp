// quartool: lists, shows, restores and deletes the items of the quarantine
// store, for tests and administrators (usage below). The store is
// <DIR>/Quarantine; DIR is the daemon's home directory, /var/log/vel unless
// given. A restore puts back owner, mode, attribute flags and times; without
// PATH it goes to the location the item keeps.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "base/text/strings.h"
#include "daemon/actions/quarstore.h"
#include "daemon/core/startup.h"

namespace {

constexpr char kUsage[] =
    "usage: quartool [--home DIR] list\n"
    "       quartool [--home DIR] show N\n"
    "       quartool [--home DIR] restore N [PATH] [--exclusive]\n"
    "       quartool [--home DIR] delete N\n"
    "       quartool --help | --version\n"
    "The quarantine store of wardend: DIR/Quarantine, DIR its home directory\n"
    "(/var/log/vel unless given). N is an item's number in hexadecimal, as in its\n"
    "file name.\n"
    "  list         one line per item: number, kind, the file's original name\n"
    "  show N       the item's header: name, owner, mode, size, times, log line\n"
    "  restore N    puts the file back at PATH, or where it was found, with its\n"
    "               owner, mode, attribute flags and times; --exclusive refuses\n"
    "               to replace an existing file\n"
    "  delete N     removes the item (a container's members too)\n"
    "Exit status: 0 done; 1 the store or the item could not be read, restored or\n"
    "deleted (the cause on standard error); 2 a usage error.\n";

constexpr kor::cli::Tool kTool{"quartool", kUsage};

// Reads an item number in base 16 and writes *number only when the whole text is valid. "1F" gives
// 31 and "0x1F" does too, while "1G" is refused because strtoul stops at the G. Empty text, 0 and
// values above 32 bits are refused as well.
bool ParseNumber(const char* text, DWORD* number) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 16);
  if (!*text || *end || value == 0 || value > 0xFFFFFFFFul) return false;
  *number = static_cast<DWORD>(value);
  return true;
}

// A result code of the store by name and meaning.
std::string ResultText(DWORD code) {
  // These stand for codes the switch does not know, so an unexpected store result still prints
  // with its number.
  const char* name = "unknown";
  const char* meaning = "an unexpected result";
  switch (code) {
    case kQuarUnreadable:
      name = "unreadable";
      meaning = "the item cannot be read: it is missing or its header is damaged";
      break;
    case kQuarRestoreFailed:
      name = "restore failed";
      meaning = "the file could not be written at its target (it exists and --exclusive was given, or its directory "
                "cannot be written)";
      break;
    case kQuarBadHeaderSize:
      name = "bad header size";
      meaning = "the item's header is of an unknown size";
      break;
    case kQuarSomeMembersFailed:
      name = "some members failed";
      meaning = "some members of the container could not be restored";
      break;
    case kQuarLogLineUnparsable:
      name = "log line unparsable";
      meaning = "the item's log line cannot be read back";
      break;
    case kQuarNotWritten:
      name = "not written";
      meaning = "the store cannot be written";
      break;
    // DWORD is unsigned, so -1 arrives as 0xFFFFFFFF and prints as "0xFFFFFFFF (not removed): the
    // item file could not be removed".
    case static_cast<DWORD>(-1):
      name = "not removed";
      meaning = "the item file could not be removed";
      break;
    default:
      break;
  }
  char text[32];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return std::string(text) + " (" + name + "): " + meaning;
}

// The cause of a failed operation on an item: what the system says of its
// file when it cannot be opened, else the store's result in words.
int Failed(const char* what, DWORD number, const std::string& itemPath, DWORD code) {
  // Eight digits and the NUL take 9 of the 16 bytes; item 31 reads "0000001F", the same form list
  // prints.
  char item[16];
  std::snprintf(item, sizeof item, "%08X", static_cast<unsigned>(number));
  const kor::cli::Input in = kor::cli::ProbeInput(itemPath, kor::cli::InputKind::kFile);
  if (!in.ok && in.error == ENOENT) return kTool.Error(std::string(what) + " " + item + ": no such item (" + itemPath + ")");
  if (!in.ok) return kTool.Error(std::string(what) + " " + item + ": " + itemPath + ": " + in.cause);
  return kTool.Error(std::string(what) + " " + item + ": " + ResultText(code));
}

// Why a restore could not write its file, found by looking at the target
// and its directory; "" when nothing there explains it.
std::string RestoreCause(const std::string& target, bool exclusive) {
  // The directory is what precedes the last slash: "/srv/a.txt" gives "/srv", "/a.txt" gives "/"
  // because cutting there would leave nothing, and a bare "a.txt" gives ".", the current
  // directory.
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  struct stat st {};
  // The directory is checked before the target, since a missing or wrong directory would make the
  // later answers misleading. stat follows links, so a link to a directory passes as one.
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return target + ": its directory " + dir + " does not exist";
    return target + ": its directory " + dir + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return target + ": " + dir + " is not a directory";
  // lstat does not follow the last component, so a dangling symbolic link at the target counts as
  // an existing file too. Without --exclusive an existing file is no cause, and the check is
  // skipped.
  if (exclusive && lstat(target.c_str(), &st) == 0) return target + ": the file exists (--exclusive)";
  if (access(dir.c_str(), W_OK) != 0) return target + ": its directory " + dir + ": " + std::strerror(errno);
  return "";
}

// A name as one line shows it: a file's name may hold any byte but "/" and
// NUL, and a newline or other control byte in it would show lines (items)
// that are not there. Such bytes show as "?", as in the day's log.
std::string Shown(const char* name) {
  std::string text = name;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, pass the
  // test for below 0x20 and turn into "?".
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// getpwuid returns null for a uid without an account, and then the bare number is shown; uid 0
// usually reads "root (0)".
std::string Owner(uint32_t uid) {
  struct passwd* pw = getpwuid(uid);
  return pw ? std::string(pw->pw_name) + " (" + std::to_string(uid) + ")" : std::to_string(uid);
}

// Takes seconds since 1970 and prints UTC, so the output does not depend on the local time zone:
// 86400 gives "1970-01-02 00:00:00 UTC". Those 23 characters fit the 32-byte buffer, as does any
// 32-bit time.
std::string TimeText(uint32_t seconds) {
  time_t t = seconds;
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// Prints the header's text fields through Shown, so one field cannot spill into a second line. Any
// mode other than the backup one is labelled quarantined.
void Show(DWORD number, const QuarantineItemHeader& h) {
  std::printf("item:         %08X\n", number);
  std::printf("kind:         %s\n", h.mode == kQuarantineModeBackup ? "backup" : "quarantined");
  std::printf("display name: %s\n", Shown(h.displayName).c_str());
  std::printf("path:         %s\n", Shown(h.sourcePath).c_str());
  std::printf("owner:        %s, group %u\n", Owner(h.stat.uid).c_str(), h.stat.gid);
  // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644 prints
  // as 0644.
  std::printf("mode:         %04o\n", h.stat.mode & 07777);
  std::printf("size:         %u\n", h.stat.size);
  std::printf("modified:     %s\n", TimeText(h.stat.modificationTime).c_str());
  std::printf("quarantined:  %s\n", TimeText(h.quarantineTime).c_str());
  std::printf("storage:      %s\n", Shown(h.storageName).c_str());
  std::printf("flags:        %08x\n", h.attributeFlags);
  std::printf("log line:     %s\n", Shown(h.logLine).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string home = "/var/log/vel";
  // Recognised only as the first argument. After the erase, args[0] is the command whether or not
  // --home was given; "list --home /tmp" ends as an extra operand.
  if (!args.empty() && args[0] == "--home") {
    if (args.size() < 2) return kTool.MissingArgument("--home");
    home = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return kTool.UsageError("missing command");
  const std::string command = args[0];
  // Checked before the disk is touched, so a mistyped command is a usage error even where the home
  // directory is missing.
  if (command != "list" && command != "show" && command != "delete" && command != "restore")
    return command[0] == '-' ? kTool.UnknownOption(command) : kTool.UsageError("unknown command '" + command + "'");
  // The home directory must be there; a store not made yet holds nothing.
  const kor::cli::Input homeIn = kor::cli::ProbeInput(home, kor::cli::InputKind::kDirectory);
  if (!homeIn.ok) return kTool.Error(home + ": " + homeIn.cause);
  // GetQuarantineDir and RestoreQuarantineItemById are passed no home directory, so the global
  // must hold it before either is called.
  SafeStrCopy(HomeDir, home.c_str(), sizeof HomeDir);
  char directory[kDaemonPathSize];
  GetQuarantineDir(directory);

  if (command == "list") {
    if (args.size() != 1) return kTool.UsageError("extra operand '" + args[1] + "'");
    const kor::cli::Input store = kor::cli::ProbeInput(directory, kor::cli::InputKind::kDirectory);
    if (!store.ok && store.error == ENOENT) return 0;
    if (!store.ok) return kTool.Error(std::string(directory) + ": " + store.cause);
    for (DWORD number : ListQuarantineItems(directory)) {
      auto h = std::make_unique<QuarantineItemHeader>();
      // An unreadable item gets its own line with the cause, and the listing goes on to the next.
      if (DWORD r = ReadQuarantineHeader(QuarantineItemPath(directory, number).c_str(), h.get()))
        std::printf("%08X  unreadable: %s\n", number, ResultText(r).c_str());
      else
        std::printf("%08X  %-11s  %s\n", number, h->mode == kQuarantineModeBackup ? "backup" : "quarantined",
                    Shown(h->displayName).c_str());
    }
    return 0;
  }

  DWORD number = 0;
  if (args.size() < 2) return kTool.UsageError("missing item number");
  if (!ParseNumber(args[1].c_str(), &number))
    return kTool.UsageError("invalid item number '" + args[1] + "' (hexadecimal, not 0)");
  const std::string itemPath = QuarantineItemPath(directory, number);
  if (command == "show" || command == "delete") {
    if (args.size() != 2) return kTool.UsageError("extra operand '" + args[2] + "'");
    if (command == "delete") {
      if (DWORD r = DeleteQuarantineItem(directory, number)) return Failed("delete", number, itemPath, r);
      return 0;
    }
    auto h = std::make_unique<QuarantineItemHeader>();
    if (DWORD r = ReadQuarantineHeader(itemPath.c_str(), h.get())) return Failed("show", number, itemPath, r);
    Show(number, *h);
    return 0;
  }
  bool exclusive = false;
  // Null stands for the location kept in the item; otherwise it points into args, which must not
  // change until the last use below.
  const char* target = nullptr;
  // --exclusive and PATH may come in either order after N. A lone "-" is taken as a PATH, but "-x"
  // is an unknown option, so a file of that name has to be given as "./-x".
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--exclusive")
      exclusive = true;
    else if (args[i].size() > 1 && args[i][0] == '-')
      return kTool.UnknownOption(args[i]);
    else if (!target)
      target = args[i].c_str();
    else
      return kTool.UsageError("extra operand '" + args[i] + "'");
  }
  if (DWORD r = RestoreQuarantineItemById(number, target, exclusive, true)) {
    if (r == kQuarRestoreFailed) {
      // The item was read; its file could not be written. Say where and why.
      std::string path = target ? target : "";
      auto h = std::make_unique<QuarantineItemHeader>();
      bool climbs = false;
      // Only without a PATH is the header read for the name it keeps. If that read fails too, path
      // stays empty, no cause is formed and Failed reports instead.
      if (path.empty() && ReadQuarantineHeader(itemPath.c_str(), h.get()) == 0) {
        path = h->displayName;
        climbs = QuarantineNameClimbs(path.c_str());
      }
      const std::string cause = path.empty() ? ""
                                : climbs     ? path + ": the name it keeps has a \"..\" component; give a PATH"
                                             : RestoreCause(path, exclusive);
      if (!cause.empty()) {
        char item[16];
        std::snprintf(item, sizeof item, "%08X", static_cast<unsigned>(number));
        // The cause holds a path that may come from the item's header, so its control bytes are
        // masked here.
        return kTool.Error(std::string("restore ") + item + ": " + Shown(cause.c_str()));
      }
    }
    return Failed("restore", number, itemPath, r);
  }
  // A restore that landed beside its target is still a success: the note goes to standard output
  // and the exit status stays 0.
  if (const std::string beside = QuarantineRestoredBeside(); !beside.empty()) {
    char item[16];
    std::snprintf(item, sizeof item, "%08X", static_cast<unsigned>(number));
    std::printf("restore %s: restored as %s beside the file in its place, which belongs to another account in a "
                "sticky directory\n",
                item, Shown(beside.c_str()).c_str());
  }
  return 0;
}
