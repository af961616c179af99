// korcfgd killed with SIGKILL at random moments while a client writes: the
// database must load cleanly at every restart and hold every value that a
// completed save wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "config/configdb.h"
#include "config/tests/korcfgd_client.h"
#include "testkit/process.h"

using namespace testkit;
using namespace korcfgd_test;
using regproto::kRootHandle;

namespace {

const std::string kDbDir = "/etc/korvalis/bex/";

// The values under "Crash" in the database file as it is on disk now: what
// the last completed save wrote. Read with the database module itself from
// a copy, so the service's files are not touched.
std::map<std::string, std::string> SavedValues() {
  std::map<std::string, std::string> values;
  std::string file = ReadFile(kDbDir + "QVREGDB.DAT");
  if (file.empty()) return values;
  char pattern[] = "/tmp/korcfgd-crash-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return values;
  std::string dir = std::string(pattern) + "/";
  WriteFile(dir + "QVREGDB.DAT", file, 0600);
  DbSetDirectory(dir);
  EXPECT_EQ(DbLoadDatabase(), 0) << "a saved file that does not load";
  DWORD key = 0;
  if (DbOpenKey(HKEY_LOCAL_MACHINE, "Crash", &key) == 0) {
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD nameSize = sizeof name, type = 0;
      BYTE data[256];
      DWORD dataSize = sizeof data;
      if (DbEnumValue(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != 0) break;
      values[name] = std::string(reinterpret_cast<char*>(data), dataSize);
    }
    DbCloseKey(key);
  }
  DbCloseDatabase(false);
  std::string cmd = "rm -rf '" + std::string(pattern) + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
  return values;
}

}  // namespace

TEST(KorcfgdCrash, EverySavedValueSurvivesAKill) {
  MakeDirs(kDbDir, 0700);
  // 180 s between saves become 180 ms, the 15-s wait 15 ms.
  const std::vector<std::string> env = {"KOR_TIME_SCALE=1000"};
  unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::map<std::string, std::string> previous;
  int rounds = 0, roundsWithSaves = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (rounds < 20 && std::chrono::steady_clock::now() < end) {
    ++rounds;
    bool hadFile = FileExists(kDbDir + "QVREGDB.DAT");
    Process service({ProgramPath("korcfgd"), "-F", "-c"}, env);
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening(regproto::kSocketName); }, 20s))
        << service.Output();
    if (hadFile) {
      ASSERT_TRUE(WaitUntil([&] { return service.Output().find("open database ok") != std::string::npos; }))
          << "round " << rounds << " did not load cleanly:\n" << service.Output();
    }

    RawClient client;
    ASSERT_TRUE(client.Connect());
    client.GetCookie();
    uint32_t key = client.CreateKey(kRootHandle, "Crash").Word(1);
    // Everything the last completed save held is there after the restart.
    for (const auto& [name, data] : previous)
      ASSERT_EQ(client.ValueOf(key, name), data) << "round " << rounds << " lost " << name;

    // Kill at a random moment, independent of the requests in flight.
    std::uniform_int_distribution<int> delay(20, 300);
    std::thread killer([&, ms = delay(random)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      service.Signal(SIGKILL);
    });
    // A fixed set of names, each rewritten with new data again and again.
    for (int i = 0;; ++i) {
      std::string name = "v" + std::to_string(i % 50);
      Reply r = client.SetValue(key, name, 3, "round " + std::to_string(rounds) + " write " + std::to_string(i));
      if (!r.ok) break;
      ASSERT_EQ(r.status(), 0u);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    killer.join();
    EXPECT_EQ(service.Wait(10s), 128 + SIGKILL);

    std::map<std::string, std::string> saved = SavedValues();
    for (const auto& [name, data] : previous)
      EXPECT_EQ(saved.count(name), 1u) << "a later save dropped " << name;
    if (saved != previous) ++roundsWithSaves;
    previous = std::move(saved);
    EXPECT_FALSE(FileExists(kDbDir + "QVREGDB.000")) << "a damaged file was set aside";
  }
  printf("%d rounds, %d with a completed save\n", rounds, roundsWithSaves);
  EXPECT_GE(rounds, 8);
  EXPECT_GT(roundsWithSaves, 0) << "no save completed in any round";
}
