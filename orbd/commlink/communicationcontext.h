// orbd's owner of the link library's communicator: gathers what the
// communicator needs from the daemon (agent information, directories, the
// profile digest store, the command, log and settings providers), makes it,
// and turns the link engine's reports into daemon state: the connection
// state goes to the client manager, a downloaded profile to the profile
// manager.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/communicator/communicator.h"
#include "comm/store/memstores.h"

namespace orb {
class ClientManager;
}

namespace commlink {

// Seconds since 1970 (UTC) of a link engine time text
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (the fraction is dropped); 0 when the
// text does not have that form.
int64_t LinkTimeToSeconds(const std::string& text);

class CommunicationContextImpl {
 public:
  // A null manager, or one without a path provider, leaves the context
  // without a communicator.
  explicit CommunicationContextImpl(orb::ClientManager* manager);
  CommunicationContextImpl(const CommunicationContextImpl&) = delete;
  CommunicationContextImpl& operator=(const CommunicationContextImpl&) = delete;

  boost::shared_ptr<cve::Communicator> communicator() const { return communicator_; }
  boost::shared_ptr<cve::MD5DataStore> profileChecksum() const { return checksum_; }
  const std::string& configDir() const { return configDir_; }

  void GetProfileChecksumCB();
  void ClientStatusCB(bool connected, cve::CommState state, const std::string& lastServer,
                      const std::string& lastTime);
  void NewlyRegisteredCB();
  void LogUploadStatusCB(bool status, bool applicationLogUploaded);
  void ContentStatusCB();
  bool ProfileDownloadCB(bool downloaded, const std::vector<unsigned char>& profile);

 private:
  boost::shared_ptr<cve::Communicator> communicator_;
  boost::shared_ptr<cve::MD5DataStore> checksum_;
  std::string configDir_;
};

class CommunicationContext {
 public:
  explicit CommunicationContext(orb::ClientManager* manager);
  virtual ~CommunicationContext();
  CommunicationContext(const CommunicationContext&) = delete;
  CommunicationContext& operator=(const CommunicationContext&) = delete;

  // Empty when construction did not reach the communicator.
  boost::shared_ptr<cve::Communicator> GetCommunicator();
  // Seeds the profile digest store with the digest of the stored profile.
  void GetProfileChecksumCB();

  CommunicationContextImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<CommunicationContextImpl> impl_;
};

}  // namespace commlink
