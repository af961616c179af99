/*
 * Answers from the ProfileManager singleton, looked up again at each call, so the answer follows
 * whichever manager exists at that moment.
 */
#include "orbd/commlink/settingsprovider.h"

#include "orbd/core/orblog.h"
#include "orbd/profile/profilemanager.h"

namespace commlink {

namespace {
const char kSettingsProviderCategory[] = "orb.ClientSettingsProvider";
}

std::string ClientSettingsProvider::GetCurrentGroup() {
  orb::log::Debug(kSettingsProviderCategory, "GetCurrentGroup()");
  orb::ProfileManager* profiles = orb::ProfileManager::GetInstance();
  // The communicator is made at start step 6, the profile manager at step 16; a question in
  // between gets an empty group.
  if (!profiles) {
    orb::log::Error(kSettingsProviderCategory, "GetCurrentGroup, Bad ProfileManager instance!");
    return std::string();
  }
  const std::string group = profiles->GetProfileGroupPathName();
  orb::log::Debug(kSettingsProviderCategory, "CurrentGroup = " + group);
  return group;
}

}  // namespace commlink
