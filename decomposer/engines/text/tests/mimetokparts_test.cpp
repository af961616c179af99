// Parts read back from the token machine's ".tok" records: names from RFC
// 2231 sections and filename parameters, default names, byte ranges of
// empty and one-byte bodies, multipart parts passed over, the layout for
// the message interface, the header edits of a replacement, and the lexer
// over them (S/MIME kinds and encrypted bodies, the text-body switch).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/engines/text/mime/mimelexer.h"
#include "decomposer/engines/text/mime/mimetokenizer.h"
#include "decomposer/engines/text/mime/mimetokparser.h"
#include "decomposer/engines/text/mime/mimetokparts.h"
#include "decomposer/engines/text/textengine.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

namespace tokpt {

using mimetok::MIMETokenParts;
using mimetok::TokPart;

// Each test gets its own I/O object on the access manager and its own scratch directory. TokOf
// runs a message through the tokenizer into a ".tok" file there, and MIMETokenParts reads the
// records back from that path. TearDown drops the parser while that I/O is still in place.
class TokenPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDecIOAccessManager::GetInstance()->PushIO(io_.io());
    char pattern[] = "/tmp/mimetokparts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    parser_.reset();
    CDecIOAccessManager::GetInstance()->PopIO(io_.io());
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string WriteT(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    DecFile f = dec_fopen(path.c_str(), "wb");
    dec_fwrite(bytes.data(), 1, bytes.size(), f);
    dec_fclose(f);
    return path;
  }
  // The ".tok" file of a message.
  std::string TokOf(const std::string& message) {
    // Messages and work files share one growing counter, so their names do not clash: the first
    // message is m1.eml and its records go to t2.tok.
    const std::string path = WriteT("m" + std::to_string(++made_) + ".eml", message);
    parser_ = std::make_unique<mimetok::MIMETokenParser>(
        mimetok::TokenOptions(),
        [this](std::string* tok) {
          *tok = dir_ + "/t" + std::to_string(++made_) + ".tok";
          return true;
        },
        nullptr, nullptr);
    mimetok::MIMETokenizer tokenizer(parser_.get(), 0);
    DecFile in = dec_fopen(path.c_str(), "rb");
    // The pass covers the whole file from offset 0, so offsets in the records are also offsets
    // into the message string and substr can check them.
    mimetok::RunTokenPass(in, 0, uint32_t(message.size()), &tokenizer);
    dec_fclose(in);
    EXPECT_TRUE(parser_->CloseWorkFile());
    return parser_->tokPath();
  }
  static std::vector<TokPart> AllParts(MIMETokenParts* parts) {
    std::vector<TokPart> out;
    TokPart part;
    // Both calls answer 1 while they have a part; 0 at the end and a negative failure both stop
    // the loop, so a missing file gives an empty list here.
    for (int32_t r = parts->FirstPart(&part); r == 1; r = parts->NextPart(&part)) out.push_back(part);
    return out;
  }

  HostIO io_;
  std::string dir_;
  int made_ = 0;
  std::unique_ptr<mimetok::MIMETokenParser> parser_;
};

const std::string kPartsMessage =
    "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
    "preamble\r\n"
    "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
    "--i\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
    "--i--\r\n"
    "--o\r\nContent-Type: application/octet-stream; name*0*=us-ascii'en'a%20b; name*1=\".txt\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n"
    "--o\r\nContent-Disposition: attachment; filename=\"only.bin\"\r\n\r\nX\r\n"
    "--o\r\nContent-Type: application/x; name=\"=?iso-8859-1?Q?caf=E9?=\"\r\n\r\n\r\n"
    "--o--\r\n";

TEST_F(TokenPartsTest, PartsWithTheirNamesRangesAndEncodings) {
  MIMETokenParts parts(TokOf(kPartsMessage));
  std::vector<TokPart> got = AllParts(&parts);
  // The multipart/alternative part is passed over: its own part follows.
  ASSERT_EQ(got.size(), 4u);
  // A part without a name is called after the offset of its delimiter line, as eight upper-case
  // hex digits. Here 143 bytes come before "--i", so the name is Unknown0000008F.data.
  const size_t plainDelimiter = kPartsMessage.find("--i\r\n");
  char expected[32];
  snprintf(expected, sizeof expected, "Unknown%08zX.data", plainDelimiter);
  EXPECT_EQ(got[0].name, expected);
  EXPECT_EQ(got[0].name2, got[0].name);
  // Ranges include their last byte, so a length is end - start + 1. The line break before the next
  // delimiter is not part of the body.
  EXPECT_EQ(kPartsMessage.substr(got[0].start, size_t(got[0].end - got[0].start + 1)), "plain");
  EXPECT_EQ(got[0].partKind, 1u);
  EXPECT_EQ(got[0].contentType, 76);
  EXPECT_EQ(got[0].encoding, 51u);

  // RFC 2231 sections joined, then decoded as one extended value.
  EXPECT_EQ(got[1].name, "a b.txt");
  // The joined sections read us-ascii'en'a%20b.txt; the charset and language in front are dropped
  // and %20 becomes a space. The charset number stays 0 although the value names us-ascii.
  EXPECT_EQ(got[1].charset, 0u);
  EXPECT_EQ(got[1].encoding, 45u);
  EXPECT_EQ(got[1].partKind, 0u);
  EXPECT_EQ(kPartsMessage.substr(got[1].start, size_t(got[1].end - got[1].start + 1)), "aGk=");

  // Only a filename: both names; a one-byte body is one byte.
  EXPECT_EQ(got[2].name, "only.bin");
  EXPECT_EQ(got[2].name2, "only.bin");
  EXPECT_TRUE(got[2].attachment);
  EXPECT_EQ(got[2].end, int64_t(got[2].start));

  // An encoded word with its charset number; an empty body ends before it
  // starts.
  EXPECT_EQ(got[3].name, "caf\xE9");
  EXPECT_EQ(got[3].charset, 34u);
  // With an inclusive end, an empty body has its end one below its start and a length of 0. The
  // comparison is signed, so a start of 0 would give -1 and not a huge number.
  EXPECT_EQ(got[3].end, int64_t(got[3].start) - 1);

  TokPart part;
  // Asking again past the end keeps giving 0 and does not start over; FirstPart is what starts
  // over.
  EXPECT_EQ(parts.NextPart(&part), 0);
  EXPECT_EQ(parts.NextPart(&part), 0);
  // A second enumeration gives the same parts again.
  EXPECT_EQ(AllParts(&parts).size(), 4u);
}

TEST_F(TokenPartsTest, SinglePartMessageAndMissingFile) {
  const std::string message = "From: a@b\r\nSubject: s\r\n\r\nbody\r\n";
  MIMETokenParts parts(TokOf(message));
  std::vector<TokPart> got = AllParts(&parts);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "Unknown00000000.data");
  EXPECT_EQ(got[0].partKind, 1u);
  EXPECT_EQ(message.substr(got[0].start), "body\r\n");
  // The headers and the blank line take 25 bytes and the body 6, so start is 25 and end is 30. The
  // final line break counts as body, since no delimiter follows to claim it.
  EXPECT_EQ(got[0].end, int64_t(message.size()) - 1);
  EXPECT_FALSE(got[0].hasDelimiter);

  MIMETokenParts none(dir_ + "/missing.tok");
  TokPart part;
  // The first read reports the missing file, not the constructor. The two enumerations use
  // different codes: parts give 1 for an item and -1 here, the layout gives 0 for an item and 100
  // here.
  EXPECT_EQ(none.FirstPart(&part), -1);
  mimetok::TokLayout piece;
  EXPECT_EQ(none.FirstForRewrite(&piece), 100);
}

TEST_F(TokenPartsTest, LayoutInFileOrder) {
  const std::string message =
      "From: a@b\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\npre\r\n"
      "--q\r\nContent-Type: text/plain\r\n\r\nhello\r\n--q\r\nContent-Type: text/plain\r\n\r\nbye\r\n--q--\r\n";
  MIMETokenParts parts(TokOf(message));
  std::vector<std::pair<uint32_t, std::string>> pieces;
  mimetok::TokLayout piece;
  for (int32_t r = parts.FirstForRewrite(&piece); r == 0; r = parts.NextForRewrite(&piece)) {
    pieces.emplace_back(piece.kind, message.substr(piece.start, size_t(piece.end - piece.start + 1)));
  }
  ASSERT_GE(pieces.size(), 7u);
  EXPECT_EQ(pieces[0], std::make_pair(1002u, message.substr(0, message.find("pre"))));
  // The preamble keeps its line break, because the first delimiter's piece starts at its dashes.
  // Later delimiters differ: the line break before them is cut from the body and opens the next
  // 1002 piece.
  EXPECT_EQ(pieces[1], std::make_pair(1001u, std::string("pre\r\n")));
  EXPECT_EQ(pieces[2], std::make_pair(1002u, std::string("--q\r\nContent-Type: text/plain\r\n\r\n")));
  EXPECT_EQ(pieces[3], std::make_pair(1003u, std::string("hello")));
  EXPECT_EQ(pieces[4], std::make_pair(1002u, std::string("\r\n--q\r\nContent-Type: text/plain\r\n\r\n")));
  EXPECT_EQ(pieces[5], std::make_pair(1003u, std::string("bye")));
}

TEST_F(TokenPartsTest, HeaderEditsOfAReplacement) {
  const std::string message =
      "From: a@b\nContent-Type: multipart/mixed; boundary=q\n\n"
      "--q\nContent-Type: application/x; name=\"old.bin\"\nContent-Transfer-Encoding: base64\n\naGk=\n"
      "--q\nContent-Type: text/plain\nContent-Disposition: attachment; filename=two.txt\n\ntwo\n--q--\n";
  MIMETokenParts parts(TokOf(message));
  std::vector<TokPart> got = AllParts(&parts);
  ASSERT_EQ(got.size(), 2u);
  const std::string name = "new.bin";
  std::vector<mimetok::TokHeaderEdit> edits;
  // A new name alone rewrites the quoted value (from its "=") and the
  // encoding field.
  ASSERT_EQ(parts.RewriteHeaders(got[0], &name, nullptr, "\n", &edits), 1);
  ASSERT_EQ(edits.size(), 2u);
  // nameKey tells which parameter an edit rewrites: "name" in Content-Type, "filename" in
  // Content-Disposition. It is null on the encoding edit, which covers the field and not one
  // parameter.
  EXPECT_STREQ(edits[0].nameKey, "name");
  EXPECT_EQ(message.substr(edits[0].start, edits[0].end - edits[0].start + 1), "=\"old.bin\"");
  EXPECT_EQ(message.substr(edits[1].start, edits[1].end - edits[1].start + 1), "Content-Transfer-Encoding: base64");
  EXPECT_EQ(edits[1].nameKey, nullptr);

  // A new type rewrites the whole field; a missing encoding field goes in
  // right before the empty line, with the message's line ending.
  edits.clear();
  const std::string type = "application/octet-stream";
  ASSERT_EQ(parts.RewriteHeaders(got[1], &name, &type, "\n", &edits), 1);
  // The edits come in the order of their offsets: type field, file name, inserted field.
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(message.substr(edits[0].start, edits[0].end - edits[0].start + 1), "Content-Type: text/plain");
  EXPECT_EQ(edits[0].text, "Content-Type: application/octet-stream");
  EXPECT_EQ(message.substr(edits[1].start, edits[1].end - edits[1].start + 1), "=two.txt");
  EXPECT_STREQ(edits[1].nameKey, "filename");
  // An insertion is written as an empty range: end is one below start, so no byte of the message
  // is replaced.
  EXPECT_EQ(edits[2].end + 1, edits[2].start);
  EXPECT_EQ(message.substr(edits[2].start, 6), "\ntwo\n-");
  EXPECT_EQ(edits[2].text, "Content-Transfer-Encoding: base64\n");
  // The enumeration goes on where it was.
  TokPart part;
  EXPECT_EQ(parts.NextPart(&part), 0);
}

// The lexer over the records, as the engine drives it.
class TokenLexerTest : public TokenPartsTest {
 protected:
  // Members are destroyed last to first, so the lexer goes before the container and the reader
  // whose addresses Init was given.
  struct LexerRun {
    TextContainerReader reader;
    std::unique_ptr<CDecObj> container;
    std::unique_ptr<CMIMELexer> lexer;
    // The message's stream: the reader's Close lets go of it, as the engine
    // that opened it closes it.
    DecFile input = nullptr;
  };
  // Brings a lexer to the point where its parts can be listed. A failed ASSERT returns from Open
  // only, not from the test that called it.
  void Open(LexerRun* run, const std::string& message, IDecObject* parent = nullptr, uint32_t textFlags = 0) {
    const std::string path = WriteT("l" + std::to_string(++made_) + ".eml", message);
    engine_.SetTempDir(dir_.c_str());
    run->reader.input = run->input = dec_fopen(path.c_str(), "rb");
    run->reader.foundKind = kTextKindMIME;
    run->reader.engine = &engine_;
    run->reader.decomposer = &decomposer_;
    run->reader.textFlags = textFlags;
    run->container = std::make_unique<CDecObj>(parent);
    run->lexer = std::make_unique<CMIMELexer>(0);
    ASSERT_TRUE(run->lexer->Init(&run->reader, &engine_, nullptr, run->container.get()));
    // As the engine feeds it: byte by byte, bodies by blocks, on after
    // "found" until the lexer wants no more, then the end of input.
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    uint32_t left = uint32_t(message.size()), position = 0, count = 0;
    int32_t r = kScanMore;
    bool found = false;
    while (left > 0 && (r == kScanMore || r == kScanFound)) {
      // ScanByte moves no counter; ScanBlock moves left, position and count itself, and the steps
      // below add one more in both modes. So a block has to leave its last byte uncounted: for 10
      // bytes read it moves 9.
      r = run->lexer->byteMode() ? run->lexer->ScanByte(data[position])
                                 : run->lexer->ScanBlock(data, &left, &position, &count);
      found = found || r == kScanFound || r == kScanFoundDone;
      --left;
      ++position;
      ++count;
    }
    ASSERT_GE(r, 0);
    r = run->lexer->EndOfInput(uint32_t(message.size()));
    ASSERT_TRUE(found || r == kScanFound || r == kScanFoundDone) << r;
    ASSERT_EQ(run->lexer->IdentifyDone(0), 1);
  }
  void Close(LexerRun* run) {
    run->lexer.reset();
    dec_fclose(run->input);
    run->reader.input = run->input = nullptr;
  }
  CDecomposer decomposer_;
  CTextEngine engine_;
};

TEST_F(TokenLexerTest, SecureKindsAndEncryptedBodies) {
  // The other headers and the body are the same in each row, so the Content-Type alone decides. An
  // smime-type outranks the name: enveloped-data gives 2 where smime.p7m alone gives 4. The
  // semicolon matters too: "application/x-pkcs7-mime;" gives 1, without it 0.
  struct Case {
    const char* contentType;
    uint32_t kind;
    bool encrypted;
  } cases[] = {
      {"application/x-pkcs7-mime; smime-type=enveloped-data; name=smime.p7m", 2, true},
      {"application/x-pkcs7-mime; name=smime.p7m", 4, true},
      {"application/x-pkcs7-mime; name=\"smime.p7c\"", 6, false},
      {"application/octet-stream; name=smime.p7s", 5, false},
      {"application/x-pkcs7-signature; name=smime.p7m", 3, false},
      {"application/x-pkcs7-mime; smime-type=CERTS-ONLY", 6, false},
      {"application/x-pkcs7-mime;", 1, false},
      {"application/x-pkcs7-mime", 0, false},
      {"application/pkcs7-mime; smime-type=signed-data", 3, false},  // the parameter decides alone
      {"application/pkcs7-mime; name=smime.p7m", 0, false},
  };
  for (const Case& c : cases) {
    LexerRun run;
    Open(&run, std::string("From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: ") + c.contentType +
                   "\r\nContent-Transfer-Encoding: base64\r\n\r\nMIIB\r\n");
    uint32_t kind = 0;
    run.container->GetProtectionKind(&kind);
    EXPECT_EQ(kind, c.kind) << c.contentType;
    TextPartInfo info;
    ASSERT_EQ(run.lexer->FirstPart(run.reader.input, &info), 1) << c.contentType;
    // FirstPart hands over the two name buffers, and the caller frees them with delete[] after
    // each part.
    delete[] info.name;
    delete[] info.name2;
    const std::string out = dir_ + "/part";
    // ExtractPart works on the part the enumeration stands on, so it has to follow FirstPart.
    EXPECT_EQ(run.lexer->ExtractPart(out.c_str(), run.reader.input), c.encrypted ? kLexEncrypted : kLexOk)
        << c.contentType;
    Close(&run);
  }
}

TEST_F(TokenLexerTest, TextBodiesAreNotReadAsMessagesAgain) {
  const std::string message =
      "From: a@b\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
      "--q\r\nContent-Type: text/plain\r\n\r\nFrom: c@d\r\nSubject: s\r\n\r\nx\r\n"
      "--q\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nX\r\n"
      "--q\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@d\r\n\r\ny\r\n--q--\r\n";
  LexerRun run;
  Open(&run, message);
  std::vector<uint32_t> flags;
  std::vector<std::string> bodies;
  TextPartInfo info;
  for (int32_t r = run.lexer->FirstPart(run.reader.input, &info); r == 1; r = run.lexer->NextPart(&info)) {
    // 9 is neither of the expected values, so a GetProperty that wrote nothing would show up in
    // flags instead of passing for 0.
    uint32_t value = 9;
    run.container->GetProperty("MIME_Disable_Text_Bodies", &value);
    flags.push_back(value);
    const std::string out = dir_ + "/b" + std::to_string(flags.size());
    EXPECT_EQ(run.lexer->ExtractPart(out.c_str(), run.reader.input), kLexOk);
    DecFile f = dec_fopen(out.c_str(), "rb");
    char bytes[64] = {};
    // The array is passed as a pointer and the string is built after both arguments are evaluated,
    // so it sees the bytes that dec_fread put there.
    bodies.emplace_back(bytes, dec_fread(bytes, 1, sizeof bytes, f));
    dec_fclose(f);
    delete[] info.name;
    delete[] info.name2;
  }
  // A text body is marked; an attachment and a message part are not.
  EXPECT_EQ(flags, (std::vector<uint32_t>{1, 0, 0}));
  EXPECT_EQ(bodies[1], "X");  // a one-byte body is that byte

  // A child of a marked text body is not lexed when the host asks so.
  CDecObj parent(nullptr);
  parent.SetProperty("MIME_Disable_Text_Bodies", 1);
  for (uint32_t textFlags : {0x10u, 0u}) {
    // Built by hand and not with Open, which insists that the lexer finds a message; one of the
    // two rounds has to refuse it. The container points at parent, which is declared earlier and
    // so outlives it.
    LexerRun child;
    const std::string text = "From: c@d\r\nSubject: s\r\n\r\nx\r\n";
    child.reader.textFlags = textFlags;
    child.reader.engine = &engine_;
    child.reader.decomposer = &decomposer_;
    child.container = std::make_unique<CDecObj>(&parent);
    child.lexer = std::make_unique<CMIMELexer>(0);
    ASSERT_TRUE(child.lexer->Init(&child.reader, &engine_, nullptr, child.container.get()));
    int32_t r = kScanMore;
    // Stops at the first answer other than kScanMore. With flag 0x10 the lexer declines; without
    // it the same text is recognised despite the parent's mark.
    for (size_t i = 0; i < text.size() && r == kScanMore; ++i) r = child.lexer->ScanByte(uint8_t(text[i]));
    EXPECT_EQ(r, textFlags ? kScanNotMine : kScanFound) << textFlags;
  }
  Close(&run);
}

// An inserted file goes in before the part's body; nothing is overwritten.
TEST_F(TokenLexerTest, InsertedFileGoesBeforeTheBody) {
  const std::string message = "From: a@b\r\nSubject: s\r\n\r\nbody\r\n";
  LexerRun run;
  Open(&run, message);
  TextPartInfo info;
  ASSERT_EQ(run.lexer->FirstPart(run.reader.input, &info), 1);
  delete[] info.name;
  delete[] info.name2;
  const std::string added = WriteT("added", "NEW");
  char rebuilt[kDecNameSize] = {};
  ASSERT_GE(run.reader.BeginRebuild(&engine_, &decomposer_, run.container.get(), 0, rebuilt), 0);
  TextPartChange change;
  change.dataFile = added.c_str();
  // InsertPart is given no part, so it acts on the one FirstPart has moved to.
  ASSERT_EQ(run.lexer->InsertPart(&change), kLexOk);
  EXPECT_EQ(change.end + 1, change.start);
  uint16_t action = 0;
  char replacement[kDecNameSize] = {};
  // Closing the reader finishes the rebuild and reports the outcome: action 2 with the path of the
  // rebuilt message, which the test reads and then removes.
  ASSERT_EQ(run.reader.Close(&action, replacement), 0);
  ASSERT_EQ(action, 2);
  DecFile f = dec_fopen(replacement, "rb");
  ASSERT_NE(f, nullptr);
  char bytes[128] = {};
  std::string out(bytes, dec_fread(bytes, 1, sizeof bytes, f));
  dec_fclose(f);
  dec_remove(replacement);
  EXPECT_EQ(out, "From: a@b\r\nSubject: s\r\n\r\nNEWbody\r\n");
  Close(&run);
}

// The warnings of the parts come from the token machine, once each.
TEST_F(TokenLexerTest, PartWarningsAreRecordedOnce) {
  // The setting is shared state outside the fixture. It has to be on before Open feeds the
  // message, and the end of the test puts it back to 0.
  TextSettings().logWarnings = 1;
  const std::string message =
      "From: a@b\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
      "--o\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n\r\nx\r\n--o--\r\n--i--\r\n";
  LexerRun run;
  Open(&run, message);
  TextPartInfo info;
  for (int32_t r = run.lexer->FirstPart(run.reader.input, &info); r == 1; r = run.lexer->NextPart(&info)) {
    delete[] info.name;
    delete[] info.name2;
  }
  run.lexer->Finish();
  std::vector<uint32_t> codes;
  DecFile f = dec_fopen(run.lexer->warningsPath().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t head[20];
  // A record is a head of five little-endian 32-bit words, then a text whose length is the fifth
  // word. The seek jumps over the text to the next head, and a short read ends the loop.
  while (dec_fread(head, 1, sizeof head, f) == sizeof head) {
    auto word = [&](int at) { return uint32_t(head[at]) | uint32_t(head[at + 1]) << 8 | uint32_t(head[at + 2]) << 16 |
                                     uint32_t(head[at + 3]) << 24; };
    codes.push_back(word(0));
    dec_fseek64(f, word(16), SEEK_CUR);
  }
  dec_fclose(f);
  // Both closing lines are out of order: two warnings, not two per reader.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 10002u), 2) << codes.size();
  TextSettings().logWarnings = 0;
  Close(&run);
}

}  // namespace tokpt
