/*
 * Keeps the profile sealed on disk and its decrypted form in memory. A load reads the file, opens
 * the container, parses the text and fills a slot; SaveRaw goes the other way and refills the main
 * slot. The two slots, the paths and the keys are file-wide state without a lock here, so callers
 * must serialise their calls. The text and checksum getters only return what a load or save has
 * left in the slot.
 */
#include "orbd/profile/profilestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "bexutil/crypto.h"
#include "bexutil/util.h"
#include "comm/store/exceptions.h"
#include "comm/store/pathfinder.h"
#include "orbd/profile/container.h"
#include "orbd/profile/profilekeys.h"

namespace orb {

// The position is the index into ProfileInfo::log: ReadProfile puts attribute i into log[i].
// Moving a name alone would file its value under another setting.
const std::array<const char*, ProfileInfo::kLogCount> ProfileInfo::kLogAttributes = {
    "MaxSystemLogSize",           "MaxSystemLogDays",
    "MaxSecurityLogSize",         "MaxSecurityLogDays",
    "MaxTrafficLogSize",          "MaxTrafficLogDays",
    "MaxRawTrafficLogSize",       "MaxRawTrafficLogDays",
    "MaxSystemLogDamperIdleTime", "MaxSystemLogDamperPeriod",
    "MaxSecurityLogDamperIdleTime", "MaxSecurityLogDamperPeriod",
    "MaxTrafficLogDamperIdleTime", "MaxTrafficLogDamperPeriod",
    "MaxRawTrafficLogDamperIdleTime", "MaxRawTrafficLogDamperPeriod",
    "EnableAddNewSystemEvent",    "EnableAddNewTrafficEvent",
    "EnableAddNewSecurityEvent",  "EnableAddNewProcessEvent",
    "MaxProcessLogSize",          "MaxProcessLogDays",
    "MaxProcessLogDamperIdleTime", "MaxProcessLogDamperPeriod"};

namespace {

// The fields describe one and the same text; loaded is set last, once they all hold it.
struct Slot {
  bool loaded = false;
  std::string text;
  ProfileInfo info;
  std::string checksum;
};

Slot mainSlot, recoverySlot;
std::string filePath, keyFilePath;
std::optional<ProfileKeys> keys;

// Reads the key file on first use and keeps the result, so a changed file counts only after
// ResetCache. That call also ends the life of the returned reference.
const ProfileKeys& Keys() {
  if (!keys) keys = ProfileKeys::Load(keyFilePath.empty() ? ProfileKeys::kDefaultFile : keyFilePath);
  return *keys;
}

struct ProfileFileFd {
  int fd;
  ~ProfileFileFd() {
    if (fd >= 0) close(fd);
  }
};

// Taken over the plain text, so sealing the same text under another key leaves it unchanged.
std::string Checksum(const std::string& text) {
  crypto::MD5Digest md5;
  return util::BinaryToHex(md5.Digest(text.data(), text.size()));
}

// The exception type steers the caller: IOException means the file could not be read, which
// GetInfo treats as no profile, while CryptException means that something is there but is no
// sealed profile.
std::vector<unsigned char> ReadFile(const std::string& path) {
  ProfileFileFd file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) throw util::IOException();
  struct stat st {};
  if (fstat(file.fd, &st) != 0) throw util::IOException();
  // Anything but a regular file of sensible size is no sealed profile.
  if (!S_ISREG(st.st_mode) || size_t(st.st_size) > ProfileStore::kMaxFileBytes) throw crypto::CryptException();
  std::vector<unsigned char> bytes(size_t(st.st_size));
  size_t done = 0;
  // read may deliver less than asked: for 200 bytes, 120 and then 80 bring done to 200. A return
  // of 0 means the file shrank after fstat, and the resize drops the unfilled tail.
  while (done < bytes.size()) {
    const ssize_t got = read(file.fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw util::IOException();
    if (got == 0) break;
    done += size_t(got);
  }
  bytes.resize(done);
  return bytes;
}

ProfileInfo Bind(const std::string& text) {
  util::XMLStream stream(text.data(), text.size(), util::GetDefaultXMLErrorHandler());
  ProfileInfo info;
  ProfileStore::ReadProfile(stream.GetDoc(), info);
  return info;
}

// A loaded slot is not read again before ResetCache. Everything that can fail runs on locals
// first, so an exception leaves the slot unloaded and the next call tries again.
void LoadInto(Slot& slot, const std::vector<unsigned char>& key) {
  if (slot.loaded) return;
  const std::vector<unsigned char> sealed = ReadFile(ProfileStore::GetPath());
  std::string text;
  if (!DecryptProfileData(key.data(), unsigned(key.size()), sealed, text)) throw crypto::CryptException();
  ProfileInfo info = Bind(text);
  std::string checksum = Checksum(text);
  slot.checksum = std::move(checksum);
  slot.info = std::move(info);
  slot.text = std::move(text);
  slot.loaded = true;
}

void BindText(const util::XMLNode& element, const char* attribute, ProfileField<std::string>& field) {
  if (element.FindAttribute(attribute, field.value)) field.present = true;
}

// Writes the bytes to a new 0600 file beside path, flushes it and renames it
// over path; the old file stays whole until the rename.
void WriteWhole(const std::string& path, const std::vector<unsigned char>& bytes) {
  const size_t slash = path.rfind('/');
  // "/a/b.dat" gives "/a", "/b.dat" gives "/" and "b.dat" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string temp = path + ".XXXXXX";
  ProfileFileFd file{mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) throw util::IOException();
  bool ok = fchmod(file.fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t put = write(file.fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure, otherwise the loop could repeat forever.
    ok = put > 0;
    if (ok) done += size_t(put);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(file.fd) == 0;
  // close stands before the && so that it runs after a failure too. Setting fd to -1 then keeps
  // the destructor from closing that number again.
  ok = close(file.fd) == 0 && ok;
  file.fd = -1;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    throw util::IOException();
  }
  // Flushing the directory makes the rename itself durable. Its result is ignored because the new
  // file is already in place.
  ProfileFileFd directory{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd >= 0) fsync(directory.fd);
}

}  // namespace

std::string ProfileStore::GetPath() {
  if (filePath.empty()) filePath = cve::ConfigDataFinder::GetDefaultPathForUnix(cve::ConfigDataFinder::Data, "serdef.dat", "");
  return filePath;
}

// The cached slots and keys belong to the old paths and must go with them. An empty string selects
// the default path again.
void ProfileStore::SetPaths(const std::string& file, const std::string& keyFile) {
  filePath = file;
  keyFilePath = keyFile;
  ResetCache();
}

void ProfileStore::ResetCache() {
  mainSlot = Slot();
  recoverySlot = Slot();
  keys.reset();
}

void ProfileStore::Load() { LoadInto(mainSlot, Keys().profileKey); }

void ProfileStore::LoadWithRecoveryKey() { LoadInto(recoverySlot, Keys().recoveryKey); }

// Only IOException becomes an empty info; other exceptions pass through, and the manager's
// start-up relies on them to try the recovery key.
ProfileInfo ProfileStore::GetInfo() {
  try {
    Load();
  } catch (const util::IOException&) {
    return ProfileInfo();
  }
  return mainSlot.info;
}

std::string ProfileStore::GetText() { return mainSlot.text; }
std::string ProfileStore::GetChecksum() { return mainSlot.checksum; }
std::string ProfileStore::GetRecoveryText() { return recoverySlot.text; }

// Parsing comes first, so a text without a Profile root never replaces the stored file. The slot
// changes only after the write has succeeded, which keeps memory and disk in step when a step
// throws.
void ProfileStore::SaveRaw(const std::string& text) {
  ProfileInfo info = Bind(text);
  const std::vector<unsigned char>& key = Keys().profileKey;
  std::vector<unsigned char> sealed;
  if (!EncryptProfileData(key.data(), unsigned(key.size()), text, sealed)) throw crypto::CryptException();
  WriteWhole(GetPath(), sealed);
  mainSlot.checksum = Checksum(text);
  mainSlot.info = std::move(info);
  mainSlot.text = text;
  mainSlot.loaded = true;
}

// Only the root name is mandatory. Missing children and attributes keep their defaults, and the
// present flags tell such a default from a value that was read.
void ProfileStore::ReadProfile(const util::XMLDoc& doc, ProfileInfo& info) {
  const util::XMLNode root = doc.GetRoot();
  if (!root || root.GetName() != "Profile") throw util::XMLRootNodeMismatchException();
  BindText(root, "NameSpace", info.nameSpace);
  if (util::XMLNode node = root.GetChild("SerialNumber")) {
    info.serialNumber.value = node.GetTextContent();
    info.serialNumber.present = true;
  }
  if (util::XMLNode node = root.GetChild("GroupInfo")) {
    BindText(node, "Name", info.groupName);
    BindText(node, "Path", info.groupPath);
    BindText(node, "Description", info.groupDescription);
    info.groupInfoPresent = true;
  }
  if (util::XMLNode node = root.GetChild("Version")) {
    info.version.value = node.GetTextContent();
    info.version.present = true;
  }
  if (util::XMLNode node = root.GetChild("Log")) {
    for (size_t i = 0; i < ProfileInfo::kLogCount; ++i) {
      if (!node.AttributeExists(ProfileInfo::kLogAttributes[i])) continue;
      info.log[i].value = node.GetIntegerAttribute(ProfileInfo::kLogAttributes[i]);
      info.log[i].present = true;
    }
    // Set for a Log element even when it has none of the known attributes.
    info.logPresent = true;
  }
  // The manager takes this text as the current location, and the stylesheet compares it with the
  // Name of the Location elements.
  if (util::XMLNode node = root.GetChild("DefaultLocation")) {
    info.defaultLocation.value = node.GetTextContent();
    info.defaultLocation.present = true;
  }
}

}  // namespace orb
