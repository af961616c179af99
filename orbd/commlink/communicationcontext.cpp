/*
 * Builds the link library's communicator from the daemon's paths, product texts and providers, and
 * receives its callbacks. The constructor creates the digest store and providers first, then the
 * communicator that shares them, and last registers listeners that forward to the methods below.
 * Connection reports go on to the client manager and downloaded profiles to the profile manager,
 * while the other callbacks only write to the log. GetProfileChecksumCB works the other way,
 * putting the stored profile's digest into the store that the communicator already holds.
 * CommunicationContext is a thin owner around this implementation.
 */
#include "orbd/commlink/communicationcontext.h"

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "bexutil/util.h"
#include "comm/store/exceptions.h"
#include "orbd/commlink/commandprovider.h"
#include "orbd/commlink/settingsprovider.h"
#include "orbd/core/clientmanager.h"
#include "orbd/core/orblog.h"
#include "orbd/logs/clientlogprovider.h"
#include "orbd/profile/profilemanager.h"

namespace commlink {

namespace {

const char kContextCategory[] = "orb.CommunicationContext";

void CtxDebug(const std::string& text) { orb::log::Debug(kContextCategory, text); }
void CtxError(const std::string& text) { orb::log::Error(kContextCategory, text); }

// A product text read as the daemon's C interface hands it out: into a
// zero-filled 256-byte buffer with a length of 255.
template <typename Getter>
std::string ProductText(Getter get) {
  char buffer[256] = {};
  get(buffer, 255);
  // Ends the text even if the getter filled its 255 bytes without a terminator. A getter that
  // writes nothing gives an empty string.
  buffer[255] = '\0';
  return std::string(buffer);
}

}  // namespace

// For example, "1970-01-01T00:01:05.250Z" parses up to ".250Z", the digits are skipped, "Z"
// remains and the result is 65.
int64_t LinkTimeToSeconds(const std::string& text) {
  // The link engine writes ISO 8601 with a fraction of a second; older
  // texts have none. Either way the fraction is dropped.
  struct tm parts {};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (!rest) return 0;
  if (*rest == '.') {
    ++rest;
    // A dot needs at least one digit after it, so "05.Z" is refused.
    if (*rest < '0' || *rest > '9') return 0;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  // Compares the whole remainder: a numeric offset such as "+01:00", a missing Z or trailing text
  // gives 0.
  if (strcmp(rest, "Z") != 0) return 0;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  const time_t seconds = timegm(&parts);
  // timegm returns -1 both on failure and for the last second of 1969; either becomes 0.
  return seconds == time_t(-1) ? 0 : int64_t(seconds);
}

// Returns early without paths, leaving communicator_ and checksum_ empty, so later code must test
// them. A null manager takes the same way out and is not dereferenced further down.
CommunicationContextImpl::CommunicationContextImpl(orb::ClientManager* manager) {
  CtxDebug("CommunicationContextImpl()");
  IPathProvider* paths = manager ? manager->GetPathProvider() : nullptr;
  if (!paths) {
    CtxError("Failed to get the IPathProvider object.");
    return;
  }
  try {
    // Index 0 is the configuration directory and index 1 the data directory, under which Log and
    // Temp are placed.
    const std::string configDir = paths->GetPath(0);
    const std::string dataDir = paths->GetPath(1);
    cve::PathSetting directories;
    directories.configDir = configDir;
    directories.dataDir = dataDir;
    directories.logDir = dataDir + "/Log";
    directories.tempDir = dataDir + "/Temp";
    if (!configDir.empty()) configDir_ = configDir;

    const std::string reserved =
        ProductText([manager](char* b, int n) { manager->GetReservedProductInfo(b, n); });
    const std::string version = ProductText([manager](char* b, int n) { manager->GetProductVersion(b, n); });
    const std::string hardwareId = util::HardwareInfo::GetHardwareID();
    const cve::AgentInfo agent(manager->GetAgentType(), {}, reserved, version, hardwareId, "", "", "", "");

    // Starts with an empty digest. The member and the communicator share this one object, so a
    // digest set later through checksum_ is seen by the communicator without passing it again.
    checksum_ = boost::make_shared<cve::MD5DataStore>(std::vector<unsigned char>());
    auto commands = boost::make_shared<ClientCommandProvider>();
    auto logs = boost::make_shared<ClientLogProvider>();
    auto settings = boost::make_shared<ClientSettingsProvider>();
    communicator_ = boost::make_shared<cve::Communicator>(agent, checksum_, commands, logs, settings, directories);

    // The listeners capture a bare this, so the context must stay alive for as long as the
    // communicator can call them. Arguments left unnamed in the lambdas are dropped.
    cve::CommListeners listeners;
    listeners.statusListener = [this](bool connected, cve::CommState state, const std::string& server,
                                      const std::string& time, int, const std::string&, unsigned int,
                                      unsigned int) { ClientStatusCB(connected, state, server, time); };
    listeners.registrationListener = [this](bool) { NewlyRegisteredCB(); };
    listeners.logUploadStatusListener = [this](bool status, bool application) {
      LogUploadStatusCB(status, application);
    };
    listeners.contentStatusListener = [this](cve::TFContentItem*, bool, bool, unsigned long long,
                                             cve::TFFailedItem*) { ContentStatusCB(); };
    // Unlike the other listeners, this one returns a value: the link engine learns whether the
    // profile was applied.
    listeners.profileDownloadListener = [this](bool downloaded, const std::vector<unsigned char>& profile) {
      return ProfileDownloadCB(downloaded, profile);
    };
    communicator_->AddCommunicatorListener(listeners);
  } catch (const std::exception& e) {
    // Standard exceptions stop here and the object still comes into being. After a failure before
    // the communicator was made, the empty pointer is what tells the owner.
    CtxDebug(std::string("Failed to initialize the Client context with exception: ") + e.what());
  }
}

void CommunicationContextImpl::GetProfileChecksumCB() {
  orb::ProfileManager* profiles = orb::ProfileManager::GetInstance();
  if (!profiles) {
    CtxError("Bad ProfileManager instance!");
    return;
  }
  const std::string hex = profiles->GetProfileChecksum();
  // With no stored digest, or no store because the constructor returned early, the present digest
  // is left alone.
  if (hex.empty() || !checksum_) return;
  try {
    // Conversion runs first, so a malformed text throws before SetMD5 and the old digest stays.
    checksum_->SetMD5(util::HexToBinary(hex));
  } catch (const util::ConversionException&) {
    CtxError("Failed to convert profile MD5 from string!");
  }
}

// The connected flag only reaches the log; the client manager gets the server, the numeric state
// and the time.
void CommunicationContextImpl::ClientStatusCB(bool connected, cve::CommState state, const std::string& lastServer,
                                              const std::string& lastTime) {
  CtxDebug(std::string("Client Status connected:") + (connected ? "1" : "0") +
           "  state:" + std::to_string(int(state)) + " lastServer: " + lastServer + "  lastTime: " + lastTime);
  orb::ClientManager* client = orb::ClientManager::GetInstance();
  if (!client) {
    CtxError("CommunicationContextImpl, Bad ClientManager instance!");
    return;
  }
  // A time text of another form arrives here as 0, and the state is updated all the same.
  client->UpdateConnectionState(lastServer, int(state), int(LinkTimeToSeconds(lastTime)));
  CtxDebug("Updated connection status successfully");
}

void CommunicationContextImpl::NewlyRegisteredCB() { CtxDebug("Client is newly registered:"); }

void CommunicationContextImpl::LogUploadStatusCB(bool status, bool applicationLogUploaded) {
  CtxDebug(std::string("LogUploadStatus callback status= ") + (status ? "1" : "0") +
           " Application log uploaded = " + (applicationLogUploaded ? "1" : "0"));
}

void CommunicationContextImpl::ContentStatusCB() { CtxDebug("ContentStatusCB"); }

// True only when the profile manager accepted the profile. A failed download, a missing manager, a
// refusal and a standard exception all answer false.
bool CommunicationContextImpl::ProfileDownloadCB(bool downloaded, const std::vector<unsigned char>& profile) {
  CtxDebug("ProfileDownload Callback");
  try {
    if (!downloaded) {
      CtxError("Unable to download the profile!");
      return false;
    }
    CtxError("ProfileDownload Callback applying new profile");
    orb::ProfileManager* profiles = orb::ProfileManager::GetInstance();
    if (!profiles) {
      CtxError("Bad ProfileManager instance!");
      return false;
    }
    if (profiles->ApplyDownloadedProfile(profile, true)) {
      CtxDebug("ProfileDownload Callback successfully applied new profile!");
      return true;
    }
    CtxError("Failed to apply profile!");
  } catch (const std::exception& e) {
    CtxError(std::string("Exception occured in Profile Download Callback: ") + e.what());
  }
  return false;
}

CommunicationContext::CommunicationContext(orb::ClientManager* manager)
    : impl_(std::make_unique<CommunicationContextImpl>(manager)) {}

CommunicationContext::~CommunicationContext() = default;

// Hands out shared ownership, or an empty pointer that the caller must test for.
boost::shared_ptr<cve::Communicator> CommunicationContext::GetCommunicator() { return impl_->communicator(); }

void CommunicationContext::GetProfileChecksumCB() { impl_->GetProfileChecksumCB(); }

}  // namespace commlink
