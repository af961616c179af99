// Test stand-ins for the daemon core and registry functions the event
// modules call: an in-memory settings tree with handle tracking, the account
// names, the message texts, debug output capture, named threads and VTIME.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/eventdeps.h"
#include "daemon/tests/eventtest.h"

namespace {

// One setting as raw bytes: a DWORD is its four bytes in memory order, and a string includes its
// terminating NUL.
struct Value {
  DWORD type;
  std::string data;
};

// Guards the settings tree, the handles, the home directory and the debug text. PathOf, NewHandle,
// Find, CommonKeyLocked and FindInKeys expect the caller to hold it, and must not lock it
// themselves because it is not recursive. Append is the exception and takes it.
std::mutex g_mutex;
// Lower-case key path to lower-case value name to value. The root, the empty path, exists from the
// start.
std::map<std::string, std::map<std::string, Value>> g_keys{{"", {}}};
// Open handles only; several may stand for the same path.
std::map<HKEY, std::string> g_handles;
// Counts up and is not reused, so a closed handle stays unknown and KeyOpen can tell.
HKEY g_nextHandle = 100;
HKEY g_mainKey = 0;
std::string g_home = "/tmp";
std::string g_debug;

std::string Lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Drops one leading backslash from `sub` and lowers the case, which makes lookups
// case-insensitive. An empty or null `sub` gives the base itself.
std::string Join(const std::string& base, const char* sub) {
  if (!sub || !*sub) return base;
  std::string s = sub;
  if (s[0] == '\\') s.erase(0, 1);
  return Lower(base.empty() ? s : base + "\\" + s);
}

// HKEY_LOCAL_MACHINE stands for the root without an entry in g_handles. False means the handle is
// closed or was never given out.
bool PathOf(HKEY key, std::string* path) {
  if (key == HKEY_LOCAL_MACHINE) {
    *path = "";
    return true;
  }
  auto it = g_handles.find(key);
  if (it == g_handles.end()) return false;
  *path = it->second;
  return true;
}

HKEY NewHandle(const std::string& path) {
  HKEY h = g_nextHandle++;
  g_handles[h] = path;
  return h;
}

// The result points into g_keys, so it must be used before the mutex is released.
const Value* Find(HKEY key, const std::string& name) {
  std::string path;
  if (!key || !PathOf(key, &path)) return nullptr;
  auto k = g_keys.find(path);
  if (k == g_keys.end()) return nullptr;
  auto v = k->second.find(Lower(name));
  return v == k->second.end() ? nullptr : &v->second;
}

// Gives the "Common" key below the product key, or 0 when there is no product key or no such
// subkey. An open handle to that path is used again, so that repeated lookups do not fill the
// handle table.
HKEY CommonKeyLocked() {
  std::string main;
  if (!g_mainKey || !PathOf(g_mainKey, &main)) return 0;
  std::string path = Join(main, "Common");
  for (auto& [h, p] : g_handles)
    if (p == path) return h;
  return g_keys.count(path) ? NewHandle(path) : 0;
}

// Walks a list that ends with a 0 handle; the first value of the wanted type wins and one of
// another type is passed over. The Common key comes last, and is the only place searched when
// `keys` is null.
const Value* FindInKeys(const HKEY* keys, const char* name, DWORD type) {
  for (const HKEY* k = keys; k && *k; ++k)
    if (const Value* v = Find(*k, name); v && v->type == type) return v;
  if (const Value* v = Find(CommonKeyLocked(), name); v && v->type == type) return v;
  return nullptr;
}

// Takes the mutex itself, so callers must not hold it. Text beyond 1023 characters is cut.
void Append(const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_debug += line;
}

// The ~ letters are placeholders handed out unfilled, and "\\n" is a backslash and an n, not a
// line break.
const std::map<DWORD, const char*> kMessages = {
    {1000, "Scheduled"}, {1001, "Manual"}, {1002, "Ever-Guard"}, {1003, "Dozazavez Ezaved"}, {1004, "Console"},
    {1005, "FTP/BBS Definition Update (RODAVE)"}, {1007, "Forward from client"}, {1008, "Forward from server"},
    {1009, "Startup"}, {1010, "Idle"}, {1011, "System"}, {1012, "Invalid"},
    {1023, "Threat ~V in ~P by ~L scan: ~A"},
    {1024, "~L Scan\\n~E~V\\nFile: ~P\\nComputer: ~S\\nUser: ~N\\n\\nAction: ~A\\nAction Description: ~Y"},
    {1026, "The process was terminated and the file was quarantined successfully."},
    {1033, "The file was deleted successfully."},
    {1034, "The process was terminated and the file was deleted successfully."},
    {1041, "The file was repaired successfully."},
    {1042, "The process was teminated and the file was repaired successfully."},
    {1049, "Quarantine was partially successful."}, {1050, "Delete was partially successful."},
    {1051, "Clean was partially successful."}, {1052, "Restore was partially successful."},
    {1053, "The first desired action was partially successful."},
    {1054, "The file was quarantined successfully."}, {1061, "The file was deleted successfully."},
    {1068, "The file was repaired successfully."}, {1071, "The macros were successfully removed."},
    {1073, "The file was left unchanged."}, {1075, " "},
    {1079, "Quarantine"}, {1080, "Rename"}, {1081, "Delete"}, {1082, "Leave Alone"}, {1083, "Clean"},
    {1084, "Remove Macro"}, {1085, "Undefined"}, {1089, "Clean by Deletion"}, {1090, " failed"},
    {1091, "Access denied"}, {1092, "Access allowed"}, {1093, "succeeded"}, {1094, "failed"},
    {1095, "Process terminated"}, {1096, "Threat Found!"}, {1097, "Security Risk Found!"}, {1098, "Threat: "},
    {1099, "file checksum change detected."}, {1100, "virus behavior detected."},
    {1101, "Dozazavez Ezaved violation"}, {1104, "Delete"}, {1105, "Write"}, {1106, "Read"}, {1107, "Exec"},
    {1524, "Rename"}, {1525, "Infected"}, {1547, "Mail System"}, {1548, "Quarantine"}, {1549, "Boot Record"},
    {1550, "Memory"}, {1551, "Unknown Storage"}, {1597, "Deleted"}, {1703, "Last Checkin Time:"},
    {1707, "Sigvigil"}, {1725, "Manual Quarantine Scan"}, {1869, "STRING OVERFLOW"},
};

}  // namespace

std::atomic<uint32_t> debug[2] = {0, 0};
std::atomic<bool> SystemRunning{false};
std::atomic<bool> EventThreadRunning{false};

// Opens existing keys only; a test makes them with evtest::CreateKey. Each success is a new handle
// that needs its own RegCloseKey.
LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD, DWORD, PHKEY result) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string base;
  if (!PathOf(key, &base)) return ERROR_INVALID_HANDLE;
  std::string path = Join(base, subKey);
  if (!g_keys.count(path)) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(path);
  return 0;
}

// Closing the same handle twice gives an error the second time, which brings a double close to
// light.
LONG RegCloseKey(HKEY key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_handles.erase(key) ? 0 : ERROR_INVALID_HANDLE;
}

// With null `data` it only reports the size. A buffer that is too small gets no bytes, but
// `length` is set to the size needed, so the caller can ask again. A null name means the value
// with the empty name.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string path;
  if (!PathOf(key, &path)) return ERROR_INVALID_HANDLE;
  const Value* v = Find(key, name ? name : "");
  if (!v) return ERROR_FILE_NOT_FOUND;
  if (type) *type = v->type;
  if (!length) return 0;
  DWORD need = DWORD(v->data.size());
  if (data && *length < need) {
    *length = need;
    return ERROR_MORE_DATA;
  }
  if (data) memcpy(data, v->data.data(), need);
  *length = need;
  return 0;
}

HKEY GetMainKey() { return g_mainKey; }

DWORD GetRegDword(HKEY key, const char* path, DWORD defaultValue) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const Value* v = Find(key, path);
  if (!v || v->type != REG_DWORD || v->data.size() != 4) {
    // The list is empty, so this goes straight to the Common key when the key itself has no proper
    // DWORD.
    HKEY keys[] = {0};
    v = FindInKeys(keys, path, REG_DWORD);
  }
  if (!v) return defaultValue;
  DWORD d;
  memcpy(&d, v->data.data(), 4);
  return d;
}

char* GetRegStringFromKeys(const HKEY* keys, const char* path, char* buffer, DWORD size, const char* def) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const Value* v = FindInKeys(keys, path, REG_SZ);
  // Copying stops at the stored NUL and is cut to `size`; a missing value with a null default
  // gives an empty string.
  snprintf(buffer, size, "%s", v ? v->data.c_str() : (def ? def : ""));
  return buffer;
}

DWORD GetRegDwordFromKeys(const HKEY* keys, const char* path, DWORD defaultValue) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const Value* v = FindInKeys(keys, path, REG_DWORD);
  if (!v) return defaultValue;
  DWORD d;
  memcpy(&d, v->data.data(), 4);
  return d;
}

// Stores user, \x01 and domain as one text, each name cut to 47 characters, so at most 47 + 1 + 47
// = 95. The copy stops one byte short of the field, which keeps a NUL at the end.
DWORD SetUserIdentityNames(Sid* record, const char* user, const char* domain) {
  if (!record) return ERROR_INVALID_PARAMETER;
  std::string text =
      std::string(user ? user : "").substr(0, 47) + '\x01' + std::string(domain ? domain : "").substr(0, 47);
  memset(record->text, 0, sizeof record->text);
  memcpy(record->text, text.data(), std::min(text.size(), sizeof record->text - 1));
  record->marker = kSidTextForm;
  return 0;
}

static std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so a host name that is cut still ends in a NUL.
  gethostname(name, sizeof name - 1);
  return name;
}

// A record already in text form is left alone; any other becomes root on this host.
DWORD UserIdentityToText(Sid* record) {
  if (record && record->marker != kSidTextForm) SetUserIdentityNames(record, "root", HostName().c_str());
  return 0;
}

// Reverses SetUserIdentityNames and also reads an extra part after \x02: "ann", \x01, "corp",
// \x02, "x" gives ann, corp and x. A null record, or one not in text form, gives root and the host
// name.
void GetUserIdentityNames(const Sid* record, char* user, char* domain, char* extra) {
  if (user) user[0] = '\0';
  if (domain) domain[0] = '\0';
  if (extra) extra[0] = '\0';
  std::string u = "root", d = HostName(), x;
  if (record && record->marker == kSidTextForm) {
    std::string text(record->text, strnlen(record->text, sizeof record->text));
    // The extra part is cut off first, or it would end up in the domain.
    size_t two = text.find('\x02');
    if (two != std::string::npos) {
      x = text.substr(two + 1);
      text.resize(two);
    }
    size_t one = text.find('\x01');
    u = one == std::string::npos ? text : text.substr(0, one);
    d = one == std::string::npos ? "" : text.substr(one + 1);
  }
  if (user) snprintf(user, kSidNameBufferSize, "%s", u.c_str());
  if (domain) snprintf(domain, kSidNameBufferSize, "%s", d.c_str());
  if (extra) snprintf(extra, kSidExtraBufferSize, "%s", x.c_str());
}

// Bit 0x1 turns the output on, and 0x400 silences text without a tag.
void Real_dprintf(const char* format, ...) {
  if (!(debug[0] & 0x1) || (debug[0] & 0x400)) return;
  va_list args;
  va_start(args, format);
  Append(format, args);
  va_end(args);
}

// A tag other than zero gets past 0x400; with both halves zero it acts like Real_dprintf.
void Real_dprintfTagged(DWORD tagLow, DWORD tagHigh, const char* format, ...) {
  if (!(debug[0] & 0x1)) return;
  if (!tagLow && !tagHigh && (debug[0] & 0x400)) return;
  va_list args;
  va_start(args, format);
  Append(format, args);
  va_end(args);
}

// Numbers outside 999 to 1929 give the bad-message text; one inside that range but not in the
// table gives an empty string.
const char* GetMessageString(DWORD number) {
  if (number < 999 || number > 1929) return "<<< BAD MESSAGE >>>";
  auto it = kMessages.find(number);
  return it == kMessages.end() ? "" : it->second;
}

pthread_t StartNamedThread(NamedThreadRoutine routine, void* argument, const char*) {
  std::thread thread(routine, argument);
  // The handle must be read before detach, after which the object no longer stands for the thread.
  // The thread cannot be joined.
  pthread_t id = thread.native_handle();
  thread.detach();
  return id;
}

int GetHomeDir(char* out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  strcpy(out, g_home.c_str());
  return 0;
}

// For callers that do not hold the mutex; code here that does uses CommonKeyLocked.
HKEY GetCommonKey() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CommonKeyLocked();
}

int InitServiceSid(Sid* record) {
  memset(record, 0, sizeof *record);
  record->marker = 0;
  strcpy(record->text, "NetWare Server");
  return 1;
}

// Zero seconds means now. The year counts from 1970 and the month from 0, so January 2026 is year
// 56, month 0, in local time.
VTIME GetVTimeLocal(time_t seconds) {
  if (seconds == 0) seconds = time(nullptr);
  struct tm t {};
  VTIME v{};
  if (!localtime_r(&seconds, &t)) return v;
  v.year = BYTE(t.tm_year - 70);
  v.month = BYTE(t.tm_mon);
  v.day = BYTE(t.tm_mday);
  v.hour = BYTE(t.tm_hour);
  v.minute = BYTE(t.tm_min);
  v.second = BYTE(t.tm_sec);
  return v;
}

// Reads two hex digits a byte, in memory order: "38" sets the first byte to 56 and leaves the rest
// zero. Empty or null text, an odd length or more than 16 digits gives an all-zero result.
VTIME HexToVTime(const char* text) {
  VTIME v{};
  size_t n = text ? strlen(text) : 0;
  if (n == 0 || n > 16 || n % 2) return v;
  BYTE bytes[8] = {};
  for (size_t i = 0; i + 1 < n; i += 2) {
    unsigned b = 0;
    if (sscanf(text + i, "%2x", &b) != 1) b = 0;
    bytes[i / 2] = BYTE(b);
  }
  memcpy(&v, bytes, sizeof v);
  return v;
}

time_t VTimeToTime(const VTIME& v) {
  struct tm t {};
  t.tm_year = v.year + 70;
  t.tm_mon = v.month;
  t.tm_mday = v.day;
  t.tm_hour = v.hour;
  t.tm_min = v.minute;
  t.tm_sec = v.second;
  // Lets mktime work out whether daylight saving applies, as VTIME does not carry it.
  t.tm_isdst = -1;
  time_t r = mktime(&t);
  return r == time_t(-1) ? 0 : r;
}

namespace evtest {

HKEY CreateKey(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string p = Join("", path.c_str());
  // Adds the key if it is new and keeps the values of one that exists; parent keys are not added.
  g_keys[p];
  return NewHandle(p);
}

// Replaces an earlier value whatever its type. With a closed handle it does nothing.
static void Set(HKEY key, const std::string& name, DWORD type, const std::string& data) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string path;
  if (PathOf(key, &path)) g_keys[path][Lower(name)] = Value{type, data};
}

void SetDword(HKEY key, const std::string& name, DWORD value) {
  Set(key, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4));
}
void SetString(HKEY key, const std::string& name, const std::string& value) {
  // The NUL is stored as part of the data, so RegQueryValueEx reports 5 bytes for "corp".
  Set(key, name, REG_SZ, value + '\0');
}
void SetBinary(HKEY key, const std::string& name, const std::string& bytes) { Set(key, name, REG_BINARY, bytes); }

HKEY UseProductKey() {
  // CreateKey locks the mutex itself, so it has to run before the lock below or the thread would
  // block on itself.
  HKEY k = CreateKey("\\Korvalis Bexguard\\AV");
  std::lock_guard<std::mutex> lock(g_mutex);
  g_mainKey = k;
  return k;
}

bool KeyOpen(HKEY key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_handles.count(key) != 0;
}

void SetHomeDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_home = path;
}

void SetSystemRunning(bool running) { SystemRunning = running; }

// The text grows for the whole run of the program and is not cleared between tests.
std::string DebugOutput() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_debug;
}

}  // namespace evtest
