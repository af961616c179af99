// The engine's data store as this stand-in keeps it: the servers and proxies
// in the file "tfxstore.dat" (mode 0600) of the engine's working directory,
// which every collection names under key 100. One tab-separated line per
// entry; tab, newline and backslash inside a field are escaped.
//   server <id> <second id, 32 hex digits> <flag 0|1> <protocol> <port> <host> <path> <user> <password>
//   proxy  <id> <host> <first setting> <port> <user> <password> <second setting>
// Writes go to a new file that replaces the old one, under an exclusive lock
// of "tfxstore.lock".
#pragma once

#include <string>
#include <vector>

#include "standins/tfx/serverobjects.h"

namespace tfxstandin {

inline constexpr char kStoreFile[] = "tfxstore.dat";
// Limits of what the store takes from its file.
inline constexpr size_t kStoreMaxBytes = 1 << 20;
inline constexpr size_t kStoreMaxEntries = 256;

struct StoreContents {
  std::vector<ServerFields> servers;
  std::vector<ProxyFields> proxies;
};

// A missing file is an empty store. False with a reason for a file it cannot take.
bool LoadStore(const std::string& dir, StoreContents* contents, std::string* error);
bool SaveStore(const std::string& dir, const StoreContents& contents, std::string* error);

// Holds the store's lock file locked while it lives.
class StoreLock {
 public:
  StoreLock(const std::string& dir, bool exclusive);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The working directory a collection names under key 100 ("" when none).
std::string WorkingDirOf(cx::IKeyValueCollection* collection);

class CDataStoreAccess : public cx::CKorImpl<tfx::IDataStoreAccess> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  // 301 / 306 true: the stored servers / proxies under 401 / 406; 300 true:
  // the number of stored servers (unsigned) under 400.
  KORCXRESULT GetData(cx::IKeyValueCollection* collection) override;
  // 301 / 306: index-value collections of server / proxy objects, stored
  // (an entry with the same id is replaced).
  KORCXRESULT SetData(cx::IKeyValueCollection* collection) override;
  // 301 / 306: index-value collections of the ids to remove.
  KORCXRESULT DeleteData(cx::IKeyValueCollection* collection) override;
};

}  // namespace tfxstandin
