/*
 * Reads one setting from a small text file and can put the directory it names at the front of
 * PATH. GetConfFileValue loads the file, scans it line by line and stops at the first matching
 * line that has a value; AddConfDirToPath builds on it and then replaces the environment entry.
 * putenv keeps the very pointer it is given, so the two PATH pointers record which string belongs
 * to whom, and g_pathLock guards them. RestoreSavedPath undoes all added directories in one step.
 */
#include "base/files/productconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

extern char** environ;

namespace {

// A settings file of a few lines; anything larger is not ours.
constexpr off_t kMaxConfFileSize = 1 << 20;

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The whole file, when it is larger than the name (a smaller one cannot hold
// the setting) and not too large.
bool ReadWholeFile(const char* path, size_t nameLength, std::string& content) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(nameLength) &&
            st.st_size <= kMaxConfFileSize;
  if (ok) {
    content.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = read(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      // The file can shrink after fstat; read then returns 0 early, and the buffer is cut to the
      // bytes that arrived.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    content.resize(done);
  }
  close(fd);
  return ok;
}

bool FindSetting(const char* name, std::string& value, const char* file) {
  const size_t nameLength = strlen(name);
  std::string content;
  if (!ReadWholeFile(file, nameLength, content)) return false;

  size_t lineStart = 0;
  while (lineStart < content.size()) {
    size_t lineEnd = content.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = content.size();
    size_t begin = lineStart;
    size_t end = lineEnd;
    lineStart = lineEnd + 1;

    while (begin < end && IsBlank(content[begin])) ++begin;
    if (begin == end || content[begin] == '#') continue;
    // The search is not bounded by the line, so a "=" found on a later line has to be turned down
    // by the check against end.
    size_t equals = content.find('=', begin);
    if (equals == std::string::npos || equals >= end || equals == begin) continue;
    while (end > begin && IsBlank(content[end - 1])) --end;
    size_t nameEnd = equals;
    while (nameEnd > begin && IsBlank(content[nameEnd - 1])) --nameEnd;
    if (nameEnd - begin != nameLength || content.compare(begin, nameLength, name) != 0) continue;
    size_t valueBegin = equals + 1;
    while (valueBegin < end && IsBlank(content[valueBegin])) ++valueBegin;
    if (valueBegin >= end) continue;  // an empty value does not count
    value.assign(content, valueBegin, end - valueBegin);
    return true;
  }
  return false;
}

// The PATH entries: the one in force before the first change (the
// environment's own string, never freed) and the one installed last (ours,
// handed to putenv).
std::mutex g_pathLock;
char* g_savedPath = nullptr;
char* g_installedPath = nullptr;

char* FindPathEntry() {
  for (char** e = environ; e && *e; ++e) {
    if (strncmp(*e, "PATH=", 5) == 0) return *e;
  }
  return nullptr;
}

bool AddDirectoryToPath(const char* name, const char* file) {
  std::string directory;
  if (!GetConfFileValue(name, directory, file)) return false;

  std::lock_guard<std::mutex> lock(g_pathLock);
  std::string text = "PATH=" + directory;
  char* entry = FindPathEntry();
  // With text "PATH=/opt/a" (11 characters), "PATH=/opt/a:/bin" has ":" at index 11 and counts as
  // already first, while "PATH=/opt/ab" has "b" there and does not.
  if (entry && strncmp(entry, text.c_str(), text.size()) == 0 &&
      (entry[text.size()] == ':' || entry[text.size()] == '\0')) {
    return true;
  }
  if (entry) {
    text += ':';
    text += entry + 5;
  }
  char* fresh = strdup(text.c_str());
  if (!fresh) return false;
  if (putenv(fresh) != 0) {
    free(fresh);
    return false;
  }
  // On a second change the entry found is our own earlier string, which must not be saved as the
  // original.
  if (entry && !g_savedPath && entry != g_installedPath) g_savedPath = entry;
  // Only now is the old string out of the environment; it also had to live until its text was
  // copied into the new entry.
  free(g_installedPath);
  g_installedPath = fresh;
  return true;
}

}  // namespace

bool GetConfFileValue(const char* name, std::string& value, const char* file) {
  value.clear();
  if (!name) return false;
  try {
    return FindSetting(name, value, file ? file : kProductConfFile);
  } catch (const std::bad_alloc&) {
    value.clear();
    return false;
  }
}

bool AddConfDirToPath(const char* name, const char* file) {
  try {
    return AddDirectoryToPath(name, file);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool RestoreSavedPath() {
  std::lock_guard<std::mutex> lock(g_pathLock);
  if (!g_savedPath) return false;
  // The environment must point back at the saved string before the installed one is freed.
  putenv(g_savedPath);
  g_savedPath = nullptr;
  free(g_installedPath);
  g_installedPath = nullptr;
  return true;
}
