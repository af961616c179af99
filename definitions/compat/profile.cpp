// Profile calls over ini-style files. Each call reads the whole file under
// its lock, works on the line pieces in memory and, for a change, writes back
// only what differs from the first changed byte on.
#include "definitions/compat/profile.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "definitions/compat/winemul_records.h"

namespace defcompat {

namespace {

// Cuts the file's content into line pieces and searches them from the top for headers and entries.
// A lookup goes through ReadPieces, which holds a ProfileFile just long enough to load the text;
// FindSection and NextSection then bound the section, and the result is copied to the caller. An
// edit keeps one ProfileFile open from reading to writing back, so no writer that takes the same
// lock can slip in between. Pieces are views, so the content string has to stay alive and
// unchanged while they are used. The registry path is separate shared state under its own mutex,
// resolved by a profile lookup on first use.
constexpr size_t kPieceLength = 254;
// Larger state files are not ours: they read as unreadable.
constexpr off_t kMaxProfileFile = 16 * 1024 * 1024;
constexpr char kBlanks[] = " \t";
// GetPrivateProfileInt passes this as the default to recognise a missing key. A stored value with
// exactly this text therefore counts as missing too.
constexpr char kIntMarker[] = "~~~Value#Not$Found~~~";

// Serialises every profile access of the process, from opening to closing.
std::mutex g_profileMutex;

// One line piece: where it lies in the file and its text without line end
// (a view into the file's content, up to a NUL if it holds one).
struct Piece {
  // Pieces cover the content without gaps: the end of one is the offset of the next. The range
  // includes the line end that text leaves out, so an edit can copy untouched lines byte for byte.
  size_t offset;
  size_t end;
  std::string_view text;
};

// An open, locked profile file; closing releases lock, file and mutex.
class ProfileFile {
 public:
  // The mutex is taken here, before Open, and is not recursive: a thread must not create a second
  // ProfileFile while one is alive. As a member, lock_ is released after the destructor body, so
  // the file is unlocked and closed first.
  ProfileFile() : lock_(g_profileMutex) {}
  ~ProfileFile() {
    if (fd_ >= 0) {
      struct flock unlock{};
      unlock.l_type = F_UNLCK;
      unlock.l_whence = SEEK_SET;
      unlock.l_len = 1;
      fcntl(fd_, F_OFD_SETLK, &unlock);
      close(fd_);
    }
  }
  ProfileFile(const ProfileFile&) = delete;
  ProfileFile& operator=(const ProfileFile&) = delete;

  bool Open(const char* path, bool forWriting) {
    bool created = false;
    if (!forWriting) {
      fd_ = detail::OpenNoFollow(path, O_RDONLY);
    } else {
      // Never truncate on creation: another process may have created and
      // filled the file since our first attempt.
      for (int attempt = 0; attempt < 4 && fd_ < 0; ++attempt) {
        // Opening and creating are separate steps so that created is true only if this call made
        // the file. If another process creates it between the two, O_EXCL fails with EEXIST and
        // the next round opens that file instead.
        fd_ = detail::OpenNoFollow(path, O_RDWR);
        if (fd_ >= 0 || errno != ENOENT) break;
        fd_ = detail::OpenNoFollow(path, O_RDWR | O_CREAT | O_EXCL, 0664);
        if (fd_ >= 0) {
          created = true;
        } else if (errno != EEXIST) {
          break;
        }
      }
      // The umask reduces the mode given to open, for example 0664 to 0644 under umask 022, so the
      // group's write permission is set explicitly.
      if (fd_ >= 0 && created && fchmod(fd_, 0664) != 0) return Fail(path, created);
    }
    if (fd_ < 0) return false;
    struct stat st;
    // State files lie in directories a group may write: a second name (a
    // hard link to any file of the system) is read as it is, never written.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || (forWriting && st.st_nlink > 1)) return Fail(path, created);
    // Open-file-description locks: closing another descriptor of the same
    // file elsewhere in the process cannot drop them.
    struct flock lock{};
    // The lock type matches the open mode: a read lock needs a readable descriptor and a write
    // lock a writable one. The zeroed struct gives start 0 and the zero l_pid that these lock
    // commands require. Byte 0 can be locked even in an empty file.
    lock.l_type = forWriting ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    int rc;
    do {
      rc = fcntl(fd_, F_OFD_SETLKW, &lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(path, created);
    return true;
  }

  bool ReadAll(std::string* content) const {
    struct stat st;
    // An oversized file is refused before anything is read. The check in the loop covers a file
    // that grows while it is being read.
    if (fstat(fd_, &st) != 0 || st.st_size > kMaxProfileFile) return false;
    content->clear();
    char buffer[8192];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd_, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      content->append(buffer, static_cast<size_t>(n));
      at += n;
      if (at > kMaxProfileFile) return false;
    }
  }

  // Writes `after` over `before`, from the first differing byte on.
  bool Replace(const std::string& before, const std::string& after) const {
    // Example: turning "[S]\na=1\n" into "[S]\nk=2\na=1\n" keeps the first 4 bytes and writes from
    // offset 4. Equal contents write nothing.
    size_t same = 0;
    while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
    for (size_t at = same; at < after.size();) {
      ssize_t n = pwrite(fd_, after.data() + at, after.size() - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    // A shorter result needs its old tail cut off, or the last bytes of the previous content would
    // remain after the new end.
    if (after.size() < before.size() && ftruncate(fd_, static_cast<off_t>(after.size())) != 0) return false;
    return true;
  }

 private:
  bool Fail(const char* path, bool created) {
    // close and unlink may change errno, so the cause of the failure is saved across them.
    int saved = errno;
    if (fd_ >= 0) close(fd_);
    // Clearing the descriptor keeps the destructor from unlocking and closing it a second time.
    fd_ = -1;
    if (created) unlink(path);
    errno = saved;
    return false;
  }

  std::unique_lock<std::mutex> lock_;
  int fd_ = -1;
};

// Returns at least 1, even for a NUL or a broken sequence, so the loop in CompareNames always
// advances. The text must hold at least one byte, since the first is read unconditionally.
size_t CharLength(const char* text, size_t left) {
  // Bytes below 0x80 are single characters in every locale we run in.
  if (static_cast<unsigned char>(*text) < 0x80) return 1;
  mbstate_t state{};
  // The limit keeps mbrlen inside the text when a multibyte character is cut off at its end. That
  // case returns -2 and counts as one byte, as does an invalid sequence.
  size_t n = mbrlen(text, std::min(left, static_cast<size_t>(MB_CUR_MAX)), &state);
  if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return 1;
  return n;
}

int CompareNames(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t na = CharLength(a.data() + i, a.size() - i), nb = CharLength(b.data() + j, b.size() - j);
    if (na > 1 || nb > 1) {
      // Characters of different byte lengths cannot be equal, so the shorter one sorts first
      // without a look at the bytes.
      if (na != nb) return na < nb ? -1 : 1;
      int r = memcmp(a.data() + i, b.data() + j, na);
      if (r != 0) return r;
    } else {
      // The casts matter: tolower is undefined for negative values other than EOF, and a plain
      // char above 0x7F may be negative.
      int ca = tolower(static_cast<unsigned char>(a[i])), cb = tolower(static_cast<unsigned char>(b[j]));
      if (ca != cb) return ca - cb;
    }
    i += na;
    j += nb;
  }
  // One name is a prefix of the other here, and the longer sorts after: "abc" against "ab" gives
  // 1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Example: a line of 300 characters and its newline gives the ranges 0 to 254 and 254 to 301, the
// second with 46 characters of text. A line of exactly 254 characters is followed by a piece that
// holds only the newline and has empty text. Empty content gives no pieces.
std::vector<Piece> SplitPieces(const std::string& content) {
  std::vector<Piece> pieces;
  pieces.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
  for (size_t at = 0; at < content.size();) {
    size_t limit = std::min(at + kPieceLength, content.size());
    const char* start = content.data() + at;
    const void* newline = memchr(start, '\n', limit - at);
    size_t end = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - content.data()) + 1
                                    : limit;
    // A NUL ends the text but not the range, so the bytes behind it are invisible to lookups yet
    // still copied by edits.
    std::string_view text(start, strnlen(start, end - at));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    pieces.push_back({at, end, text});
    at = end;
  }
  return pieces;
}

// Removes the characters of `lead` from the front and of `trail` from the end.
std::string_view Trim(std::string_view text, const char* lead, const char* trail) {
  size_t first = text.find_first_not_of(lead);
  if (first == std::string_view::npos) first = text.size();
  // strchr also finds the terminator of its string, so the loop tests for a NUL character
  // separately and does not trim it.
  size_t last = text.size();
  while (last > first && strchr(trail, text[last - 1]) != nullptr && text[last - 1] != '\0') --last;
  return text.substr(first, last - first);
}

bool IsSectionLine(std::string_view line) {
  size_t first = line.find_first_not_of(kBlanks);
  return first != std::string_view::npos && line[first] == '[';
}

// A run of brackets is stripped as a whole, so "[[Doubled]]" gives "Doubled" and "[]" an empty
// name. The closing bracket is not required, and text after it stays: "[A] x" gives "A] x".
std::string_view SectionName(std::string_view line) { return Trim(line, " \t[", " \t]"); }

bool SplitKeyValue(std::string_view line, std::string_view* key, std::string_view* value) {
  // The first '=' divides the line, so "a=b=c" has key "a" and value "b=c".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(line.substr(0, eq), kBlanks, kBlanks);
  *value = Trim(line.substr(eq + 1), kBlanks, kBlanks);
  // The length check keeps a lone quote from counting as both ends of a pair. Blanks inside the
  // quotes survive because trimming came first.
  if (value->size() >= 2 && ((*value)[0] == '"' || (*value)[0] == '\'') && value->back() == (*value)[0])
    *value = value->substr(1, value->size() - 2);
  return true;
}

bool IsNamedSectionLine(std::string_view line, const char* name) {
  return IsSectionLine(line) && CompareNames(SectionName(line), name) == 0;
}

// Headers are not excluded: "[a=b]" would match the key "[a". Callers therefore test only the
// lines between a header and the next one.
bool IsKeyLine(std::string_view line, const char* key) {
  std::string_view k, v;
  return SplitKeyValue(line, &k, &v) && CompareNames(k, key) == 0;
}

// Index of the first header of the named section, or pieces.size().
size_t FindSection(const std::vector<Piece>& pieces, const char* name) {
  for (size_t i = 0; i < pieces.size(); ++i)
    if (IsNamedSectionLine(pieces[i].text, name)) return i;
  return pieces.size();
}

// Index of the next header after `from`, or pieces.size().
size_t NextSection(const std::vector<Piece>& pieces, size_t from) {
  // An unnamed header "[]" ends a section as well.
  for (size_t i = from + 1; i < pieces.size(); ++i)
    if (IsSectionLine(pieces[i].text)) return i;
  return pieces.size();
}

// The size must be at least 1, or size - 1 would wrap around. With size 9, a text of twelve
// characters is cut to eight, and 8 is returned.
DWORD CopyBounded(char* buffer, const std::string& text, DWORD size) {
  size_t n = text.size() < size ? text.size() : size - 1;
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<DWORD>(n);
}

// Stores the texts as a double-NUL list; see GetPrivateProfileSection.
DWORD StoreList(const std::vector<std::string>& items, char* buffer, DWORD size) {
  size_t at = 0;
  for (const std::string& item : items) {
    if (at + item.size() + 2 > size) {
      size_t room = size - 2 - at;
      memcpy(buffer + at, item.data(), std::min(room, item.size()));
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    memcpy(buffer + at, item.data(), item.size());
    at += item.size();
    buffer[at++] = '\0';
  }
  buffer[at] = '\0';
  // An empty list has written only one NUL so far; the second makes it end like the others.
  if (at == 0) buffer[1] = '\0';
  return static_cast<DWORD>(at);
}

// Needs two bytes of room; the listing calls return early for a size below 2.
DWORD EmptyList(char* buffer) {
  buffer[0] = '\0';
  buffer[1] = '\0';
  return 0;
}

// The pieces view into `content`, which must outlive them.
bool ReadPieces(const char* path, std::string* content, std::vector<Piece>* pieces) {
  // The lock lasts only until this function returns. Callers search the copy in memory and see one
  // consistent state of the file.
  ProfileFile file;
  if (!file.Open(path, false) || !file.ReadAll(content)) return false;
  *pieces = SplitPieces(*content);
  return true;
}

std::string EntryLine(const char* key, const char* value) { return std::string(key) + "=" + value + "\n"; }

// Appends text at the end, first ending a last line that has no line end.
void AppendLines(std::string* content, const std::string& text) {
  // Without this, appending "[T]" after a final "k=v" would give the single line "k=v[T]".
  if (!content->empty() && content->back() != '\n') *content += '\n';
  *content += text;
}

bool EditFile(const char* section, const char* key, const char* value, const char* path) {
  ProfileFile file;
  std::string before;
  // Opening for writing creates a missing file, so even a deletion leaves an empty file behind and
  // succeeds.
  if (!file.Open(path, true) || !file.ReadAll(&before)) return false;
  std::vector<Piece> pieces = SplitPieces(before);
  std::string after;
  size_t header = FindSection(pieces, section);

  if (key == nullptr) {  // delete the section
    // A section that is not there counts as deleted, and nothing is written.
    if (header == pieces.size()) return true;
    size_t next = NextSection(pieces, header);
    after = before.substr(0, pieces[header].offset);
    // Only the first section of that name goes; a later one with the same name is kept.
    if (next < pieces.size()) after += before.substr(pieces[next].offset);
    return file.Replace(before, after);
  }

  if (header == pieces.size()) {
    after = before;
  } else {
    // Drop every entry of the key inside the section.
    size_t next = NextSection(pieces, header);
    for (size_t i = 0; i < pieces.size(); ++i) {
      bool drop = i > header && i < next && IsKeyLine(pieces[i].text, key);
      if (!drop) after.append(before, pieces[i].offset, pieces[i].end - pieces[i].offset);
    }
  }
  // With a null value the work ends with the dropped entries. If the key was absent, the text is
  // unchanged and Replace has nothing to write.
  if (value != nullptr) {
    // The offsets in pieces belong to the old text. Dropped entries may have moved the following
    // lines, so the new text is split again.
    std::vector<Piece> now = SplitPieces(after);
    size_t at = FindSection(now, section);
    if (at == now.size()) {
      AppendLines(&after, "[" + std::string(section) + "]\n" + EntryLine(key, value));
    } else if (now[at].end == after.size()) {
      // The header is the last piece and may lack a line end, which AppendLines adds before the
      // entry.
      AppendLines(&after, EntryLine(key, value));
    } else {
      // The entry goes directly behind the header, so it is the first match for later lookups.
      after.insert(now[at].end, EntryLine(key, value));
    }
  }
  return file.Replace(before, after);
}

// GetRegistryFilePath holds this mutex while its lookup takes g_profileMutex. That order must
// stay: asking for the registry path while a ProfileFile is open could deadlock.
std::mutex g_registryPathMutex;
// Empty means not yet resolved.
std::string g_registryPath;

}  // namespace

int CompareNoCase(const char* a, const char* b) { return CompareNames(a, b); }

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              DWORD size, const char* path) {
  // A null path is refused here, while the two listing calls fall back to the registry file.
  if (buffer == nullptr || size == 0 || path == nullptr) return 0;
  if (section == nullptr) return GetPrivateProfileSectionNames(buffer, size, path);
  if (key == nullptr) return GetPrivateProfileSection(section, buffer, size, path);
  std::string value;
  bool found = false;
  try {
    std::string content;
    std::vector<Piece> pieces;
    if (ReadPieces(path, &content, &pieces)) {
      size_t header = FindSection(pieces, section);
      // For a missing section, header and next both equal the piece count, so the loop below does
      // not run.
      size_t next = header < pieces.size() ? NextSection(pieces, header) : header;
      for (size_t i = header + 1; i < next && !found; ++i) {
        std::string_view k, v;
        if (IsKeyLine(pieces[i].text, key) && SplitKeyValue(pieces[i].text, &k, &v)) {
          // This copies the text, since v points into content, which is gone after the try block.
          value = v;
          found = true;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory is treated like a missing key, so the caller gets the default.
    found = false;
  }
  if (found) return CopyBounded(buffer, value, size);
  if (defaultValue == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  return CopyBounded(buffer, defaultValue, size);
}

DWORD GetPrivateProfileSection(const char* section, char* buffer, DWORD size, const char* path) {
  if (buffer == nullptr || size < 2 || section == nullptr) return 0;
  std::string registry;
  if (path == nullptr) {
    // Resolved before ReadPieces because the lookup may itself open a profile file. The string is
    // declared outside this block because path points into it.
    registry = GetRegistryFilePath();
    path = registry.c_str();
  }
  try {
    std::string content;
    std::vector<Piece> pieces;
    if (!ReadPieces(path, &content, &pieces)) return EmptyList(buffer);
    size_t header = FindSection(pieces, section);
    if (header == pieces.size()) return EmptyList(buffer);
    size_t next = NextSection(pieces, header);
    std::vector<std::string> items;
    for (size_t i = header + 1; i < next; ++i) {
      std::string_view line = pieces[i].text;
      // Only lines without any character are skipped; a line of blanks is listed.
      if (line.empty()) continue;
      std::string_view k, v;
      // Entries are rebuilt from their trimmed parts, so " k = v " is listed as "k=v". Lines
      // without '=' keep their blanks.
      if (SplitKeyValue(line, &k, &v))
        items.push_back(std::string(k) + "=" + std::string(v));
      else
        items.emplace_back(line);
    }
    return StoreList(items, buffer, size);
  } catch (const std::bad_alloc&) {
    return EmptyList(buffer);
  }
}

bool ReadProfileSection(const char* section, const char* path, std::vector<ProfileEntry>* entries) {
  entries->clear();
  if (section == nullptr || path == nullptr) return false;
  try {
    std::string content;
    std::vector<Piece> pieces;
    if (!ReadPieces(path, &content, &pieces)) return false;
    size_t header = FindSection(pieces, section);
    if (header == pieces.size()) return false;
    size_t next = NextSection(pieces, header);
    for (size_t i = header + 1; i < next; ++i) {
      std::string_view k, v;
      // Repeated keys are all kept. A section without entries gives true and an empty list.
      if (SplitKeyValue(pieces[i].text, &k, &v)) entries->push_back({std::string(k), std::string(v)});
    }
    return true;
  } catch (const std::bad_alloc&) {
    entries->clear();
    return false;
  }
}

DWORD GetPrivateProfileSectionNames(char* buffer, DWORD size, const char* path) {
  if (buffer == nullptr || size < 2) return 0;
  std::string registry;
  if (path == nullptr) {
    registry = GetRegistryFilePath();
    path = registry.c_str();
  }
  try {
    std::string content;
    std::vector<Piece> pieces;
    if (!ReadPieces(path, &content, &pieces)) return EmptyList(buffer);
    std::vector<std::string> names;
    for (const Piece& piece : pieces) {
      if (!IsSectionLine(piece.text)) continue;
      std::string_view name = SectionName(piece.text);
      // A section name that occurs twice is listed twice.
      if (!name.empty()) names.emplace_back(name);
    }
    return StoreList(names, buffer, size);
  } catch (const std::bad_alloc&) {
    return EmptyList(buffer);
  }
}

unsigned int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* path) {
  char text[255];
  DWORD n = GetPrivateProfileString(section, key, kIntMarker, text, sizeof text, path);
  // The length is tested first because text stays unset when the path is null. An empty value also
  // gives the default.
  if (n == 0 || strcmp(text, kIntMarker) == 0) return static_cast<unsigned int>(defaultValue);
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  // Only a text that does not start with a number gives the default; "12abc" gives 12.
  if (end == text) return static_cast<unsigned int>(defaultValue);
  if (value < 0) return 0;
  // strtol returns LONG_MAX for a number too large for it, so this limit covers that case as well.
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<unsigned int>(value);
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path) {
  if (path == nullptr || (section == nullptr && key == nullptr && value == nullptr)) return 0;
  if (section == nullptr) return 0;
  try {
    return EditFile(section, key, value, path) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

DWORD GetProfileString(const char* section, const char* key, const char* defaultValue, char* buffer, DWORD size) {
  std::string path = GetRegistryFilePath();
  return GetPrivateProfileString(section, key, defaultValue, buffer, size, path.c_str());
}

unsigned int GetProfileInt(const char* section, const char* key, int defaultValue) {
  std::string path = GetRegistryFilePath();
  return GetPrivateProfileInt(section, key, defaultValue, path.c_str());
}

std::string GetRegistryFilePath() {
  std::lock_guard<std::mutex> lock(g_registryPathMutex);
  if (g_registryPath.empty()) {
    char base[kMaxPath + 1];
    DWORD n = GetPrivateProfileString("Korvalis Shared", "BaseDir", "", base, sizeof base, "/etc/Korvalis.conf");
    // A missing or empty BaseDir gives length 0 and selects the fixed path. A BaseDir of "/a"
    // gives "/a/korregistry.ini".
    g_registryPath = n > 0 ? std::string(base) + "/korregistry.ini" : "/opt/lotus/notes/korvalis/DRO/dro.ini";
  }
  return g_registryPath;
}

int SetRegistryFilePath(const char* path) {
  // A rejected path leaves the cached one as it was.
  if (path == nullptr || *path == '\0' || strlen(path) > 4095) return 1;
  std::lock_guard<std::mutex> lock(g_registryPathMutex);
  g_registryPath = path;
  return 0;
}

void ResetRegistryFilePath() {
  std::lock_guard<std::mutex> lock(g_registryPathMutex);
  g_registryPath.clear();
}

}  // namespace defcompat
