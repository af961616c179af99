/*
 * Supplies the two store keys, starting from built-in values and replacing them with those of a
 * key file that passes the ownership and mode checks. Load opens the file first and checks the
 * open descriptor, so the file examined is the file read. Parsing works on a copy of the defaults,
 * which is returned only when no line was refused.
 */
#include "orbd/profile/profilekeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "bexutil/util.h"
#include "comm/store/exceptions.h"
#include "orbd/core/orblog.h"

namespace orb {

namespace {

constexpr char kProfileKeysCategory[] = "orb.ProfileStore";
constexpr char kDefaultProfileKey[] = "5e17c2a93d84f06b21d79c48e30ab672";
constexpr char kDefaultRecoveryKey[] = "c4a1f07e3b9d52e8176fa0c3d94b28e50f6d83a7e21c59b47a3e0d96c1f285b3";
// 32 digits plus the terminating NUL make 33, and 64 plus one make 65, which fixes the keys at 16
// and 32 bytes.
static_assert(sizeof kDefaultProfileKey == 33 && sizeof kDefaultRecoveryKey == 65);
constexpr off_t kMaxFileBytes = 4096;

struct KeyFileFd {
  int fd;
  ~KeyFileFd() {
    if (fd >= 0) close(fd);
  }
};

// Decodes into a temporary, so key is untouched when the digits do not convert or the byte count
// differs.
bool ReadKey(const std::string& value, size_t bytes, std::vector<unsigned char>& key) {
  try {
    std::vector<unsigned char> parsed = util::HexToBinary(value);
    if (parsed.size() != bytes) return false;
    key = std::move(parsed);
    return true;
  } catch (const util::ConversionException&) {
    return false;
  }
}

}  // namespace

ProfileKeys ProfileKeys::Defaults() {
  return {util::HexToBinary(kDefaultProfileKey), util::HexToBinary(kDefaultRecoveryKey)};
}

ProfileKeys ProfileKeys::Load(const std::string& path) {
  ProfileKeys keys = Defaults();
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO.
  KeyFileFd file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno != ENOENT) log::Error(kProfileKeysCategory, "Profile key file " + path + " not opened: " + strerror(errno));
    return keys;
  }
  struct stat st {};
  // Mode 0600 gives 0 under the mask 077 and passes; 0640 gives 040 and is refused. A file above
  // 4096 bytes is refused with the same message.
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0 ||
      st.st_size > kMaxFileBytes) {
    log::Error(kProfileKeysCategory, "Profile key file " + path +
                              " refused: it must be a regular file of root that nobody else can read or write");
    return keys;
  }
  std::string text(size_t(st.st_size), '\0');
  const ssize_t got = read(file.fd, text.data(), text.size());
  if (got < 0) {
    log::Error(kProfileKeysCategory, "Profile key file " + path + " not read: " + strerror(errno));
    return keys;
  }
  text.resize(size_t(got));
  ProfileKeys read = keys;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Without '=' the whole line is the name and the value is empty. Nothing is trimmed, so
    // "ProfileKey =" is an unknown name and causes the file to be refused.
    const size_t eq = line.find('=');
    const std::string name = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    bool ok = false;
    if (name == "ProfileKey") ok = ReadKey(value, 16, read.profileKey);
    else if (name == "RecoveryKey") ok = ReadKey(value, 32, read.recoveryKey);
    if (!ok) {
      log::Error(kProfileKeysCategory, "Profile key file " + path + " refused: a line is not a valid key");
      return keys;
    }
  }
  return read;
}

}  // namespace orb
