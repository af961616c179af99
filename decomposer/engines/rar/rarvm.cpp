/*
 * Turns the bit-packed code of RAR filter programs into command lists and interprets them on a
 * small register machine. PrepareVmProgram has to fill a VmProgram before RunVmProgram can execute
 * it; it reads the code through CodeReader, one operand at a time, and rewrites jump operands as
 * command indexes, so the interpreter can assign them directly. RunVmProgram works on the caller's
 * memory and draws on the caller's instruction budget, which therefore carries over from one run
 * to the next. It may also modify the command list itself.
 */
#include "decomposer/engines/rar/rarvm.h"

#include <cstring>

namespace DecRarEngine {

namespace {

enum : uint8_t { kCount1 = 1, kCount2 = 2, kByte = 0x04, kJump = 0x08, kProc = 0x10, kUses = 0x20, kChanges = 0x40 };

// Indexed by opcode, in the same order as the cases of RunVmProgram. The low two bits are the
// operand count, so kCount1 and kCount2 must keep the values 1 and 2. kByte means that a byte-mode
// bit follows the opcode in the code, so a wrong entry would misalign everything decoded after it.
constexpr uint8_t kOpFlags[40] = {
    kCount2 | kByte,                   // mov
    kCount2 | kByte | kChanges,        // cmp
    kCount2 | kByte | kChanges,        // add
    kCount2 | kByte | kChanges,        // sub
    kCount1 | kJump | kUses,           // jz
    kCount1 | kJump | kUses,           // jnz
    kCount1 | kByte | kChanges,        // inc
    kCount1 | kByte | kChanges,        // dec
    kCount1 | kJump,                   // jmp
    kCount2 | kByte | kChanges,        // xor
    kCount2 | kByte | kChanges,        // and
    kCount2 | kByte | kChanges,        // or
    kCount2 | kByte | kChanges,        // test
    kCount1 | kJump | kUses,           // js
    kCount1 | kJump | kUses,           // jns
    kCount1 | kJump | kUses,           // jb
    kCount1 | kJump | kUses,           // jbe
    kCount1 | kJump | kUses,           // ja
    kCount1 | kJump | kUses,           // jae
    kCount1,                           // push
    kCount1,                           // pop
    kCount1 | kProc,                   // call
    kProc,                             // ret
    kCount1 | kByte,                   // not
    kCount2 | kByte | kChanges,        // shl
    kCount2 | kByte | kChanges,        // shr
    kCount2 | kByte | kChanges,        // sar
    kCount1 | kByte | kChanges,        // neg
    0,                                 // pusha
    0,                                 // popa
    kUses,                             // pushf
    kChanges,                          // popf
    kCount2,                           // movzx
    kCount2,                           // movsx
    kCount2 | kByte,                   // xchg
    kCount2 | kByte,                   // mul
    kCount2 | kByte,                   // div
    kCount2 | kByte | kUses | kChanges,  // adc
    kCount2 | kByte | kUses | kChanges,  // sbb
    0,                                 // print
};

// kSign is bit 31 itself, so a result masked with it can be stored in the flags without a test.
constexpr uint32_t kCarry = 1, kZero = 2, kSign = 0x80000000u;

class CodeReader {
 public:
  // The eight zero bytes of padding make reads past the end yield zero bits instead of leaving the
  // buffer.
  CodeReader(const uint8_t* code, size_t size) : data_(code, code + size), size_(size) { data_.resize(size + 8, 0); }
  uint32_t Peek16() const {
    if (pos_ + 3 > data_.size()) return 0;
    uint32_t v = uint32_t(data_[pos_]) << 16 | uint32_t(data_[pos_ + 1]) << 8 | data_[pos_ + 2];
    // Three bytes always cover 16 bits from any bit offset: offset 0 shifts by 8, offset 7 by 1.
    return (v >> (8 - bit_)) & 0xFFFF;
  }
  void Skip(uint32_t n) {
    n += bit_;
    pos_ += n >> 3;
    bit_ = n & 7;
    // Keeps the position within the padding, where the three bytes of Peek16 still fit, yet at or
    // past the code size, so loops that test BytePos end on truncated code.
    if (pos_ > size_ + 4) pos_ = size_ + 4;
  }
  uint32_t Bits16() {
    uint32_t v = Peek16();
    Skip(16);
    return v;
  }
  size_t BytePos() const { return pos_; }
  // The top two bits choose the form: 4 bits, 8 bits, 16 bits or 32 bits. An 8-bit value whose
  // upper four bits are zero would fit the first form, so that pattern instead introduces a small
  // negative number: 01 0000 followed by 0xFC gives 0xFFFFFFFC, or -4.
  uint32_t Number() {
    uint32_t p = Peek16();
    switch (p & 0xC000) {
      case 0:
        Skip(6);
        return (p >> 10) & 0x0F;
      case 0x4000:
        if ((p & 0x3C00) == 0) {
          Skip(14);
          return 0xFFFFFF00 | ((p >> 2) & 0xFF);
        }
        Skip(10);
        return (p >> 6) & 0xFF;
      case 0x8000:
        Skip(2);
        return Bits16();
      default: {
        Skip(2);
        // The high half is read in a statement of its own, because the order of two reads within
        // one expression would not be fixed.
        uint32_t high = Bits16();
        return high << 16 | Bits16();
      }
    }
  }

 private:
  std::vector<uint8_t> data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t bit_ = 0;
};

// Sets type 0 for a register, 1 for an immediate and 2 for memory. The prefix bits are 1, 00 and
// 01. Memory operands add a base to a register, and reg 8 means no register, which leaves an
// absolute address.
void DecodeOperand(CodeReader& in, bool byteMode, VmOperand* op) {
  uint32_t p = in.Peek16();
  if (p & 0x8000) {
    op->type = 0;
    op->reg = uint8_t((p >> 12) & 7);
    in.Skip(4);
  } else if ((p & 0xC000) == 0) {
    op->type = 1;
    if (byteMode) {
      // A byte-mode immediate is a plain 8-bit field after the two prefix bits, not the
      // variable-length form of Number.
      op->data = (p >> 6) & 0xFF;
      in.Skip(10);
    } else {
      in.Skip(2);
      op->data = in.Number();
    }
  } else {
    op->type = 2;
    if ((p & 0x2000) == 0) {
      op->reg = uint8_t((p >> 10) & 7);
      op->base = 0;
      in.Skip(6);
    } else {
      if ((p & 0x1000) == 0) {
        op->reg = uint8_t((p >> 9) & 7);
        in.Skip(7);
      } else {
        op->reg = 8;
        in.Skip(4);
      }
      op->base = in.Number();
    }
  }
}

inline uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

void PrepareVmProgram(const uint8_t* code, size_t size, VmProgram* program) {
  program->commands.clear();
  program->staticData.clear();
  CodeReader in(code, size);
  in.Skip(8);  // the check byte
  uint32_t p = in.Peek16();
  in.Skip(1);
  if (p & 0x8000) {
    // Computed in 64 bits, so a stored 0xFFFFFFFF does not wrap to a length of zero. The loop also
    // stops at the end of the code, which bounds the data whatever length is claimed.
    uint64_t length = uint64_t(in.Number()) + 1;
    for (uint64_t i = 0; i < length && in.BytePos() < size; ++i) {
      program->staticData.push_back(uint8_t(in.Peek16() >> 8));
      in.Skip(8);
    }
  }
  while (in.BytePos() < size) {
    VmCommand c;
    uint32_t q = in.Peek16();
    // The short form is 4 bits and gives opcodes 0 to 7. The long form is 6 bits with the top one
    // set, 32 to 63, and less 24 gives 8 to 39, so the index into the 40 flags stays in range.
    if (!(q & 0x8000)) {
      c.opcode = uint8_t(q >> 12);
      in.Skip(4);
    } else {
      c.opcode = uint8_t((q >> 10) - 24);
      in.Skip(6);
    }
    const uint8_t flags = kOpFlags[c.opcode];
    if (flags & kByte) {
      c.byteMode = (in.Peek16() >> 15) & 1;
      in.Skip(1);
    }
    const uint32_t count = flags & 3;
    if (count > 0) DecodeOperand(in, c.byteMode, &c.op[0]);
    if (count > 1) DecodeOperand(in, c.byteMode, &c.op[1]);
    if (count == 1 && c.op[0].type == 1 && (flags & (kJump | kProc))) {
      uint32_t d = c.op[0].data;
      // Values from 256 up are absolute command indexes: 300 means command 44.
      if (d >= 256) {
        d -= 256;
      } else {
        // Smaller values are distances from the current command, which is not in the list yet, so
        // its index is the list's size. 0 to 7 stand for themselves, 8 to 15 for -8 to -1, 16 to
        // 135 for 8 to 127, and 136 to 255 for -128 to -9. Negative distances rely on unsigned
        // wrap: 15 at command 10 gives command 9.
        if (d >= 136) {
          d -= 264;
        } else if (d >= 16) {
          d -= 8;
        } else if (d >= 8) {
          d -= 16;
        }
        d += uint32_t(program->commands.size());
      }
      c.op[0].data = d;
    }
    program->commands.push_back(c);
  }
  program->commands.push_back(VmCommand{});  // ret
}

// Returns true when the program ends, by a return on an empty stack or by a target outside the
// list, and false when the budget ran out. init fills registers 0 to 6. Addresses are masked, but
// a 32-bit access reaches three bytes further, so mem must extend that far past the highest masked
// address.
bool RunVmProgram(VmProgram& program, uint8_t* mem, const uint32_t init[7], int64_t* budget) {
  uint32_t r[8];
  memcpy(r, init, 7 * sizeof(uint32_t));
  // Register 7 is the stack pointer. It starts at the top of memory and grows down, and that
  // starting value is how ret recognizes an empty stack.
  r[7] = kVmMemorySize;
  uint32_t flags = 0;
  std::vector<VmCommand>& cmds = program.commands;
  const uint32_t n = uint32_t(cmds.size());
  if (n == 0) return true;

  // The 32-bit cell of an operand (immediates are their own data field).
  auto cell = [&](VmOperand& op) -> uint8_t* {
    switch (op.type) {
      case 0:
        // Registers and immediates are accessed in place as little-endian bytes, so the host must
        // be little-endian for this to agree with plain arithmetic on r.
        return reinterpret_cast<uint8_t*>(&r[op.reg & 7]);
      case 2:
        return mem + ((op.base + (op.reg < 8 ? r[op.reg] : 0)) & kVmAddressMask);
      default:
        // Writing to an immediate changes the command itself, and the new value is still there in
        // later runs.
        return reinterpret_cast<uint8_t*>(&op.data);
    }
  };
  auto get = [](const uint8_t* p, bool b) { return b ? uint32_t(*p) : Load32(p); };
  auto set = [](uint8_t* p, bool b, uint32_t v) {
    if (b) {
      *p = uint8_t(v);
    } else {
      Store32(p, v);
    }
  };
  auto zs = [](uint32_t v) { return v == 0 ? kZero : (v & kSign); };
  auto push = [&](uint32_t v) {
    r[7] -= 4;
    Store32(mem + (r[7] & kVmAddressMask), v);
  };

  uint32_t ip = 0;
  for (;;) {
    if (ip >= n) return true;
    VmCommand& c = cmds[ip];
    // Counted for every command but tested only on a transfer: straight-line code cannot run
    // longer than the list, so the overrun is bounded.
    --*budget;
    bool b = c.byteMode;
    uint32_t target = ip + 1;
    bool transfer = false;
    // Both addresses are fixed before the command runs, so a pop to memory addressed through
    // register 7 uses the pointer from before the pop.
    uint8_t* a = cell(c.op[0]);
    uint8_t* bb = cell(c.op[1]);
    switch (c.opcode) {
      case 0:  // mov
        set(a, b, get(bb, b));
        break;
      case 1: {  // cmp
        uint32_t x = get(a, b), R = x - get(bb, b);
        // An unsigned result above x means a borrow: 3 - 5 gives 0xFFFFFFFE, which sets carry and
        // sign. Zero excludes both.
        flags = R == 0 ? kZero : ((R > x ? kCarry : 0) | (R & kSign));
        break;
      }
      case 2: {  // add
        uint32_t x = get(a, b), R = x + get(bb, b);
        // A sum below x has wrapped: 0xFFFFFFFF + 1 gives 0 and sets carry and zero together.
        flags = (R < x ? kCarry : 0) | zs(R);
        set(a, b, R);
        break;
      }
      case 3: {  // sub
        uint32_t x = get(a, b), R = x - get(bb, b);
        flags = R == 0 ? kZero : ((R > x ? kCarry : 0) | (R & kSign));
        set(a, b, R);
        break;
      }
      case 4: case 5: case 8: case 13: case 14: case 15: case 16: case 17: case 18: {
        bool take;
        switch (c.opcode) {
          case 4: take = flags & kZero; break;
          case 5: take = !(flags & kZero); break;
          case 13: take = flags & kSign; break;
          case 14: take = !(flags & kSign); break;
          case 15: take = flags & kCarry; break;
          case 16: take = flags & (kCarry | kZero); break;
          case 17: take = !(flags & (kCarry | kZero)); break;
          case 18: take = !(flags & kCarry); break;
          default: take = true; break;
        }
        if (take) {
          target = get(a, false);
          transfer = true;
        }
        break;
      }
      case 6: case 7: {  // inc, dec
        uint32_t R = get(a, b) + (c.opcode == 6 ? 1u : 0xFFFFFFFFu);
        // Without the mask, incrementing byte 0xFF would give 0x100 and miss the zero flag. Carry
        // is cleared in either mode.
        if (b) R &= 0xFF;
        flags = zs(R);
        set(a, b, R);
        break;
      }
      case 9: case 10: case 11: case 12: {  // xor, and, or, test
        uint32_t x = get(a, b), y = get(bb, b);
        uint32_t R = c.opcode == 9 ? x ^ y : c.opcode == 11 ? x | y : x & y;
        flags = zs(R);
        // test shares the AND with opcode 10 and differs only in keeping its result out of the
        // operand.
        if (c.opcode != 12) set(a, b, R);
        break;
      }
      case 19:  // push
        push(get(a, false));
        break;
      case 20:  // pop
        set(a, false, Load32(mem + (r[7] & kVmAddressMask)));
        r[7] += 4;
        break;
      case 21:  // call
        push(ip + 1);
        target = get(a, false);
        transfer = true;
        break;
      case 22:  // ret
        // Nothing is left on the stack, so this return leaves the program rather than a
        // subroutine.
        if (r[7] >= kVmMemorySize) return true;
        target = Load32(mem + (r[7] & kVmAddressMask));
        r[7] += 4;
        transfer = true;
        break;
      case 23:  // not
        set(a, b, ~get(a, b));
        break;
      case 24: case 25: case 26: {  // shl, shr, sar
        uint32_t x = get(a, b), y = get(bb, b), R;
        if (c.opcode == 24) {
          R = x << (y & 31);
          // Shift counts use their low five bits. Carry is the last bit shifted out, found by
          // shifting one place less: 0x10000000 shifted left by 4 gives 0, with carry and zero
          // set.
          flags = zs(R) | (((x << ((y - 1) & 31)) & kSign) ? kCarry : 0);
        } else {
          R = c.opcode == 25 ? x >> (y & 31) : uint32_t(int32_t(x) >> (y & 31));
          // The same rule to the right: 5 shifted by 1 gives 2 and carry 1.
          flags = zs(R) | ((x >> ((y - 1) & 31)) & kCarry);
        }
        set(a, b, R);
        break;
      }
      case 27: {  // neg
        uint32_t R = 0u - get(a, b);
        flags = R == 0 ? kZero : (kCarry | (R & kSign));
        set(a, b, R);
        break;
      }
      case 28: {  // pusha
        // Register 7 is saved with its value from before the command, in the lowest slot, so it
        // may change only after the loop.
        uint32_t sp = r[7];
        for (uint32_t i = 0; i < 8; ++i) Store32(mem + ((sp - 4 * (i + 1)) & kVmAddressMask), r[i]);
        r[7] = sp - 32;
        break;
      }
      case 29: {  // popa
        // The first load overwrites r[7], hence the copy. That load also restores the pointer
        // pusha saved, so no adjustment by 32 follows.
        uint32_t sp = r[7];
        for (uint32_t i = 0; i < 8; ++i) r[7 - i] = Load32(mem + ((sp + 4 * i) & kVmAddressMask));
        break;
      }
      case 30:  // pushf
        push(flags);
        break;
      case 31:  // popf
        flags = Load32(mem + (r[7] & kVmAddressMask));
        r[7] += 4;
        break;
      // The source is read as a single byte and the destination written as 32 bits; movsx below
      // turns 0x80 into 0xFFFFFF80.
      case 32:  // movzx
        set(a, false, *bb);
        break;
      case 33:  // movsx
        set(a, false, uint32_t(int32_t(int8_t(*bb))));
        break;
      case 34: {  // xchg
        uint32_t x = get(a, b);
        set(a, b, get(bb, b));
        set(bb, b, x);
        break;
      }
      case 35:  // mul
        set(a, b, get(a, b) * get(bb, b));
        break;
      case 36: {  // div
        uint32_t d = get(bb, b);
        // Division by zero leaves the destination unchanged, and the program goes on.
        if (d != 0) set(a, b, get(a, b) / d);
        break;
      }
      case 37: case 38: {  // adc, sbb
        uint32_t x = get(a, b), y = get(bb, b), carry = flags & kCarry;
        uint32_t R = c.opcode == 37 ? x + y + carry : x - y - carry;
        // Masked before the carry test, so that 0xFF + 1 in byte mode gives 0, which is below x
        // and counts as a carry.
        if (b) R &= 0xFF;
        // The equal case matters only with a carry coming in: 5 + 0xFFFFFFFF + 1 is 5 again,
        // although it wrapped.
        bool outCarry = c.opcode == 37 ? (R < x || (R == x && carry)) : (R > x || (R == x && carry));
        flags = (outCarry ? kCarry : 0) | zs(R);
        set(a, b, R);
        break;
      }
      default:  // print and anything unknown: nothing
        break;
    }
    if (transfer) {
      // Checked before the budget, so a program that ends with its last allowed command still
      // counts as finished.
      if (target >= n) return true;
      if (*budget <= 0) {
        // Spent: the program does nothing from now on.
        cmds[0] = VmCommand{};
        return false;
      }
    }
    ip = target;
  }
}

}  // namespace DecRarEngine
