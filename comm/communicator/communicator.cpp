/*
 * Assembles the communication engine with its stores and managers, and passes the public calls on
 * to it. The three Communicator constructors fill one Parts structure, from which CommunicatorImpl
 * builds the objects, the engine last because it receives the others. One counter object is shared
 * between this layer and the engine, and its value is read from the settings store at construction
 * and again at Start. Start and Stop are serialized by a mutex and tracked by a flag, while the
 * other calls go straight through. Op-state providers, which are plain callbacks, are wrapped in a
 * collector object before they are registered.
 */
#include "comm/communicator/communicator.h"

#include <strings.h>

#include <boost/make_shared.hpp>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/log.h"
#include "comm/store/settingsstore.h"

namespace cve {

namespace {

log4cpp::Category& CommunicatorLog() {
  static log4cpp::Category& category = logline::Category("cve.Communicator");
  return category;
}

// Adapts a provider callback to the collector interface: the callback gives the text, and the file
// manager stores it under the provider's name.
class OpstateProxy final : public OpstateCollector {
 public:
  OpstateProxy(const ConfigDataFinder& finder, const std::string& name, const Communicator::OpstateProvider& provider,
               const std::string& fileName)
      : finder_(finder),
        name_(name),
        provider_(provider),
        fileManager_(boost::make_shared<OpstateFileManagerImplementation>(finder_, name_, fileName)) {}
  void Collect(const CVEContext& context) override {
    const std::string text = provider_(context);
    // An empty text is reported by exception before Save, so the op-state saved earlier is not
    // overwritten with nothing.
    if (text.empty()) throw std::invalid_argument("Empty opstate string returned from provider. Could be no diff.");
    fileManager_->Save(OpstateFileManager::CurrentOpstate,
                       SimpleOpstate(name_, reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<uint32_t>(text.size())));
  }
  boost::shared_ptr<OpstateFileManager> GetFileManager() override { return fileManager_; }

 private:
  ConfigDataFinder finder_;
  std::string name_;
  Communicator::OpstateProvider provider_;
  boost::shared_ptr<OpstateFileManagerImplementation> fileManager_;
};

}  // namespace

// The name is kept when the file name itself ends in ".xml": "av.XML" stays "av.XML". Otherwise
// the suffix is added, so "state" gives "stateopstate.xml", and provider "AV" without a file name
// gives "AVopstate.xml". A provider name ending in ".xml" does not count, since the first test
// looks at fileName: "x.xml" alone gives "x.xmlopstate.xml".
std::string OpstateFileName(const std::string& providerName, const std::string& fileName) {
  std::string chosen = fileName.empty() ? providerName : fileName;
  if (fileName.size() > 3 && chosen.size() >= 4 && strcasecmp(chosen.c_str() + chosen.size() - 4, ".xml") == 0)
    return chosen;
  return chosen + "opstate.xml";
}

class CommunicatorImpl {
 public:
  // The constructors of Communicator fill this by position in a braced list, with {} for what they
  // do not offer. A field that is added, removed or moved here needs the same change in all three
  // lists.
  struct Parts {
    boost::shared_ptr<CommandProvider> commands;
    boost::shared_ptr<LogProvider> logs;
    boost::shared_ptr<SettingsProvider> settings;
    boost::shared_ptr<http::OSCertProvider> osCertificates;
    // Empty means that CommunicatorImpl creates its own OpstateManager.
    boost::shared_ptr<BaseOpstateManager> externalOpstate;
    // The full provider set's further providers (any may be empty).
    boost::shared_ptr<TFProvider> tf;
    boost::shared_ptr<UpgradeProvider> upgrade;
    boost::shared_ptr<OmtProvider> omt;
    boost::shared_ptr<UserInfoProvider> userInfo;
    boost::shared_ptr<NetworkInfoProvider> network;
    boost::shared_ptr<IDSHandler> ids;
    boost::shared_ptr<HardwareIDProvider> hardware;
    boost::shared_ptr<LockdownFilesHandler> lockdown;
  };

  CommunicatorImpl(const AgentInfo& agent, boost::shared_ptr<DataStore> profile, const Parts& parts,
                   const PathSetting& paths)
      : paths_(paths),
        finder_(paths_),
        csn_(boost::make_shared<util::SynchronizedNumber<unsigned int>>()),
        uploads_(boost::make_shared<BinaryUploadManager>(finder_, false)) {
    if (parts.externalOpstate) {
      // The cast shares ownership with the caller's pointer, so the caller and the engine work on
      // the same manager. It yields an empty pointer for another class.
      opstate_ = boost::dynamic_pointer_cast<OpstateManager>(parts.externalOpstate);
      // A manager of another class would stay empty for good: refuse it.
      if (!opstate_) {
        KOR_LINK_LOG(CommunicatorLog(), ERROR, "The op-state manager given is not an OpstateManager");
        throw util::IllegalArgumentException();
      }
    } else {
      opstate_ = boost::make_shared<OpstateManager>(BaseOpstatePosterFactory());
    }
    profile_ = std::move(profile);
    // The state file lies in the data directory and also backs the settings store, from which the
    // sequence number is read. The configuration file has a directory of its own.
    state_ = boost::make_shared<FileDataStore>(CreateResolver(finder_, ConfigDataFinder::Data, "state.xml", ""));
    config_ = boost::make_shared<FileDataStore>(CreateResolver(finder_, ConfigDataFinder::Config, "config.xml", ""));
    settingsStore_ = boost::make_shared<SettingsStore>(state_);
    // Comes after the managers and stores because it takes them as arguments. It gets the same
    // csn_ object that this class keeps, so both see one sequence number.
    engine_ = boost::make_shared<KolinkCommunicator>(
        agent, uploads_, csn_, opstate_, parts.commands, parts.tf, parts.upgrade, parts.logs, parts.omt,
        parts.userInfo, parts.network, parts.ids, parts.hardware, parts.lockdown, parts.settings,
        parts.osCertificates, profile_, config_, settingsStore_, finder_);
    ResyncCSN();
  }

  // Stops a running engine before the members are destroyed. If Stop was called earlier and
  // succeeded, the flag is false and the engine is left alone.
  ~CommunicatorImpl() { Stop(); }

  // Loads the stored sequence number into the shared counter. A missing entry or one that does not
  // parse leaves the counter at its present value.
  void ResyncCSN() {
    const std::string text = settingsStore_->Get("csn");
    if (text.empty()) return;
    try {
      std::istringstream in(text);
      // The classic locale keeps the parse independent of the host program's global locale, whose
      // digit grouping could otherwise change what is accepted.
      in.imbue(std::locale::classic());
      unsigned int value = 0;
      // Text such as "abc" fails here, and so does a number too large for unsigned int. Parsing
      // stops at the first character that is not a digit, so "12ab" is read as 12. The exception
      // is caught just below and ends as a debug line.
      if (!(in >> value)) throw util::IllegalArgumentException();
      csn_->SetValue(value);
    } catch (const util::IllegalArgumentException&) {
      KOR_LINK_LOG(CommunicatorLog(), DEBUG, "Invalid CSN entry: " + text);
    }
  }

  // Returns true when the engine is running, including when it was started before. A
  // std::exception from the engine becomes an error line and false, so callers have to check the
  // result.
  bool Start() {
    ResyncCSN();
    KOR_LINK_LOG(CommunicatorLog(), DEBUG, "CommunicatorImpl::Start is called!");
    // Carries the error text out of the locked block, so that the error is logged after the mutex
    // is released.
    std::string failure;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      try {
        if (!started_) {
          engine_->Start();
          // Set after the engine's Start has returned. If that throws, the flag stays false and a
          // later Start tries again.
          started_ = true;
          KOR_LINK_LOG(CommunicatorLog(), DEBUG, "Communicator is started successfully!");
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (failure.empty()) return true;
    KOR_LINK_LOG(CommunicatorLog(), ERROR, "Start communicator failed with error: " + failure);
    return false;
  }

  void Stop() {
    KOR_LINK_LOG(CommunicatorLog(), DEBUG, "CommunicatorImpl::Stop is called!");
    std::string failure;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      try {
        if (started_) {
          engine_->Stop();
          // Cleared after the engine's Stop has returned. If that throws, the flag stays true, so
          // a later Stop, or the one in the destructor, tries again.
          started_ = false;
          KOR_LINK_LOG(CommunicatorLog(), DEBUG, "Communicator is stopped successfully!");
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!failure.empty()) KOR_LINK_LOG(CommunicatorLog(), ERROR, "Stop communicator failed with error: " + failure);
  }

  // Wraps the callback in a collector and registers it with the op-state manager.
  void AddOpstateProvider(const std::string& name, const std::string& fileName,
                          const Communicator::OpstateProvider& provider) {
    // Calling an empty boost::function throws, so such a provider is turned away here and does not
    // fail later during collection.
    if (provider.empty()) {
      KOR_LINK_LOG(CommunicatorLog(), WARN, "Attempt to register a null opstate provider");
      return;
    }
    opstate_->Register(boost::make_shared<OpstateProxy>(finder_, name, provider, OpstateFileName(name, fileName)));
  }

  // Guards started_ and is held while the engine starts or stops. Being recursive, it lets the
  // same thread enter Start or Stop again without blocking itself.
  std::recursive_mutex mutex_;
  bool started_ = false;
  PathSetting paths_;
  ConfigDataFinder finder_;
  boost::shared_ptr<util::SynchronizedNumber<unsigned int>> csn_;
  boost::shared_ptr<BinaryUploadManager> uploads_;
  boost::shared_ptr<OpstateManager> opstate_;
  boost::shared_ptr<DataStore> profile_;
  boost::shared_ptr<DataStore> state_;
  boost::shared_ptr<DataStore> config_;
  boost::shared_ptr<SettingsStore> settingsStore_;
  // Declared last, so this reference is released first, before those to the stores and managers it
  // was given.
  boost::shared_ptr<KolinkCommunicator> engine_;
};

// Takes the full provider set. The {} in the list stands for the external op-state manager, so one
// is created internally.
Communicator::Communicator(const AgentInfo& agent, boost::shared_ptr<DataStore> profile,
                           boost::shared_ptr<CommandProvider> commands, boost::shared_ptr<TFProvider> tf,
                           boost::shared_ptr<UpgradeProvider> upgrade, boost::shared_ptr<LogProvider> logs,
                           boost::shared_ptr<OmtProvider> omt, boost::shared_ptr<UserInfoProvider> userInfo,
                           boost::shared_ptr<NetworkInfoProvider> network, boost::shared_ptr<IDSHandler> ids,
                           boost::shared_ptr<HardwareIDProvider> hardware,
                           boost::shared_ptr<LockdownFilesHandler> lockdown,
                           boost::shared_ptr<SettingsProvider> settings,
                           boost::shared_ptr<http::OSCertProvider> osCertificates, const PathSetting& paths)
    : impl_(new CommunicatorImpl(agent, std::move(profile),
                                 {commands, logs, settings, osCertificates, {}, tf, upgrade, omt, userInfo, network,
                                  ids, hardware, lockdown},
                                 paths)) {}

// A null op-state manager is refused while the list is being built. Passed on, it would look the
// same as none given, and an internal manager would silently take its place.
Communicator::Communicator(const AgentInfo& agent, boost::shared_ptr<DataStore> profile,
                           boost::shared_ptr<CommandProvider> commands, boost::shared_ptr<LogProvider> logs,
                           boost::shared_ptr<SettingsProvider> settings, boost::shared_ptr<BaseOpstateManager> opstate,
                           boost::shared_ptr<http::OSCertProvider> osCertificates, const PathSetting& paths)
    : impl_(new CommunicatorImpl(agent, std::move(profile),
                                 {commands, logs, settings, osCertificates,
                                  opstate ? opstate : throw util::IllegalArgumentException(), {}, {}, {}, {}, {}, {},
                                  {}, {}},
                                 paths)) {}

Communicator::Communicator(const AgentInfo& agent, boost::shared_ptr<DataStore> profile,
                           boost::shared_ptr<CommandProvider> commands, boost::shared_ptr<LogProvider> logs,
                           boost::shared_ptr<SettingsProvider> settings, const PathSetting& paths)
    : impl_(new CommunicatorImpl(agent, std::move(profile), {commands, logs, settings, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
                                 paths)) {}

// Defined here because CommunicatorImpl is only forward-declared in the header, and unique_ptr
// needs the complete class to delete it. Destruction stops the engine.
Communicator::~Communicator() = default;

bool Communicator::Start() { return impl_->Start(); }
void Communicator::Stop() { impl_->Stop(); }
// The empty file name makes the file take its name from the provider.
void Communicator::AddOpstateProvider(const std::string& name, const OpstateProvider& provider) {
  impl_->AddOpstateProvider(name, "", provider);
}
void Communicator::AddOpstateProvider(const std::string& name, const std::string& fileName,
                                      const OpstateProvider& provider) {
  impl_->AddOpstateProvider(name, fileName, provider);
}
// From here down, the calls neither take mutex_ nor look at started_.
void Communicator::AddCommunicatorListener(CommListeners listeners) { impl_->engine_->AddCommunicatorListener(listeners); }
void Communicator::TriggerHeartbeat(bool abortConnection) { impl_->engine_->TriggerHeartbeat(abortConnection); }
void Communicator::TriggerHeartbeat(unsigned int type, unsigned int delay, unsigned int window,
                                    const std::list<std::string>& texts) {
  impl_->engine_->TriggerHeartbeat(type, delay, window, texts);
}
bool Communicator::TriggerOpstateUpload() { return impl_->engine_->TriggerOpstateUpload(); }
void Communicator::TriggerImmediateUpload() { impl_->engine_->TriggerImmediateUpload(); }
void Communicator::ImportKolink(const unsigned char* bytes, unsigned int length) {
  impl_->engine_->ImportKolink(bytes, length);
}
void Communicator::ImportKolink(const std::string& path, const unsigned char* bytes, unsigned int length) {
  impl_->engine_->ImportKolink(path, bytes, length);
}
void Communicator::UseGroupCommunicationSettings() { impl_->engine_->UseGroupCommunicationSettings(); }
void Communicator::UseLocationCommunicationSettings(const unsigned char* bytes, unsigned int length) {
  impl_->engine_->UseLocationCommunicationSettings(bytes, length);
}
void Communicator::GetCurrentCommunicationSettings(std::string& out) {
  impl_->engine_->GetCurrentCommunicationSettings(out);
}
CVEContext Communicator::GetContext() { return impl_->engine_->GetContext(); }
HeartbeatStatus Communicator::StatusOfLastHeartbeat() const { return impl_->engine_->StatusOfLastHeartbeat(); }
bool Communicator::IsManaged() { return impl_->engine_->IsManaged(); }
void Communicator::GetHBInterval(int& seconds) { impl_->engine_->GetHBInterval(seconds); }
void Communicator::GetHeartbeatBackOffTime(int& seconds) { impl_->engine_->GetHeartbeatBackOffTime(seconds); }
BinaryUploadStatus Communicator::UploadBinary(const std::string& path) { return impl_->engine_->UploadBinary(path); }
BinaryUploadStatus Communicator::GetUploadStatus(const std::string& name) {
  return impl_->engine_->GetUploadStatus(name);
}
void Communicator::SetAsync(bool on) { impl_->engine_->SetAsyncTransfers(on); }
// Sets the provider after construction, which gives users of the two shorter constructors a way to
// supply one.
void Communicator::SetUpgradeProvider(boost::shared_ptr<UpgradeProvider> provider) {
  impl_->engine_->SetUpgradeProvider(std::move(provider));
}
void Communicator::SetTFProvider(boost::shared_ptr<TFProvider> provider) {
  impl_->engine_->SetTFProvider(std::move(provider));
}
// Reads the counter shared with the engine, so numbers set on either side show up here.
unsigned int Communicator::GetCSN() const { return impl_->csn_->GetValue(); }
KolinkCommunicatorImpl& Communicator::GetEngine() { return impl_->engine_->GetImpl(); }
boost::shared_ptr<OpstateManager> Communicator::GetOpstateManager() const { return impl_->opstate_; }

}  // namespace cve
