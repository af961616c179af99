// One pass over a text read whole for what the identifiers after the
// mailbox's look for: the colons and the DER prefix of the MIME quick test,
// the "begin" at a line start that opens a uuencode section and the colons
// after a line break where BinHex data may open. The vectors mark only the
// places that can change an answer (a colon after a byte that does not
// settle it alone, a 'b' after a line break, or after any control byte in
// the wide steps, the prefix's last byte after its fourth, or its third in
// the wide steps), so each identifier's own
// test runs at its few places instead of each identifier walking the text
// apart.
#pragma once

#include <cstdint>

struct TextProbe {
  bool ran = false;  // the pass was made (else nothing below is known)
  // MIMEIdentifier::NoFieldCanBeNamed(data, size, &breakColon).
  bool noField = false;
  uint32_t breakColon = 0;  // with noField
  // With noField: whether some colon after a line break may open BinHex
  // data (CHQXLexer::MayOpenAt); if none may, CHQXLexer::MayFind is false.
  bool binHexMayOpen = false;
  // CUUELexer::MayFind(data, size).
  bool uueMayFind = false;
};

// The pass over data[0..size): wide takes 64 bytes a step with AVX2 (only
// where the processor has it), else 16 with SSE2; both answer alike.
TextProbe ProbeWholeText(const uint8_t* data, uint32_t size, bool wide);
// The same, wide where the processor allows.
TextProbe ProbeWholeText(const uint8_t* data, uint32_t size);
// Whether the wide steps' byte classes mark every place the tests need;
// where they did not, the narrow steps would be taken instead (tests).
bool ProbeWideClassesSound();
