// libFuzzer target: policy documents through both builds of the translator,
// the stream and the registry collectors (see policy_fuzz_build.cpp).
#include <cstddef>
#include <cstdint>

namespace PolicyTranslator {
namespace tf {
void FuzzOne(const uint8_t* data, size_t size);
}
namespace sb {
void FuzzOne(const uint8_t* data, size_t size);
}
}  // namespace PolicyTranslator

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PolicyTranslator::tf::FuzzOne(data, size);
  PolicyTranslator::sb::FuzzOne(data, size);
  return 0;
}
