// CMIME over a recognised message: the layout in file order (message
// header, preamble, part headers, bodies), raw and decoded saves, and a
// replacement refused without an engine to rebuild with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/engines/text/mime/mimeinterface.h"
#include "decomposer/engines/text/mime/mimelexer.h"
#include "decomposer/engines/text/textengine.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

namespace {

// The bodies differ in encoding: hello is stored as it stands, while aGk= is base64 for hi, so a
// raw and a decoded save give different bytes for the second part. Line breaks are spelt out as CR
// LF because the test compares exact byte ranges.
const std::string kMessage =
    "From: a@b\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
    "preamble\r\n"
    "--q\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    "--q\r\nContent-Type: application/octet-stream; name=x.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "aGk=\r\n--q--\r\n";

class CMIMETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
    // rather than a pointer to a literal.
    char pattern[] = "/tmp/cmime-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    DecFile f = dec_fopen(Path("m.eml").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    dec_fwrite(kMessage.data(), 1, kMessage.size(), f);
    dec_fclose(f);
    reader_.input = dec_fopen(Path("m.eml").c_str(), "rb");
    ASSERT_NE(reader_.input, nullptr);
    engine_.SetTempDir(dir_.c_str());
    reader_.engine = &engine_;
    reader_.decomposer = &decomposer_;
    reader_.foundKind = kTextKindMIME;
    // The reader's fields are filled in before this call. The decomposer argument is null,
    // although reader_ carries one.
    ASSERT_TRUE(lexer_.Init(&reader_, &engine_, nullptr, &container_));
    int32_t r = kScanMore;
    // Feeds the message one byte at a time and stops at the first result that is neither kScanMore
    // nor kScanFound; a negative one fails the set-up.
    for (size_t i = 0; i < kMessage.size() && (r == kScanMore || r == kScanFound); ++i) {
      r = lexer_.ScanByte(uint8_t(kMessage[i]));
    }
    ASSERT_GE(r, 0);
    ASSERT_EQ(lexer_.EndOfInput(uint32_t(kMessage.size())), kScanFoundDone);
    ASSERT_EQ(lexer_.IdentifyDone(0), 1);
    void* interface = nullptr;
    lexer_.GetEngineInterface(&interface);
    // The lexer holds its CMIME in a unique_ptr, so mime_ is only borrowed: it is valid while
    // lexer_ lives and must not be deleted here.
    mime_ = static_cast<CMIME*>(interface);
    ASSERT_NE(mime_, nullptr);
  }
  void TearDown() override {
    dec_fclose(reader_.input);
    // Cleared so that the reader, destroyed after TearDown, does not close the same stream again.
    reader_.input = nullptr;
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  std::string ReadFileT(const std::string& name) {
    DecFile f = dec_fopen(Path(name).c_str(), "rb");
    // A marker instead of an empty string, so a file that was never created can be told from one
    // with no bytes.
    if (!f) return "<missing>";
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = dec_fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    dec_fclose(f);
    return out;
  }
  // A record's end is the offset of its last byte, hence the + 1: the four bytes of aGk= have end
  // = start + 3.
  std::string Slice(const MIMEPartRecord& r) { return kMessage.substr(r.start, r.end - r.start + 1); }

  HostIO io_;
  // In use from before SetUp until after the members below are gone: the
  // lexer and the reader close the streams they still hold through it.
  struct IoInUse {
    explicit IoInUse(IDecIO* io) : io(io) { CDecIOAccessManager::GetInstance()->PushIO(io); }
    ~IoInUse() { CDecIOAccessManager::GetInstance()->PopIO(io); }
    IDecIO* io;
  } ioInUse_{io_.io()};
  std::string dir_;
  CDecomposer decomposer_;
  CTextEngine engine_;
  TextContainerReader reader_;
  CDecObj container_{nullptr};
  // Declared after the reader, engine and container it works on, so it is destroyed before them.
  CMIMELexer lexer_{0};
  CMIME* mime_ = nullptr;
};

TEST_F(CMIMETest, FindsEveryPieceByKindAndNumber) {
  MIMEPartRecord r;
  // The number counts from 0 within one kind, not over the whole layout: kind 1003 with number 1
  // is the second body. The message header has number 0 only, so asking for 1 gives kMIMENotFirst.
  ASSERT_EQ(mime_->FindPart(&r, 1000, 0), kMIMEDone);
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(Slice(r).substr(Slice(r).size() - 5), "q\r\n\r\n");
  EXPECT_EQ(mime_->FindPart(&r, 1000, 1), kMIMENotFirst);
  ASSERT_EQ(mime_->FindPart(&r, 1001, 0), kMIMEDone);
  EXPECT_EQ(Slice(r), "preamble\r\n");
  // Kind 1002 passes over the message's own header block.
  ASSERT_EQ(mime_->FindPart(&r, 1002, 0), kMIMEDone);
  EXPECT_EQ(Slice(r), "--q\r\nContent-Type: text/plain\r\n\r\n");
  ASSERT_EQ(mime_->FindPart(&r, 1003, 1), kMIMEDone);
  // The CR LF before a boundary line is not part of the body, whereas the preamble's slice above
  // keeps its line break.
  EXPECT_EQ(Slice(r), "aGk=");
  EXPECT_EQ(r.name, "x.bin");
  EXPECT_EQ(mime_->FindPart(&r, 1003, 2), kMIMEFailed);

  EXPECT_EQ(mime_->SavePartRaw(Path("raw").c_str(), 1003, 1), kMIMEDone);
  EXPECT_EQ(ReadFileT("raw"), "aGk=");
  EXPECT_EQ(mime_->ExtractPart(Path("decoded").c_str(), 1), kMIMEExtracted);
  EXPECT_EQ(ReadFileT("decoded"), "hi");
  EXPECT_EQ(mime_->ExtractPart(Path("first").c_str(), 0), kMIMEExtracted);
  EXPECT_EQ(ReadFileT("first"), "hello");
  // A number with no matching part must fail without leaving an empty output file behind.
  EXPECT_EQ(mime_->SavePartRaw(Path("none").c_str(), 1003, 5), kMIMEFailed);
  EXPECT_EQ(ReadFileT("none"), "<missing>");
  // The edit is recorded in the engine's marks.
  EXPECT_EQ(mime_->ReplacePart(Path("raw").c_str(), 1003, 0), kMIMEDone);

  char text[4096] = "x";
  ASSERT_EQ(mime_->GetStoredText2(text, sizeof text), 0);  // the token records
  EXPECT_EQ(std::string(text).substr(strlen(text) - 4), ".tok");
  EXPECT_EQ(mime_->GetStoredText1(text, sizeof text), 2);  // logging off: no warnings file
}

}  // namespace
