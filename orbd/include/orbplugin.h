// The contract between orbd and its plug-ins (shared libraries "*.plg" in
// <installation>/korvalis_antivirus/plugins): the three C exports, the
// information record and the plug-in object, and the host interfaces a
// plug-in finds in the interface container handed to IPlugin::Initialize:
//
//   "IPathProvier"   IPathProvider (so spelled on both sides)
//   "IKoLog"         IKoLog (eventlog/kolog.h)
//   "IDebugLog"      IDebugLog (eventlog/idebuglog.h)
//   "ICMDProcessor"  ICMDProcessor
//   "ITfProcessor"   ITfProcessor
//
// Plug-ins build with -fvisibility=hidden and export only the three entry
// points below (ORB_PLUGIN_EXPORT).
#pragma once

#include <cstddef>
#include <cstdint>

#include "eventlog/idebuglog.h"
#include "eventlog/kolog.h"

#define ORB_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// The plug-in's information record, in its 64-bit form: u32 size, u32
// reserved, name pointer, u32 version. The host copies min(size, its own
// size) bytes into a zeroed copy; the name and the version count only when
// the plug-in's record reaches them.
struct PluginInformation {
  uint32_t size;
  uint32_t reserved;
  const char* name;
  uint32_t version;
};
static_assert(offsetof(PluginInformation, size) == 0);
static_assert(offsetof(PluginInformation, reserved) == 4);
static_assert(offsetof(PluginInformation, name) == 8);
static_assert(offsetof(PluginInformation, version) == 16);
static_assert(sizeof(PluginInformation) == 24);
// Bytes a record must hold for its name and its version to count.
inline constexpr uint32_t kPluginInfoNameEnd = offsetof(PluginInformation, name) + sizeof(const char*);
inline constexpr uint32_t kPluginInfoVersionEnd = offsetof(PluginInformation, version) + sizeof(uint32_t);

class IInterfaceContainer {
 public:
  virtual ~IInterfaceContainer() = default;
  // The interface registered under exactly this name (letter case counts),
  // or null.
  virtual void* GetInterface(const char* name) = 0;
};

// Directories by index: 0 configuration, 1 data, 2 installation, 3 temporary;
// any other index gives the empty text. Never null.
class IPathProvider {
 public:
  virtual ~IPathProvider() = default;
  virtual const char* GetPath(int index) = 0;
};

// Offers one command to its processor. The texts are valid during the call
// only. Result: 0 taken, 2 not now (offered again at the next pass), 3 no
// processor, anything else failed.
using CommandArrivalCallback = int (*)(const char* command, const char* commandId, const char* feature,
                                       const char* name, void* userData, int64_t arriveTime,
                                       uint64_t beginTime, uint64_t lastUpdateTime, int stateId,
                                       int percentComplete, int subStateId, const char* subStateDesc,
                                       int estimatedDuration);
// Asks the processor to report its commands' states (UpdateCommandStatus).
using CommandStatusCallback = int (*)(void* userData);

class ICMDProcessor {
 public:
  virtual ~ICMDProcessor() = default;
  // Always 0. arrival, processor and names must not be null; status may be.
  virtual int RegisterCommandCallback(CommandArrivalCallback arrival, CommandStatusCallback status,
                                      const char* processor, const char** names, int count,
                                      void* userData) = 0;
  // Always 0. Times are FILETIMEs; a last update time of 0 stamps now.
  virtual int UpdateCommandStatus(const char* commandId, uint64_t beginTime, uint64_t lastUpdateTime,
                                  int state, int percentComplete, int subState, const char* subStateDesc,
                                  int estimatedDuration) = 0;
};

// An update request as the content-update plug-in receives it: 4104 bytes.
struct TfRequest {
  uint32_t requestCode;  // 0 run an update, 1 report the last run's result
  uint32_t callerPid;
  char callerName[4096];  // always NUL-terminated
};
static_assert(sizeof(TfRequest) == 4104);

using TfUpdateHandler = int32_t (*)(TfRequest* request, void* userData);

class ITfProcessor {
 public:
  virtual ~ITfProcessor() = default;
  // 22 without a registered handler, else the handler's result.
  virtual int32_t RequestUpdate(TfRequest* request) = 0;
  virtual bool IsConnectedToServer() = 0;
  // Replaces any earlier handler; null removes it. Always 0.
  virtual int32_t RegisterUpdateCallback(TfUpdateHandler handler, void* userData) = 0;
};

class IPlugin {
 public:
  virtual ~IPlugin() = default;
  virtual bool Initialize(IInterfaceContainer* container) = 0;
  virtual bool Terminate() = 0;
  virtual bool ApplyPolicy(const char* policyXml) = 0;
  // A new[] text of the plug-in's status document, or null.
  virtual char* GetOpstate(bool changesOnly) = 0;
  virtual void FreeOpstate(char* text) = 0;
};

// The three exports every plug-in library has.
using GetPluginInformationFn = PluginInformation* (*)();
using CreatePluginInterfaceFn = IPlugin* (*)();
using DestroyPluginInterfaceFn = int (*)(IPlugin*);
