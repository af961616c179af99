// The MIME tokenizer and its token machine: the tokens each byte sequence
// yields under the machine's switches, and the ".tok" records, dates and
// boundaries whole messages give (Received words and hosts, date forms,
// multipart walks with bodies skipped by blocks, delimiter lines inside a
// header block), with the record file's and names' caps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/engines/text/mime/mimeattr.h"
#include "decomposer/engines/text/mime/mimeidentify.h"
#include "decomposer/engines/text/mime/mimeinterface.h"
#include "decomposer/engines/text/mime/mimelexer.h"
#include "decomposer/engines/text/mime/mimetokenizer.h"
#include "decomposer/engines/text/mime/mimetokparser.h"
#include "decomposer/engines/text/mime/mimewarn.h"
#include "decomposer/engines/text/textengine.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

namespace tokt {

using mimetok::MIMETokenizer;
using mimetok::MIMETokenParser;

struct SeenToken {
  uint32_t code;
  std::string text;
  uint32_t start;
  uint32_t line;
};

// The whole of a file through the decomposer's calls ("" when there is no
// file, or no path).
std::string Slurp(const std::string& path) {
  std::string out;
  DecFile f = path.empty() ? nullptr : dec_fopen(path.c_str(), "rb");
  char buffer[4096];
  size_t n;
  while (f && (n = dec_fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  if (f) dec_fclose(f);
  return out;
}

// Tokens of the bytes under the given switches (the machine does not run).
std::vector<SeenToken> TokensOf(const std::string& bytes, bool headerMode, bool structured, bool comments) {
  MIMETokenParser parser(mimetok::TokenOptions(), nullptr, nullptr, nullptr);
  std::vector<SeenToken> seen;
  parser.tapOnly = true;
  parser.tap = [&](uint32_t code, const char* text, uint32_t length, uint32_t start, uint32_t line) {
    seen.push_back({code, std::string(text, length), start, line});
  };
  parser.headerMode = headerMode;
  parser.structured = structured;
  parser.comments = comments;
  MIMETokenizer tokenizer(&parser, 0);
  for (char c : bytes) tokenizer.ScanByte(uint8_t(c));
  tokenizer.EndOfInput(uint32_t(bytes.size()));
  return seen;
}

std::string Describe(const std::vector<SeenToken>& tokens) {
  std::string out;
  for (const SeenToken& t : tokens) {
    if (!out.empty()) out += ' ';
    out += std::to_string(t.code) + ":";
    for (char c : t.text) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n")
                                 : c == '\t' ? std::string("\\t") : std::string(1, c);
  }
  return out;
}

TEST(MimeTokenizer, TokensUnderTheMachineSwitches) {
  struct Case {
    const char* name;
    std::string bytes;
    bool header, structured, comments;
    const char* expected;
  };
  const Case cases[] = {
      {"folded header line", "a\r\n b\r\n", true, false, false, "5:a 0:\\r\\n  5:b 3:\\r\\n 11:"},
      {"no folding in a body", "a\r\n b\r\n", false, false, false, "5:a 3:\\r\\n 0:  5:b 3:\\r\\n 11:"},
      {"a line of one tab ends the block", "a\r\n\t\r\nb", true, false, false,
       "5:a 3:\\r\\n\\t 3:\\r\\n 5:b 11:"},
      {"a space line is folding", "a\r\n \r\nb", true, false, false, "5:a 0:\\r\\n  3:\\r\\n 5:b 11:"},
      {"NUL acts as a space", std::string("a\0b", 3), false, false, false, "5:a 0:  5:b 11:"},
      {"quoted with an escaped quote", "\"a\\\"b\"", true, true, false, "6:\"a\\\"b\" 11:"},
      {"quotes without structured mode", "\"ab\"", true, false, false, "4:\" 5:ab 4:\" 11:"},
      {"nested comment", "(a (b) c)x", true, false, true, "8:(a (b) c) 5:x 11:"},
      {"open comment at the end", "(a", true, false, true, "5:(a 11:"},
      {"folded quoted string", "\"a\r\n b\"", true, true, false, "6:\"ab\" 11:"},
      {"quoted string cut by a line break", "\"a\r\nb", true, true, false, "6:\"a 3:\\r\\n 5:b 11:"},
      {"domain literal keeps its break", "[a\r\nb", true, true, false, "7:[a\\r\\n 3: 5:b 11:"},
      {"angle address and specials", "<a@b>;c=d", true, true, false, "9:<a@b> 4:; 5:c 4:= 5:d 11:"},
      {"LF line ends", "a\nb\n", false, false, false, "5:a 3:\\n 5:b 3:\\n 11:"},
      {"empty input", "", true, false, false, "11:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(TokensOf(c.bytes, c.header, c.structured, c.comments)), c.expected) << c.name;
  }
}

TEST(MimeTokenizer, LongTokensComeInPiecesAndOffsetsCount) {
  std::vector<SeenToken> tokens = TokensOf(std::string(10000, 'x') + " ", false, false, false);
  ASSERT_GE(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].text.size(), 8192u);
  EXPECT_EQ(tokens[1].text.size(), 1808u);
  EXPECT_EQ(tokens[1].start, 8192u);
  EXPECT_EQ(tokens[2].start, 10000u);
  tokens = TokensOf("", true, false, false);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].start, 0u);
  EXPECT_EQ(tokens[0].line, 1u);
  tokens = TokensOf("a\r\nb\r\nc", false, false, false);
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_EQ(tokens[4].line, 3u);
  EXPECT_EQ(tokens[4].start, 6u);
}

// Whole messages through the pass, their records read back.
class TokenMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDecIOAccessManager::GetInstance()->PushIO(io_.io());
    char pattern[] = "/tmp/mimetok-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    CDecIOAccessManager::GetInstance()->PopIO(io_.io());
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  struct Parsed {
    std::vector<mimetok::TokenRecord> records;
    std::vector<std::string> names;  // the strings after name records
    std::unique_ptr<MIMETokenParser> parser;
    int32_t result = 0;
  };
  Parsed Run(const std::string& message, mimetok::TokenOptions options = mimetok::TokenOptions()) {
    Parsed out;
    const std::string path = dir_ + "/m" + std::to_string(++made_) + ".eml";
    DecFile f = dec_fopen(path.c_str(), "wb");
    dec_fwrite(message.data(), 1, message.size(), f);
    dec_fclose(f);
    out.parser = std::make_unique<MIMETokenParser>(
        options,
        [this](std::string* tok) {
          *tok = dir_ + "/t" + std::to_string(++made_) + ".tok";
          return true;
        },
        nullptr, nullptr);
    MIMETokenizer tokenizer(out.parser.get(), 0);
    DecFile in = dec_fopen(path.c_str(), "rb");
    out.result = mimetok::RunTokenPass(in, 0, uint32_t(message.size()), &tokenizer);
    dec_fclose(in);
    EXPECT_TRUE(out.parser->CloseWorkFile());
    std::string bytes;
    DecFile t = dec_fopen(out.parser->tokPath().c_str(), "rb");
    if (t) {
      char buffer[65536];
      size_t n;
      while ((n = dec_fread(buffer, 1, sizeof buffer, t)) > 0) bytes.append(buffer, n);
      dec_fclose(t);
    }
    auto word = [&](size_t at) {
      uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = v << 8 | uint8_t(bytes[at + size_t(k)]);
      return v;
    };
    for (size_t at = 0; at + 16 <= bytes.size();) {
      mimetok::TokenRecord r{word(at), word(at + 4), word(at + 8), word(at + 12)};
      out.records.push_back(r);
      at += 16;
      if ((r.code == 126 || r.code == 53) && at + 4 <= bytes.size()) {
        uint32_t n = word(at);
        out.names.push_back(bytes.substr(at + 4, n));
        at += 4 + n;
      }
    }
    return out;
  }
  // The identification pass as the engine drives it: byte by byte, bodies
  // by blocks, on after "found" until no more is wanted, then the end of
  // input. The last scan code, or the end's when the scan ran through.
  struct Identified {
    int32_t result = 0;
    bool found = false;
    std::unique_ptr<MIMEIdentifier> id;
  };
  Identified Identify(const std::string& message, mimetok::TokenOptions options = mimetok::TokenOptions(),
                      IDecContainerObjectEx* container = nullptr, DecFile input = nullptr) {
    Identified out;
    out.id = std::make_unique<MIMEIdentifier>(
        options,
        [this](std::string* tok) {
          *tok = dir_ + "/i" + std::to_string(++made_) + ".tok";
          return true;
        },
        nullptr, container, input, 0);
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    uint32_t left = uint32_t(message.size()), position = 0, count = 0;
    int32_t r = kScanMore;
    while (left > 0 && (r == kScanMore || r == kScanFound)) {
      r = out.id->byteMode() ? out.id->ScanByte(data[position]) : out.id->ScanBlock(data, &left, &position, &count);
      out.found = out.found || r == kScanFound || r == kScanFoundDone;
      --left;
      ++position;
      ++count;
    }
    out.result = r < 0 ? r : out.id->EndOfInput(uint32_t(message.size()));
    out.found = out.found || out.result == kScanFoundDone;
    out.id->parser()->CloseWorkFile();
    return out;
  }
  // The full road's answer for `text`; where the quick test turned it
  // away, checks that the full road found no mail and no known field began
  // a header (an X- field counts among the known ones, but begins none).
  // Returns whether the full road found mail.
  bool ExpectNoMailIfAway(const std::string& text, const mimetok::TokenOptions& options, bool away) {
    Identified full = Identify(text, options);
    if (away) {
      EXPECT_FALSE(full.found);
      EXPECT_EQ(full.result, kScanNotMine);
      EXPECT_FALSE(full.id->parser()->headersSeen);
    }
    return full.found;
  }
  static std::string Codes(const Parsed& p) {
    std::string out;
    for (const mimetok::TokenRecord& r : p.records) out += (out.empty() ? "" : " ") + std::to_string(r.code);
    return out;
  }

  HostIO io_;
  std::string dir_;
  int made_ = 0;
};

TEST_F(TokenMachineTest, ReceivedWordsAndHostsAreRecorded) {
  Parsed p = Run("Received: from a by b with c id d; Mon, 15 Jun 2009 10:22:33 +0200\r\nFrom: x@y\r\n\r\nbody\r\n");
  // Field name 15, then from/host, by/host, with, c, id, d; the date after
  // the semicolon is skipped.
  EXPECT_EQ(Codes(p).substr(0, 29), "15 17 54 30 54 32 184 33 184 ");
  EXPECT_EQ(p.records[2].start, 15u);  // the host "a"
  EXPECT_EQ(p.result, 1);
  // A word the grammar does not know, before any from/by.
  p = Run("Received: zzz from h\r\nFrom: x@y\r\n\r\n");
  EXPECT_EQ(Codes(p).substr(0, 14), "15 5 17 54 12 ");
}

TEST_F(TokenMachineTest, DateForms) {
  struct Case {
    const char* value;
    uint32_t year, month, day, hour, minute, second;
    int32_t zone;
  };
  const Case cases[] = {
      {"Mon, 15 Jun 2009 10:22:33 +0200", 2009, 6, 15, 10, 22, 33, 120},
      {"15 Jun 99 10:22 PDT", 1999, 6, 15, 10, 22, 0, -7},
      {"15 Jun 09 10:22 PDT", 1980, 6, 15, 9, 22, 0, -7},  // 09 is taken as the hour
      {"Mon Jun 15 10:22:33 2009", 2009, 6, 15, 10, 22, 33, 0},
      {"6/15/2009 10:22", 2009, 6, 15, 10, 22, 0, 0},
      {"32 Jun 2009 01:02 -0130", 2009, 6, 1, 1, 2, 0, -90},
      {"15 Jun 1975 10:22 Z", 1980, 6, 15, 10, 22, 0, 0},  // a four-digit year never gains 1900
      {"1 Feb 2020 25:61:61 B", 2020, 2, 1, 0, 0, 0, -2},
  };
  for (const Case& c : cases) {
    Parsed p = Run(std::string("From: a@b\r\nDate: ") + c.value + "\r\n\r\nx");
    const mimetok::TokenDate& d = p.parser->date();
    EXPECT_EQ(d.year, c.year) << c.value;
    EXPECT_EQ(d.month, c.month) << c.value;
    EXPECT_EQ(d.day, c.day) << c.value;
    EXPECT_EQ(d.hour, c.hour) << c.value;
    EXPECT_EQ(d.minute, c.minute) << c.value;
    EXPECT_EQ(d.second, c.second) << c.value;
    EXPECT_EQ(d.zone, c.zone) << c.value;
  }
  // Day and month names are written as their keyword records.
  Parsed p = Run("From: a@b\r\nDate: Mon, 15 Jun 2009 10:22:33 +0200\r\n\r\nx");
  EXPECT_NE(Codes(p).find("19 56 68 12"), std::string::npos) << Codes(p);
  EXPECT_EQ(p.parser->warnings(), 0u);
  p = Run("From: a@b\r\nDate: 32 Jun 2009 10:22 +0000\r\n\r\nx");
  EXPECT_EQ(p.parser->warnings(), 1u);  // day out of range
}

TEST_F(TokenMachineTest, MultipartWalkWritesPartsNamesAndEncodings) {
  const std::string body(200000, 'A');  // skipped by blocks, not tokenised
  const std::string message =
      "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"q-1\"\r\n\r\n"
      "preamble\r\n"
      "--q-1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n"
      "--q-1\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      body + "\r\n--q-1--\r\nepilogue\r\n";
  Parsed p = Run(message);
  ASSERT_EQ(p.parser->boundaries().size(), 1u);
  EXPECT_EQ(p.parser->boundaries()[0].text, "q-1");
  EXPECT_TRUE(p.parser->boundaries()[0].closed);
  EXPECT_EQ(p.parser->parts(), 3u);  // two delimiters and the closing one
  EXPECT_EQ(p.parser->depth(), 0u);
  EXPECT_EQ(p.parser->warnings(), 0u);
  EXPECT_EQ(p.parser->charset(), "");
  ASSERT_EQ(p.names.size(), 1u);
  EXPECT_EQ(p.names[0], std::string("x.bin") + '\0');
  std::vector<uint32_t> delimiters, bodies;
  std::vector<uint32_t> bodyFlags;
  for (const mimetok::TokenRecord& r : p.records) {
    if (r.code == 55) delimiters.push_back(r.start);
    if (r.code == 44) {
      bodies.push_back(r.start);
      bodyFlags.push_back(r.flags);
    }
  }
  ASSERT_EQ(delimiters.size(), 3u);
  // Each delimiter record starts at the line break before "--".
  EXPECT_EQ(delimiters[0], message.find("--q-1") );
  EXPECT_EQ(delimiters[1], message.find("\r\n--q-1", delimiters[0] + 1));
  EXPECT_EQ(delimiters[2], message.find("\r\n--q-1--"));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], message.find("hello"));
  EXPECT_EQ(bodies[1], message.find(body));
  EXPECT_EQ(bodyFlags[0], 1u | 0x10u);
  EXPECT_EQ(bodyFlags[1], 1u | 0x20u);
  EXPECT_NE(Codes(p).find("36 81 82 125 12 13 12 43"), std::string::npos) << Codes(p);
  EXPECT_EQ(p.records.back().code, 11u);
}

TEST_F(TokenMachineTest, DelimitersAcrossReadBlocksAreFound) {
  // The pass reads 64 KiB blocks and skips bodies by blocks: a delimiter
  // line at every place around a block's end is still found.
  const std::string head = "From: a@b\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n\r\n";
  for (size_t pad = 65520; pad <= 65540; ++pad) {
    const std::string message = head + std::string(pad - head.size(), 'A') + "\r\n--q\r\n\r\nB\r\n--q--\r\n";
    Parsed p = Run(message);
    EXPECT_EQ(p.parser->parts(), 3u) << pad;
    uint32_t second = 0;
    for (const mimetok::TokenRecord& r : p.records) {
      if (r.code == 55) second = r.start;
    }
    EXPECT_EQ(second, message.find("\r\n--q--")) << pad;
  }
}

TEST_F(TokenMachineTest, LineBreaksOfAnotherStyleCountOnce) {
  // The first line break is LF; CR LF breaks in the recognised headers
  // are warned about, and count once for the decision.
  Parsed p = Run("From: a@b\nSubject: s\r\nTo: c@d\r\nCc: e@f\r\n\nx\n");
  EXPECT_EQ(p.parser->warnings(), 1u);
}

TEST_F(TokenMachineTest, LineEndingsOfEveryStyleWalkAlike) {
  const std::string crlf =
      "From: a@b\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n";
  for (const char* eol : {"\r\n", "\n", "\r"}) {
    std::string message;
    for (size_t i = 0; i < crlf.size(); ++i) {
      if (crlf.compare(i, 2, "\r\n") == 0) {
        message += eol;
        ++i;
      } else {
        message += crlf[i];
      }
    }
    Parsed p = Run(message);
    EXPECT_EQ(p.parser->parts(), 3u) << int(eol[0]) << strlen(eol);
    EXPECT_TRUE(!p.parser->boundaries().empty() && p.parser->boundaries()[0].closed);
  }
}

TEST_F(TokenMachineTest, DelimiterLineRightAfterTheHeadersOpensThePart) {
  Parsed p = Run("From: a@b\r\nContent-Type: multipart/mixed; boundary=b\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                 "x\r\n--b--\r\n");
  EXPECT_NE(Codes(p).find("13 12 43 12 55 12 36"), std::string::npos) << Codes(p);
  EXPECT_EQ(p.parser->parts(), 2u);
  // A closing line there opens no part.
  p = Run("From: a@b\r\nContent-Type: multipart/mixed; boundary=b\r\n--b--\r\n");
  EXPECT_EQ(p.parser->parts(), 1u);
  EXPECT_EQ(p.parser->state(), 63u);
  // A "--" line that is no declared boundary is a field the table lacks.
  p = Run("From: a@b\r\nContent-Type: multipart/mixed; boundary=b\r\n--c\r\n\r\n");
  EXPECT_NE(Codes(p).find(" 35 "), std::string::npos) << Codes(p);
}

TEST_F(TokenMachineTest, IdentificationDecisions) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t strength;
    bool fuzzy, found;
  } cases[] = {
      {"plain headers", "From: a@b.c\r\nSubject: x\r\n\r\nbody", 0, false, true},
      // The words of a HELO or DATA line run on into the next line's name.
      {"SMTP HELO transcript", "HELO host\r\nDATA\r\nFrom: a@b.c\r\nSubject: s\r\n\r\n", 0, false, true},
      {"EHLO is no transcript", "EHLO mail.example.com\r\nDATA\r\nFrom: a@b.c\r\nSubject: s\r\n\r\n", 0,
       false, false},
      // Fuzzy headers (the product default) forgive a damaged header, not
      // text before it.
      {"EHLO with fuzzy headers", "EHLO mail.example.com\r\nDATA\r\nFrom: a@b.c\r\nSubject: s\r\n\r\n", 0,
       true, false},
      {"fuzzy headers after a known field", "From: a@b.c\r\n(junk\r\nSubject: s\r\n\r\n", 0, true, true},
      {"mbox separator", "From a@b.c\nSubject: x\n\n", 0, false, false},
      {"plain text", "plain text\nmore\n", 0, false, false},
      {"no known field", "Foo: bar\n\n", 0, false, false},
      {"level 5 asks for more fields", "From: a@b.c\nSubject: x\n\n", 5, false, false},
      // Level 3: 4 known and 1 unknown field (80 %), score 60 exactly.
      {"level 3 at its score", "From: a\nTo: b\nCc: c\nBcc: d\nFoo: e\n\n", 3, false, true},
      {"level 3 below it", "From: a\nTo: b\nCc: c\nDate: 1 Jan 2000 00:00:00\nFoo: e\n\n", 3, false, false},
      // Level 5: one warning in six is 16 %, above 10 %; fuzzy mode does not
      // look at warnings.
      {"level 5 with a warning", "Content-Type: text/plain\nMIME-Version: 1.0\nContent-ID: <a>\n"
                                 "Return-Path: <b>\nIn-Reply-To: <c>\nstray\n\n", 5, false, false},
      {"level 5 fuzzy", "Content-Type: text/plain\nMIME-Version: 1.0\nContent-ID: <a>\n"
                        "Return-Path: <b>\nIn-Reply-To: <c>\n\n", 5, true, true},
  };
  for (const Case& c : cases) {
    mimetok::TokenOptions options;
    options.strength = c.strength;
    options.fuzzy = c.fuzzy;
    Identified got = Identify(c.text, options);
    EXPECT_EQ(got.found, c.found) << c.name << " " << got.result;
  }
}

// A message inside DER data, as openssl writes an opaque signed one: a
// SEQUENCE, the PKCS object identifier, more DER, then an OCTET STRING
// holding the message; signature data follows it.
std::string DerWrapT(const std::string& message, uint8_t sequenceLengthLow) {
  std::string der("\x30\x82\x0A", 3);
  der += char(sequenceLengthLow);
  der += std::string("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02\xA0\x82\x01\x00", 15);
  der += std::string("\x30\x0d\x02\x01\x01\x31\x00", 7);
  der += std::string("\x04\x82", 2);
  der += char(message.size() >> 8);
  der += char(message.size() & 0xFF);
  return der + message + std::string("\x31\x82\x01\x0A\r\n--b\r\nFrom: x\r\n", 20);
}

TEST_F(TokenMachineTest, MessagesInsideDerDataAreFound) {
  const std::string message =
      "Content-Type: multipart/mixed; boundary=b\r\nSubject: s\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
      "\r\nhello\r\n--b--\r\n";
  // The DER lengths hold a line break, a CR and a colon: still found.
  for (uint8_t low : {uint8_t(0x0A), uint8_t(0x0D), uint8_t(':'), uint8_t(0x41)}) {
    const std::string der = DerWrapT(message, low);
    Identified got = Identify(der);
    ASSERT_TRUE(got.found) << int(low);
    const uint32_t start = uint32_t(der.find("Content-Type"));
    EXPECT_EQ(got.id->messageStart(), start);
    EXPECT_EQ(got.id->parser()->derResume(), start);
    // The OCTET STRING bounds the message: the delimiter line in the
    // signature data after it is not read.
    EXPECT_EQ(got.id->messageEnd(), start + message.size());
    EXPECT_EQ(got.id->parser()->parts(), 2u) << int(low);
    EXPECT_TRUE(got.id->parser()->boundaries()[0].closed);
  }
  // The identifier's tag alone, or the prefix without the byte 1, is no
  // DER message.
  EXPECT_FALSE(Identify(std::string("\x06 x\nSubject: s\n\n", 15)).found);
  EXPECT_EQ(Identify(std::string("\x30\x82\x06\x09\x2A\x86\x48\x86\xF7\x05Subject: s\r\n\r\n", 24))
                .id->parser()->derResume(),
            0xFFFFFFFFu);
}

// The lexer takes the bytes the token machine reads one at a time in runs
// over the reader's block, the rest of an atom at once: the answers, their
// offsets, the DER bounds and the records are those of a byte at a time,
// for binary data (where atoms are short and DER tags start), long atoms
// past the token buffer and the scan limit, and messages across blocks.
// Feeds `text` to the identifier as the lexer does, `block` bytes at a
// time: by blocks outside byte mode (bodies), in byte mode by runs or a
// byte at a time. Each answer other than "more" is kept with the count of
// bytes fed before it; the last answer is returned.
int32_t FeedIdentifier(MIMEIdentifier& id, const std::string& text, uint32_t block, bool runs,
                       std::vector<std::pair<int32_t, uint32_t>>* answers) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t count = 0, done = 0;
  int32_t state = kScanMore;
  while (state == kScanMore && done < text.size()) {
    const uint32_t got = std::min<uint32_t>(block, uint32_t(text.size()) - done);
    uint32_t left = got, position = 0;
    while (state == kScanMore && left > 0) {
      int32_t r;
      if (!id.byteMode()) {
        r = id.ScanBlock(data + done, &left, &position, &count);
      } else if (runs) {
        r = id.ScanBytes(data + done, &left, &position, &count);
      } else {
        r = id.ScanByte(data[done + position]);
      }
      if (r != kScanMore) answers->emplace_back(r, count);
      state = r == kScanFound ? kScanMore : r;
      --left;
      ++position;
      ++count;
    }
    done += got;
  }
  return state;
}

TEST_F(TokenMachineTest, RunsOfBytesAnswerAsBytesDo) {
  struct Trace {
    std::vector<std::pair<int32_t, uint32_t>> answers;  // other than "more", with the count
    int32_t end = -100;
    uint32_t start = 0, stop = 0, resume = 0;
    std::string tok;
  };
  auto scan = [this](const std::string& text, uint32_t block, uint32_t limit, bool runs) {
    Trace t;
    MIMEIdentifier id(
        mimetok::TokenOptions(),
        [this](std::string* tok) {
          *tok = dir_ + "/r" + std::to_string(++made_) + ".tok";
          return true;
        },
        nullptr, nullptr, nullptr, limit);
    const int32_t state = FeedIdentifier(id, text, block, runs, &t.answers);
    if (state >= 0) t.end = id.EndOfInput(uint32_t(text.size()));
    t.start = id.messageStart();
    t.stop = id.messageEnd();
    t.resume = id.parser()->derResume();
    id.parser()->CloseWorkFile();
    if (!id.parser()->tokPath().empty()) {
      DecFile f = dec_fopen(id.parser()->tokPath().c_str(), "rb");
      char buffer[4096];
      size_t n;
      while (f && (n = dec_fread(buffer, 1, sizeof buffer, f)) > 0) t.tok.append(buffer, n);
      if (f) dec_fclose(f);
    }
    return t;
  };
  const std::string message =
      "Received: from a by b with c id d\r\nFrom: someone@example.com\r\nSubject: a long subject line\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b--\r\n";
  std::mt19937 random(7);
  auto binary = [&](size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = char(random() & 0xFF);
    return out;
  };
  std::vector<std::string> texts = {message, std::string(20000, 'a') + ": b\r\n\r\n", "X" + message,
                                    std::string(9000, 'x') + "\n" + message, DerWrapT(message, 0x41),
                                    DerWrapT(message, 0x0A)};
  for (int i = 0; i < 40; ++i) texts.push_back(binary(4096));
  // DER tags, the PKCS prefix and long atoms among binary bytes.
  for (int i = 0; i < 20; ++i) {
    std::string t = binary(3000);
    for (size_t at = random() % 50; at + 8 < t.size(); at += 40 + random() % 200) {
      t[at] = ' ';
      t[at + 1] = '\x06';
      t[at + 2] = ' ';
    }
    texts.push_back(t + std::string("\x06 \x2A\x86\x48\x86\xF7 \x01 ") + binary(500) + message);
  }
  size_t compared = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    for (uint32_t block : {5u, 64u, kTextBlockSize}) {
      for (uint32_t limit : {0u, 100u, 4095u}) {
        SCOPED_TRACE("text " + std::to_string(i) + " block " + std::to_string(block) + " limit " +
                     std::to_string(limit));
        const Trace bytes = scan(texts[i], block, limit, false), runs = scan(texts[i], block, limit, true);
        EXPECT_EQ(bytes.answers, runs.answers);
        EXPECT_EQ(bytes.end, runs.end);
        EXPECT_EQ(bytes.start, runs.start);
        EXPECT_EQ(bytes.stop, runs.stop);
        EXPECT_EQ(bytes.resume, runs.resume);
        EXPECT_EQ(bytes.tok, runs.tok);
        ++compared;
      }
    }
  }
  // The cases reach past the header decision: the message is found.
  EXPECT_EQ(scan(message, kTextBlockSize, 0, true).end, kScanFoundDone);
  EXPECT_GT(compared, 500u);
}

// The plain bytes of a main header line, of a value the machine passes by
// and inside literals go through the tokenizer in runs: the tokens the
// machine gets (code, text, offset, line), its answers with their offsets,
// its counts and the records are those of a byte at a time, whatever byte
// ends or interrupts the run (a break of each style, a colon, the openers
// and closers of literals and comments, the backslash, blanks, NUL, DER
// tags) at every offset of the reader's block, on first lines, on lines
// after known fields (comments read), in values, across the folds of a
// line or value and the comments of a value, and with the machine's
// options switched.
TEST_F(TokenMachineTest, HeaderLineRunsHandOverTokensAsBytesDo) {
  struct Trace {
    std::string tokens;
    std::vector<std::pair<int32_t, uint32_t>> answers;
    int32_t end = -100;
    uint32_t known = 0, unknown = 0, score = 0, warnings = 0, der = 0, resume = 0, start = 0, stop = 0;
    uint32_t line = 0, style = 0;
    std::string tok;
  };
  auto scan = [this](const std::string& text, uint32_t block, uint32_t limit, mimetok::TokenOptions options,
                     bool runs, bool tapped) {
    Trace t;
    MIMEIdentifier id(
        options,
        [this](std::string* tok) {
          *tok = dir_ + "/h" + std::to_string(++made_) + ".tok";
          return true;
        },
        nullptr, nullptr, nullptr, limit);
    // Without a tap the machine takes the tokens of a run its lean way.
    if (tapped) {
      // One string for all the tokens (each its numbers, its length and
      // its bytes): this test hands over some millions of tokens, and a
      // string of its own for each, built at -O0, took most of its time.
      id.parser()->tap = [&t](uint32_t code, const char* text, uint32_t length, uint32_t start, uint32_t line) {
        char head[64];
        const int n = snprintf(head, sizeof head, "%u@%u/%u:%u:", code, start, line, length);
        t.tokens.append(head, size_t(n)).append(text, length);
      };
    }
    const int32_t state = FeedIdentifier(id, text, block, runs, &t.answers);
    t.line = id.line();  // the lines the tokenizer counted up to the last answer
    if (state >= 0) t.end = id.EndOfInput(uint32_t(text.size()));
    t.style = id.lineStyle();
    const MIMETokenParser* p = id.parser();
    t.known = p->known();
    t.unknown = p->unknown();
    t.score = p->score();
    t.warnings = p->warnings();
    t.der = p->derState();
    t.resume = p->derResume();
    t.start = id.messageStart();
    t.stop = id.messageEnd();
    id.parser()->CloseWorkFile();
    t.tok = Slurp(p->tokPath());
    return t;
  };
  const std::string interrupts[] = {":", "(", "\"", "[", "<", std::string(1, '\0'), "\t", " ", "\x06", "\x06 ",
                                    "\r", "\n", "\r\n", "\n ", ")", "\x01", "\xFF", "a", "\\", "]", ">"};
  const char* const eols[] = {"\n", "\r\n", "\r"};
  const std::string plain = "abc.def/ghi=jkl@mno;pqr,stu?vwx>yz]0\\12 34\t56\x7F\x80\xFE\x1B\"q\" (c) [d] <e>";
  std::vector<std::string> texts;
  for (const char* eol : eols) {
    const std::string tail = std::string("From: a@b.c") + eol + "Subject: s" + eol + eol + "body" + eol;
    // Field names cut by a blank, a tab or NUL at each place: the name is
    // the words without them (a known field when they are).
    const std::string name = "Content-Type";
    for (const std::string& cut : {std::string(" "), std::string("\t"), std::string(1, '\0'),
                                   std::string("  ") + '\0' + "\t"}) {
      for (size_t at = 1; at < name.size(); ++at) {
        std::string field = name;
        field.insert(at, cut);
        texts.push_back(std::string("From: a@b.c") + eol + field + ": text/plain" + eol + "x-" + field +
                        "-xx: y" + eol + tail);
      }
    }
    for (const std::string& x : interrupts) {
      for (size_t at = 0; at <= 33; ++at) {
        std::string line = plain + plain;
        line.insert(at, x);
        texts.push_back(line + eol + tail);                                          // the first line
        texts.push_back(std::string("Received: r") + eol + line + eol + tail);         // after a known field
        texts.push_back(std::string("\x06 \x2A\x86\x48\x86\xF7 ") + line + eol + tail);  // DER tags before
        // The values of fields the machine passes by: an unknown one, a
        // known one whose line breaks the tokenizer reads its own way.
        texts.push_back(std::string("From: a@b.c") + eol + "Foo: " + line + eol + tail);
        texts.push_back(std::string("Subject: ") + line + eol + " " + line + eol + tail);
        // Folded lines of a value passed by, as indented source text makes
        // them, the byte also at the end of a line.
        if (at % 4 == 0) {
          texts.push_back(std::string("Foo: v") + eol + "  " + line + eol + "\t" + line + x + eol + " " + x + eol +
                          tail);
          // Lines of a header already seen that are no field: the words of
          // each go to a line of their own, led by blanks or a byte.
          texts.push_back(std::string("From: a@b.c") + eol + "x y" + eol + " " + x + " " + line + eol + x + " (c) " +
                          line + eol + tail);
        }
        if (at == 16) {
          // A first line folded again and again before any field, then a
          // line holding one tab; comments of a value passed by, nested,
          // escaped and open across a break.
          texts.push_back(line + eol + " " + line + x + eol + "\t" + x + line + eol + "\t" + eol + tail);
          texts.push_back(std::string("Foo: a (b (c) \\) d) e") + x + " (f" + eol + " g) h (" + x + ")" + eol +
                          "\t(i\\" + eol + " j) " + line + eol + tail);
          // Runs of blanks: after a colon, and after the line breaks of
          // literals the machine reads.
          texts.push_back(std::string("Received: a (b") + x + eol + "      c" + x + ") d" + eol + "To: \"q" + eol +
                          "   \t r\" <s" + x + eol + "\t\t  t> [u" + eol + "    v]" + eol + "Date:   \t  " + x +
                          "  " + std::string(1, '\0') + " 1" + eol + tail);
          // Runs of folded lines, the byte inside one of them: in a value
          // passed by, and on a header line already full.
          texts.push_back(std::string("Foo: v") + eol + " a (b) c" + eol + "  " + line + eol + "\t" + x + "d (e)" + eol +
                          " f" + eol + "\t\t" + eol + " g" + eol + tail);
          texts.push_back(line + eol + " a" + eol + "  " + x + line + eol + " b" + x + eol + "\t c" + eol + " " + eol +
                          " d" + eol + tail);
          // Source text: lines led by blanks after an empty one, before any
          // field (the first token goes its own way, the rest of the line
          // runs), and lines ending in a colon folded by the next one's
          // indent, the byte after the colon, after the break and among the
          // blanks.
          texts.push_back(std::string("a b") + eol + eol + "    " + line + eol + "  " + x + " def f(y):" + eol +
                          "        return" + x + eol + eol + "    if y:" + eol + "\t" + x + line + eol + tail);
          texts.push_back(std::string("def f(a):") + eol + "    " + line + eol + "Foo:" + eol + " " + x + line + eol +
                          "Bar:" + x + eol + "  " + x + eol + "Baz:" + eol + x + " c" + eol + "Qux:" + eol + "\t" +
                          eol + tail);
          // A line of two tabs where a value should begin folds it; one of
          // one tab ends the block.
          texts.push_back(std::string("From: a@b.c") + eol + "Foo:" + eol + "\t\t" + eol + "Bar:\t\t" + x + eol + "\t" +
                          eol + tail);
        }
      }
    }
  }
  mimetok::TokenOptions fuzzy, strict, limited;
  fuzzy.fuzzy = true;
  strict.strength = 3;
  limited.minScanBytes = 30;
  size_t compared = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    for (const auto& [name, options, limit, block] :
         {std::tuple{"plain", mimetok::TokenOptions(), 0u, 16u}, std::tuple{"plain", mimetok::TokenOptions(), 0u, 61u},
          std::tuple{"fuzzy", fuzzy, 0u, 16u}, std::tuple{"strict", strict, 0u, 16u},
          std::tuple{"limited", limited, 37u, 16u}}) {
      {
        SCOPED_TRACE("text " + std::to_string(i) + " block " + std::to_string(block) + " " + name);
        const Trace bytes = scan(texts[i], block, limit, options, false, true);
        for (bool tapped : {true, false}) {
          SCOPED_TRACE(tapped ? "tapped" : "lean");
          const Trace runs = scan(texts[i], block, limit, options, true, tapped);
          if (tapped) {
            ASSERT_EQ(bytes.tokens, runs.tokens);
          }
          EXPECT_EQ(bytes.answers, runs.answers);
          EXPECT_EQ(bytes.end, runs.end);
          EXPECT_EQ(std::tie(bytes.known, bytes.unknown, bytes.score, bytes.warnings, bytes.der, bytes.resume),
                    std::tie(runs.known, runs.unknown, runs.score, runs.warnings, runs.der, runs.resume));
          EXPECT_EQ(bytes.start, runs.start);
          EXPECT_EQ(bytes.stop, runs.stop);
          EXPECT_EQ(bytes.tok, runs.tok);
          EXPECT_EQ(std::tie(bytes.line, bytes.style), std::tie(runs.line, runs.style));
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 20000u);
}

// Binary lines after an object identifier's tag, before any header, are
// passed in one step where their outcome is known: the answers with their
// offsets, the records, the warnings (with their offsets and lines), the
// counts and where the tokenizer stands at the end are those of a byte at
// a time. The lines hold every byte that ends or interrupts such a step:
// breaks of each style, colons, blanks after them (a deferred warning, on
// which the countdown the tags raised decides), more tags, the prefix and
// a message after it, comments after a known field, long atoms, NUL.
TEST_F(TokenMachineTest, DerLinesPassAsBytesDo) {
  struct Trace {
    std::vector<std::pair<int32_t, uint32_t>> answers;
    int32_t end = -100;
    uint32_t known = 0, unknown = 0, score = 0, warnings = 0, der = 0, resume = 0, start = 0, stop = 0;
    uint32_t style = 0;
    std::string tok, wrn;
  };
  auto scan = [&](const std::string& text, uint32_t block, uint32_t limit, mimetok::TokenOptions options, bool runs) {
    Trace t;
    std::string wrnPath;
    mimewarn::MIMEWarnings warnings(
        true,
        [&](std::string* path) {
          *path = wrnPath = dir_ + "/d" + std::to_string(++made_) + ".wrn";
          return true;
        },
        nullptr);
    MIMEIdentifier id(
        options,
        [this](std::string* tok) {
          *tok = dir_ + "/d" + std::to_string(++made_) + ".tok";
          return true;
        },
        &warnings, nullptr, nullptr, limit);
    const int32_t state = FeedIdentifier(id, text, block, runs, &t.answers);
    const MIMETokenParser* p = id.parser();
    t.der = p->derState();  // before the end of input
    if (state >= 0) t.end = id.EndOfInput(uint32_t(text.size()));
    t.known = p->known();
    t.unknown = p->unknown();
    t.score = p->score();
    t.warnings = p->warnings();
    t.resume = p->derResume();
    t.start = id.messageStart();
    t.stop = id.messageEnd();
    t.style = id.lineStyle();
    id.parser()->CloseWorkFile();
    t.tok = Slurp(p->tokPath());
    warnings.Close();
    t.wrn = Slurp(wrnPath);
    return t;
  };
  std::mt19937 random(11);
  auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
  auto binary = [&](size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = char(random() & 0xFF);
    return out;
  };
  const std::string pieces[] = {"\n", "\r\n", "\r", "\n\n", "\r\r\n", ":", "\x06", "\x06\n", "\x06\x01", "\n ",
                                "\r\n\t", "\r ", ": ", std::string(1, '\0'), std::string("\n\0", 2), "(", "*",
                                "\x2A\x86\x48\x86", "\x2A\x86\x48\x86\xF7", "\n\x2A\x86\x48\x86\xF7\n", "\x7F",
                                "Received: r\n", "a b", "\x80\xFF"};
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) {
    // The tag first (a DER SEQUENCE before it now and then), a first break
    // of some style, then lines of binary bytes and the pieces above.
    std::string t = i % 5 == 0 ? std::string("\x30\x82\x01\x00\x06 ", 6) : std::string("\x06 ");
    t += i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r";
    const uint32_t parts = 20 + pick(200);
    for (uint32_t k = 0; k < parts; ++k) {
      const uint32_t kind = pick(10);
      if (kind < 5) {
        t += binary(1 + pick(kind == 0 ? 2000 : 120));
      } else if (kind == 5 && pick(8) == 0) {
        t += std::string(2000 + pick(9000), 'a' + char(pick(26)));  // long atoms
      } else {
        t += pieces[pick(sizeof pieces / sizeof pieces[0])];
      }
    }
    // Now and then the prefix, the byte 1 and a message.
    if (i % 4 == 0) t += std::string("\x06 \x2A\x86\x48\x86\xF7 \x01 Subject: s\r\nFrom: a@b.c\r\n\r\nbody\r\n");
    texts.push_back(t);
  }
  // Lines without blanks after their breaks: the tags' countdown is only
  // seen at the end.
  for (int i = 0; i < 10; ++i) {
    std::string t = "\x06 \n";
    for (int k = 0; k < 200; ++k) {
      std::string line = binary(1 + pick(300));
      for (char& c : line) {
        if (c == ' ' || c == '\t' || c == 0) c = 'x';
      }
      t += line + (k % 7 == 0 ? "\r\n" : k % 7 == 1 ? "\r" : "\n");
    }
    texts.push_back(t + "\n Subject: s\n\n");
  }
  // Every byte value in turn (tags, breaks and colons in every 256 bytes),
  // long enough to fill more than one large block.
  std::string cycle;
  for (int i = 0; i < 90000; ++i) cycle += char(i & 0xFF);
  texts.push_back(cycle);
  texts.push_back(cycle.substr(0, 20000) + std::string("\x06 \x2A\x86\x48\x86\xF7 \x01 Subject: s\r\n\r\nbody\r\n"));
  mimetok::TokenOptions strict, fuzzy;
  strict.strength = 3;
  fuzzy.fuzzy = true;
  size_t compared = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    for (const auto& [name, options, limit, block] :
         {std::tuple{"plain", mimetok::TokenOptions(), 0u, kTextBlockSize},
          std::tuple{"plain", mimetok::TokenOptions(), 0u, 61u},
          std::tuple{"strict", strict, 0u, 7u}, std::tuple{"fuzzy", fuzzy, 0u, kTextBlockSize},
          std::tuple{"limited", mimetok::TokenOptions(), 5000u, kTextBlockSize},
          std::tuple{"large", mimetok::TokenOptions(), 0u, kTextReadSize}}) {
      SCOPED_TRACE("text " + std::to_string(i) + " block " + std::to_string(block) + " " + name);
      const Trace bytes = scan(texts[i], block, limit, options, false);
      const Trace runs = scan(texts[i], block, limit, options, true);
      EXPECT_EQ(bytes.answers, runs.answers);
      EXPECT_EQ(bytes.end, runs.end);
      EXPECT_EQ(std::tie(bytes.known, bytes.unknown, bytes.score, bytes.warnings, bytes.der, bytes.resume),
                std::tie(runs.known, runs.unknown, runs.score, runs.warnings, runs.der, runs.resume));
      EXPECT_EQ(std::tie(bytes.start, bytes.stop, bytes.style), std::tie(runs.start, runs.stop, runs.style));
      EXPECT_EQ(bytes.tok, runs.tok);
      EXPECT_EQ(bytes.wrn, runs.wrn);
      ++compared;
    }
  }
  EXPECT_EQ(compared, texts.size() * 6);
}

// Each header block becomes an attribute collection of the container once
// the message is taken: the main header's, then each part header's.
TEST_F(TokenMachineTest, HeaderBlocksBecomeAttributeCollections) {
  const std::string message =
      "From: a@b\r\nContent-Type: multipart/mixed; boundary=\"q\"\r\n\r\npre\r\n"
      "--q\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\none\r\n"
      "--q\r\nContent-Type: application/x-thing; name=b.bin\r\nX-Other: 1\r\n\r\ntwo\r\n"
      "--q\r\n\r\nno header\r\n--q--\r\n";
  const std::string path = dir_ + "/attr.eml";
  DecFile f = dec_fopen(path.c_str(), "wb");
  dec_fwrite(message.data(), 1, message.size(), f);
  dec_fclose(f);
  auto collections = [](CDecObj& object) {
    std::vector<CMIMEAttributeCollection*> out;
    for (uint32_t i = 0; i < object.GetAttributeCollectionCount(); ++i) {
      IDecAttributeCollection* c = object.GetAttributeCollection(i);
      if (c && c->GetType() == 1) out.push_back(static_cast<CMIMEAttributeCollection*>(c->Self()));
    }
    return out;
  };
  // A text the collection gives with its length.
  auto text = [](auto get) {
    uint32_t n = 0;
    const char* p = get(&n);
    return p ? std::string(p, n) : std::string("<none>");
  };
  {
    CDecObj container(nullptr);
    DecFile in = dec_fopen(path.c_str(), "rb");
    Identified got = Identify(message, mimetok::TokenOptions(), &container, in);
    ASSERT_TRUE(got.found);
    std::vector<CMIMEAttributeCollection*> c = collections(container);
    ASSERT_EQ(c.size(), 3u);  // the header-less part has none
    uint32_t origin = 0;
    // The block's text (its fields cut apart in place).
    const std::string block = text([&](uint32_t* n) { return c[0]->GetBlock(n); });
    EXPECT_EQ(block.size(), message.find("\r\n\r\n") + 2);
    EXPECT_EQ(block.substr(0, 4), "From");
    const CDecAttributeKey* type = MIMEStandardKey(36);
    ASSERT_NE(type, nullptr);
    IDecAttribute* value = c[0]->FindByKey(type, 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(text([&](uint32_t* n) { return value->GetValue(n); }), "multipart/mixed; boundary=\"q\"");
    EXPECT_EQ(text([&](uint32_t* n) { return c[0]->GetContentType(n); }), "multipart/mixed");
    EXPECT_EQ(c[0]->count(), 2u);
    ASSERT_TRUE(c[1]->GetBlockOrigin(&origin));
    EXPECT_EQ(origin, message.find("Content-Type: text/plain"));
    EXPECT_EQ(text([&](uint32_t* n) { return c[1]->GetRecordedText(n); }), "iso-8859-1");
    value = c[2]->FindByKey(type, 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(text([&](uint32_t* n) { return value->GetValue(n); }), "application/x-thing; name=b.bin");
    EXPECT_EQ(c[2]->count(), 2u);  // unknown fields are kept alike
    EXPECT_EQ(got.id->parser()->attachedCollections(), 3u);
    dec_fclose(in);
  }
  {
    // Past the cap on collections, later blocks are not kept.
    mimetok::TokenOptions options;
    options.collections = 2;
    CDecObj container(nullptr);
    DecFile in = dec_fopen(path.c_str(), "rb");
    ASSERT_TRUE(Identify(message, options, &container, in).found);
    EXPECT_EQ(collections(container).size(), 2u);
    dec_fclose(in);
  }
  {
    // A message the identification strength turns down gets none.
    mimetok::TokenOptions options;
    options.strength = 5;
    CDecObj container(nullptr);
    DecFile in = dec_fopen(path.c_str(), "rb");
    EXPECT_FALSE(Identify(message, options, &container, in).found);
    EXPECT_TRUE(collections(container).empty());
    dec_fclose(in);
  }
}

// A turned-down message loses the malformed mark its warnings set, except
// an office document's custom XML part, whose type nothing here touches.
TEST_F(TokenMachineTest, TurnedDownMessagesLoseTheirMalformedMark) {
  const std::string text = "From: a\nTo: b\nstray\n\n";
  const std::string xml = "<?xml version=\"1.0\"?>\n";
  const std::string data = dir_ + "/item1.xml";
  DecFile f = dec_fopen(data.c_str(), "wb");
  dec_fwrite(xml.data(), 1, xml.size(), f);
  dec_fclose(f);
  for (bool custom : {false, true}) {
    CDecObj zip(nullptr);
    zip.SetContainerType(24);
    zip.SetProperty("31537FF2DC9443faB160A58E425D416E", 1);
    CDecObj part(&zip);
    part.SetName(custom ? "customXml/item1.xml" : "item1.xml");
    part.SetDataFile(data.c_str());
    EXPECT_EQ(MIMEIsCustomXmlPart(&part), custom);
    part.SetMalformed(15, 3);
    mimetok::TokenOptions options;
    options.strength = 5;
    EXPECT_FALSE(Identify(text, options, &part).found);
    uint32_t type = 0, reason = 0;
    part.GetMalformed(&type, &reason);
    EXPECT_EQ(type, custom ? 15u : 0u);
  }
}

TEST_F(TokenMachineTest, HeaderStartsThatAreNoMessage) {
  // An mbox separator line is no header line: not mail.
  EXPECT_EQ(Run("From a@b\nFrom: a@b\n\nx").result, 0);
  // SMTP transcripts: HELO and DATA lines before the headers.
  Parsed p = Run("HELO host\r\nDATA\r\nFrom: a@b\r\nSubject: s\r\n\r\nx\r\n");
  EXPECT_TRUE(p.parser->headersSeen);
  EXPECT_EQ(Run("EHLO host\r\nFrom: a@b\r\n\r\nx").result, 0);
  // Two unrecognised X- fields add 50 each; a repeated known field scores once.
  p = Run("X-A: 1\r\nX-B: 2\r\nContent-Type: text/plain\r\nContent-Type: text/plain\r\n\r\nx");
  EXPECT_EQ(p.parser->score(), 200u);
  EXPECT_EQ(p.parser->known(), 3u);
}

TEST_F(TokenMachineTest, CapsOnRecordsBoundariesAndNames) {
  // The ".tok" cap ends the parse as at the end of input.
  std::string many = "From: a@b\r\n";
  for (int i = 0; i < 200; ++i) many += "To: x" + std::to_string(i) + "@y\r\n";
  mimetok::TokenOptions options;
  options.tokLimit = 512;
  Parsed p = Run(many + "\r\nbody", options);
  EXPECT_TRUE(p.parser->capped());
  EXPECT_LE(p.parser->tokBytes(), 512u);
  ASSERT_FALSE(p.records.empty());
  EXPECT_EQ(p.records.back().code, 11u);
  EXPECT_EQ(p.result, 0);

  // Declarations past the limit are dropped; two in one block collapse.
  options = mimetok::TokenOptions();
  options.maxBoundaries = 2;
  p = Run("From: a@b\r\nContent-Type: multipart/mixed; boundary=a; boundary=a2\r\n\r\n--a2\r\n"
          "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
          "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\nx\r\n",
          options);
  ASSERT_EQ(p.parser->boundaries().size(), 2u);
  EXPECT_EQ(p.parser->boundaries()[0].text, "a2");
  EXPECT_EQ(p.parser->boundaries()[1].text, "b");

  // A name stops at the 65,536 bytes the stream keeps, cut with a NUL.
  const std::string longName(70000, 'n');
  p = Run("From: a@b\r\nContent-Type: application/x; name=" + longName + "\r\n\r\nx");
  ASSERT_EQ(p.names.size(), 1u);
  EXPECT_EQ(p.names[0].size(), 65536u);
  EXPECT_EQ(p.names[0].back(), '\0');
  EXPECT_EQ(p.names[0].substr(0, 10), "nnnnnnnnnn");
}

TEST_F(TokenMachineTest, DispositionAndTransferEncodingWords) {
  Parsed p = Run("From: a@b\r\nContent-Disposition: attachment; filename=\"r e.txt\"\r\n"
                 "Content-Transfer-Encoding: \"quoted-printable\"\r\n\r\nx");
  ASSERT_EQ(p.names.size(), 1u);
  EXPECT_EQ(p.names[0], std::string("r e.txt") + '\0');
  EXPECT_NE(Codes(p).find("37 52 53 140 12"), std::string::npos) << Codes(p);
  EXPECT_NE(Codes(p).find("39 49 12"), std::string::npos) << Codes(p);
  bool qp = false;
  for (const mimetok::TokenRecord& r : p.records) qp = qp || (r.code == 44 && (r.flags & 0x200));
  EXPECT_TRUE(qp);
  EXPECT_EQ(p.parser->warnings(), 1u);  // the quoted encoding
}

// The lexer identifies the message through the machine: its ".tok" file is
// the second stored text and goes with the lexer.
TEST_F(TokenMachineTest, LexerKeepsTheRecordsOfTheRecognisedMessage) {
  const std::string message = "From: a@b\r\nDate: 2 Mar 2011 04:05:06 GMT\r\nSubject: s\r\n\r\nhello\r\n";
  const std::string path = dir_ + "/l.eml";
  DecFile f = dec_fopen(path.c_str(), "wb");
  dec_fwrite(message.data(), 1, message.size(), f);
  dec_fclose(f);
  std::string tok;
  CDecomposer decomposer;
  CTextEngine engine;
  engine.SetTempDir(dir_.c_str());
  for (bool withEngine : {false, true}) {
    TextContainerReader reader;
    reader.input = dec_fopen(path.c_str(), "rb");
    reader.foundKind = kTextKindMIME;
    if (withEngine) {
      reader.engine = &engine;
      reader.decomposer = &decomposer;
    }
    CDecObj container(nullptr);
    CMIMELexer lexer(0);
    ASSERT_TRUE(lexer.Init(&reader, &engine, nullptr, &container));
    int32_t r = kScanMore;
    bool found = false;
    for (size_t i = 0; i < message.size() && (r == kScanMore || r == kScanFound); ++i) {
      r = lexer.ScanByte(uint8_t(message[i]));
      found = found || r == kScanFound;
    }
    void* interface = nullptr;
    lexer.GetEngineInterface(&interface);
    CMIME* mime = static_cast<CMIME*>(interface);
    char stored[4096] = {};
    if (!withEngine) {
      // Without a work directory no ".tok" file can be made: the
      // identification fails at the first record.
      EXPECT_EQ(r, kScanError);
      EXPECT_EQ(mime->GetStoredText2(stored, sizeof stored), 2);
    } else {
      // The single part's body starts: nothing more is wanted.
      EXPECT_TRUE(found);
      ASSERT_EQ(r, kScanNotMine);
      ASSERT_EQ(lexer.EndOfInput(uint32_t(message.size())), kScanFoundDone);
      EXPECT_EQ(lexer.IdentifyDone(0), 1);
      ASSERT_NE(lexer.tokens(), nullptr);
      EXPECT_EQ(lexer.tokens()->date().year, 2011u);
      EXPECT_EQ(lexer.tokens()->date().second, 6u);
      ASSERT_EQ(mime->GetStoredText2(stored, sizeof stored), 0);
      tok = stored;
      EXPECT_EQ(tok.substr(tok.size() - 4), ".tok");
      EXPECT_EQ(dec_access(tok.c_str(), F_OK), 0);
      // Parts carry the date the machine read.
      TextPartInfo info;
      ASSERT_EQ(lexer.FirstPart(reader.input, &info), 1);
      EXPECT_EQ(info.year, 2011u);
      EXPECT_EQ(info.hour, 4u);
      delete[] info.name;
      delete[] info.name2;
    }
    dec_fclose(reader.input);
    reader.input = nullptr;
  }
  EXPECT_NE(dec_access(tok.c_str(), F_OK), 0);  // gone with the lexer
}

// Appends 3,000 texts of 1 to `most` pieces drawn from `pieces`.
static void AddPieceTexts(std::vector<std::string>& texts, const std::vector<std::string>& pieces, unsigned seed,
                   int most) {
  std::mt19937 random(seed);
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    const int n = 1 + int(random() % unsigned(most));
    for (int k = 0; k < n; ++k) t += pieces[random() % pieces.size()];
    texts.push_back(t);
  }
}

// A whole text is turned away without the token machine only when no line
// of it can name a known field: on near-mail texts (names split by blanks
// and folds, after HELO or DATA lines, with X- and Resent- prefixes,
// behind leading blanks, CR LF, a header past the first line) and on
// random ones, every text turned away at once is one the full road finds
// no header in and does not take, under every option mix; and the
// identifier answers "not mine" from there on.
TEST_F(TokenMachineTest, TextsTurnedAwayAtOnceAreNoMailOnTheFullRoad) {
  struct Case {
    std::string text;
    bool mayName;  // the quick test must leave it to the full road
  } cases[] = {
      {"From: a@b.c\r\nSubject: x\r\n\r\nbody", true},
      {"  From: a\n\n", true},
      {"import os\nFrom: a\n\n", true},
      {"def f(x):\n    return x\nFrom: a\n", true},
      {"Fr om: a\n\n", true},
      {"Fro\n m: a\n\n", true},
      {"Content-\r\n Type: text/plain\r\n\r\n", true},
      {"x-mailer: y\n\n", true},
      {"Resent-From: a\n\n", true},
      {"HELO host\r\nDATA\r\nFrom: a@b.c\r\n\r\n", true},
      {"HELO\n: x\n", true},
      {"mailer\t : x\n", true},
      {"TO: b\n", true},
      {"a\x01To: b\n", true},
      {"From (comment): x\n", false},  // the name would be "From(comment)"
      {"def f(self):\n    return self.x\n", false},
      {"    if a:\n        b = {'k': 1}\n", false},
      {"x = d[\"from\"]: y\n", false},
      {"plain text\nmore\n", false},
      {"Foo: bar\n\nbody\n", false},
      {"my-date: today\n", false},
      {"Date-of-birth: x\n", false},
      {"", true},
      {std::string("\x30\x82\x01\x00\x06\x09", 6) + "From: a\n", true},
      // The object identifier's tag alone wraps no message: only its
      // prefix does.
      {std::string("ab\x06 cd: e\n", 10), false},
      {std::string("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07 cd: e\n", 17), true},
      {std::string(100, 'a') + std::string("\n\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01 cd: e\n", 17), true},
      {"a: b\nFr(x)om: c\n\n", false},
      {"ab\x01: x\n", false},
      {"Fr\x01om: a\n", true},
      {std::string("To\0: x\n", 7), true},
      {"\x7f\x7f:\x1b:\n", false},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto* data = reinterpret_cast<const uint8_t*>(c.text.data());
    EXPECT_EQ(MIMEIdentifier::NoFieldCanBeNamed(data, uint32_t(c.text.size())), !c.mayName);
    texts.push_back(c.text);
  }
  // Random texts of name pieces, blanks, line breaks and specials.
  const std::vector<std::string> pieces = {"From", "fr", "om", "To", "t", "o", "Date", "da", "te", "X-", "x-",
                                           "Resent-", "HELO", "DATA", "data", " ", "\t", "\r\n", "\n", "\r",
                                           ":", ":", "(", ")", "\"", "<", ">", "[", "]", "x", "=", "-", ".",
                                           "Content", "-Type", "type", "\x01", "0", "cc", "mailer", "\n ", "\n\n",
                                           "From: a\n", "\r\n\r\n"};
  AddPieceTexts(texts, pieces, 11, 24);
  mimetok::TokenOptions plain, strong, fuzzy, enhanced;
  strong.strength = 3;
  fuzzy.fuzzy = true;
  enhanced.enhancedTextId = 4;
  enhanced.strength = 1;
  size_t quick = 0, found = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const bool away = MIMEIdentifier::NoFieldCanBeNamed(data, uint32_t(text.size()));
    quick += away;
    for (const mimetok::TokenOptions& options : {plain, strong, fuzzy, enhanced}) {
      found += ExpectNoMailIfAway(text, options, away);
      if (!away) continue;
      // The identifier's own quick road answers as the full one ended.
      MIMEIdentifier id(
          options, [](std::string*) { return false; }, nullptr, nullptr, nullptr, 0);
      ASSERT_TRUE(id.RejectWhole(data, uint32_t(text.size())));
      EXPECT_EQ(id.ScanByte(data[0]), kScanNotMine);
      EXPECT_EQ(id.EndOfInput(uint32_t(text.size())), kScanNotMine);
      EXPECT_FALSE(id.found());
    }
  }
  // Both roads are exercised.
  EXPECT_GT(quick, 500u);
  EXPECT_GT(found, 200u);
}

// Binary data (random bytes, with colons, control bytes, DER tags and
// field names strewn in) turned away at once is no mail on the full road
// either, and DER data that may run to a scan limit is never turned away.
TEST_F(TokenMachineTest, BinaryTextsTurnedAwayAtOnceAreNoMailOnTheFullRoad) {
  const std::vector<std::string> strewn = {":", ":", "\x06", "\r\n", "\n", " ", "\t", "From", "to", "X-", "\x01",
                                           std::string(1, '\0'), "HELO ", "Content-Type: text/plain\r\n",
                                           std::string("\x2A\x86\x48\x86\xF7\x0D\x01", 7), "\x30\x82"};
  std::mt19937 random(23);
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) {
    std::string t;
    const int n = 1 + int(random() % 700);
    for (int k = 0; k < n; ++k) {
      if (random() % 16 == 0) {
        t += strewn[random() % strewn.size()];
      } else {
        t += char(random() % 256);
      }
    }
    texts.push_back(t);
  }
  mimetok::TokenOptions plain, strong, fuzzy;
  strong.strength = 3;
  fuzzy.fuzzy = true;
  size_t quick = 0;
  for (const std::string& text : texts) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const bool away = MIMEIdentifier::NoFieldCanBeNamed(data, uint32_t(text.size()));
    quick += away;
    if (!away) continue;
    for (const mimetok::TokenOptions& options : {plain, strong, fuzzy}) {
      Identified full = Identify(text, options);
      ASSERT_FALSE(full.found) << testing::PrintToString(text);
      EXPECT_EQ(full.result, kScanNotMine);
      EXPECT_FALSE(full.id->parser()->headersSeen);
    }
  }
  EXPECT_GT(quick, 300u);
  // DER data whose pass may reach the scan limit takes the full road.
  const std::string der = std::string("ab\x06 cd: e\nmore\n", 16);
  for (const uint32_t limit : {0u, 8u}) {
    MIMEIdentifier id(
        strong, [](std::string*) { return false; }, nullptr, nullptr, nullptr, limit);
    EXPECT_EQ(id.RejectWhole(reinterpret_cast<const uint8_t*>(der.data()), uint32_t(der.size())), limit == 0);
  }
}

// Source code and prose hold many colons after the last bytes of a field
// name (Exception, "if data:", Returns, "def f(to):"): the quick test
// settles them on the line's bytes before the colon as the machine reads
// them (blanks left out, a name going on into a longer word, a break or
// the input's start where a name may begin). The table pins which lines
// it turns away; the random lines, of field names inside and around
// words, prove every text turned away so is no mail on the full road.
TEST_F(TokenMachineTest, NamesInsideWordsTurnedAwayAreNoMailOnTheFullRoad) {
  struct Case {
    std::string text;
    bool away;
  } cases[] = {
      {"try:\n    pass\nexcept Exception:\n    raise\n", true},
      {"    if data:\n        return data\n", true},
      {"Returns:\n    The date.\n", true},
      {"    except KeyError:\n", true},
      {"    for x in mailing_list:\n", true},
      {"elif not data :\n", true},
      {"{\"subject\": 1, 'from': 2}\n", true},
      {"a = b[1:]\nThe sender:\n", true},
      {"x\n  data:\n", false},      // a line of the name alone, after blanks
      {"data:\n", false},
      {"if\ndata:\n", false},       // the break may begin the line
      {"x = 1\n    to :\n", false},  // "to" alone on its line, a blank before the colon
      {"abc x-data:\n", true},      // "abcx-data" is no name
      {"x-data:\n", false},
      {"  Resent-Date:\n", false},
      {"Fo\n rm x\n To:\n", false},  // a fold may join "To" to the line before
      {"mail\x01 to:\n", false},     // the line may begin after a control byte
      {"x\x01ata:\n", true},          // "xata", "ata" or a control byte in the name
      {std::string("x\0data:\n", 8), false},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MIMEIdentifier::NoFieldCanBeNamed(reinterpret_cast<const uint8_t*>(c.text.data()),
                                                uint32_t(c.text.size())),
              c.away);
    texts.push_back(c.text);
  }
  const std::vector<std::string> pieces = {
      "data", "Data", "to", "To", "cc", "from", "date", "subject", "mailer", "version", "Exception", "Error",
      "x-", "resent-", "list-", "if ", "not ", "self.", "_", "(", ")", "[", "]", "'", "\"", ",", "=", ".",
      " ", " ", "  ", "\t", "\n", "\n", "\r\n", "\n    ", "\n ", ":", ":", ":", ": ", "x", "ab", "re", "on",
      "ta", "ion", "ted", "HELO", "DATA", "\x01"};
  AddPieceTexts(texts, pieces, 31, 30);
  mimetok::TokenOptions plain, strong, fuzzy;
  strong.strength = 3;
  fuzzy.fuzzy = true;
  size_t quick = 0, found = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const bool away = MIMEIdentifier::NoFieldCanBeNamed(reinterpret_cast<const uint8_t*>(text.data()),
                                                        uint32_t(text.size()));
    quick += away;
    for (const mimetok::TokenOptions& options : {plain, strong, fuzzy}) {
      found += ExpectNoMailIfAway(text, options, away);
    }
  }
  EXPECT_GT(quick, 800u);
  EXPECT_GT(found, 20u) << quick;
}

}  // namespace tokt
