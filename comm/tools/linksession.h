// What a tool needs to speak to the server of the link settings as the
// engine does: the settings, the data folder's finder and stores, the
// message counter carried from run to run, the extra certificates, and one
// channel to the first listed server. cvetool's link commands and the
// transfer bench open the link through it.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "bexutil/util.h"
#include "comm/channel/channelmanager.h"
#include "comm/http/certprovider.h"
#include "comm/store/pathfinder.h"
#include "comm/store/settingsstore.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/registrationinfo.h"
#include "comm/xml/regresponse.h"

namespace cvetool {

struct LinkSession {
  cve::kolinkInfo::KolinkInfo settings;
  cve::ConfigDataFinder finder{std::string()};
  boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn =
      boost::make_shared<util::SynchronizedNumber<unsigned int>>();
  boost::shared_ptr<cve::SettingsStore> state;
  boost::shared_ptr<http::CertProvider> certificates;
  const cve::kolinkInfo::Server* server = nullptr;

  // Loads the settings file, the counter stored in DATA/state.xml and the
  // certificates; caFile (when not empty) becomes the transport's CA bundle.
  // False when a path is empty; throws when no server is listed.
  bool Open(const std::string& kolink, const std::string& dataDir, const std::string& caFile,
            const std::string& tempDir = std::string());
  // Stores the counter, so the next run goes on from it.
  void SaveCsn();

  template <typename T>
  T Load(const char* name) {
    cve::FileManager<T> file(cve::CreateResolver(finder, cve::ConfigDataFinder::Data, name, ""));
    return file.Exists() ? file.Load(cve::LoadParams(true)) : T();
  }
};

// One channel as the engine opens it, with the stored registration.
struct LinkChannel {
  std::unique_ptr<cve::CommChannelManager> manager;
  boost::shared_ptr<cve::CommChannel> channel;
  cve::registrationInfo::RegistrationInfo request;
  cve::registrationResponseInfo::RegistrationResponseInfo response;

  // timeout 0: the settings' HTTP timeout.
  explicit LinkChannel(LinkSession& link, int timeout = 0);
};

}  // namespace cvetool
