// The owner of the server's profile in orbd: applies the stored profile at
// start, validates, stores and applies every downloaded one, derives the
// location policy (policystylesheet.h) and hands that one text to every
// plug-in, writes the policy events, and answers the profile's serial
// number, version, group and checksum and the current location. One
// recursive profile mutex serialises every operation and every use of the
// profile store.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace orb {

class PluginManager;

class ProfileManager {
 public:
  static ProfileManager* Create(PluginManager* plugins);
  static ProfileManager* GetInstance();
  static void Destroy();

  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;

  bool LoadAndValidateLocalProfile(const std::string& location);
  bool ApplyDownloadedProfile(const std::vector<unsigned char>& profile, bool useDefaultLocation);
  // The caller holds the profile mutex.
  bool ApplyLocationPolicy();
  // The location policy of the stored profile at the current location;
  // false (and logged) when it cannot be made.
  bool ExtractLocationPolicy(std::string& policy);

  std::string GetCurrentLocation();
  std::string GetProfileSerialNumber();
  std::string GetProfileVersion();
  std::string GetProfileGroupPathName();
  std::string GetProfileGroupName();
  std::string GetProfileChecksum();

 private:
  explicit ProfileManager(PluginManager* plugins) : plugins_(plugins) {}
  ~ProfileManager() = default;

  PluginManager* plugins_;
  std::string currentLocation_;
  std::recursive_mutex mutex_;
};

}  // namespace orb
