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
#include "base/registry/reglocale.h"

namespace {

void WriteLine(FILE* stream, const std::string& text) {
  fputs(text.c_str(), stream);
  fputc('\n', stream);
  fflush(stream);
}

// True when nobody but root can have written `path` or changed what it
// names: the file and every directory above it, resolved, belong to root
// and are writable by nobody else.
bool TrustedProgram(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return false;
  std::string p = resolved;
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (;;) {
    if (stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    if (p == "/") return true;
    size_t slash = p.rfind('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

// Runs `program` -k check with output to /dev/null: its exit status, -1
// when it could not be run, -2 when a signal ended it.
int RunCheck(const std::string& program) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "wardend";
  char arg1[] = "-k";
  char arg2[] = "check";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -2;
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
      dir.assign(size + 1, 0);
      DWORD length = size;
      result = RegQueryValueEx(key, "VEL Directory", nullptr, nullptr, reinterpret_cast<BYTE*>(dir.data()), &length);
    }
    RegCloseKey(key);
    if (result == ERROR_SUCCESS) {
      std::string program = std::string(dir.data()) + "/wardend";
      int status = TrustedProgram(program) ? RunCheck(program) : -1;
      if (status == 0) return;
      if (status > 0) {
        errno = 0;
        PrintMessage("Scan engine is malfunctioning.");
        return;
      }
    }
  }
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
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '\\') {
      out += "\\\\";
    } else if (*p == ' ') {
      out += "\\ ";
    } else if (*p >= 33 && *p <= 127) {
      out += static_cast<char>(*p);
    } else {
      char octal[5];
      snprintf(octal, sizeof(octal), "\\%03o", *p);
      out += octal;
    }
  }
  return out;
}

std::string CAction::BuildShortOptions(const struct option* table) {
  std::string out;
  for (const struct option* o = table; o && o->name; ++o) {
    out += static_cast<char>(o->val);
    if (o->has_arg == required_argument) out += ":";
    if (o->has_arg == optional_argument) out += "::";
  }
  return out;
}

int CompareAndSet(int* value, int newValue, int expected) {
  if (*value != expected) return 0;
  *value = newValue;
  return 1;
}
