/*
 * Builds, extends, lists and unpacks section containers. Creation writes a file header and an end
 * header; appending walks the sections to that end header, overwrites it with the new section and
 * puts a fresh one behind the data. Reading depends on the descriptor's position: a section header
 * leaves it at the section's data, which must be skipped or extracted in full before the next
 * header is read. Header and data sizes found in a file are held against the bytes left in it,
 * since a seek past the end would succeed.
 */
#include "daemon/enginedefs/vesdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files/writeall.h"
#include "daemon/engine/enginetrace.h"

namespace {

constexpr size_t kCopyBlock = 65536;

struct SdbFd {
  int fd = -1;
  SdbFd() = default;
  explicit SdbFd(int f) : fd(f) {}
  // A copy would close the same descriptor twice, the second time perhaps after its number was
  // reused.
  SdbFd(const SdbFd&) = delete;
  SdbFd& operator=(const SdbFd&) = delete;
  ~SdbFd() {
    if (fd >= 0) close(fd);
  }
};

// Stores the lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into the
  // sign of an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Reads exactly n bytes; false on a short read or an error.
bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // End of file before n bytes counts as a failure, like an error; the buffer may then be partly
    // filled.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

using kor::WriteAll;

// Bytes between the position and the end of the file, or -1.
int64_t Remaining(int fd) {
  struct stat st;
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0 || fstat(fd, &st) != 0) return -1;
  return st.st_size - pos;
}

bool WriteSectionHeader(int fd, const char tag1[4], const char tag2[4], uint32_t dataSize, const char* name,
                        bool terminated) {
  uint8_t h[kSdbSectionHeaderSize];
  std::memcpy(h, "SDBH", 4);
  std::memcpy(h + 4, tag1, 4);
  std::memcpy(h + 8, tag2, 4);
  Put32(h + 12, kSdbSectionHeaderSize);
  Put32(h + 16, dataSize);
  std::memset(h + 20, 'G', kSdbNameSize);
  if (name) {
    std::memset(h + 20, 0, kSdbNameSize);
    // At most 31 characters are copied over a zeroed field, so a 40-character name is cut to 31
    // and still ends in a 0, which SdbSafeName requires.
    std::strncpy(reinterpret_cast<char*>(h + 20), name, kSdbNameSize - 1);
  } else if (terminated) {
    // Only the first byte becomes 0, giving an empty name; the other 31 keep the filler.
    h[20] = 0;
  }
  return WriteAll(fd, h, sizeof h);
}

bool WriteEndHeader(int fd, bool empty) {
  static const char kZero[4] = {0, 0, 0, 0};
  return WriteSectionHeader(fd, kZero, kZero, 0, nullptr, empty);
}

// Zero bytes become spaces because the trace prints the tags as C strings and would stop at the
// first one.
std::string Text4(const char t[4]) {
  std::string s(t, 4);
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// The length is bounded because a name read from a file may fill all 32 bytes without a
// terminator.
std::string NameText(const char name[kSdbNameSize]) { return std::string(name, strnlen(name, kSdbNameSize)); }

// Copies n bytes from one descriptor to another.
int CopyData(int in, int out, uint32_t n) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyBlock]);
  while (n > 0) {
    // A section of 150000 bytes goes in blocks of 65536, 65536 and 18928; one of 0 bytes copies
    // nothing and succeeds.
    size_t chunk = n < kCopyBlock ? n : kCopyBlock;
    if (!ReadAll(in, buf.get(), chunk)) return kSdbRead;
    if (out >= 0 && !WriteAll(out, buf.get(), chunk)) return kSdbWrite;
    n -= static_cast<uint32_t>(chunk);
  }
  return kSdbOk;
}

}  // namespace

bool SdbSection::IsEnd() const {
  static const char kZero[4] = {0, 0, 0, 0};
  return std::memcmp(tag1, kZero, 4) == 0 && std::memcmp(tag2, kZero, 4) == 0;
}

namespace {

// The last component of a name; "" for an empty one, "." or "..".
std::string SafeComponent(std::string s) {
  // Both slash kinds separate components, so "a\b/c.dat" gives "c.dat", while "a/" leaves nothing
  // and gives "".
  size_t cut = s.find_last_of("/\\");
  if (cut != std::string::npos) s.erase(0, cut + 1);
  if (s.empty() || s == "." || s == "..") return "";
  return s;
}

}  // namespace

std::string SdbSafeName(const char name[kSdbNameSize]) {
  size_t len = strnlen(name, kSdbNameSize);
  // A length of 32 means that no terminator was found within the field.
  if (len == kSdbNameSize) return "";
  return SafeComponent(std::string(name, len));
}

int SdbCreate(const char* path, uint32_t creator) {
  if (!path) return kSdbOpen;
  // An existing file is emptied, but a symbolic link as the last component makes the open fail.
  SdbFd f(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (f.fd < 0) return kSdbOpen;
  uint8_t h[kSdbFileHeaderSize];
  std::memcpy(h, "SDB ", 4);
  Put32(h + 4, kSdbFileHeaderSize);
  Put32(h + 8, creator);
  Put16(h + 12, 1);
  Put16(h + 14, 1);
  if (WriteAll(f.fd, h, sizeof h) && WriteEndHeader(f.fd, true)) return kSdbOk;
  unlink(path);
  return kSdbWrite;
}

int SdbReadFileHeader(int fd) {
  uint8_t h[kSdbFileHeaderSize];
  if (!ReadAll(fd, h, sizeof h)) return kSdbRead;
  if (std::memcmp(h, "SDB ", 4) != 0) return kSdbBadSignature;
  uint32_t size = Get32(h + 4);
  if (size < kSdbFileHeaderSize) return kSdbHeaderSize;
  if (size > kSdbFileHeaderSize) {
    int64_t left = Remaining(fd);
    // A header size of 20 means 4 more bytes to pass over, which must be present in the file.
    if (left < 0 || size - kSdbFileHeaderSize > left) return kSdbRead;
    if (lseek(fd, size - kSdbFileHeaderSize, SEEK_CUR) < 0) return kSdbRead;
  }
  return kSdbOk;
}

// On success the position is at the section's data. The fields are filled before the sizes are
// checked, so after an error they must not be relied on.
int SdbReadSectionHeader(int fd, SdbSection* s) {
  uint8_t h[kSdbSectionHeaderSize];
  if (!ReadAll(fd, h, sizeof h)) return kSdbEnd;
  if (std::memcmp(h, "SDBH", 4) != 0) return kSdbBadSignature;
  std::memcpy(s->tag1, h + 4, 4);
  std::memcpy(s->tag2, h + 8, 4);
  s->headerSize = Get32(h + 12);
  s->dataSize = Get32(h + 16);
  std::memcpy(s->name, h + 20, kSdbNameSize);
  // This comes before the minimum check so that a size of 0 is told apart from one that is merely
  // too small.
  if (s->headerSize == 0) return kSdbEnd;
  if (s->headerSize < kSdbSectionHeaderSize) return kSdbHeaderSize;
  int64_t left = Remaining(fd);
  if (left < 0) return kSdbRead;
  uint64_t extra = s->headerSize - kSdbSectionHeaderSize;
  // The sum is made in 64 bits and cannot wrap. With a header size of 60 and 100 bytes of data, 8
  // + 100 bytes must remain.
  if (extra + s->dataSize > static_cast<uint64_t>(left)) return kSdbRead;
  if (extra && lseek(fd, static_cast<off_t>(extra), SEEK_CUR) < 0) return kSdbRead;
  return kSdbOk;
}

int SdbSkipSection(int fd, const SdbSection& s) {
  return lseek(fd, s.dataSize, SEEK_CUR) < 0 ? kSdbRead : kSdbOk;
}

// The position of fd must be at the section's data, as SdbReadSectionHeader leaves it.
int SdbExtractSection(int fd, const SdbSection& s, int dirFd, const char* name) {
  std::string safe = name ? SafeComponent(name) : "";
  if (safe.empty()) return kSdbBadSignature;
  SdbFd out(openat(dirFd, safe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (out.fd < 0) return kSdbOpen;
  int e = CopyData(fd, out.fd, s.dataSize);
  // O_EXCL guarantees that this call made the file, so removing the partial copy cannot hit an
  // older one.
  if (e != kSdbOk) unlinkat(dirFd, safe.c_str(), 0);
  return e;
}

int SdbAppend(const char* container, const char* file, const char tag1[4], const char tag2[4]) {
  if (!container || !file || !tag1 || !tag2) return kSdbOpen;
  SdbFd c(open(container, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (c.fd < 0) return kSdbOpen;
  uint8_t h[kSdbFileHeaderSize];
  if (!ReadAll(c.fd, h, sizeof h)) return kSdbRead;
  if (std::memcmp(h, "SDB ", 4) != 0) return kSdbBadSignature;
  // Stricter than SdbReadFileHeader: a container with a longer file header can be walked but not
  // appended to.
  if (Get32(h + 4) != kSdbFileHeaderSize) return kSdbHeaderSize;
  int e = kSdbOk;
  for (;;) {
    // Kept because reading the end header moves past it, and the new section has to start where it
    // stood.
    off_t at = lseek(c.fd, 0, SEEK_CUR);
    SdbSection s;
    e = SdbReadSectionHeader(c.fd, &s);
    if (e != kSdbOk) break;
    if (s.IsEnd()) {
      if (lseek(c.fd, at, SEEK_SET) < 0) e = kSdbRead;
      break;
    }
    VeTrace(kTraceCleanup | kTraceNoNewline, "skipping section %s size %d\n", NameText(s.name).c_str(),
            static_cast<int>(s.dataSize));
    if ((e = SdbSkipSection(c.fd, s)) != kSdbOk) break;
  }
  if (e != kSdbOk) return e;
  // The input is opened and checked before the first write, so a file that cannot be used leaves
  // the container unchanged. Its size must fit the header's 32-bit field.
  SdbFd in(open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0xFFFFFFFFll) return kSdbOpen;
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  auto size = static_cast<uint32_t>(st.st_size);
  e = WriteSectionHeader(c.fd, tag1, tag2, size, base, true) ? CopyData(in.fd, c.fd, size) : kSdbWrite;
  if (e == kSdbOk && !WriteEndHeader(c.fd, false)) e = kSdbWrite;
  // Cuts off whatever lay behind the old end header and now reaches beyond the new one.
  if (e == kSdbOk && ftruncate(c.fd, lseek(c.fd, 0, SEEK_CUR)) != 0) e = kSdbWrite;
  // The old end header may already be overwritten here, so the container can no longer be taken as
  // whole.
  if (e != kSdbOk) unlink(container);
  return e;
}

// The first error ends the walk, and files extracted before it stay. A second section with the
// same name fails with kSdbOpen, since its file already exists.
int SdbWalk(const char* container, const char* extractDir) {
  if (!container) return kSdbOpen;
  SdbFd c(open(container, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (c.fd < 0) return kSdbOpen;
  SdbFd dir;
  if (extractDir) {
    dir.fd = open(extractDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0) return kSdbOpen;
  }
  int e = SdbReadFileHeader(c.fd);
  while (e == kSdbOk) {
    SdbSection s;
    if ((e = SdbReadSectionHeader(c.fd, &s)) != kSdbOk) break;
    if (s.IsEnd()) return kSdbOk;
    std::string name = NameText(s.name);
    if (extractDir) {
      VeTrace(kTraceCleanup | kTraceNoNewline, " extracting section %s size %d tags %s %s\n", name.c_str(),
              static_cast<int>(s.dataSize), Text4(s.tag1).c_str(), Text4(s.tag2).c_str());
      // Taken from the raw field, because the string in name no longer shows whether a terminator
      // was there.
      std::string safe = SdbSafeName(s.name);
      e = safe.empty() ? kSdbBadSignature : SdbExtractSection(c.fd, s, dir.fd, safe.c_str());
    } else {
      VeTrace(kTraceCleanup | kTraceNoNewline, " skipping section %s size %d tags %s %s\n", name.c_str(),
              static_cast<int>(s.dataSize), Text4(s.tag1).c_str(), Text4(s.tag2).c_str());
      e = SdbSkipSection(c.fd, s);
    }
  }
  return e;
}
