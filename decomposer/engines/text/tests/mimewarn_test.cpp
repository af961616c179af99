// The warnings work file: what counts for the decision, which records are
// written and their layout, the malformed mark, and the
// line-break warnings of the identification pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "decomposer/core/decobj.h"
#include "decomposer/engines/text/mime/mimeidentify.h"
#include "decomposer/engines/text/mime/mimelexer.h"
#include "decomposer/engines/text/mime/mimewarn.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

namespace {

using mimewarn::MIMEWarnings;

// Each test has its own pushed I/O and scratch directory. Creator makes the work files there on
// demand and made_ counts them, so a test can also see that none was asked for.
class WarningsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDecIOAccessManager::GetInstance()->PushIO(io_.io());
    char pattern[] = "/tmp/mimewarn-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    CDecIOAccessManager::GetInstance()->PopIO(io_.io());
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The file is created empty and closed at once, so the path handed back names a file that
  // exists. The callback captures this, so the warnings object must not outlive the fixture.
  MIMEWarnings::Creator Creator() {
    return [this](std::string* path) {
      *path = dir_ + "/w" + std::to_string(++made_) + ".wrn";
      DecFile f = dec_fopen(path->c_str(), "wb");
      if (!f) return false;
      dec_fclose(f);
      return true;
    };
  }
  // A file that is gone reads as "<missing>", which keeps it apart from an empty one.
  std::string ReadFileT(const std::string& path) {
    DecFile f = dec_fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = dec_fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    dec_fclose(f);
    return out;
  }
  // Goes through uint8_t because a negative char would spread its sign over the upper bytes. The
  // caller makes sure that four bytes are there.
  static uint32_t WordAt(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  HostIO io_;
  std::string dir_;
  int made_ = 0;
};

TEST_F(WarningsTest, RecordsCapsAndCounting) {
  std::string path;
  {
    CDecObj container(nullptr);
    MIMEWarnings w(true, Creator(), &container);
    w.Add(10000, 35, 7, 2, "abc", 3, false);
    uint32_t type = 0, reason = 0;
    container.GetMalformed(&type, &reason);
    EXPECT_EQ(type, 0u);  // headers not yet seen
    w.Add(10013, 5, 9, 3, nullptr, 0, true);
    container.GetMalformed(&type, &reason);
    // The last argument of Add switches the mark on: the first call passed false and left it
    // unset. The reason is this call's fourth argument, 3.
    EXPECT_EQ(type, 15u);
    EXPECT_EQ(reason, 3u);
    // Mixed line breaks count once, however many are written.
    for (int i = 0; i < 4; ++i) w.Add(i % 2 ? 10015 : 10016, 2, 0, 0, nullptr, 0, true);
    // 10000 and 10013 count one each and the four line breaks one together, which makes 3; all six
    // are written.
    EXPECT_EQ(w.counted(), 3u);
    // Main-header warnings: five written, all counted.
    for (int i = 0; i < 7; ++i) w.Add(10004, 3, 0, 0, "x", 1, true);
    EXPECT_EQ(w.counted(), 10u);
    EXPECT_EQ(w.written(), 11u);
    for (int i = 0; i < 200; ++i) w.Add(10002, 55, 0, 0, nullptr, 0, true);
    // 11 records were there before (2 + 4 + 5), so 90 of these 200 still fit under the limit of
    // 101, while counting goes on to 10 + 200.
    EXPECT_EQ(w.written(), mimewarn::kMaxRecords);
    EXPECT_EQ(w.counted(), 210u);
    path = w.path();
    w.Close();
    std::string data = ReadFileT(path);
    ASSERT_GE(data.size(), 23u + 20u);
    EXPECT_EQ(WordAt(data, 0), 10000u);
    // The words are not in argument order: the third and fourth arguments, 7 and 2, come before
    // the second, 35.
    EXPECT_EQ(WordAt(data, 4), 7u);
    EXPECT_EQ(WordAt(data, 8), 2u);
    EXPECT_EQ(WordAt(data, 12), 35u);
    EXPECT_EQ(WordAt(data, 16), 3u);
    EXPECT_EQ(data.substr(20, 3), "abc");
    EXPECT_EQ(WordAt(data, 23), 10013u);  // an empty text: 20 bytes
    EXPECT_EQ(WordAt(data, 23 + 16), 0u);
    // 101 records: 1 + 1 + 4 line breaks + 5 main-header + 90 others.
    EXPECT_EQ(data.size(), 23u + 20u + 4 * 20u + 5 * 21u + 90 * 20u);
  }
  EXPECT_EQ(ReadFileT(path), "<missing>");  // removed with its owner
}

TEST_F(WarningsTest, NoFileWhenLoggingIsOffOrCreationFails) {
  MIMEWarnings off(false, Creator(), nullptr);
  off.Add(10004, 3, 0, 0, nullptr, 0, true);
  EXPECT_EQ(off.counted(), 1u);
  EXPECT_TRUE(off.path().empty());
  // The creator was not called at all, yet the warning was counted: counting does not depend on a
  // file.
  EXPECT_EQ(made_, 0);
  MIMEWarnings failing(true, [](std::string*) { return false; }, nullptr);
  failing.Add(10004, 3, 0, 0, nullptr, 0, true);
  failing.Add(10004, 3, 0, 0, nullptr, 0, true);
  EXPECT_EQ(failing.counted(), 2u);
  EXPECT_EQ(failing.written(), 0u);
}

TEST_F(WarningsTest, IdentificationWarnsOfLineBreaksOfAnotherStyle) {
  MIMEWarnings w(true, Creator(), nullptr);
  MIMEIdentifier id(mimetok::TokenOptions(), Creator(), &w, nullptr, nullptr, 0);
  // LF file; CR LF and a lone CR inside the recognised header.
  const std::string text = "From: a@b\nSubject: s\r\nTo: c@d\rX-A: b\n\n";
  for (unsigned char c : text) ASSERT_EQ(id.ScanByte(c), 1);
  EXPECT_EQ(id.EndOfInput(uint32_t(text.size())), kScanFoundDone);
  EXPECT_EQ(w.written(), 2u);
  // Both line breaks are written as records, but mixed line breaks count once, so the parser
  // reports 1.
  EXPECT_EQ(id.parser()->warnings(), 1u);
  w.Close();
  std::string data = ReadFileT(w.path());
  // Each record carries the machine's current token after its 20 bytes.
  ASSERT_GE(data.size(), 40u);
  EXPECT_EQ(WordAt(data, 0), 10016u);
  EXPECT_EQ(WordAt(data, 12), 2u);
  // The first record takes 20 bytes plus the text length in its fifth word; the second starts
  // right after it.
  const size_t second = 20 + WordAt(data, 16);
  ASSERT_GE(data.size(), second + 20);
  EXPECT_EQ(WordAt(data, second), 10015u);
  EXPECT_EQ(WordAt(data, second + 12), 1u);
  EXPECT_EQ(data.size(), second + 20 + WordAt(data, second + 16));
}

}  // namespace
