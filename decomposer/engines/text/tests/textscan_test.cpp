// Identification a block at a time gives what a byte at a time gives: for
// the mailbox, uuencode and BinHex lexers, the same answers at the same
// offsets, the same end-of-input answer and the same mailbox messages, on
// texts that put a format's start on each side of the scan thresholds and
// of the reader's block boundaries.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decomposer/engines/text/binhex/hqxlexer.h"
#include "decomposer/engines/text/mboxlexer.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/engines/text/uue/uuelexer.h"

namespace {

struct ScanTraceT {
  std::vector<std::pair<int32_t, uint32_t>> answers;  // (answer, offset) other than "more"
  int32_t end = -100;                                  // EndOfInput's answer, when asked
  std::vector<std::pair<uint32_t, uint32_t>> messages;
};

// As the text engine's reader drives a lexer: blocks of `block` bytes, an
// answer "found" goes on, any other answer but "more" ends the scan.
ScanTraceT ScanTextT(ILexer& lexer, const std::string& text, uint32_t block, bool oneByOne) {
  ScanTraceT trace;
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t count = 0, done = 0;
  int32_t state = 1;
  while (state == 1 && done < text.size()) {
    const uint32_t got = std::min<uint32_t>(block, uint32_t(text.size()) - done);
    uint32_t left = got, position = 0;
    while (state == 1 && left > 0) {
      const int32_t r = oneByOne ? lexer.ScanByte(data[done + position])
                                 : lexer.ScanBlock(data + done, &left, &position, &count);
      if (r != 1) trace.answers.emplace_back(r, count);
      state = r == kScanFound ? 1 : r;
      --left;
      ++position;
      ++count;
    }
    done += got;
  }
  if (state == 1 || state == 0 || state == 3) trace.end = lexer.EndOfInput(uint32_t(text.size()));
  return trace;
}

std::string RandomLinesT(std::mt19937& random, size_t size, bool binary) {
  std::string out;
  while (out.size() < size) {
    if (binary) {
      out += char(random() & 0xFF);
    } else {
      const uint32_t length = random() % 90;
      for (uint32_t i = 0; i < length; ++i) out += char(0x20 + random() % 95);
      static const char* const kBreaks[] = {"\n", "\r\n", "\r", "\n\r"};
      out += kBreaks[random() % 4];
    }
  }
  out.resize(size);
  return out;
}

TEST(TextScanTest, BlocksAnswerAsBytesDo) {
  std::mt19937 random(11);
  const std::string uue = "begin 644 a.bin\nM86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7HP,3(S-#4V-S@Y\n`\nend\n";
  const std::string hqx = "(This file must be converted with BinHex 4.0)\r\n:$f*TEQKPH#jdCA0d,R0TG!\"6594%8dP8)3#3\"!!!!:\n";
  const std::string from = "From a@b.c Mon Jan  1 00:00:00 2024\n";
  std::vector<std::string> texts;
  for (bool binary : {false, true}) {
    for (size_t at : {size_t(0), size_t(1000), size_t(1020), size_t(4050), size_t(4090), size_t(8191), size_t(16380), size_t(16384), size_t(20000)}) {
      const std::string before = RandomLinesT(random, at, binary);
      texts.push_back(before + "\n" + uue + RandomLinesT(random, 3000, binary));
      texts.push_back(before + hqx + RandomLinesT(random, 3000, binary));
      texts.push_back(from + before + "\n" + from + "Subject: x\n\nbody\n" + RandomLinesT(random, 3000, binary));
    }
  }
  // A banner spelt out across the whole text, and long unbroken words.
  texts.push_back("(this file must be converted with binhex" + std::string(30000, 'x') + "\n:abc:\n");
  texts.push_back(std::string(40000, 'M') + "\n" + uue);
  using Make = std::function<std::unique_ptr<ILexer>()>;
  const std::vector<std::pair<const char*, Make>> lexers = {
      {"mbox", [] { return std::unique_ptr<ILexer>(new CMBOXLexer(0)); }},
      {"mbox limited", [] { return std::unique_ptr<ILexer>(new CMBOXLexer(5000)); }},
      {"uue", [] { return std::unique_ptr<ILexer>(new CUUELexer(0)); }},
      {"uue limited", [] { return std::unique_ptr<ILexer>(new CUUELexer(9000)); }},
      {"binhex", [] { return std::unique_ptr<ILexer>(new CHQXLexer(0)); }},
  };
  for (const auto& [name, make] : lexers) {
    for (size_t t = 0; t < texts.size(); ++t) {
      for (uint32_t block : {7u, kTextBlockSize}) {
        SCOPED_TRACE(std::string(name) + " text " + std::to_string(t) + " block " + std::to_string(block));
        std::unique_ptr<ILexer> bytes = make(), blocks = make();
        ASSERT_TRUE(bytes->Init(nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(blocks->Init(nullptr, nullptr, nullptr, nullptr));
        ScanTraceT a = ScanTextT(*bytes, texts[t], block, true);
        ScanTraceT b = ScanTextT(*blocks, texts[t], block, false);
        EXPECT_EQ(a.answers, b.answers);
        EXPECT_EQ(a.end, b.end);
        if (auto* box = dynamic_cast<CMBOXLexer*>(bytes.get())) {
          auto* other = dynamic_cast<CMBOXLexer*>(blocks.get());
          ASSERT_EQ(box->parser().messages().size(), other->parser().messages().size());
          for (size_t m = 0; m < box->parser().messages().size(); ++m) {
            EXPECT_EQ(box->parser().messages()[m].start, other->parser().messages()[m].start);
            EXPECT_EQ(box->parser().messages()[m].end, other->parser().messages()[m].end);
          }
        }
      }
    }
  }
}

}  // namespace
