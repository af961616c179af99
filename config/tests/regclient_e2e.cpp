// The registry client against the real korcfgd: the calls, many threads on
// the connection pool, change notification, and the service going away and
// coming back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/registry/regkeymaster.h"
#include "base/registry/registry.h"
#include "config/tests/servicefixture.h"

namespace {

using namespace std::chrono_literals;

class RegService : public ServiceTest {};

LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExUtf8(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

DWORD GetDword(HKEY key, const char* name, LONG* result = nullptr) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  DWORD type = 0;
  LONG r = RegQueryValueExUtf8(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (result) *result = r;
  return value;
}

TEST_F(RegService, CallsRoundTrip) {
  HKEY a = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "A\\B", &a), 0);
  const char text[] = "0123456789";  // 10 bytes without the zero
  ASSERT_EQ(RegSetValueExUtf8(a, "Bin", 0, REG_BINARY, reinterpret_cast<const BYTE*>(text), 10), 0);
  ASSERT_EQ(RegSetValueExUtf8(a, "Str", 0, REG_SZ, reinterpret_cast<const BYTE*>("hi"), 3), 0);

  // A 4-byte buffer for the 10-byte value: 234, the length, 4 bytes.
  BYTE small[4] = {};
  DWORD size = sizeof(small);
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExUtf8(a, "Bin", nullptr, &type, small, &size), 234);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  // No buffer: the service's status and the length.
  size = 0;
  EXPECT_EQ(RegQueryValueExUtf8(a, "Bin", nullptr, nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 10u);
  BYTE full[16] = {};
  size = sizeof(full);
  EXPECT_EQ(RegQueryValueExUtf8(a, "Bin", nullptr, nullptr, full, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(full), size), "0123456789");
  EXPECT_EQ(RegQueryValueExUtf8(a, "Missing", nullptr, nullptr, full, &size), 2);

  char name[16];
  DWORD nameLength = sizeof(name);
  BYTE data[16];
  DWORD dataLength = sizeof(data);
  ASSERT_EQ(RegEnumValueUtf8(a, 1, name, &nameLength, nullptr, &type, data, &dataLength), 0);
  EXPECT_STREQ(name, "Str");
  EXPECT_EQ(nameLength, 4u);  // the name's size with its zero byte
  EXPECT_EQ(dataLength, 3u);
  nameLength = sizeof(name);
  EXPECT_EQ(RegEnumValueUtf8(a, 2, name, &nameLength, nullptr, &type, data, &dataLength), 259);

  char key[1];
  EXPECT_EQ(RegEnumKeyUtf8(HKEY_LOCAL_MACHINE, 0, key, sizeof(key)), 234);
  char longer[8];
  ASSERT_EQ(RegEnumKeyUtf8(HKEY_LOCAL_MACHINE, 0, longer, sizeof(longer)), 0);
  EXPECT_STREQ(longer, "A");
  EXPECT_EQ(RegEnumKeyUtf8(HKEY_LOCAL_MACHINE, 1, longer, sizeof(longer)), 259);
  DWORD exLength = sizeof(longer);
  ASSERT_EQ(RegEnumKeyExUtf8(HKEY_LOCAL_MACHINE, 0, longer, &exLength, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(exLength, 1u);

  EXPECT_EQ(RegDeleteValueUtf8(a, "Str"), 0);
  EXPECT_EQ(RegDeleteValueUtf8(a, "Str"), 2);
  HKEY parent = 0;
  ASSERT_EQ(RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, "a", 0, 0, &parent), 0);  // letter case does not matter
  EXPECT_EQ(RegDeleteKeyUtf8(HKEY_LOCAL_MACHINE, "A"), 1020);
  EXPECT_EQ(RegDeleteKeyUtf8(parent, "B"), 0);
  EXPECT_EQ(RegCloseKey(a), 0);
  EXPECT_EQ(RegCloseKey(a), 6);
  EXPECT_EQ(RegCloseKey(parent), 0);
}

TEST_F(RegService, ManyThreadsShareThePool) {
  constexpr int kThreads = 16;
  constexpr int kPairs = 1000;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &errors] {
      HKEY key = 0;
      std::string path = "Threads\\T" + std::to_string(t);
      if (RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, path.c_str(), &key) != 0) {
        ++errors;
        return;
      }
      for (DWORD i = 0; i < kPairs; ++i) {
        LONG r = 0;
        if (SetDword(key, "n", i * kThreads + t) != 0 || GetDword(key, "n", &r) != i * kThreads + t || r != 0) ++errors;
      }
      RegCloseKey(key);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  size_t pooled = kor::reg::KeyMaster::Instance().PooledConnections();
  EXPECT_GE(pooled, 1u);
  EXPECT_LE(pooled, size_t(kThreads));
}

TEST_F(RegService, WatcherSeesEveryChangeBelowItsKey) {
  HKEY watched = 0;
  HKEY sub = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "W", &watched), 0);
  ASSERT_EQ(RegCreateKeyUtf8(watched, "Sub", &sub), 0);
  std::atomic<DWORD> seen{0};
  std::atomic<LONG> ended{-1};
  std::thread watcher([&] {
    for (;;) {
      LONG r = RegNotifyChangeKeyValue(watched, TRUE, 0, nullptr, FALSE);
      if (r != 0) {
        ended = r;
        return;
      }
      seen = GetDword(sub, "n");
      if (seen == 99) {
        ended = 0;
        return;
      }
    }
  });
  ASSERT_TRUE(testkit::WaitUntil(SomeoneWaits));
  ASSERT_EQ(SetDword(sub, "n", 1), 0);
  EXPECT_TRUE(testkit::WaitUntil([&] { return seen == 1; }));
  // Two changes in quick succession: the second is not lost while the
  // watcher handles the first.
  ASSERT_EQ(SetDword(sub, "n", 2), 0);
  ASSERT_EQ(SetDword(sub, "n", 3), 0);
  EXPECT_TRUE(testkit::WaitUntil([&] { return seen == 3; }));
  ASSERT_EQ(SetDword(sub, "n", 99), 0);
  watcher.join();
  EXPECT_EQ(ended.load(), 0);
}

TEST_F(RegService, ServiceGoingAwayGives1016AndARestartRecovers) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "K", &key), 0);
  ASSERT_EQ(SetDword(key, "n", 5), 0);
  std::atomic<LONG> watchResult{-1};
  // The service's own closing of the key at its stop may still count as a
  // change; the watcher's next wait then fails.
  std::thread watcher([&] {
    LONG r;
    while ((r = RegNotifyChangeKeyValue(key, FALSE, 0, nullptr, FALSE)) == 0) {
    }
    watchResult = r;
  });
  ASSERT_TRUE(testkit::WaitUntil(SomeoneWaits));

  StopService();
  watcher.join();
  // 1016, or 6 once the handles the service dropped are forgotten.
  EXPECT_TRUE(watchResult == 1016 || watchResult == 6) << watchResult;
  LONG r = 0;
  GetDword(HKEY_LOCAL_MACHINE, "n", &r);
  EXPECT_EQ(r, 1016);
  // The service closed this process's handles with its cookie connection.
  GetDword(key, "n", &r);
  EXPECT_EQ(r, 6);

  StartService();
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "K", &key), 0);
  EXPECT_EQ(GetDword(key, "n", &r), 5u);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(RegCloseKey(key), 0);
}

}  // namespace
