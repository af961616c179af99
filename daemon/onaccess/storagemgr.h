// The storage manager: loads the storages named under the product's Storages
// key (in this system only "FileSystem"), gives the file-system storage its
// checker threads, its options watcher and its new-user notification,
// answers which storage serves a path, and stops everything at shutdown.
#pragma once

#include <cstdint>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"
#include "daemon/onaccess/fsstorage.h"

// One loaded storage.
struct StorageItem {
  StorageItem* next = nullptr;
  // Threads inside the storage's real-time loop, and checker threads among them.
  int users = 0;
  int active = 0;
  int context = -1;
  StorageInfo* record = nullptr;
  char name[32] = {};
  // The storage's folder exclusion list, kept by the exclusion code.
  void* folderList = nullptr;
  // Bit n: checker thread n runs (under the storage mutex).
  uint32_t checkers = 0;
};

extern StorageItem* FileStorageItem;
extern int StorageManagerActive;

// The key path patterns of the storage services (root 0xC0000000 + n).
struct QvRegBaseEntry {
  HKEY root;
  const char* pattern;
};
inline constexpr int kQvRegBaseEntries = 30;
extern const QvRegBaseEntry QvRegBase[kQvRegBaseEntries];

// What the manager needs of the rest of the daemon; null members fall back
// to the behaviour noted.
struct StorageManagerHooks {
  // Starts a detached named thread (default: a plain detached thread).
  int (*startNamedThread)(void (*routine)(void*), void* argument, const char* name) = nullptr;
  // SystemRunning (default: always running).
  bool (*systemRunning)() = nullptr;
  // ImportingGRC (default: never importing).
  bool (*importingGRC)() = nullptr;
  // The on-access processing of one scan node, handed to the real-time loop.
  RealTimeCallback processRTSNode = nullptr;
  // Loads (load 1) or frees (load 0) the folder exclusion list of a storage.
  void (*loadNoScanDirs)(HKEY key, void** folderList, int load) = nullptr;
  // The user and access token for the storage's new-user operation.
  const char* (*currentUserName)() = nullptr;
  DWORD accessToken = 0;
  // The size of a scan node, for the checker threads' own nodes.
  size_t scanNodeSize = 8552;
};
extern StorageManagerHooks gStorageManagerHooks;

// The services table every storage receives.
const StorageServices* StorageServiceTable();

LONG OpenStorageKey(DWORD root, const char* name, HKEY* key);
LONG CreateStorageKey(DWORD root, const char* name, HKEY* key);

void StartStorageManager(DWORD options);
// State: 1 while it works, 2 when done.
DWORD StopStorageManager(DWORD* state);
// The item serving the path at *cursor (a bracketed "[name,volume]" prefix is
// consumed), or null; *volume gets the volume number.
StorageItem* GetStorageForPath(char** cursor, DWORD* volume);
