// quartool: lists, shows, restores and deletes the items of the quarantine
// store, for tests and administrators.
//
//   quartool [--home DIR] list
//   quartool [--home DIR] show N
//   quartool [--home DIR] restore N [PATH] [--exclusive]
//   quartool [--home DIR] delete N
//
// The store is <DIR>/Quarantine; DIR is the daemon's home directory,
// /var/log/vel unless given. N is the item number in hexadecimal, as in
// the item's file name. A restore puts back owner, mode, attribute flags and
// times; without PATH it goes to the location the item keeps. Failures print
// their result code and end with status 1.
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/text/strings.h"
#include "daemon/actions/quarstore.h"
#include "daemon/core/startup.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: quartool [--home DIR] list\n"
               "       quartool [--home DIR] show N\n"
               "       quartool [--home DIR] restore N [PATH] [--exclusive]\n"
               "       quartool [--home DIR] delete N\n");
  return 2;
}

bool ParseNumber(const char* text, DWORD* number) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 16);
  if (!*text || *end || value == 0 || value > 0xFFFFFFFFul) return false;
  *number = static_cast<DWORD>(value);
  return true;
}

int Failed(const char* what, DWORD code) {
  std::fprintf(stderr, "quartool: %s failed: 0x%08x\n", what, code);
  return 1;
}

std::string Owner(uint32_t uid) {
  struct passwd* pw = getpwuid(uid);
  return pw ? std::string(pw->pw_name) + " (" + std::to_string(uid) + ")" : std::to_string(uid);
}

std::string TimeText(uint32_t seconds) {
  time_t t = seconds;
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

void Show(DWORD number, const QuarantineItemHeader& h) {
  std::printf("item:         %08X\n", number);
  std::printf("kind:         %s\n", h.mode == kQuarantineModeBackup ? "backup" : "quarantined");
  std::printf("display name: %s\n", h.displayName);
  std::printf("path:         %s\n", h.sourcePath);
  std::printf("owner:        %s, group %u\n", Owner(h.stat.uid).c_str(), h.stat.gid);
  std::printf("mode:         %04o\n", h.stat.mode & 07777);
  std::printf("size:         %u\n", h.stat.size);
  std::printf("modified:     %s\n", TimeText(h.stat.modificationTime).c_str());
  std::printf("quarantined:  %s\n", TimeText(h.quarantineTime).c_str());
  std::printf("storage:      %s\n", h.storageName);
  std::printf("flags:        %08x\n", h.attributeFlags);
  std::printf("log line:     %s\n", h.logLine);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string home = "/var/log/vel";
  if (args.size() >= 2 && args[0] == "--home") {
    home = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  SafeStrCopy(HomeDir, home.c_str(), sizeof HomeDir);
  char directory[kDaemonPathSize];
  GetQuarantineDir(directory);
  const std::string command = args[0];

  if (command == "list" && args.size() == 1) {
    for (DWORD number : ListQuarantineItems(directory)) {
      auto h = std::make_unique<QuarantineItemHeader>();
      if (DWORD r = ReadQuarantineHeader(QuarantineItemPath(directory, number).c_str(), h.get()))
        std::printf("%08X  unreadable (0x%08x)\n", number, r);
      else
        std::printf("%08X  %-11s  %s\n", number, h->mode == kQuarantineModeBackup ? "backup" : "quarantined",
                    h->displayName);
    }
    return 0;
  }

  DWORD number = 0;
  if (args.size() < 2 || !ParseNumber(args[1].c_str(), &number)) return Usage();
  if (command == "show" && args.size() == 2) {
    auto h = std::make_unique<QuarantineItemHeader>();
    if (DWORD r = ReadQuarantineHeader(QuarantineItemPath(directory, number).c_str(), h.get()))
      return Failed("show", r);
    Show(number, *h);
    return 0;
  }
  if (command == "delete" && args.size() == 2) {
    if (DWORD r = DeleteQuarantineItem(directory, number)) return Failed("delete", r);
    return 0;
  }
  if (command == "restore") {
    bool exclusive = false;
    const char* target = nullptr;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--exclusive")
        exclusive = true;
      else if (!target)
        target = args[i].c_str();
      else
        return Usage();
    }
    if (DWORD r = RestoreQuarantineItemById(number, target, exclusive, true)) return Failed("restore", r);
    return 0;
  }
  return Usage();
}
