// "serialize.dat" in the daily-log directory: the read position and the
// aggregator maps' saved state, as elements: version 1, reserved 0, the
// position text, the map count, then each map's name and block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scanbroker/logpipe/aggregation.h"
#include "scanbroker/logpipe/dailylog.h"
#include "scanbroker/logpipe/timer.h"

namespace kor::logpipe {

inline constexpr uint32_t kStateVersion = 1;
// Largest state file read back.
inline constexpr size_t kMaxStateFile = 16 * 1024 * 1024;

class CVelLogProcessSerializer : public ITimerTask {
 public:
  CVelLogProcessSerializer() = default;
  CVelLogProcessSerializer(const CVelLogProcessSerializer&) = delete;
  CVelLogProcessSerializer& operator=(const CVelLogProcessSerializer&) = delete;
  // Saves when the enumerator's changed flag is set: a new file beside the
  // old one, synced, then renamed over it; a failure keeps the flag.
  int Execute(uint32_t taskId, int64_t now) override;
  ~CVelLogProcessSerializer() override;
  virtual int Load();

  void SetEnumerator(IVelLogFileEnumerator* enumerator);
  void SetPath(const std::string& directory, const std::string& fileName);
  void AddMap(CAggregatorMap* map) { maps_.push_back(map); }
  void SetDebugSink(IVelDebugSink* sink) { debugSink_ = sink; }
  std::string path() const;

  // The file image for the present state (also for tests and the tool).
  int BuildImage(std::vector<uint8_t>& image);
  // Restores from an image as Load does from the file.
  int LoadImage(const uint8_t* data, size_t size);

 private:
  void Debug(const char* text) {
    if (debugSink_) debugSink_->Log(text);
  }
  IVelLogFileEnumerator* enumerator_ = nullptr;
  std::vector<CAggregatorMap*> maps_;
  std::string directory_;
  std::string fileName_;
  IVelDebugSink* debugSink_ = nullptr;
};

}  // namespace kor::logpipe
