/*
 * Talks to the scanning daemon in short exchanges, each on a connection of its own. An exchange
 * registers a reply handler, sends one four-byte big-endian request and runs ProcessIO; the
 * handler stores the reply and disconnects, and the caller reads the handler's fields. The
 * protection code and the daemon check combine such answers with registry values.
 */
#include "scanbroker/broker/tray/trayclient.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "base/registry/regutil.h"
#include "base/service/daemoncheck.h"
#include "scanbroker/broker/plugin/sbglobals.h"
#include "scanbroker/broker/tray/trayreplies.h"

namespace sb {
namespace {

// Registers the handler, sends the op and runs the exchange: 0 or
// 0x20000000.
uint32_t SendTrayOp(SimpleIPCManager* manager, MessageService* handler, uint32_t op) {
  const int32_t id = manager->RegisterService(handler);
  if (id == -1) return kTrayUnreachable;
  uint8_t payload[4];
  WriteBe32(payload, op);
  if (manager->SendMessage(id, 4, payload) == -1) return kTrayUnreachable;
  // Success here does not prove that a reply came, so TrayScanRequest also looks at
  // handler.result.
  return manager->ProcessIO() ? 0 : kTrayUnreachable;
}

}  // namespace

// The output values are written only on success. The manager is declared before the handler and so
// outlives it, as the handler keeps a plain pointer to it.
uint32_t TrayScanRequest(uint32_t op, uint32_t* scanId, uint32_t* scanStatus, uint32_t* scannedFiles) {
  SimpleIPCManager manager;
  if (!manager.Connect(kTraySocketName)) return kTrayUnreachable;
  CCommandScanListenerMessageService handler(&manager);
  uint32_t result = SendTrayOp(&manager, &handler, op);
  manager.Disconnect();
  if (result != 0) return result;
  // A connection that ended without a valid reply keeps the preset failure.
  if (handler.result != 0) return handler.result;
  if (scanId) *scanId = handler.scanId;
  if (scanStatus) *scanStatus = handler.scanStatus;
  if (scannedFiles) *scannedFiles = handler.scannedFiles;
  return 0;
}

uint32_t TrayStartScan() { return TrayScanRequest(10, nullptr, nullptr, nullptr); }

int32_t TrayStopScan() {
  const uint32_t raw = TrayScanRequest(12, nullptr, nullptr, nullptr);
  // A raw 5 becomes 0x80070005. The unreachable code 0x20000000 has no low bits and becomes
  // 0x80070000, still a failure.
  return raw == 0 ? 0 : static_cast<int32_t>(0x80070000u | (raw & 0xFFFFu));
}

int QueryEverGuardStatus(uint32_t* state) {
  SimpleIPCManager manager;
  if (!manager.Connect(kTraySocketName)) return -1;
  EverGuardStatusListenerMessageService handler(&manager);
  int result = -1;
  const int32_t id = manager.RegisterService(&handler);
  uint8_t payload[4];
  WriteBe32(payload, 1);
  // Only an exchange that brought a status reply counts: a daemon that
  // closes after unrelated messages has told us nothing.
  if (id != -1 && manager.SendMessage(id, 4, payload) != -1 && manager.ProcessIO() && handler.replied) {
    if (state) *state = handler.protectionState;
    result = 0;
  }
  manager.Disconnect();
  return result;
}

bool IsEverGuardAdminOff() {
  HKEY key = 0;
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\Storages\\FileSystem\\RealTimeScan", &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  BYTE data[4] = {};
  DWORD size = sizeof(data);
  const LONG read = QueryRegValueCheckedUtf8(key, "OnOff-Admin", nullptr, &type, data, &size);
  RegCloseKey(key);
  // The buffer starts as zeros, so a failed read would also give 0 here. The checks of result,
  // type and size below keep a missing value from counting as switched off.
  DWORD value = 1;
  memcpy(&value, data, sizeof(value));
  return read == ERROR_SUCCESS && type == REG_DWORD && size == 4 && value == 0;
}

// The daemon's numbers differ from the returned codes: its 3 becomes 2, while code 3 comes from
// the registry, which is consulted only for states other than 1 to 3.
uint32_t GetEverGuardState() {
  uint32_t state = 0;
  if (QueryEverGuardStatus(&state) != 0) return 4;
  switch (state) {
    case 1:
      return 1;
    case 2:
      return 4;
    case 3:
      return 2;
    default:
      return IsEverGuardAdminOff() ? 3 : 0;
  }
}

// False also covers the cases that cannot be checked: a caller other than root, or no configured
// directory.
bool CheckScanningDaemon() {
  if (getuid() != 0) return false;
  char directory[4096] = {};
  GetRegStringUtf8(ProductKey(), "VEL Directory", directory, sizeof(directory), "");
  if (!directory[0]) return false;
  return kor::RunDaemonCheck(std::string(directory) + "/wardend") == 0;
}

}  // namespace sb
