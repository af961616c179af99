/*
 * Brings the daemon up through a numbered list of steps and takes it down again. StartSteps merges
 * three lists by number, and RunStartSteps runs them in that order, letting each step's failure
 * kind decide whether to go on. The steps pass results to each other through the managers'
 * singletons and the shared paths pointer, so a step may rely on what an earlier fatal step made.
 * StopService has its own order and checks several managers for null, as a start that ended early
 * may not have made them.
 */
#include "orbd/core/service.h"

#include <algorithm>
#include <exception>

#include "orbd/commands/commandmanager.h"
#include "orbd/commlink/cvemanager.h"
#include "orbd/core/clientmanager.h"
#include "orbd/core/debuglog.h"
#include "orbd/core/interfacecontainer.h"
#include "orbd/core/orblog.h"
#include "orbd/core/tfmanager.h"
#include "orbd/hoststatus/qrvopstate.h"
#include "orbd/ipc/ipcmanager.h"
#include "orbd/logs/kologmanager.h"
#include "orbd/plugins/opstatemanager.h"
#include "orbd/plugins/pluginmanager.h"
#include "orbd/profile/profilemanager.h"
#include "bexutil/xmlhelper.h"

namespace orb {

namespace {

constexpr uint32_t kStartedEvent = 0x12070202;
constexpr uint32_t kStoppedEvent = 0x12070204;

// Borrowed from the ClientManager, set by step 3 and used by steps 4, 5, 9, 12, 13 and 15; it must
// not be used once that manager is destroyed.
IPathProvider* paths = nullptr;

// The XSLT processor, the profile manager with the local profile applied,
// and the plug-ins' op-state manager; placed among the others by number.
std::vector<StartStep> ProfileSteps() {
  // Step 16 needs the PluginManager of step 13, and step 18 needs the ProfileManager of step 16. A
  // local profile that fails to load is logged and the start goes on.
  return {
      {1, FailureKind::None, "", [] { return util::XmlHelper::initxslt(); }},
      {16, FailureKind::Fatal, "Create the ProfileManager object failed.",
       [] { return ProfileManager::Create(PluginManager::GetInstance()) != nullptr; }},
      {18, FailureKind::Logged, "ProfileManager apply local profile failed.",
       [] {
         log::Debug(kOrbCategory, "Trying to apply local Profile");
         return ProfileManager::GetInstance()->LoadAndValidateLocalProfile("");
       }},
      {21, FailureKind::Fatal, "Create the PluginOpstateManager object failed.",
       [] { return PluginOpstateManager::Create(PluginManager::GetInstance()) != nullptr; }},
  };
}

// Empty when there is no context. The link steps use the result unchecked, because step 6 is fatal
// and yields no context without a communicator.
boost::shared_ptr<cve::Communicator> TheCommunicator() {
  commlink::CommunicationContext* context = CVEManager::GetClientContext();
  return context ? context->GetCommunicator() : boost::shared_ptr<cve::Communicator>();
}

// The profile in force, as the host status document reports it.
bool ProfileOfManager(std::string* serialNumber, std::string* version) {
  ProfileManager* profiles = ProfileManager::GetInstance();
  // The two outputs stay untouched when there is no profile manager.
  if (!profiles) return false;
  *serialNumber = profiles->GetProfileSerialNumber();
  *version = profiles->GetProfileVersion();
  return true;
}

// The communication context and its communicator: made after the event
// log, seeded with the applied profile's digest, given the plug-ins' and
// the host's status documents, started last but one.
std::vector<StartStep> LinkSteps() {
  return {
      {6, FailureKind::Fatal, "Failed to create communication context from CVE",
       [] { return CVEManager::CreateClientContext(ClientManager::GetInstance()) != nullptr; }},
      {7, FailureKind::None, "",
       [] {
         const cve::CVEContext context = TheCommunicator()->GetContext();
         ClientManager::GetInstance()->SetManageMode(context.managed ? 1 : 0);
         return true;
       }},
      {19, FailureKind::None, "",
       [] {
         // Runs after step 18, so the digest is taken once the local profile has been tried.
         CVEManager::GetClientContext()->GetProfileChecksumCB();
         return true;
       }},
      {22, FailureKind::None, "",
       [] {
         PluginOpstateManager::GetInstance()->RegisterPluginToCommunicator(TheCommunicator());
         return true;
       }},
      {23, FailureKind::None, "",
       [] {
         SetQRVProfileSource(&ProfileOfManager);
         RegisterHostStatusProvider(*TheCommunicator());
         return true;
       }},
      {24, FailureKind::Fatal, "Communicator start failed.", [] { return TheCommunicator()->Start(); }},
  };
}

// Expects steps in ascending order and keeps them so: each new step goes before the first larger
// number, or at the end. Step 16 lands between 15 and 17, step 1 before step 2. The position is
// searched afresh each time because an insert invalidates vector iterators.
void InsertByNumber(std::vector<StartStep>& steps, std::vector<StartStep> more) {
  for (StartStep& step : more) {
    auto at = std::find_if(steps.begin(), steps.end(), [&](const StartStep& s) { return s.number > step.number; });
    steps.insert(at, std::move(step));
  }
}

}  // namespace

std::vector<StartStep> StartSteps() {
  std::vector<StartStep> steps{
      {2, FailureKind::Fatal, "Create the ClientManager object failed.",
       [] { return ClientManager::Create() != nullptr; }},
      {3, FailureKind::Fatal, "Create the IPathProvider object failed.",
       [] { return (paths = ClientManager::GetInstance()->GetPathProvider()) != nullptr; }},
      {4, FailureKind::Fatal, "Configure the Debug Log properties and create the Debug Log interface failed.",
       [] { return DebugLogManager::Create(paths) != nullptr; }},
      {5, FailureKind::Fatal, "Create the IKoLog interface failed.",
       [] { return KoLogManager::CreateKoLog(paths, DebugLogManager::GetDebugLog()) != nullptr; }},
      {8, FailureKind::Fatal, "Create the InterfaceContainer object failed.",
       [] { return InterfaceContainer::Create() != nullptr; }},
      {9, FailureKind::Fatal, "Create the CommandManager object failed.",
       [] {
         CommandManager* commands = CommandManager::CreateInstance();
         // Set before step 10 initialises the command table; path 1 makes it
         // /var/korvalis/bex/commandStatus.xml.
         if (commands) commands->SetStatusFile(std::string(paths->GetPath(1)) + "/commandStatus.xml");
         return commands != nullptr;
       }},
      {10, FailureKind::Logged, "Initialize command table failed.",
       [] { return CommandManager::GetInstance()->InitializeCommandTable(); }},
      {11, FailureKind::Fatal, "Create the TfManager object failed.",
       [] { return TfManager::GetInstance() != nullptr; }},
      {12, FailureKind::None, "",
       [] {
         // The registry stores void pointers, so each object with several possible bases is cast
         // to its interface first; a plug-in casting back to that interface then gets the right
         // address.
         InterfaceContainer* c = InterfaceContainer::GetInstance();
         // Names are compared letter for letter, so a plug-in must ask for exactly this spelling;
         // changing it here makes such a lookup return null.
         c->AddInterface("IPathProvier", static_cast<IPathProvider*>(paths));
         c->AddInterface("IKoLog", KoLogManager::GetKoLog());
         c->AddInterface("IDebugLog", static_cast<IDebugLog*>(DebugLogManager::GetDebugLog()));
         c->AddInterface("ICMDProcessor", static_cast<ICMDProcessor*>(CommandManager::GetInstance()));
         c->AddInterface("ITfProcessor", static_cast<ITfProcessor*>(TfManager::GetInstance()));
         return true;
       }},
      {13, FailureKind::Fatal, "Create the PluginManager object failed.",
       [] { return PluginManager::Create(paths, InterfaceContainer::GetInstance()) != nullptr; }},
      {14, FailureKind::Logged, "PluginManager load or create plugin(s) failed.",
       [] { return PluginManager::GetInstance()->LoadPlugins(); }},
      {15, FailureKind::None, "",
       [] {
         // Placed between loading the plug-ins in step 14 and initialising them in step 17.
         KoLogManager::CreateTechnologyExtensions(PluginManager::GetInstance(), paths);
         return true;
       }},
      {17, FailureKind::Logged, "PluginManager initialize and start plugins failed.",
       [] { return PluginManager::GetInstance()->InitializePlugins(); }},
      {20, FailureKind::None, "",
       [] {
         CommandManager::GetInstance()->ProcessNewCommands();
         return true;
       }},
      {25, FailureKind::None, "",
       [] {
         // Requests are accepted only after the communicator has started in step 24; without an
         // IPC manager the step does nothing and the start still succeeds.
         if (OrbIPCManager* ipc = OrbIPCManager::GetInstance()) ipc->Start();
         return true;
       }},
      {26, FailureKind::None, "",
       [] {
         KoLogManager::WriteOrbEvent(kStartedEvent, 0, "Korvalis Management Client has been started.");
         return true;
       }},
  };
  InsertByNumber(steps, ProfileSteps());
  InsertByNumber(steps, LinkSteps());
  return steps;
}

// Returns 0 on success and -1 on a fatal failure or an exception, with the reason in failure if
// given. A false from step 10 is logged and step 11 follows; a false from step 13 ends the run
// with that step's message. Steps already done are not undone here.
int RunStartSteps(const std::vector<StartStep>& steps, std::string* failure) {
  std::string line;
  try {
    for (const StartStep& step : steps) {
      const bool ok = step.run();
      // For kind None the result is ignored, so a false from step 1 leaves no trace.
      if (ok || step.kind == FailureKind::None) continue;
      log::Error(kOrbCategory, step.message);
      if (step.kind == FailureKind::Fatal) {
        log::Error(kOrbCategory, "CmdStartService: Initalize() failed");
        if (failure) *failure = step.message;
        return -1;
      }
    }
    // An exception skips this return and ends the start whatever the step's kind, even for None or
    // Logged.
    return 0;
  } catch (const std::exception& e) {
    line = std::string("CmdStartService: Exception caught [") + e.what() + "]";
  } catch (...) {
    line = "CmdStartService: Unknown exception caught";
  }
  log::Error(kOrbCategory, line);
  if (failure) *failure = line;
  return -1;
}

int CmdStartService(std::string* failure) { return RunStartSteps(StartSteps(), failure); }

// Returns true when something failed, not on success. A failure is logged and remembered, but the
// remaining teardown still runs.
bool StopService() {
  bool failed = false;
  // 1: the stop event, while the event log is open.
  KoLogManager::WriteOrbEvent(kStoppedEvent, 0, "Korvalis Management Client is stopped.");
  // 2: no more requests.
  if (OrbIPCManager* ipc = OrbIPCManager::GetInstance()) {
    ipc->Stop();
    OrbIPCManager::Release();
  }
  // 3: the server link, stopped before anything it calls into goes.
  if (commlink::CommunicationContext* context = CVEManager::GetClientContext()) {
    // The local shared pointer keeps the communicator alive through Stop; the context is released
    // only afterwards.
    if (boost::shared_ptr<cve::Communicator> communicator = context->GetCommunicator()) communicator->Stop();
    CVEManager::ReleaseClientContext();
  }
  // Cleared before the ProfileManager it reads from is destroyed.
  SetQRVProfileSource(nullptr);
  // 4: the plug-ins, terminated then unloaded.
  if (PluginManager* plugins = PluginManager::GetInstance()) {
    if (!plugins->TerminatePlugins()) {
      log::Error(kOrbCategory, "PluginManager terminate plugins failed.");
      failed = true;
    }
    // Unloading is tried even if terminating failed.
    if (!plugins->UnloadPlugins()) {
      log::Error(kOrbCategory, "PluginManager destroy and unload plugins failed.");
      failed = true;
    }
  }
  // 5.
  PluginOpstateManager::Destroy();
  PluginManager::Destroy();
  ProfileManager::Destroy();
  // Goes after the PluginManager, which was given this container in step 13.
  InterfaceContainer::Destroy();
  // 6.
  KoLogManager::ReleaseTechnologyExtensions();
  // 7: the command table, saved once more.
  if (CommandManager* commands = CommandManager::GetInstance()) {
    // Saved after the plug-ins have ended, so a status they report while terminating is still in
    // the table, and before the instance is deleted.
    if (!commands->DumpCommandTable()) {
      log::Error(kOrbCategory, "Dump command table failed.");
      failed = true;
    }
    CommandManager::DeleteInstance();
  }
  // 8.
  KoLogManager::DeleteKoLog();
  // The event log was created with this debug log, so it is deleted first.
  DebugLogManager::Destroy();
  ClientManager::Destroy();
  TfManager::DestroyInstance();
  // The provider it pointed to was a member of the ClientManager just destroyed.
  paths = nullptr;
  // 9.
  util::XmlHelper::destroyxslt();
  return failed;
}

}  // namespace orb
