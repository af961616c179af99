// The filter machine of RAR 2.9 archives: filter programs decoded from
// their code bytes and interpreted over the machine's 0x40000-byte memory.
// The input is untrusted: every memory address is masked into the memory,
// every run draws on an instruction budget, and nothing a program does can
// reach outside its memory, registers or own command list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace DecRarEngine {

inline constexpr uint32_t kVmMemorySize = 0x40000;
inline constexpr uint32_t kVmAddressMask = kVmMemorySize - 1;
inline constexpr int64_t kVmInstructionBudget = 25000000;

struct VmOperand {
  uint8_t type = 3;  // 0 register, 1 immediate, 2 register-indirect memory, 3 none
  uint8_t reg = 0;   // 8: no register (the address is the base alone)
  uint32_t data = 0;
  uint32_t base = 0;
};

struct VmCommand {
  uint8_t opcode = 22;
  bool byteMode = false;
  VmOperand op[2];
};

struct VmProgram {
  std::vector<VmCommand> commands;
  std::vector<uint8_t> staticData;
};

// Decodes a program whose check byte already matched (and which is not a
// standard filter): its static data and commands, ending with a ret.
void PrepareVmProgram(const uint8_t* code, size_t size, VmProgram* program);

// Runs the program over memory (kVmMemorySize + 4 bytes) with R0 to R6.
// The budget is shared by every run of an entry; when it runs out the run
// fails and the program's first command becomes a ret. True on success.
bool RunVmProgram(VmProgram& program, uint8_t* memory, const uint32_t registers[7], int64_t* budget);

}  // namespace DecRarEngine
