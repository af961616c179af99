// The client's standing towards the management server and a few product
// facts: owns the path provider, keeps the managed mode and the last
// connection state, turns their changes into system-log events and a signal
// to the tray program.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "orbd/core/pathprovider.h"

namespace orb {

class ClientManager {
 public:
  static constexpr int kAgentType = 105;
  static constexpr int kInstalledFeature = 0x100;

  static ClientManager* Create();
  static ClientManager* GetInstance();
  static void Destroy();

  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Reloads the installation directory, then hands out the provider.
  virtual IPathProvider* GetPathProvider();
  uint32_t GetManageMode();
  // A changed value signals the tray program: for 0 twice (connection, then
  // policy), otherwise once (policy).
  void SetManageMode(uint32_t mode);
  void GetConnectionInfo(std::string* server, uint32_t* connected, uint32_t* lastConnectionTime);
  // States: 3 connected, 4 no server reached, 5 unmanaged.
  void UpdateConnectionState(const std::string& server, int state, int time);
  bool GetProductInstalledPath(std::string* path);
  // The ProductVersion line of <configuration dir>/setup.ini, read once per
  // process in-process (no shell).
  void GetProductVersion(char* buffer, int length);
  void GetInstalledFeatures(int* features, int* count, int capacity);
  void GetReservedProductInfo(char* buffer, int length);
  int GetAgentType() const { return kAgentType; }

  // The version read of a given setup file (tests).
  static std::string ReadProductVersion(const std::string& setupIni);

 private:
  ClientManager() = default;
  virtual ~ClientManager() = default;

  PathProvider paths_;
  std::recursive_mutex lock_;
  uint32_t managed_ = 0;
  std::string lastServer_;
  uint32_t connected_ = 0;
  uint32_t lastConnectionTime_ = 0;
};

}  // namespace orb
