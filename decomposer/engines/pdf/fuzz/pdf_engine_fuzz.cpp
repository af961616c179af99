// Arbitrary bytes as a PDF document (a memory file) through the product's
// decomposer, with every ExtractPDF bit and a host that answers password
// requests from a list.
#include "base/platform/debugprint.h"
#include "decomposer/engines/common/fuzz/enginefuzz.h"

namespace {

void Quiet(const char*, ...) {}

void Configure(decfuzz::Setup& setup) {
  // The parser's complaints about every mutated input are no finding.
  SetHostDebugPrint(Quiet);
  // Attachments and scripts both, and a value past the allowed ones.
  setup.host.decomposer()->SetOption(1028, 127);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SinkSettings settings = decfuzz::DefaultSettings();
  settings.passwords = {"wrong", "user", "user", "again"};
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.pdf", settings, Configure);
  return 0;
}
