// The scan broker's one worker thread: after each (scaled) 5-second wait it
// runs the scan-log pipeline while that finds work, then one pass of the
// command controller.
#pragma once

#include <cstdint>
#include <string>

#include "base/platform/wintypes.h"
#include "eventlog/kolog.h"
#include "orbd/include/orbplugin.h"

namespace sb {

inline constexpr uint32_t kForwarderPassMilliseconds = 5000;

int32_t StartEventForwarder(IKoLog* log, ICMDProcessor* processor);
int32_t StartEventForwarderImplEx(IKoLog* log, ICMDProcessor* processor, const std::string& directory,
                                  HANDLE stopEvent);
int32_t StartEventForwarderImplExShared(IKoLog* log, ICMDProcessor* processor, const std::string& directory,
                                        HANDLE stopEvent, bool ownsEvent);
int32_t StopEventForwarder();
int32_t SetForwardingEnabled(bool enabled);
int32_t GetForwardingEnabled(bool* enabled);
int32_t GetLogDirectory(std::string* out);

uint32_t EventCategory(uint32_t eventId);
bool IsAlwaysForwardedEvent(uint32_t eventId);
bool IsForwardedByDefault(uint32_t eventId);

// Passes run so far (tests and the benchmark wait on it).
uint64_t ForwarderPasses();

}  // namespace sb
