// Arbitrary bytes fed to the mailbox lexer as the text engine feeds it,
// then its message list: every message lies inside the input and none
// overlaps the next. Where the reader's quick test on the first bytes
// answers, the lexer's first answer is "not mine" at the same byte.
#include <cstdint>
#include <cstdlib>

#include "decomposer/engines/text/mboxlexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMBOXLexer lexer(0);
  if (!lexer.Init(nullptr, nullptr, nullptr, nullptr)) abort();
  uint32_t quickAt = 0;
  const bool quick =
      CMBOXLexer::TurnsAwayAt(data, uint32_t(size), TextScanRoom(false, 0, 0, CMBOXLexer::Threshold(nullptr)), &quickAt);
  bool answered = false;
  uint32_t left = uint32_t(size), position = 0, count = 0;
  int32_t state = 1;
  while (left > 0 && (state == 1 || state == 2)) {
    state = lexer.ScanBlock(data, &left, &position, &count);
    if (state != 1 && !answered) {
      answered = true;
      if (quick && (state != 0 || count != quickAt)) abort();
    }
    --left;
    ++position;
    ++count;
  }
  if (quick && !answered) abort();
  if (state == 1 || state == 2) lexer.EndOfInput(uint32_t(size));
  uint32_t previous = 0;
  bool first = true;
  for (const CMBOXParser::Message& m : lexer.parser().messages()) {
    if (m.start > m.end || m.end >= size || (!first && m.start < previous)) abort();
    previous = m.end;
    first = false;
  }
  return 0;
}
