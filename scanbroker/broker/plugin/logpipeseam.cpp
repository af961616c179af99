/*
 * Adapts the log controller to the interface the forwarder drives. Initialize gives the controller
 * a debug sink and a settings reader, both members of the same object; the later calls pass
 * straight through, with the current time added where the controller wants it.
 */
#include "scanbroker/broker/plugin/logpipeseam.h"

#include <ctime>

#include "base/registry/regutil.h"
#include "scanbroker/logpipe/controller.h"

namespace sb {
namespace {

// The pipeline's debug lines go to the plug-in's own sink.
class SbPipeDebugSink : public kor::logpipe::IVelDebugSink {
 public:
  void SetTarget(::IVelDebugSink* sink) { sink_ = sink; }
  void Log(const char* text) override {
    if (sink_) sink_->Log(text);
  }

 private:
  ::IVelDebugSink* sink_ = nullptr;
};

// The pipeline's settings ("Common\ForwardEvents\...") below the product key.
class SbPipeSettings : public kor::logpipe::ILogSettings {
 public:
  uint32_t GetDword(const char* path, uint32_t defaultValue) override {
    // The key is fetched on every read, so settings work as soon as the product key is open; until
    // then the caller's default is returned.
    HKEY key = ProductKey();
    if (!key) return defaultValue;
    return GetRegDword(key, path, defaultValue);
  }
};

class SbLogPipeline : public ISbLogPipeline {
 public:
  int32_t Initialize(IKoLog* log, IVelDebugSink* sink, const std::string& directory) override {
    sink_.SetTarget(sink);
    return controller_.Initialize(log, &sink_, directory.c_str(), &settings_);
  }
  int32_t SetForwarding(bool enabled) override { return controller_.SetForwarding(enabled); }
  int32_t RunPass() override { return controller_.RunPass(time(nullptr)); }
  int32_t Terminate() override { return controller_.Terminate(time(nullptr)); }

 private:
  SbPipeDebugSink sink_;
  SbPipeSettings settings_;
  // Declared last so that it is destroyed first, while the sink and settings it was given pointers
  // to still exist.
  kor::logpipe::CVelLogController controller_;
};

}  // namespace

std::unique_ptr<ISbLogPipeline> CreateLogPipeline() { return std::make_unique<SbLogPipeline>(); }

}  // namespace sb
