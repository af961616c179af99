#include "scanbroker/broker/plugin/logpipeseam.h"

namespace sb {
namespace {

class SbIdleLogPipeline : public ISbLogPipeline {
 public:
  int32_t Initialize(IKoLog*, IVelDebugSink*, const std::string&) override { return kPipeMoreWork; }
  int32_t SetForwarding(bool) override { return kPipeMoreWork; }
  int32_t RunPass() override { return kPipeNothingMore; }
};

}  // namespace

std::unique_ptr<ISbLogPipeline> CreateLogPipeline() { return std::make_unique<SbIdleLogPipeline>(); }

}  // namespace sb
