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
#include <tuple>
#include <vector>

#include <strings.h>

#include "decomposer/core/decomposer.h"
#include "decomposer/engines/text/binhex/hqxlexer.h"
#include "decomposer/engines/text/mboxlexer.h"
#include "decomposer/engines/text/mime/mimeidentify.h"
#include "decomposer/engines/text/mime/mimewords.h"
#include "decomposer/engines/text/textoptions.h"
#include "decomposer/engines/text/textprobe.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/engines/text/uue/uuelexer.h"
#include "decomposer/foundation/cpufeatures.h"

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

// Scans `text` with two fresh lexers of one kind, one a byte at a time and
// one by blocks, expects the same answers and end, and gives the byte-wise
// trace.
ScanTraceT ExpectBlocksAsBytesT(ILexer& bytes, ILexer& blocks, CDecomposer* decomposer, const std::string& text,
                                uint32_t block) {
  EXPECT_TRUE(bytes.Init(nullptr, nullptr, decomposer, nullptr));
  EXPECT_TRUE(blocks.Init(nullptr, nullptr, decomposer, nullptr));
  ScanTraceT a = ScanTextT(bytes, text, block, true);
  const ScanTraceT b = ScanTextT(blocks, text, block, false);
  EXPECT_EQ(a.answers, b.answers);
  EXPECT_EQ(a.end, b.end);
  return a;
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
  // Every byte value in turn, as binary streams often hold: a break, a
  // banner character and a keyword's initial in every 256 bytes.
  std::string cycle;
  for (int i = 0; i < 40000; ++i) cycle += char(i & 0xFF);
  texts.push_back(cycle);
  texts.push_back(cycle + hqx + cycle.substr(0, 9000) + "\n" + uue);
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
      for (uint32_t block : {7u, kTextBlockSize, kTextReadSize}) {
        SCOPED_TRACE(std::string(name) + " text " + std::to_string(t) + " block " + std::to_string(block));
        std::unique_ptr<ILexer> bytes = make(), blocks = make();
        ExpectBlocksAsBytesT(*bytes, *blocks, nullptr, texts[t], block);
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

// The uuencode lexer passes whole lines that a plain word opens and the
// BinHex lexer jumps to the banner's next character: the edges of those
// jumps (a break on a block's last byte, CR LF split by a block, a lone CR,
// a keyword or a blank opening the next line, a threshold falling inside a
// passed line, a word past the token size) answer as bytes do, with the
// thresholds of the options.
TEST(TextScanTest, PassedLinesAnswerAsBytesDo) {
  const std::string uue = "begin 644 a.bin\nM86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7HP,3(S-#4V-S@Y\n`\nend\n";
  const std::string hqx = "(This file must be converted with BinHex 4.0)\r\n:$f*TEQKPH#jdCA0d,R0TG!\"6594%8dP8)3#3\"!!!!:\n";
  auto lines = [](const char* brk) {
    std::string out;
    for (int i = 1; out.size() < 6000; ++i) out += std::to_string(i) + brk;
    return out;
  };
  std::vector<std::string> texts = {
      lines("\n") + uue,
      lines("\r\n") + uue,
      lines("\r") + uue,
      lines("\n") + hqx,
      std::string(4095, '1') + "\n" + uue,
      std::string(4094, '1') + "\n" + uue,
      std::string(4095, '1') + "\r\n" + uue,
      std::string(4094, '1') + "\r\n" + uue,
      std::string(4095, '1') + "\r" + uue,
      std::string(4095, '1') + "(" + hqx,
      std::string(700, '9') + "\n" + lines("\n") + uue,
      "\n\n\r\n\r\r\n" + lines("\n") + "\n\r" + uue,
      lines("\n") + "\tbegin 644 t.bin\n" + lines("\n") + " " + uue,
      lines("\n") + "section 1 of 2\nSum 12\n" + lines("\n") + "Begin 644 b.bin\n" + uue,
      lines("\n") + "table\n !\"#$%&'()*+,-./0123456789:;<=>?\n@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_\n" + uue,
      lines("\n") + "\x01\x7f\xff 1\n\f\n" + uue,
      // Blanks and breaks after a banner's line, then its data or a new
      // start; a run of them across the thresholds.
      "    (This file must be converted with BinHex 4.0)\n      \t\n\r\n   x(" + hqx.substr(1) + "  \t \n" + hqx,
      hqx.substr(0, 47) + std::string(5000, ' ') + "\n\t" + hqx.substr(47),
      // Indented lines, and blanks past a token's size, before a section.
      lines("\n        x = 1 \t \n") + "   \t  " + uue,
      lines("\n") + std::string(600, ' ') + "\t" + std::string(600, '\t') + "begin 644 a.bin\n" + uue,
  };
  // A "begin" in the middle of a line opens no section: a run of passed
  // lines that ended anywhere but at a line start would find one. The last
  // break before it falls on every offset near the end of a block.
  for (size_t at = 4060; at < 4096; ++at) {
    texts.push_back(std::string(at, '1') + "\n123456789begin 644 a.bin\n" + uue.substr(uue.find('\n') + 1));
  }
  uint32_t found = 0;
  for (uint32_t threshold : {0u, 1u, 5u, 1021u, 4095u, 4096u, 4097u, 6000u, 16384u}) {
    CDecomposer decomposer;
    ASSERT_GE(decomposer.SetOption(1021, threshold), 0);  // uuencode
    ASSERT_GE(decomposer.SetOption(1020, threshold), 0);  // BinHex
    for (uint32_t limit : {0u, 4099u}) {
      for (size_t t = 0; t < texts.size(); ++t) {
        for (uint32_t block : {7u, 4096u, kTextBlockSize}) {
          for (int kind = 0; kind < 2; ++kind) {
            SCOPED_TRACE((kind ? "binhex" : "uue") + std::string(" threshold ") + std::to_string(threshold) +
                         " limit " + std::to_string(limit) + " text " + std::to_string(t) + " block " +
                         std::to_string(block));
            auto make = [&]() -> std::unique_ptr<ILexer> {
              if (kind == 0) return std::make_unique<CUUELexer>(limit);
              return std::make_unique<CHQXLexer>(limit);
            };
            std::unique_ptr<ILexer> bytes = make(), blocks = make();
            const ScanTraceT a = ExpectBlocksAsBytesT(*bytes, *blocks, &decomposer, texts[t], block);
            for (const auto& answer : a.answers) found += answer.first == kScanFoundDone;
          }
        }
      }
    }
  }
  // The sections behind the passed lines are found where the thresholds allow.
  EXPECT_GT(found, 50u);
}

// Passed lines are taken sixteen, 32 or 64 bytes at a time: a keyword line
// whose start falls on every offset of such a step (and past it), after
// short lines of each line break style, is found where bytes find it; a
// "begin" inside a line after those lines is not. A threshold or a block's
// end inside the lines leaves a narrower step the last bytes before it.
TEST(TextScanTest, KeywordLinesOnEveryStepOffset) {
  const std::string body = "M86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7HP,3(S-#4V-S@Y\n`\nend\n";
  const char* const kOpenings[] = {"begin 644 a.bin\n", "BEGIN 644 a.bin\n", "123456789begin 644 a.bin\n",
                                   "Rb\xc2\n\xe5 begin 644 a.bin\n"};
  uint32_t found = 0, texts = 0;
  for (const char* brk : {"\n", "\r\n", "\r"}) {
    std::string lines;
    for (int i = 1; lines.size() < 300; ++i) lines += std::to_string(i) + brk;
    for (size_t at = 0; at < 200; ++at) {
      for (const char* opening : kOpenings) {
        const std::string text = lines.substr(0, at) + brk + opening + body;
        ++texts;
        for (uint32_t threshold : {0u, 100u, 178u, 16384u}) {
          CDecomposer decomposer;
          ASSERT_GE(decomposer.SetOption(1021, threshold), 0);
          for (uint32_t block : {7u, 100u, kTextBlockSize}) {
            SCOPED_TRACE("break " + std::to_string(brk[0]) + " at " + std::to_string(at) + " opening " + opening +
                         " threshold " + std::to_string(threshold) + " block " + std::to_string(block));
            CUUELexer bytes(0), blocks(0);
            ASSERT_TRUE(bytes.Init(nullptr, nullptr, &decomposer, nullptr));
            ASSERT_TRUE(blocks.Init(nullptr, nullptr, &decomposer, nullptr));
            const ScanTraceT a = ScanTextT(bytes, text, block, true);
            const ScanTraceT b = ScanTextT(blocks, text, block, false);
            EXPECT_EQ(a.answers, b.answers);
            EXPECT_EQ(a.end, b.end);
            for (const auto& answer : a.answers) found += answer.first == kScanFoundDone;
          }
        }
      }
    }
  }
  // Every well-formed opening without a threshold in its way is a section.
  EXPECT_GT(found, texts / 2);
}

// Before recognition the mailbox lexer passes a line to its break and the
// BinHex lexer passes each banner character it finds, both within the room
// the scan limits leave: a break or a character on every offset of the
// block and on each side of the limit answers as bytes do, for each line
// break style, and the mailbox lists the same messages.
TEST(TextScanTest, ScanRoomEdgesAnswerAsBytesDo) {
  const std::string hqxTail = " 4.0)\r\n:$f*TEQKPH#jdCA0d,R0TG!\"6594%8dP8)3#3\"!!!!:\n";
  const std::string banner = "(This file must be converted with BinHex";
  std::vector<std::string> boxes, hqxs;
  for (const char* brk : {"\n", "\r\n", "\r"}) {
    const std::string from = std::string("From a@b.c Mon Jan  1 00:00:00 2024") + brk;
    const std::string message = from + "Subject: x" + brk + brk + "body" + brk;
    for (size_t at : {0, 1, 2, 3, 5, 8, 13, 15, 16, 17, 30, 31, 32, 33, 63, 64, 65, 98, 99, 100, 101, 4094, 4095,
                      4096, 4097, 4098}) {
      const std::string line(at, '\xE9');
      boxes.push_back(line + brk + message + message);          // a rejected first line
      boxes.push_back(line);                                      // no break at all
      boxes.push_back(message + line + brk + message + line);    // lines of a recognised mailbox
      boxes.push_back("From " + line + brk + message);             // a From line that fails
    }
  }
  // The banner's characters apart by every gap, from every offset.
  for (size_t gap = 0; gap < 20; ++gap) {
    for (size_t at = 0; at < 18; at += gap < 3 ? 1 : 5) {
      std::string text(at, '#');
      for (char c : banner) text += std::string(gap, '#') + c;
      hqxs.push_back(text + hqxTail);
    }
  }
  // The banner's last character right at, before and after the limits.
  for (size_t end : {49, 50, 51, 52, 98, 99, 100, 101, 4094, 4095, 4096, 4097, 4098}) {
    hqxs.push_back(std::string(end - (banner.size() - 1), '#') + banner + hqxTail);
  }
  size_t found = 0;
  for (uint32_t threshold : {0u, 1u, 50u, 100u, 4096u}) {
    CDecomposer decomposer;
    ASSERT_GE(decomposer.SetOption(1006, threshold), 0);  // mailbox
    ASSERT_GE(decomposer.SetOption(1020, threshold), 0);  // BinHex
    for (uint32_t limit : {0u, 99u, 4097u}) {
      for (uint32_t block : {7u, 16u, 100u, kTextBlockSize}) {
        for (int kind = 0; kind < 2; ++kind) {
          const std::vector<std::string>& texts = kind == 0 ? boxes : hqxs;
          for (size_t t = 0; t < texts.size(); ++t) {
            SCOPED_TRACE((kind ? "binhex" : "mbox") + std::string(" threshold ") + std::to_string(threshold) +
                         " limit " + std::to_string(limit) + " block " + std::to_string(block) + " text " +
                         std::to_string(t));
            std::unique_ptr<ILexer> bytes, blocks;
            if (kind == 0) {
              bytes = std::make_unique<CMBOXLexer>(limit);
              blocks = std::make_unique<CMBOXLexer>(limit);
            } else {
              bytes = std::make_unique<CHQXLexer>(limit);
              blocks = std::make_unique<CHQXLexer>(limit);
            }
            const ScanTraceT a = ExpectBlocksAsBytesT(*bytes, *blocks, &decomposer, texts[t], block);
            for (const auto& answer : a.answers) found += answer.first == kScanFound || answer.first == kScanFoundDone;
            if (kind == 0) {
              const auto& x = static_cast<CMBOXLexer&>(*bytes).parser().messages();
              const auto& y = static_cast<CMBOXLexer&>(*blocks).parser().messages();
              ASSERT_EQ(x.size(), y.size());
              for (size_t m = 0; m < x.size(); ++m) {
                EXPECT_EQ(std::tie(x[m].start, x[m].end, x[m].candidate), std::tie(y[m].start, y[m].end, y[m].candidate));
              }
            }
          }
        }
      }
    }
  }
  // Both formats are found where the limits allow.
  EXPECT_GT(found, 1000u);
}

// A text read whole may hold a uuencode section only when "begin" in any
// case is a whole word at a line start in it (the text's start, or right
// after a CR or LF): the search answers as a plain search does with the
// word (or a near miss) after each kind of line start and after other
// bytes, on every offset of its sixteen-byte steps and at the text's end.
TEST(TextScanTest, BeginWordSearchOnEveryOffset) {
  auto plain = [](const std::string& text) {
    for (size_t p = 0; p + 5 <= text.size(); ++p) {
      if (p > 0 && text[p - 1] != '\n' && text[p - 1] != '\r') continue;
      if (strncasecmp(text.c_str() + p, "begin", 5) != 0) continue;
      if (p + 5 == text.size() || uint8_t(text[p + 5]) < 0x21 || uint8_t(text[p + 5]) > 0x7E) return true;
    }
    return false;
  };
  size_t yes = 0, checked = 0;
  for (const std::string word : {"begin 644 a", "BEGIN\n", "bEgIn\t", "begin\x80", "begins", "begi", "bbegin ",
                                 "Begin"}) {
    for (const std::string before : {"\n", "\r", "\r\n", "x", " ", ""}) {
      std::vector<size_t> offsets;
      for (size_t at = 0; at < 40; ++at) offsets.push_back(at);
      for (size_t at = 56; at < 72; ++at) offsets.push_back(at);
      for (size_t at = 120; at < 136; ++at) offsets.push_back(at);
      for (size_t at : offsets) {
        for (size_t after : {0, 1, 17}) {
          for (char fill : {'x', 'b', '\n', '\xE2'}) {
            const std::string text = std::string(at, fill) + before + word + std::string(after, fill);
            for (size_t cut = text.size() > 3 ? text.size() - 3 : 0; cut <= text.size(); ++cut) {
              const std::string part = text.substr(0, cut);
              SCOPED_TRACE(word + " at " + std::to_string(at) + " cut " + std::to_string(cut));
              const bool expected = plain(part);
              EXPECT_EQ(CUUELexer::MayFind(reinterpret_cast<const uint8_t*>(part.data()), uint32_t(part.size())),
                        expected);
              yes += expected;
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(yes, checked / 8);
  EXPECT_LT(yes, checked / 2);
}

// The engine's option cache answers as the decomposer did at its last
// refresh, for every id it keeps and every other, set or not: after one
// of them changed, for a second decomposer and back; and the thresholds
// read through it are those read from the decomposer.
TEST(TextScanTest, OptionCacheAnswersAsTheDecomposer) {
  CDecomposer first, second;
  ASSERT_GE(second.SetOption(1020, 7), 0);
  for (const auto& [id, value] : {std::pair{1006u, 40u}, {1011u, 1u}, {1015u, 99u}, {1021u, 0u}, {1040u, 3u}}) {
    ASSERT_GE(first.SetOption(id, value), 0);
  }
  TextOptionCache cache;
  const auto agrees = [&cache](CDecomposer& decomposer) {
    for (uint32_t id = 990; id < 1100; ++id) {
      uint32_t want = 12345, got = 12345;
      const bool has = decomposer.GetOption(id, &want) >= 0;
      EXPECT_EQ(cache.Get(id, &got), has) << id;
      EXPECT_EQ(got, has ? want : 12345u) << id;
    }
    EXPECT_EQ(CMBOXLexer::Threshold(cache), CMBOXLexer::Threshold(&decomposer));
    EXPECT_EQ(CUUELexer::ScanCap(cache, 0), CUUELexer::ScanCap(&decomposer, 0));
    EXPECT_EQ(CHQXLexer::ScanCap(cache, 50), CHQXLexer::ScanCap(&decomposer, 50));
  };
  cache.Refresh(&first);
  agrees(first);
  ASSERT_GE(first.SetOption(1011, 0), 0);
  ASSERT_GE(first.SetOption(1021, 300), 0);
  cache.Refresh(&first);
  agrees(first);
  cache.Refresh(&second);
  agrees(second);
  cache.Refresh(&first);
  agrees(first);
}

// A text whole that a deferred lexer's MayFind turns away is one the lexer,
// fed, finds nothing in: it answers "more" up to its cap and "not mine"
// after it or at the end, as the reader then answers without feeding it.
// Texts of pieces near a section's start (the BinHex banner in pieces and
// whole, colons on its line and after blanks on later ones, "begin" inside
// words and lines and at their starts, each line break style), with the
// lexers' thresholds off and short; and some of them are taken.
TEST(TextScanTest, TurnedAwayTextsHoldNothingFed) {
  static const char* const kPieces[] = {
      "(This file must be converted with BinHex 4.0)", "(this file", " must be converted", "(", ":", "::",
      "\n", "\r", "\r\n", " ", "\t", "x", "begin", "BEGIN 644 a.bin", "begin 644 a.bin\n", "abegin ",
      "M86)C9&5F9VAI:FML;6YO\n", "`\nend\n", ":$f*TEQKPH#jdCA0d,R0TG!\"6594%8dP8)3#3\"!!!!:\n", "def f(x):\n"};
  std::mt19937 random(43);
  size_t turnedAway[2] = {}, found[2] = {};
  for (uint32_t threshold : {0u, 300u}) {
    CDecomposer decomposer;
    ASSERT_GE(decomposer.SetOption(1021, threshold), 0);  // uuencode
    ASSERT_GE(decomposer.SetOption(1020, threshold), 0);  // BinHex
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      const uint32_t pieces = 1 + random() % 24;
      for (uint32_t i = 0; i < pieces; ++i) text += kPieces[random() % std::size(kPieces)];
      const auto* data = reinterpret_cast<const uint8_t*>(text.data());
      for (int kind = 0; kind < 2; ++kind) {
        const uint32_t cap = kind == 0 ? CUUELexer::ScanCap(&decomposer, 0) : CHQXLexer::ScanCap(&decomposer, 0);
        const uint32_t reach = cap != 0 && text.size() > cap ? cap + 1 : uint32_t(text.size());
        const bool may = kind == 0 ? CUUELexer::MayFind(data, reach) : CHQXLexer::MayFind(data, reach);
        std::unique_ptr<ILexer> lexer;
        if (kind == 0) {
          lexer = std::make_unique<CUUELexer>(0);
        } else {
          lexer = std::make_unique<CHQXLexer>(0);
        }
        ASSERT_TRUE(lexer->Init(nullptr, nullptr, &decomposer, nullptr));
        const ScanTraceT trace = ScanTextT(*lexer, text, 65536, true);
        bool any = trace.end == 2 || trace.end == 3;
        for (const auto& answer : trace.answers) any = any || answer.first != 0;
        found[kind] += any;
        if (may) continue;
        ++turnedAway[kind];
        SCOPED_TRACE(std::to_string(kind) + ": " + text);
        if (reach > cap && cap != 0) {
          EXPECT_EQ(trace.answers, (std::vector<std::pair<int32_t, uint32_t>>{{0, cap}}));
        } else {
          EXPECT_TRUE(trace.answers.empty());
        }
        EXPECT_EQ(trace.end, 0);
      }
    }
  }
  for (int kind = 0; kind < 2; ++kind) {
    EXPECT_GT(turnedAway[kind], 1000u) << kind;
    EXPECT_GT(found[kind], 100u) << kind;
  }
}

// The mailbox lexer's answer taken from a text's first bytes before the
// lexer is made: wherever the quick test answers, on any prefix of a text
// (a reader's first block), the lexer fed the whole text block by block
// answers "not mine" at the same byte and nothing before it, under every
// threshold and scan limit; texts of a mailbox, of From lines that fail
// and of random lines in every break style, and the test answers for
// most texts that are not mailboxes.
TEST(TextScanTest, MailboxTurnedAwayOnItsFirstBytes) {
  static const char* const kPieces[] = {"From ", "from ", "From a@b.c Mon Jan  1 00:00:00 2024\n", "F", "f", "Fr",
                                        "\n", "\r", "\r\n", "\n\r", " ", "\t", "x", "Subject: y\n",
                                        "import os\n", "\xE9", ">From "};
  std::mt19937 random(44);
  size_t answered = 0, asked = 0, found = 0;
  for (uint32_t threshold : {0u, 1u, 7u, 40u, 4096u}) {
    CDecomposer decomposer;
    ASSERT_GE(decomposer.SetOption(1006, threshold), 0);
    ASSERT_EQ(CMBOXLexer::Threshold(&decomposer), threshold);
    for (uint32_t limit : {0u, 5u, 99u}) {
      const uint32_t room = TextScanRoom(false, 0, limit, threshold);
      for (int round = 0; round < 600; ++round) {
        std::string text;
        const uint32_t pieces = 1 + random() % 12;
        for (uint32_t i = 0; i < pieces; ++i) text += kPieces[random() % std::size(kPieces)];
        if (round % 3 == 0) text += RandomLinesT(random, random() % 200, round % 6 == 0);
        CMBOXLexer lexer(limit);
        ASSERT_TRUE(lexer.Init(nullptr, nullptr, &decomposer, nullptr));
        const ScanTraceT trace = ScanTextT(lexer, text, random() % 2 ? 7 : kTextReadSize, false);
        for (const auto& answer : trace.answers) found += answer.first == kScanFound;
        const auto* data = reinterpret_cast<const uint8_t*>(text.data());
        for (uint32_t size = 0; size <= text.size(); ++size) {
          uint32_t at = 0;
          ++asked;
          if (!CMBOXLexer::TurnsAwayAt(data, size, room, &at)) continue;
          ++answered;
          SCOPED_TRACE("threshold " + std::to_string(threshold) + " limit " + std::to_string(limit) + " size " +
                       std::to_string(size) + ": " + text);
          ASSERT_LT(at, size);
          ASSERT_FALSE(trace.answers.empty());
          EXPECT_EQ(trace.answers.front(), std::make_pair(kScanNotMine, at));
          EXPECT_EQ(trace.end, 0);
        }
      }
    }
  }
  EXPECT_GT(answered, asked / 3);
  EXPECT_GT(found, 100u);
}

}  // namespace

namespace {

// A text read whole is searched for the uuencode begin word or the BinHex
// banner's first character only up to the byte after the lexer's cap: fed,
// the lexer answers "not mine" at that byte whenever the bytes up to it
// lack the start, whatever follows. A section starting on each side of the
// cap (thresholds and scan limits alike) is never found; one at the start
// is.
TEST(TextScanTest, StartPastTheCapAnswersAsNone) {
  const std::string uue = "begin 644 a.bin\nM86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7HP,3(S-#4V-S@Y\n`\nend\n";
  const std::string hqx = "(This file must be converted with BinHex 4.0)\r\n:$f*TEQKPH#jdCA0d,R0TG!\"6594%8dP8)3#3\"!!!!:\n";
  size_t cut = 0, fed = 0;
  for (uint32_t threshold : {0u, 50u, 1024u}) {
    CDecomposer decomposer;
    ASSERT_GE(decomposer.SetOption(1021, threshold), 0);  // uuencode
    ASSERT_GE(decomposer.SetOption(1020, threshold), 0);  // BinHex
    for (uint32_t limit : {0u, 77u}) {
      for (int kind = 0; kind < 2; ++kind) {
        const uint32_t cap = kind == 0 ? CUUELexer::ScanCap(&decomposer, limit) : CHQXLexer::ScanCap(&decomposer, limit);
        if (cap == 0) continue;
        std::vector<uint32_t> starts = {0};
        for (uint32_t at = cap > 8 ? cap - 8 : 1; at <= cap + 3; ++at) starts.push_back(at);
        for (uint32_t at : starts) {
          const std::string text = std::string(at, 'x') + (kind == 0 ? uue : hqx) + std::string(200, 'y');
          SCOPED_TRACE(std::string(kind ? "binhex" : "uue") + " threshold " + std::to_string(threshold) + " limit " +
                       std::to_string(limit) + " at " + std::to_string(at));
          const auto* data = reinterpret_cast<const uint8_t*>(text.data());
          const bool may = kind == 0 ? CUUELexer::MayFind(data, cap + 1) : CHQXLexer::MayFind(data, cap + 1);
          std::unique_ptr<ILexer> lexer;
          if (kind == 0) {
            lexer = std::make_unique<CUUELexer>(limit);
          } else {
            lexer = std::make_unique<CHQXLexer>(limit);
          }
          ASSERT_TRUE(lexer->Init(nullptr, nullptr, &decomposer, nullptr));
          const ScanTraceT trace = ScanTextT(*lexer, text, kTextReadSize, true);
          if (!may) {
            ++cut;
            const std::vector<std::pair<int32_t, uint32_t>> none = {{kScanNotMine, cap}};
            EXPECT_EQ(trace.answers, none);
          } else {
            fed += !trace.answers.empty() &&
                   (trace.answers.front().first == kScanFound || trace.answers.front().first == kScanFoundDone);
          }
        }
      }
    }
  }
  EXPECT_GT(cut, 10u);
  EXPECT_GT(fed, 0u);
}

}  // namespace

// A text the MIME test turns away had every colon looked at on the way:
// the BinHex opening colon it gives answers the BinHex search as that
// lexer's own pass does (texts of BinHex pieces, colons after breaks and
// blanks, long enough for the wide steps, some of them random bytes).
// The BinHex lexer starts its banner over at the first byte after the
// banner's line break that is neither a blank, a break nor the data's
// colon: a text whose banner characters come in order before a colon
// after a break is not fed unless the lexer's own search reaches that
// colon. Fed, every text turned away answers "more" to its end.
TEST(TextScanTest, BinHexSearchStartedOverIsNotFed) {
  const std::string banner = "(This file must be converted with BinHex 4.0)";
  const struct {
    std::string text;
    bool may;
  } cases[] = {
      {banner + "\n:abc\n", true},
      {banner + "\r\n \t\r\n:abc\n", true},
      {banner + "\nx\n:abc\n", false},                    // started over at the x
      {banner + "\nx\n" + banner + "\n:abc\n", true},     // and completed again
      {banner + "\n(" + banner.substr(1) + "\n:", true},  // the '(' that starts it over counts
      {banner + "\n)" + banner.substr(1) + "\n:", false},
      {"(t(his file must be converted\n:", true},
      {"(this file must be converte\n:", false},
      {"def f(x):\n    \"\"\"Return this file if it must be converted.\"\"\"\n    :", true},
      {"def f(x):\n    \"\"\"Return this file if it must be converted.\"\"\"\n    y = {\n  :", false},
      {":" + banner, false},
      // The banner's characters far apart and across the wide search's
      // 32-byte steps, in either case.
      {std::string(40, 'q') + banner + "\n:abc\n", true},
      {"(" + std::string(70, 'q') + "this file must be convert" + std::string(33, 'q') + "ed\n:", true},
      {"(" + std::string(70, 'q') + "this file must be converte" + std::string(33, 'q') + "\n:", false},
      {"(THIS" + std::string(31, 'q') + " FILE MUST BE CONVERTED" + std::string(64, '\n') + ":", true},
  };
  CDecomposer decomposer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto* data = reinterpret_cast<const uint8_t*>(c.text.data());
    const auto size = uint32_t(c.text.size());
    EXPECT_EQ(CHQXLexer::MayFind(data, size), c.may);
    if (c.may) continue;
    CHQXLexer lexer(0);
    ASSERT_TRUE(lexer.Init(nullptr, nullptr, &decomposer, nullptr));
    const ScanTraceT trace = ScanTextT(lexer, c.text, 65536, true);
    EXPECT_TRUE(trace.answers.empty());
    EXPECT_EQ(trace.end, 0);
  }
}

TEST(TextScanTest, MimePassGivesTheBinHexColon) {
  static const char* const kPieces[] = {
      "(This file must be converted with BinHex 4.0)", "(this file", " must be converted", "(", ":", "::",
      "\n", "\r", "\r\n", " ", "\t", "x", "\n:", "\r\n  \t:", " :", "0123456789abcdefghijklmnopqrstu",
      ":$f*TEQKPH#jdCA0d,R0TG!\"6594%8dP8)3#3\"!!!!:\n", "def f(x):\n"};
  std::mt19937 random(53);
  size_t compared = 0, may = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const uint32_t pieces = 1 + random() % 60;
    for (uint32_t i = 0; i < pieces; ++i) {
      text += round % 5 == 0 ? std::string(1, char(random() % 256)) : std::string(kPieces[random() % std::size(kPieces)]);
    }
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = uint32_t(text.size());
    uint32_t colon = 0xFFFFFFFF;
    if (!MIMEIdentifier::NoFieldCanBeNamed(data, size, &colon)) continue;
    SCOPED_TRACE(text);
    ++compared;
    const bool whole = CHQXLexer::MayFind(data, size);
    may += whole;
    EXPECT_EQ(CHQXLexer::MayFindBefore(data, colon), whole);
  }
  EXPECT_GT(compared, 2000u);
  EXPECT_GT(may, 100u);
}

// The one pass over a text read whole answers, with its wide steps and
// without, what the MIME quick test (its answer and the BinHex colon it
// gives) and the uuencode search answer apart, and where it finds no colon
// after a break that may open BinHex data the BinHex search finds none: a colon after each of the
// 256 bytes and the uuencode word and the DER prefix on every offset around
// the wide steps' 64 bytes and the last step drawn back to the text's end,
// and texts of pieces of mail, BinHex, uuencode, Python and random bytes.
TEST(TextScanTest, OnePassAnswersAsEachTestApart) {
  struct Answer {
    bool noField;
    uint32_t breakColon;
    bool uue;
    bool operator==(const Answer&) const = default;
  };
  std::vector<bool> widths = {false};
#if defined(__x86_64__) && defined(__GNUC__)
  if (decomposer::DecHasAvx2()) widths.push_back(true);
  // The wide steps are taken, not left for the narrow ones.
  EXPECT_TRUE(ProbeWideClassesSound());
#endif
  size_t compared = 0, noField = 0, uue = 0, shut = 0, binHex = 0;
  auto expectSame = [&](const std::string& text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = uint32_t(text.size());
    uint32_t breakColon = 0;
    const bool none = MIMEIdentifier::NoFieldCanBeNamed(data, size, &breakColon);
    const Answer apart{none, none ? breakColon : 0, CUUELexer::MayFind(data, size)};
    for (const bool wide : widths) {
      const TextProbe probe = ProbeWholeText(data, size, wide);
      ASSERT_TRUE(probe.ran);
      const Answer one{probe.noField, probe.noField ? probe.breakColon : 0, probe.uueMayFind};
      ASSERT_EQ(one, apart) << (wide ? "wide: " : "narrow: ") << testing::PrintToString(text);
      // BinHex data opens only at a colon after a break that may open it.
      if (probe.noField && !probe.binHexMayOpen) {
        ASSERT_FALSE(CHQXLexer::MayFind(data, size)) << testing::PrintToString(text);
        ++shut;
      }
    }
    if (none && CHQXLexer::MayFind(data, size)) ++binHex;
    ++compared;
    noField += apart.noField;
    uue += apart.uue;
  };
  // A colon after every byte, in a line that names no field otherwise,
  // the pair on each side of the wide steps' lane, half and step edges.
  for (uint32_t b = 0; b < 256; ++b) {
    for (const size_t at : {0, 1, 14, 15, 16, 30, 31, 32, 46, 47, 62, 63, 64, 100}) {
      std::string text = std::string(at, 'q') + char(b) + ":" + std::string(90, 'q');
      expectSame(text);
      text = std::string(at, '\n') + "x-dat" + char(b) + ": v\n" + std::string(70, ' ');
      expectSame(text);
    }
  }
  // Every pair of bytes before a colon, which the pair test reads by their
  // classes: the narrow and wide passes answer as the full test.
  EXPECT_TRUE(MIMEColonTest().PairClassesInUse());
  for (uint32_t pair = 0; pair < 65536; ++pair) {
    expectSame(std::string("\n") + char(pair >> 8) + char(pair & 0xFF) + ": v" + std::string(64, ')'));
  }
  // The last bytes of every name the colon test knows before a colon, in
  // either case, after a byte no name holds, a blank, a break, a control
  // byte or nothing: the colons whose last two or three bytes end a name.
  for (uint32_t last = 0; last < 256; ++last) {
    for (const std::string& name : mimewords::FieldNamesEndingIn(uint8_t(last))) {
      for (size_t k = 1; k <= name.size(); ++k) {
        const std::string tail = name.substr(name.size() - k);
        std::string upper = tail;
        for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
        for (const char* before : {"", ")", " ", "\n", "\x01"}) {
          for (const std::string& t : {tail, upper}) {
            expectSame(std::string(70, ')') + before + t + ": v\n");
            expectSame(before + t + ": v" + std::string(70, ')'));
          }
        }
      }
    }
  }
  // The uuencode word, the DER prefix and a BinHex colon on every offset
  // of the first wide steps and of the text's last bytes.
  const std::string kPlaces[] = {"\nbegin 644 a\n", "\rBEGIN\t", "begin", "\nbegins\n", "\x2A\x86\x48\x86\xF7",
                                 "\x2A\x86\x48\x86", "\n  :(x", "\ndata:"};
  for (const std::string& piece : kPlaces) {
    for (size_t at = 0; at < 140; ++at) {
      for (const size_t after : {size_t(0), size_t(3), size_t(70)}) {
        expectSame(std::string(at, 'e') + piece + std::string(after, 'e'));
      }
    }
  }
  static const char* const kPieces[] = {
      "(This file must be converted with BinHex 4.0)", "\n:", "\r\n  \t:", " :", "::", "\n", "\r\n", " ", "\t",
      "Subject: hi\n", "From: a@b\n", "def f(x):\n", "    if data:\n", "else:\n", "{'k': 1}", "begin 644 a.bin\n",
      "\nbegin", "M86)C9&5F\n", "\x2A\x86\x48\x86\xF7", "\x86\xF7", "\x06\x09", "x", "0123456789abcdefghijklmnopqrstu"};
  std::mt19937 random(61);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const uint32_t pieces = 1 + random() % 40;
    for (uint32_t i = 0; i < pieces; ++i) {
      if (round % 4 == 0) {
        text += char(random() & 0xFF);
      } else {
        text += kPieces[random() % std::size(kPieces)];
      }
    }
    expectSame(text);
  }
  EXPECT_GT(compared, 25000u);
  EXPECT_GT(noField, compared / 10);
  EXPECT_GT(uue, compared / 20);
  EXPECT_GT(shut, compared / 10);
  EXPECT_GT(binHex, 100u);
}
