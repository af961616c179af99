/*
 * Connects the tray manager g_trayIPC to the rest of the daemon. TrayServerStart hands it the
 * callbacks for logging, updates, definitions checks and command scans, hooks the scan list so
 * that its status also reaches tray clients, and then starts the manager, whose threads use those
 * callbacks. The setters and BroadcastThreatNotification pass daemon events on for the manager to
 * send out. g_bTransportSystemOK becomes true after a successful start and false once Stop has
 * returned.
 */
#include "daemon/tray/traydaemon.h"

#include <string>

#include "daemon/runtime/debuglog.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/core/messages.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/core/pending.h"
#include "daemon/core/pending_events.h"
#include "daemon/logs/eventlog.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/scan/commandscan.h"
#include "daemon/scan/scanblock.h"
#include "daemon/tray/traymanager.h"

TrayIPCManager g_trayIPC;
std::atomic<bool> g_bTransportSystemOK{false};

namespace {

// The tray's lines need both the "Print" and the "CPacket" debug flags.
constexpr uint32_t kTrayDebugMask = 0x10001;
constexpr DWORD kTrayTag = 0x10003;
// The product's version as the tray reports it: 14.2.770.0 and its release
// code (release-update digit, maintenance-pack digit, two reserved).
constexpr uint64_t kTrayProductVersion = (uint64_t(14) << 48) | (uint64_t(2) << 32) | (uint64_t(770) << 16);
// Both leading digits are '0', so SetProductVersion adds neither an RU nor an MP part to the
// product text.
constexpr char kProductReleaseCode[] = "0000";
// The update-request event: service logger 8, event 16, category 3.
constexpr DWORD kUpdateEventSource = 8;
constexpr DWORD kUpdateEventType = 16;
constexpr DWORD kUpdateEventCategory = 3;

void TrayTrace(const char* text) {
  // The text is already formatted, so it goes in as an argument; a percent sign in it is then not
  // read as a format.
  if (DebugOn(kTrayDebugMask)) Real_dprintfTagged(kTrayTag, 0, "%s", text);
}

bool TrayStartThread(void (*routine)(void*), void* argument, const char* name) {
  return StartNamedThread(routine, argument, name) != kNoThread;
}

void LogUpdateRequest(uint32_t message, const char* user) {
  // The message's one "%s" takes the user name.
  std::string text = GetMessageString(message);
  const size_t at = text.find("%s");
  // Replaces the first "%s" only. A null user becomes an empty string, and a message without the
  // mark is logged unchanged.
  if (at != std::string::npos) text.replace(at, 2, user ? user : "");
  EventBlock block{};
  block.source = kUpdateEventSource;
  block.event = kUpdateEventType;
  block.category = kUpdateEventCategory;
  block.description = text.data();
  LogEvent(&block);
}

void StartUpdate() { StartTidefetchDownload(nullptr); }

int CheckDefinitions() { return CheckPattern(FALSE); }

uint32_t QueryScan(uint32_t* scanId, uint32_t* status, uint32_t* files) {
  // Start at zero so that a query which leaves a value unset reports 0.
  DWORD id = 0, state = 0, count = 0;
  const DWORD result = QueryCommandScan(&id, &state, &count);
  *scanId = id;
  *status = state;
  *files = count;
  return result;
}

// The scan list writes "GlobalScanStatus" as before and tells the tray.
void WriteGlobalStatus(DWORD status) {
  DefaultScanListHooks().writeGlobalStatus(status);
  // Takes the tray mutex while the scan list may hold its own lock, so tray code must not call the
  // scan list with the tray mutex held.
  g_trayIPC.SetScanStatus(status);
}

}  // namespace

bool TrayServerStart() {
  TrayServices services;
  services.trace = TrayTrace;
  services.startThread = TrayStartThread;
  services.logUpdateRequest = LogUpdateRequest;
  services.startUpdate = StartUpdate;
  services.checkDefinitions = CheckDefinitions;
  services.startCommandScan = [] { return static_cast<uint32_t>(StartCommandScan()); };
  services.stopCommandScan = [] { return static_cast<uint32_t>(StopCommandScan()); };
  services.queryCommandScan = QueryScan;
  g_trayIPC.SetServices(services);

  // Copies the default hooks and replaces one, which leaves the others as they were.
  ScanListHooks hooks = DefaultScanListHooks();
  hooks.writeGlobalStatus = WriteGlobalStatus;
  SetScanListHooks(hooks);

  const bool started = g_trayIPC.Start();
  if (started) g_bTransportSystemOK = true;
  return started;
}

void TrayServerStop() {
  g_trayIPC.Stop();
  g_bTransportSystemOK = false;
}

void TraySetProtectionState(DWORD state) { g_trayIPC.SetProtectionState(static_cast<int32_t>(state)); }
void TraySetUpdateAllowed(bool allowed) { g_trayIPC.SetUpdateAllowed(allowed); }
void TraySetShowIcon(bool show) { g_trayIPC.SetShowIcon(show); }
void TraySetProductVersion() { g_trayIPC.SetProductVersion(kTrayProductVersion, kProductReleaseCode); }

void TraySetVersions(uint64_t engineVersion, uint32_t defsVersion) {
  g_trayIPC.SetDefsVersion(defsVersion);
  // Passes the low half first, then the high half. Each setter broadcasts the versions itself when
  // its value changed.
  g_trayIPC.SetEngineVersion(static_cast<uint32_t>(engineVersion), static_cast<uint32_t>(engineVersion >> 32));
}

// ---- The event thread's notifications --------------------------------------

void BroadcastThreatNotification(const ThreatNotification& n) {
  // The order matters: BroadcastNotification picks the user out of this list by its index.
  g_trayIPC.BroadcastNotification(n.time, {n.scanType, n.event, n.threat, n.file, n.location, n.computer, n.user,
                                           n.action, n.actionDescription, n.customMessage});
}

bool TrayTransportReady() { return g_bTransportSystemOK.load(); }
