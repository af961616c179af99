/*
 * Carries a profile from its arrival or from the store to the plug-ins. Both entry points, one for
 * the stored and one for a downloaded profile, settle the current location and then call
 * ApplyLocationPolicy, which gets the transformed text from ExtractLocationPolicy and offers it to
 * the plug-ins in index order. The mutex is recursive because these methods lock it again while
 * their caller holds it. Failures end as log lines, events and a false or empty result.
 */
#include "orbd/profile/profilemanager.h"

#include <exception>

#include "bexutil/xmlhelper.h"
#include "comm/store/exceptions.h"
#include "orbd/core/orblog.h"
#include "orbd/ipc/ipcmanager.h"
#include "orbd/logs/kologmanager.h"
#include "orbd/plugins/pluginmanager.h"
#include "orbd/profile/policystylesheet.h"
#include "orbd/profile/profilestore.h"

namespace orb {

namespace {

constexpr char kProfileManagerCategory[] = "orb.ProfileManager";

constexpr uint32_t kReceivedEvent = 0x12070306;
constexpr uint32_t kLocationEvent = 0x1207020E;
constexpr uint32_t kAppliedEvent = 0x12070307;
constexpr uint32_t kNotAppliedEvent = 0x12070308;
constexpr uint32_t kStartPolicyEvent = 0x12070203;

ProfileManager* profileManagerInstance = nullptr;

// An empty serial, as from a profile without a SerialNumber element, selects the sentence without
// a number.
void ReceivedEvent(const std::string& serial) {
  KoLogManager::WriteOrbEvent(kReceivedEvent, 0,
                              serial.empty() ? "Received a new policy from Korvalis Bexguard Manager."
                                             : "Received a new policy with serial number " + serial +
                                                   " from Korvalis Bexguard Manager.");
}

void AppliedEvent(const std::string& serial) {
  KoLogManager::WriteOrbEvent(kAppliedEvent, 0,
                              serial.empty() ? "Applied new policy from Korvalis Bexguard Manager successfully."
                                             : "Applied new policy with serial number " + serial + " successfully.");
}

void NotAppliedEvent() {
  KoLogManager::WriteOrbEvent(kNotAppliedEvent, 2,
                              "Korvalis Management Client cannot apply the policy from Korvalis Bexguard Manager.");
}

}  // namespace

// The first call fixes the plug-in manager; while that instance exists, later calls return it and
// ignore their argument.
ProfileManager* ProfileManager::Create(PluginManager* plugins) {
  if (!profileManagerInstance) profileManagerInstance = new ProfileManager(plugins);
  return profileManagerInstance;
}

ProfileManager* ProfileManager::GetInstance() { return profileManagerInstance; }

// Clearing the pointer makes GetInstance return null and lets a later Create build a new instance.
void ProfileManager::Destroy() {
  delete profileManagerInstance;
  profileManagerInstance = nullptr;
}

bool ProfileManager::ExtractLocationPolicy(std::string& policy) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  try {
    std::string text;
    try {
      // GetText returns only what the slot holds, so Load must run first. If the file cannot be
      // read, text stays empty and still goes to the transformation, whose result decides.
      ProfileStore::Load();
      text = ProfileStore::GetText();
    } catch (const util::IOException&) {
    }
    std::string reason;
    if (!util::XmlHelper::Transform(text, PolicyStylesheet(), {{kLocationParameter, currentLocation_}}, policy,
                                    &reason)) {
      log::Error(kProfileManagerCategory, "failed to applyxslt for policy.");
      log::Debug(kProfileManagerCategory, "XSLT: " + reason);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    log::Error(kProfileManagerCategory, std::string("Extract location policy failed with error: ") + e.what());
    return false;
  }
}

bool ProfileManager::ApplyLocationPolicy() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  std::string policy;
  // When the policy cannot be made, no plug-in is called and they keep what they had.
  if (!ExtractLocationPolicy(policy)) return false;
  bool all = true;
  // With no plug-in manager or no plug-ins the loop is skipped and the result is true.
  const int count = plugins_ ? plugins_->GetPluginCount() : 0;
  for (int i = 0; i < count; ++i) {
    IPlugin* plugin = plugins_->GetPluginInterface(unsigned(i));
    bool accepted = false;
    try {
      // A null plug-in counts as a refusal. If the second of three refuses, the third still gets
      // the policy and the method returns false.
      accepted = plugin && plugin->ApplyPolicy(policy.c_str());
    } catch (...) {
      // A plug-in's failure must not keep the policy from the others.
      log::Error(kProfileManagerCategory, "Unknown exception from plugin " + std::to_string(i) + " applying the policy");
    }
    if (!accepted) {
      all = false;
      log::Error(kProfileManagerCategory, "Fail to apply policy to plugin: " + std::to_string(i));
    }
  }
  return all;
}

// Applies the stored profile, first trying the recovery key if the profile cannot be opened or
// parsed. The location argument only decides whether the profile's default location is taken.
bool ProfileManager::LoadAndValidateLocalProfile(const std::string& location) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  try {
    ProfileInfo info;
    try {
      // An unreadable file does not throw here, because GetInfo answers it with an empty
      // ProfileInfo. An exception therefore means that a file was there but did not yield a
      // profile under the profile key.
      info = ProfileStore::GetInfo();
    } catch (const std::exception& e) {
      log::Debug(kProfileManagerCategory, std::string("Checking recovery key due to: ") + e.what());
      std::string recovered;
      try {
        ProfileStore::LoadWithRecoveryKey();
        recovered = ProfileStore::GetRecoveryText();
      } catch (const util::IOException&) {
      }
      // SaveRaw seals the recovered text under the profile key and fills the main slot, so the
      // next GetInfo is answered from memory. If it throws, the outer handler reports the failure.
      ProfileStore::SaveRaw(recovered);
      info = ProfileStore::GetInfo();
    }
    std::string checksum;
    try {
      ProfileStore::Load();
      checksum = ProfileStore::GetChecksum();
    } catch (const util::IOException&) {
    }
    // A loaded text has a digest even when it is empty, so an empty checksum means nothing could
    // be read. Having no profile yet counts as success, and no plug-in is called.
    if (checksum.empty()) {
      log::Debug(kProfileManagerCategory, "The local profile is empty.");
      return true;
    }
    if (location.empty()) currentLocation_ = info.defaultLocation.value;
    const bool applied = ApplyLocationPolicy();
    if (!applied) KoLogManager::WriteOrbEvent(kStartPolicyEvent, 2, "Manager cannot create target policy");
    return applied;
  } catch (const std::exception& e) {
    log::Error(kProfileManagerCategory, std::string("Load and validate local profile failed with error: ") + e.what());
    KoLogManager::WriteOrbEvent(kStartPolicyEvent, 2, "Manager cannot load client policy");
    return false;
  }
}

// Stores the profile before applying it, so a refusal by a plug-in leaves the new profile in the
// store. A profile that SaveRaw rejects leaves the old one there.
bool ProfileManager::ApplyDownloadedProfile(const std::vector<unsigned char>& profile, bool useDefaultLocation) {
  bool applied = false;
  try {
    // The lock ends with the try block, so NotifyPolicyChanged below runs after this call has
    // released it.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    ProfileStore::SaveRaw(std::string(profile.begin(), profile.end()));
    const ProfileInfo info = ProfileStore::GetInfo();
    ReceivedEvent(info.serialNumber.value);
    KoLogManager::SetLogLimits(info.log[ProfileInfo::MaxSystemLogSize].value,
                               info.log[ProfileInfo::MaxSystemLogDays].value,
                               info.log[ProfileInfo::MaxSecurityLogSize].value,
                               info.log[ProfileInfo::MaxSecurityLogDays].value);
    // The old name is kept so that the location event is written only when the name really
    // changes; without useDefaultLocation it stays the same.
    const std::string previous = currentLocation_;
    if (useDefaultLocation) currentLocation_ = info.defaultLocation.value;
    if (currentLocation_ != previous)
      KoLogManager::WriteOrbEvent(kLocationEvent, 0, "Location has been changed to " + currentLocation_ + ".");
    applied = ApplyLocationPolicy();
    if (applied)
      AppliedEvent(info.serialNumber.value);
    else
      NotAppliedEvent();
  } catch (const std::exception& e) {
    log::Error(kProfileManagerCategory, std::string("Validate and save new downloaded profile failed with error: ") + e.what());
    NotAppliedEvent();
    return false;
  }
  // Reached even when a plug-in refused the policy, since the stored profile has changed by then.
  // The exception path returns earlier and sends no notification.
  if (OrbIPCManager* ipc = OrbIPCManager::GetInstance()) ipc->NotifyPolicyChanged();
  return applied;
}

std::string ProfileManager::GetCurrentLocation() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return currentLocation_;
}

namespace {

// Shared body of the four getters below: take picks one field from the info while the mutex is
// held. An unreadable file yields the field of an empty ProfileInfo without a log line; another
// failure is logged under prefix and gives "".
template <class Take>
std::string Accessor(std::recursive_mutex& mutex, const char* prefix, Take take) {
  std::lock_guard<std::recursive_mutex> hold(mutex);
  try {
    return take(ProfileStore::GetInfo());
  } catch (const std::exception& e) {
    log::Error(kProfileManagerCategory, std::string(prefix) + e.what());
    return "";
  }
}

}  // namespace

std::string ProfileManager::GetProfileSerialNumber() {
  return Accessor(mutex_, "Get profile serial number failed with error: ",
                  [](const ProfileInfo& info) { return info.serialNumber.value; });
}

std::string ProfileManager::GetProfileVersion() {
  return Accessor(mutex_, "Get profile version failed with error: ",
                  [](const ProfileInfo& info) { return info.version.value; });
}

std::string ProfileManager::GetProfileGroupPathName() {
  return Accessor(mutex_, "Get profile group path name failed with error: ",
                  [](const ProfileInfo& info) { return info.groupPath.value; });
}

std::string ProfileManager::GetProfileGroupName() {
  return Accessor(mutex_, "Get profile group name failed with error: ",
                  [](const ProfileInfo& info) { return info.groupName.value; });
}

// The checksum is kept beside ProfileInfo, not in it, so this getter loads the store itself. The
// IOException handler stands first, so that an unreadable file gives "" without an error line.
std::string ProfileManager::GetProfileChecksum() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  try {
    ProfileStore::Load();
    return ProfileStore::GetChecksum();
  } catch (const util::IOException&) {
    return "";
  } catch (const std::exception& e) {
    log::Error(kProfileManagerCategory, std::string("Get profile checksum failed with error: ") + e.what());
    return "";
  }
}

}  // namespace orb
