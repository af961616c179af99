/*
 * Gives a command its console output, its superuser and scan daemon checks, and a few text
 * helpers. Messages appear only while verbose_ is set. errno acts as a hidden argument of
 * PrintError, which adds a second line when it is nonzero, so the checks here set it to 0 before
 * printing their own text.
 */
#include "config/korcfg/action.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files/productconf.h"
#include "base/service/daemoncheck.h"
#include "base/registry/reglocale.h"

namespace {

void WriteLine(FILE* stream, const std::string& text) {
  fputs(text.c_str(), stream);
  fputc('\n', stream);
  fflush(stream);
}

}  // namespace

void CAction::Log(int level, const char* module, const char* text) {
  std::string line = module ? module : "";
  if (text) line += std::string(": ") + text;
  if (level < 3) {
    if (verbose_) WriteLine(stdout, line);
  } else {
    PrintError(line);
  }
}

void CAction::PrintMessage(const std::string& text) {
  if (verbose_) WriteLine(stdout, text);
}

void CAction::PrintError(const std::string& text) {
  // Saved before the first write, since writing to the stream can change errno.
  int error = errno;
  if (!verbose_) return;
  WriteLine(stderr, text);
  if (error != 0) WriteLine(stderr, "Error " + std::to_string(error) + ": " + strerror(error));
}

bool CAction::IsSuperUser() { return getuid() == 0; }

bool CAction::CheckRoot() {
  if (IsSuperUser()) return true;
  errno = 0;
  PrintError("You do not have access rights to run this command. Switch to superuser, and try again.");
  return false;
}

void CAction::CheckScanDaemon() {
  if (!IsSuperUser()) return;
  HKEY key = 0;
  if (RegOpenKey(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &key) == ERROR_SUCCESS) {
    DWORD size = 0;
    RegQueryValueEx(key, "VEL Directory", nullptr, nullptr, nullptr, &size);
    std::vector<char> dir;
    LONG result = ERROR_FILE_NOT_FOUND;
    if (size > 0) {
      // The extra zero byte ends the string even if the stored value has no terminator.
      dir.assign(size + 1, 0);
      DWORD length = size;
      result = RegQueryValueEx(key, "VEL Directory", nullptr, nullptr, reinterpret_cast<BYTE*>(dir.data()), &length);
    }
    RegCloseKey(key);
    if (result == ERROR_SUCCESS) {
      std::string program = std::string(dir.data()) + "/wardend";
      int status = kor::RunDaemonCheck(program);
      if (status == 0) return;
      if (status > 0) {
        errno = 0;
        PrintMessage("Scan engine is malfunctioning.");
        return;
      }
    }
  }
  // Reached when the key or value cannot be read, the value is empty, or the check returns a
  // negative status.
  errno = 0;
  PrintError("Unable to determine status of scanning daemon\n *** This command may not function correctly or may be delayed");
}

std::string CAction::ReadBaseDir() {
  FILE* file = fopen(kProductConfFile, "re");
  if (!file) return "";
  char piece[80];
  std::string result;
  while (fgets(piece, sizeof(piece), file)) {
    if (piece[0] == '#' || !strstr(piece, "BaseDir=")) continue;
    // `BaseDir=/opt/x` yields `/opt/x`; the first matching line wins.
    result = strchr(piece, '=') + 1;
    if (!result.empty() && result.back() == '\n') result.pop_back();
    break;
  }
  fclose(file);
  return result;
}

std::string CAction::EscapeText(const char* text) {
  std::string out;
  if (!text) return out;
  // Unsigned bytes keep values above 127 positive: 233 becomes `\351`, and a tab becomes `\011`.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '\\') {
      out += "\\\\";
    } else if (*p == ' ') {
      out += "\\ ";
    } else if (*p >= 33 && *p <= 127) {
      out += static_cast<char>(*p);
    } else {
      // Backslash, three digits and the terminator fill exactly five bytes.
      char octal[5];
      snprintf(octal, sizeof(octal), "\\%03o", *p);
      out += octal;
    }
  }
  return out;
}

// Builds the getopt string from the long option table, stopping at its null name: `v` without an
// argument and `f` with a required one give `vf:`.
std::string CAction::BuildShortOptions(const struct option* table) {
  std::string out;
  for (const struct option* o = table; o && o->name; ++o) {
    out += static_cast<char>(o->val);
    if (o->has_arg == required_argument) out += ":";
    if (o->has_arg == optional_argument) out += "::";
  }
  return out;
}

// With 0 expected and 5 new, a value of 0 becomes 5 and the call returns 1; repeating it returns
// 0.
int CompareAndSet(int* value, int newValue, int expected) {
  if (*value != expected) return 0;
  *value = newValue;
  return 1;
}
