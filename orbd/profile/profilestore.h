// The profile store: the server's profile sealed in "serdef.dat" of the data
// directory (container.h), its head elements bound into ProfileInfo, its
// checksum (hexadecimal MD5 of the text), and a process-wide cache of text,
// record and checksum filled by the first successful read and replaced by
// every save. Not locked: the profile manager calls it only under its
// profile mutex.
//
// A save never leaves the file half-written: the sealed bytes go to a new
// file beside it (0600), are flushed to disk and then renamed over it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bexutil/xml.h"

namespace orb {

template <class T>
struct ProfileField {
  T value{};
  bool present = false;
};

struct ProfileInfo {
  static constexpr size_t kLogCount = 24;
  static const std::array<const char*, kLogCount> kLogAttributes;
  enum LogIndex { MaxSystemLogSize = 0, MaxSystemLogDays = 1, MaxSecurityLogSize = 2, MaxSecurityLogDays = 3 };

  ProfileField<std::string> nameSpace;
  ProfileField<std::string> serialNumber;
  bool groupInfoPresent = false;
  ProfileField<std::string> groupName;
  ProfileField<std::string> groupPath;
  ProfileField<std::string> groupDescription;
  ProfileField<std::string> version;
  bool logPresent = false;
  std::array<ProfileField<int32_t>, kLogCount> log{};
  ProfileField<std::string> defaultLocation;
};

class ProfileStore {
 public:
  // Raise util::IOException (file not opened), crypto::CryptException
  // (unsealing failed), util::XMLRootNodeMismatchException and the XML
  // layer's errors; the slot changes only on success.
  static void Load();
  static void LoadWithRecoveryKey();
  // The main slot's record; an empty record when the file is missing or
  // unreadable (IOException); other errors pass.
  static ProfileInfo GetInfo();
  static std::string GetText();
  static std::string GetChecksum();
  static std::string GetRecoveryText();
  // Validates, seals under the profile key and writes the text, then
  // replaces the main slot. Nothing is touched when the text is invalid.
  static void SaveRaw(const std::string& text);
  // Root must be "Profile" exactly (util::XMLRootNodeMismatchException).
  static void ReadProfile(const util::XMLDoc& doc, ProfileInfo& info);

  static std::string GetPath();
  // Tests and tools: other file and key-file paths; forgets the cache.
  static void SetPaths(const std::string& file, const std::string& keyFile);
  // Forgets both slots and the keys (the next read goes to the files).
  static void ResetCache();

  // The largest sealed file read.
  static constexpr size_t kMaxFileBytes = 16u << 20;
};

}  // namespace orb
