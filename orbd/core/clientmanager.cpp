/*
 * Keeps the managed mode and the last connection state behind one lock, and turns their changes
 * into event-log entries and signals to the IPC manager. The instance is a process-wide singleton,
 * made and deleted without a lock, so Create and Destroy must not run beside other users. The
 * product version and the failure count live at file level and outlast the instance.
 */
#include "orbd/core/clientmanager.h"

#include <cstring>
#include <fstream>

#include "orbd/core/orblog.h"
#include "orbd/ipc/ipcmanager.h"
#include "orbd/logs/kologmanager.h"

namespace orb {

namespace {

const char kClientManagerCategory[] = "orb.ClientManager";
ClientManager* clientManagerInstance = nullptr;
// Counts state 4 reports since the last state 3; it changes under the instance's lock_, and state
// 5 leaves it as it is.
int failureCount = 0;
std::once_flag versionOnce;
std::string productVersion;

}  // namespace

ClientManager* ClientManager::Create() {
  if (!clientManagerInstance) clientManagerInstance = new ClientManager();
  return clientManagerInstance;
}

ClientManager* ClientManager::GetInstance() { return clientManagerInstance; }

void ClientManager::Destroy() {
  delete clientManagerInstance;
  clientManagerInstance = nullptr;
}

IPathProvider* ClientManager::GetPathProvider() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Each call reads the configuration file again, so a changed BaseDir takes effect here; the lock
  // keeps two reloads apart.
  return paths_.Initialize() ? &paths_ : nullptr;
}

uint32_t ClientManager::GetManageMode() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return managed_;
}

void ClientManager::SetManageMode(uint32_t mode) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (mode == managed_) return;
  managed_ = mode;
  OrbIPCManager* ipc = OrbIPCManager::GetInstance();
  // Without an IPC manager the new mode is still stored; just the signals are dropped.
  if (!ipc) return;
  if (mode == 0) ipc->NotifyConnectionChanged();
  ipc->NotifyPolicyChanged();
}

void ClientManager::GetConnectionInfo(std::string* server, uint32_t* connected, uint32_t* lastConnectionTime) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  *server = lastServer_;
  *connected = connected_;
  *lastConnectionTime = lastConnectionTime_;
}

// Events are written on transitions, not on each report. Ten state 4 reports in a row bring
// failureCount to 10 and write the failure event once; a state 3 after that finds 10 > 9, writes
// the reconnect event and starts again from 0.
void ClientManager::UpdateConnectionState(const std::string& server, int state, int time) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (state == 5) {
      connected_ = 0;
      lastServer_.clear();
      lastConnectionTime_ = 0;
    } else if (state == 3) {
      if (!(server == lastServer_ && connected_ == 1))
        KoLogManager::WriteOrbEvent(0x12070301, 0, "Connected to Korvalis Bexguard Manager (" + server + ")");
      if (failureCount > 9)
        KoLogManager::WriteKolinkEvent(0x12070301, 0, "Reconnected to server after server was unreachable.");
      failureCount = 0;
      connected_ = 1;
      // An empty server name keeps the last known one.
      if (!server.empty()) lastServer_ = server;
      lastConnectionTime_ = uint32_t(time);
    } else if (state == 4) {
      ++failureCount;
      if (connected_ == 1)
        KoLogManager::WriteOrbEvent(0x12070304, 0, "Disconnected from Korvalis Bexguard Manager (" + lastServer_ + ")");
      // Equality rather than a threshold: the eleventh and later failures stay silent.
      if (failureCount == 10)
        KoLogManager::WriteKolinkEvent(0x120B0001, 2, "Failed to contact server for more than 10 times.");
      connected_ = 0;
    }
  }
  // Sent after lock_ is released and for every report, also when nothing changed.
  if (OrbIPCManager* ipc = OrbIPCManager::GetInstance()) ipc->NotifyConnectionChanged();
}

bool ClientManager::GetProductInstalledPath(std::string* path) {
  IPathProvider* paths = GetPathProvider();
  if (!paths) {
    log::Error(kClientManagerCategory, "GetProductInstalledPath : Create the IPathProvider object failed.");
    return false;
  }
  *path = paths->GetPath(2);
  log::Debug(kClientManagerCategory, "GetProductInstalledPath : Product installation path : " + *path);
  return true;
}

// Uses the first line that contains the key. "ProductVersion=14.3" with a carriage return gives
// "14.3"; "xProductVersion=1ProductVersion=2" gives "x12", as the pieces around each key are
// joined. A missing file or key gives "".
std::string ClientManager::ReadProductVersion(const std::string& setupIni) {
  std::ifstream in(setupIni, std::ios::binary);
  std::string line;
  const std::string key = "ProductVersion=";
  while (std::getline(in, line)) {
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    // What the line held with every "ProductVersion=" taken out, as far as
    // its first line end.
    std::string value;
    for (size_t from = 0;;) {
      const size_t next = line.find(key, from);
      value += line.substr(from, next == std::string::npos ? std::string::npos : next - from);
      if (next == std::string::npos) break;
      from = next + key.size();
    }
    const size_t cr = value.find('\r');
    if (cr != std::string::npos) value.resize(cr);
    return value;
  }
  return "";
}

void ClientManager::GetProductVersion(char* buffer, int length) {
  // The flag is spent even when no version was found, so an empty result stays for the life of the
  // process.
  std::call_once(versionOnce, [this] {
    IPathProvider* paths = GetPathProvider();
    if (!paths) {
      log::Error(kClientManagerCategory, "Create the IPathProvider object failed.");
      return;
    }
    productVersion = ReadProductVersion(std::string(paths->GetPath(0)) + "/setup.ini");
  });
  if (!buffer || length < 1) return;
  strncpy(buffer, productVersion.c_str(), size_t(length));
  // strncpy writes no terminator when the text fills the buffer: with length 4, "14.3.5" is first
  // copied as "14.3" and then cut to "14." here.
  buffer[length - 1] = '\0';
}

void ClientManager::GetInstalledFeatures(int* features, int* count, int capacity) {
  // With no room or a null array, count is left untouched, so the caller must preset it.
  if (capacity > 0 && features) {
    features[0] = kInstalledFeature;
    if (count) *count = 1;
  }
}

void ClientManager::GetReservedProductInfo(char* buffer, int length) {
  if (!buffer || length < 1) return;
  buffer[0] = '\0';
}

}  // namespace orb
