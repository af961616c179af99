// Arbitrary bytes as a filter program (after a valid check byte), prepared
// and run twice over the machine's memory under a small budget: every
// access stays inside the memory and every run ends.
#include <cstdint>
#include <vector>

#include "decomposer/engines/rar/rarvm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 0x10000) return 0;
  static std::vector<uint8_t> memory(DecRarEngine::kVmMemorySize + 4);
  uint32_t registers[7];
  for (int i = 0; i < 7; ++i) {
    registers[i] = uint32_t(data[i]) * 0x01010101u;
  }
  std::vector<uint8_t> code(data + 7, data + size);
  uint8_t check = 0;
  for (size_t i = 1; i < code.size(); ++i) check ^= code[i];
  code[0] = check;
  DecRarEngine::VmProgram program;
  DecRarEngine::PrepareVmProgram(code.data(), code.size(), &program);
  int64_t budget = 200000;
  for (int run = 0; run < 2; ++run) DecRarEngine::RunVmProgram(program, memory.data(), registers, &budget);
  return 0;
}
