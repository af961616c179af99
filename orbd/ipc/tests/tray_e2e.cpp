// The tray signal with real veltray helpers (in the sandbox's own process
// table): a change of the managed mode signals every tray program, 1 -> 0
// twice, 0 -> 1 once, the same value never; no tray program gives -1.
#include <gtest/gtest.h>

#include <string>

#include "orbd/core/clientmanager.h"
#include "orbd/ipc/ipcmanager.h"
#include "testkit/process.h"

using namespace testkit;

namespace {

// A missing file reads as -1, so a wait for 0 ends only once the file exists; atoi also turns an
// empty file into 0.
int Count(const std::string& file) { return FileExists(file) ? atoi(ReadFile(file).c_str()) : -1; }

}  // namespace

TEST(TraySignal, ManagedModeChangesReachEveryTrayProgram) {
  MakeDirs("/var/tmp", 01777);
  orb::OrbIPCManager* ipc = orb::OrbIPCManager::GetInstance();
  ASSERT_NE(ipc, nullptr);
  std::vector<int> ids;
  EXPECT_EQ(orb::OrbIPCManager::FindProcessIds("veltray", &ids), -1);
  EXPECT_EQ(orb::OrbIPCManager::FindProcessIds("", &ids), 22);
  EXPECT_EQ(ipc->SignalTray(), -1) << "no tray program";

  Process first({ProgramPath("veltray"), "/var/tmp/first"});
  Process second({ProgramPath("veltray"), "/var/tmp/second"});
  // Both counter files must exist before the mode changes, or a signal could arrive before a
  // helper is ready to count it.
  ASSERT_TRUE(WaitUntil([] { return Count("/var/tmp/first") == 0 && Count("/var/tmp/second") == 0; }));
  ASSERT_EQ(orb::OrbIPCManager::FindProcessIds("veltray", &ids), 0);
  EXPECT_EQ(ids.size(), 2u);

  orb::ClientManager* client = orb::ClientManager::Create();
  // The counter is static and may already be above zero, so the checks compare differences from a
  // value taken just before.
  uint64_t before = orb::OrbIPCManager::SignalsDelivered();
  client->SetManageMode(1);
  EXPECT_EQ(orb::OrbIPCManager::SignalsDelivered() - before, 2u) << "0 -> 1: once to each tray program";
  ASSERT_TRUE(WaitUntil([] { return Count("/var/tmp/first") == 1 && Count("/var/tmp/second") == 1; }));

  before = orb::OrbIPCManager::SignalsDelivered();
  client->SetManageMode(1);
  EXPECT_EQ(orb::OrbIPCManager::SignalsDelivered(), before) << "the same value signals nothing";

  client->SetManageMode(0);
  // Two programs times two signals gives 4; since `before` predates the repeated SetManageMode(1),
  // that call is covered too.
  EXPECT_EQ(orb::OrbIPCManager::SignalsDelivered() - before, 4u) << "1 -> 0: twice to each tray program";
  // Each file stood at 1 and two signals follow, but pending instances of an ordinary signal
  // merge, so 2 is enough and 3 is not certain.
  ASSERT_TRUE(WaitUntil([] { return Count("/var/tmp/first") >= 2 && Count("/var/tmp/second") >= 2; }));
  orb::ClientManager::Destroy();
  orb::OrbIPCManager::Release();
}
