// The quick signature table of the identification: 18 signatures over the
// first bytes of an object, as 32-bit integers. Integer 0 is the number of
// signatures, integer 1 the index where the byte classes begin; then each
// signature is its class id, its length n and n pairs (end kind, byte class
// index counted from that base). A byte class is a kind word and its data:
// kind 1 a 256-bit set in 32 integers (only their low bytes count), kind 2
// one integer whose low byte is the only match, kind 3 any byte. The end
// kind of a signature's last pair is 2 (definite) or 1 (candidate).
//
// The rows below are written in a small notation, one token a byte class:
// XX a byte; XX-YY a range; A|B|C a union of those; * any byte; ~XX a byte
// with the bits of XX clear; "text" one class per character; a suffix *N
// repeats the class N times. Standard library only: mktydef builds the
// table at build time from these rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DecTyper {
namespace builtin {

enum : int32_t {
  kQuickEndNone = 0,
  kQuickEndCandidate = 1,
  kQuickEndDefinite = 2,
  kQuickClassSet = 1,
  kQuickClassByte = 2,
  kQuickClassAny = 3,
};

struct QuickSignatureRow {
  int32_t classId;
  bool definite;
  const char* pattern;
};

const std::vector<QuickSignatureRow>& QuickSignatureRows();

// False with a reason on a syntax error.
bool BuildQuickSignatureTable(const std::vector<QuickSignatureRow>& rows, std::vector<int32_t>& table,
                              std::string& error);

}  // namespace builtin
}  // namespace DecTyper
