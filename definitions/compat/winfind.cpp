// Directory searches of the Windows-style emulation: a wildcard pattern is
// compiled into a small nondeterministic automaton and every entry of the
// directory whose whole name it accepts is listed, sorted by the locale.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "definitions/compat/winemul.h"
#include "definitions/compat/winemul_records.h"

namespace defcompat {

namespace {

using detail::FindRecord;

// Does the whole search up front: FindFirstFile splits the path at its last slash, compiles the
// rest, reads the directory and keeps the sorted matches in a FindRecord. FindNextFile only moves
// the index through that snapshot, so later changes in the directory do not show. Closure and
// Accepts share one numbering, in which state i means that the first i tokens have been matched. A
// returned handle has at least one entry, and its index stays below their number until FindClose
// frees the record.
constexpr size_t kMaxStates = 8192;

struct Token {
  enum Kind { kLiteral, kAnyRun, kAnyOne } kind;
  std::string bytes;  // one character of a literal
};

// Splits text into its characters (an invalid byte counts as one).
std::vector<std::string> Characters(const char* text) {
  std::vector<std::string> out;
  mbstate_t state{};
  while (*text != '\0') {
    size_t n = mbrlen(text, MB_CUR_MAX, &state);
    // Invalid and incomplete sequences are taken as a single byte, and the state is reset because
    // it is unusable after an error. The scan therefore moves forward by at least one byte each
    // time.
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      n = 1;
      state = mbstate_t{};
    }
    out.emplace_back(text, n);
    text += n;
  }
  return out;
}

// '*' matches any run of characters (also none), '?' one character or none,
// anything else itself. False when the automaton would be too large.
bool Compile(const char* pattern, std::vector<Token>* tokens) {
  // This is a budget, not the size of the vectors in Accepts: "a*?" costs 2 + 4 + 2 = 8, and 4097
  // literals fail at 8194.
  size_t states = 0;
  for (std::string& c : Characters(pattern)) {
    if (c == "*") {
      tokens->push_back({Token::kAnyRun, {}});
      states += 4;
    } else if (c == "?") {
      tokens->push_back({Token::kAnyOne, {}});
      states += 2;
    } else {
      tokens->push_back({Token::kLiteral, std::move(c)});
      states += 2;
    }
    if (states > kMaxStates) return false;
  }
  return true;
}

// A wildcard may match nothing, so an active state in front of one also activates the next. One
// pass from left to right is enough since activation only moves forward: in "*?a" state 0
// activates 1, which activates 2. The vector needs one element more than there are tokens.
void Closure(const std::vector<Token>& tokens, std::vector<char>& active) {
  for (size_t i = 0; i < tokens.size(); ++i)
    if (active[i] && tokens[i].kind != Token::kLiteral) active[i + 1] = 1;
}

// Follows all possible positions at once, so no backtracking is needed. For "a?" and "ab", 'a'
// leads from state 0 to 1, the closure adds 2, and 'b' leads from 1 to 2, the final state. A
// further 'c' would leave no state and reject the name.
bool Accepts(const std::vector<Token>& tokens, const char* name) {
  std::vector<char> current(tokens.size() + 1, 0), next(tokens.size() + 1, 0);
  current[0] = 1;
  Closure(tokens, current);
  for (const std::string& c : Characters(name)) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!current[i]) continue;
      switch (tokens[i].kind) {
        case Token::kAnyRun:
          // The run stays in its own state; Closure supplies the way out of it.
          next[i] = 1;
          any = true;
          break;
        case Token::kAnyOne:
          next[i + 1] = 1;
          any = true;
          break;
        case Token::kLiteral:
          // Characters are compared byte for byte, so case matters.
          if (tokens[i].bytes == c) {
            next[i + 1] = 1;
            any = true;
          }
          break;
      }
    }
    if (!any) return false;
    Closure(tokens, next);
    current.swap(next);
  }
  return current[tokens.size()] != 0;
}

void CopyOut(const WIN32_FIND_DATA& entry, WIN32_FIND_DATA* data) {
  memcpy(data, &entry, sizeof entry);
  // The copied pointer belongs to the stored entry; it has to lead into the caller's own
  // structure.
  data->pName = data->cFileName;
}

FindRecord* AsFind(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return detail::HandleTag(handle) == kFindHandleTag ? static_cast<FindRecord*>(handle) : nullptr;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

HANDLE FindFirstFile(const char* path, WIN32_FIND_DATA* data) {
  if (path == nullptr || data == nullptr || strlen(path) > kMaxPath) return INVALID_HANDLE_VALUE;
  std::string directory, pattern;
  if (const char* slash = strrchr(path, '/')) {
    directory.assign(path, static_cast<size_t>(slash - path));
    if (directory.empty()) directory = "/";
    pattern = slash + 1;
  } else {
    char cwd[kMaxPath + 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) return INVALID_HANDLE_VALUE;
    directory = cwd;
    pattern = path;
  }
  // Taken literally, the pattern would miss names without a dot.
  if (pattern == "*.*") pattern = "*";
  std::vector<Token> tokens;
  if (!Compile(pattern.c_str(), &tokens)) return INVALID_HANDLE_VALUE;

  std::unique_ptr<FindRecord> record(new (std::nothrow) FindRecord);
  if (!record) return INVALID_HANDLE_VALUE;
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
  if (!dir) return INVALID_HANDLE_VALUE;
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  try {
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      struct dirent* entry = readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return INVALID_HANDLE_VALUE;
        break;
      }
      // Names starting with a dot get no special treatment, so "*" lists them too.
      if (!Accepts(tokens, entry->d_name)) continue;
      std::string full = prefix + entry->d_name;
      struct stat st;
      // Links are looked at themselves: a search never leads through one.
      if (full.size() > kMaxPath || lstat(full.c_str(), &st) != 0) continue;
      DWORD attributes = detail::AttributesOf(st);
      // Links, devices, sockets and FIFOs have no attributes here and are left out.
      if (attributes == 0) continue;
      WIN32_FIND_DATA found{};
      found.dwFileAttributes = attributes;
      UnixTimeToFileTime(st.st_atime, &found.ftLastAccessTime);
      UnixTimeToFileTime(st.st_mtime, &found.ftLastWriteTime);
      found.nFileSizeHigh = 0;
      found.nFileSizeLow = static_cast<DWORD>(st.st_size);
      strncpy(found.cFileName, entry->d_name, sizeof found.cFileName - 1);
      record->entries.push_back(found);
    }
    if (record->entries.empty()) {
      errno = ENOENT;
      return INVALID_HANDLE_VALUE;
    }
    std::sort(record->entries.begin(), record->entries.end(),
              [](const WIN32_FIND_DATA& a, const WIN32_FIND_DATA& b) {
                errno = 0;
                return strcoll(a.cFileName, b.cFileName) < 0;
              });
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return INVALID_HANDLE_VALUE;
  }
  record->index = 0;
  CopyOut(record->entries[0], data);
  // From here on the caller owns the record and must pass it to FindClose; on the earlier returns
  // the unique_ptr frees it.
  return record.release();
}

BOOL FindNextFile(HANDLE search, WIN32_FIND_DATA* data) {
  FindRecord* record = AsFind(search);
  if (record == nullptr || data == nullptr) return 0;
  // The index stops at the last entry, so further calls keep failing with ENOENT.
  if (static_cast<size_t>(record->index) + 1 >= record->entries.size()) {
    errno = ENOENT;
    return 0;
  }
  ++record->index;
  CopyOut(record->entries[record->index], data);
  return 1;
}

BOOL FindClose(HANDLE search) {
  FindRecord* record = AsFind(search);
  if (record == nullptr) return 0;
  record->tag = 0;
  delete record;
  return 1;
}

}  // namespace defcompat
