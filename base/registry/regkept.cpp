#include "base/registry/regkept.h"

#include <cctype>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/registry/regkeymaster.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"

namespace kor::reg {
namespace {

// Enough for every setting of every key a daemon reads through this; the
// oldest go first past it (a scan's own key ends with the scan).
constexpr size_t kMaxKeptValues = 8192;
constexpr size_t kMaxKeptBytes = 4096;

struct Kept {
  bool present = false;
  std::string bytes;
};

struct KeptTable {
  std::mutex mutex;
  std::unordered_map<std::string, Kept> values;
  std::list<std::string> order;  // oldest first
};

KeptTable& Table() {
  static KeptTable table;
  return table;
}

std::string Identity(const std::string& keyPath, const char* path) {
  std::string id = keyPath;
  id += '\n';
  id += path;
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

void Keep(const std::string& id, const Kept& kept) {
  KeptTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto [it, added] = table.values.insert_or_assign(id, kept);
  (void)it;
  if (!added) return;
  table.order.push_back(id);
  while (table.order.size() > kMaxKeptValues) {
    table.values.erase(table.order.front());
    table.order.pop_front();
  }
}

bool Recall(const std::string& id, Kept* kept) {
  KeptTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.values.find(id);
  if (it == table.values.end()) return false;
  *kept = it->second;
  return true;
}

enum class Outcome { Found, Absent, Unreachable };

// One key's own value (no Common fallback), or the key-less read of Common
// when `key` is 0. The transport's failure count and the session tell a
// key that could not be asked from one that does not hold the value.
Outcome ReadOwn(HKEY key, const char* path, DWORD type, std::string* bytes) {
  KeyMaster& km = KeyMaster::Instance();
  const uint64_t failures = KeyMaster::ThreadExchangeFailures();
  if (key && !km.IsOpen(key)) return Outcome::Unreachable;
  char buffer[kMaxKeptBytes];
  DWORD flag = key ? 1 : 0;
  DWORD storedType = type;
  DWORD length = 0;
  GetRegValueEx(key, path, buffer, sizeof buffer, nullptr, &flag, &storedType, &length);
  if (KeyMaster::ThreadExchangeFailures() != failures || km.LiveSession() == 0 || (key && !km.IsOpen(key)))
    return Outcome::Unreachable;
  const bool found = key ? flag == 0 : storedType != kRegDefaultUsed;
  if (!found || storedType == kRegDefaultUsed) return Outcome::Absent;
  bytes->assign(buffer, length < sizeof buffer ? length : sizeof buffer);
  return Outcome::Found;
}

// The list read: the bytes of the first key (then Common) that holds the
// value; false when none does or one that might could not be asked.
bool ReadThroughKeys(const HKEY* keys, const char* path, DWORD type, std::string* bytes, bool* unknown) {
  auto one = [&](HKEY key, const std::string& keyPath) -> int {  // 1 found, 0 go on, -1 unknown
    std::string read;
    const Outcome outcome = ReadOwn(key, path, type, &read);
    if (outcome != Outcome::Unreachable) {
      if (!keyPath.empty()) Keep(Identity(keyPath, path), Kept{outcome == Outcome::Found, read});
      if (outcome == Outcome::Absent) return 0;
      *bytes = std::move(read);
      return 1;
    }
    Kept kept;
    if (keyPath.empty() || !Recall(Identity(keyPath, path), &kept)) return -1;
    if (!kept.present) return 0;
    *bytes = kept.bytes;
    return 1;
  };
  for (const HKEY* k = keys; k && *k; ++k) {
    const int result = one(*k, KeyMaster::Instance().PathOf(*k));
    if (result == 1) return true;
    if (result < 0) {
      if (unknown) *unknown = true;
      return false;
    }
  }
  const int result = one(0, "Common");
  if (result < 0 && unknown) *unknown = true;
  return result == 1;
}

}  // namespace

DWORD ReadKeptDword(const HKEY* keys, const char* path, DWORD defaultValue, bool* unknown) {
  std::string bytes;
  if (!ReadThroughKeys(keys, path, REG_DWORD, &bytes, unknown) || bytes.size() > sizeof(DWORD)) return defaultValue;
  DWORD value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

void ReadKeptString(const HKEY* keys, const char* path, char* buffer, DWORD size, const char* defaultString,
                    bool* unknown) {
  if (!buffer || !size) return;
  std::string bytes;
  if (!ReadThroughKeys(keys, path, REG_SZ, &bytes, unknown)) {
    SafeStrCopy(buffer, defaultString ? defaultString : "", size);
    return;
  }
  const size_t length = strnlen(bytes.data(), bytes.size());
  SafeStrCopy(buffer, std::string(bytes.data(), length).c_str(), size);
}

void ForgetKeptValues() {
  KeptTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.values.clear();
  table.order.clear();
}

}  // namespace kor::reg
