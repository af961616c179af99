// Units of the text engine: keyword codes, charset numbers, the header
// decoders, quoted-printable chunks, dates, the header text of rewrites,
// and the marks rebuild with its rules on the files marks may name.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decomposer/engines/text/mboxlexer.h"
#include "decomposer/engines/text/mime/mimecodec.h"
#include "decomposer/engines/text/mime/mimelexer.h"
#include "decomposer/engines/text/mime/mimeparser.h"
#include "decomposer/engines/text/mime/mimewords.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

using namespace mimewords;

namespace {

TEST(MimeWordsTest, KeywordCodesAndFlags) {
  struct Case {
    const char* word;
    uint32_t context, code, flags;
  } cases[] = {
      {"Content-Type", 0, 36, 0},          {"CONTENT-TYPE", 0, 36, 0},     {"Content-Types", 0, 184, 0},
      {"Resent-From", 0, 17, kFlagResent}, {"X-Mailer", 0, 138, kFlagXPrefix}, {"X-Foo", 0, 184, 0},
      {"quoted-printablex", 2, 49, 0},     {"base", 2, 184, 0},            {"x-pkcs7-mime", 8, 180, 0},
      {"x-pkcs7-mime", 4, 184, 0},         {"EST", 7, 148, 0},             {"EDT", 7, 149, 0},
      {"name*1*", 4, 126, kFlagSection},   {"filename*", 3, 53, kFlagSection}, {"word", 9, 184, 0},
      // Words that share a first letter, in either case; a digit or a high
      // byte first; nothing left after a prefix.
      {"cc", 0, 21, 0},                    {"Comments", 0, 28, 0},         {"CONTENT-ID", 0, 40, 0},
      {"mimeole", 0, 177, 0},              {"MSMail-Priority", 0, 157, 0}, {"Mailer", 0, 138, 0},
      {"BY", 1, 30, 0},                    {"7BIT", 2, 47, 0},             {"8bitx", 2, 48, 0},
      {"", 0, 184, 0},                     {"X-", 0, 184, 0},              {"Resent-", 0, 184, 0},
      {"\xC3" "from", 0, 184, 0},         {"class Set", 0, 184, 0},       {"WordPerfect5.1", 4, 109, 0},
  };
  for (const Case& c : cases) {
    Lookup l = LookupKeyword(c.word, c.context);
    EXPECT_EQ(l.code, c.code) << c.word;
    EXPECT_EQ(l.flags, c.flags) << c.word;
  }
  Lookup section = LookupKeyword("name*1*", 4);
  EXPECT_EQ(section.section, 1);
  EXPECT_TRUE(section.extended);
  EXPECT_TRUE(LookupKeyword("X-Foo", 0).xPrefix);
  EXPECT_EQ(ParseDecimal(" -12abc"), -12);
  EXPECT_EQ(ParseDecimal("abc"), 0);
  EXPECT_EQ(ParseDecimal("+7"), 7);
}

TEST(MimeWordsTest, CharsetsAndHeaderDecoders) {
  EXPECT_EQ(GetCharsetNumber("us-ascii"), 0u);
  EXPECT_EQ(GetCharsetNumber("UTF-8"), 10u);
  EXPECT_EQ(GetCharsetNumber("iso-8859-1"), 34u);
  EXPECT_EQ(GetCharsetNumber("cp1252"), 130u);
  EXPECT_EQ(GetCharsetNumber("cp850"), 150u);
  EXPECT_EQ(GetCharsetNumber("csiso2022kr"), 272u);
  EXPECT_EQ(GetCharsetNumber("no-such"), 0u);

  uint32_t charset = 0;
  bool seen = false;
  EXPECT_EQ(DecodeEncodedWords("=?iso-8859-1?Q?caf=E9?=", &charset, &seen, "D"), "caf\xe9");
  EXPECT_EQ(charset, 34u);
  EXPECT_EQ(DecodeEncodedWords("=?UTF-8?B?w6k=?=", &charset, &seen, "D"), "\xc3\xa9");
  EXPECT_EQ(charset, 10u);
  // Blanks between two words go; an empty word writes the default name.
  EXPECT_EQ(DecodeEncodedWords("=?us-ascii?Q?a?= =?us-ascii?Q?b?=", &charset, &seen, "D"), "ab");
  EXPECT_EQ(DecodeEncodedWords("x =?us-ascii?Q?" "?= y", &charset, &seen, "Default"), "x Default");
  EXPECT_EQ(DecodeEncodedWords("plain", &charset, &seen, "D"), "plain");
  EXPECT_FALSE(seen);

  std::string out;
  EXPECT_TRUE(DecodeBase64Text("QU JD\r\nRA==", &out));
  EXPECT_EQ(out, "ABCD");
  EXPECT_FALSE(DecodeBase64Text("QU!D", &out));  // a stray byte in header text fails
  EXPECT_TRUE(DecodeExtendedValue("us-ascii'en'a%20b%zz%4", &out, &charset));
  EXPECT_EQ(out, "a bz");
  EXPECT_EQ(charset, 0u);
  EXPECT_FALSE(DecodeExtendedValue("no apostrophes", &out, &charset));
}

TEST(MimeCodecTest, QuotedPrintableChunks) {
  auto qp = [](const std::string& in, bool final, size_t* used = nullptr) {
    std::string out;
    size_t n = mimecodec::DecodeQuotedPrintable(reinterpret_cast<const uint8_t*>(in.data()), in.size(), final, &out);
    if (used) *used = n;
    return out;
  };
  EXPECT_EQ(qp("=41=42=\r\nC", true), "ABC");
  EXPECT_EQ(qp("abc   \r\n", true), "abc\r\n");
  EXPECT_EQ(qp("=ZZ =4", true), "=ZZ =4");
  EXPECT_EQ(qp("tail =", true), "tail =");
  // A line cut by the chunk waits for the next one.
  size_t used = 0;
  EXPECT_EQ(qp("one\ntwo", false, &used), "one\n");
  EXPECT_EQ(used, 4u);
}

TEST(MimeParserTest, DatesAndContentFields) {
  mimeparse::MessageDate d = mimeparse::ParseDate("Mon, 15 Jun 2009 10:22:33 +0200");
  EXPECT_EQ(d.year, 2009u);
  EXPECT_EQ(d.month, 6u);
  EXPECT_EQ(d.day, 15u);
  EXPECT_EQ(d.hour, 10u);
  EXPECT_EQ(d.second, 33u);
  EXPECT_EQ(mimeparse::ParseDate("15 Jun 99 10:22 PDT").year, 1999u);
  // A four-digit year stands as written: 1975 is out of range, not 3875.
  EXPECT_EQ(mimeparse::ParseDate("15 Jun 1975 10:22").year, 1980u);

  mimeparse::ContentField f =
      mimeparse::ParseContentField(" multipart/mixed; boundary=\"a b\"; name*0*=utf-8''x%41; name*1=y", true);
  EXPECT_EQ(f.type, "multipart");
  EXPECT_EQ(f.subtype, "mixed");
  EXPECT_TRUE(f.subtypeFollowed);
  ASSERT_EQ(f.params.size(), 3u);
  EXPECT_EQ(f.params[0].value, "a b");
  EXPECT_EQ(f.params[1].section, 0);
  EXPECT_TRUE(f.params[1].extended);
  EXPECT_FALSE(f.params[2].extended);
  EXPECT_FALSE(mimeparse::ParseContentField("application/x-pkcs7-mime", true).subtypeFollowed);
  // A comment or stray quote cut off after a backslash ends the field instead of reading past it.
  for (const char* cut : {"(\\", "text/plain (a\\", "text/plain; \"x\\", "text/plain; a=1 \"\\"}) {
    EXPECT_NO_THROW(mimeparse::ParseContentField(cut, true)) << cut;
  }
}

TEST(MimeLexerTest, RewrittenHeaderTextIsSafe) {
  EXPECT_EQ(MIMEQuotedParameter("name", "a\"b\\c\r\nEvil: 1"), "name=\"a\\\"b\\\\cEvil: 1\"");
  EXPECT_EQ(MIMEQuotedParameter("filename", "caf\xc3\xa9 x"), "filename*=utf-8''caf%C3%A9%20x");
  EXPECT_EQ(MIMESafeContentType("text/plain"), "text/plain");
  EXPECT_EQ(MIMESafeContentType("text/plain\r\nX: y"), "application/octet-stream");
  EXPECT_EQ(MIMESafeContentType("nosubtype"), "application/octet-stream");
}

// The marks rebuild over real files in a scratch directory.
class MarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDecIOAccessManager::GetInstance()->PushIO(io_.io());
    char pattern[] = "/tmp/textmarks-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Write("src", "0123456789");
  }
  void TearDown() override {
    CDecIOAccessManager::GetInstance()->PopIO(io_.io());
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) {
    DecFile f = dec_fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    dec_fwrite(data.data(), 1, data.size(), f);
    dec_fclose(f);
  }
  std::string Read(const std::string& name) {
    DecFile f = dec_fopen(Path(name).c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = dec_fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    dec_fclose(f);
    return out;
  }
  // Rebuilds src under marks written by the caller; "" when it fails.
  std::string Rebuild(const std::function<void(TextContainerReader&)>& marks, bool* ok = nullptr) {
    Write("marks", "");
    TextContainerReader reader;
    reader.input = dec_fopen(Path("src").c_str(), "rb");
    EXPECT_EQ(reader.AdoptMarks(Path("out").c_str(), Path("marks").c_str()), 0);
    marks(reader);
    bool done = reader.Rebuild();
    dec_fclose(reader.input);
    reader.input = nullptr;
    if (ok) *ok = done;
    return done ? Read("out") : "";
  }
  bool RawRebuild(const std::string& records) {
    Write("marks", records);
    TextContainerReader reader;
    reader.input = dec_fopen(Path("src").c_str(), "rb");
    EXPECT_EQ(reader.AdoptMarks(Path("out").c_str(), Path("marks").c_str()), 0);
    bool done = reader.Rebuild();
    dec_fclose(reader.input);
    reader.input = nullptr;
    return done;
  }
  HostIO io_;
  std::string dir_;
};

TextPartChange Range(uint32_t start, uint32_t end, const char* file = nullptr, const char* literal = nullptr) {
  TextPartChange change;
  change.start = start;
  change.end = end;
  change.dataFile = file;
  change.literal = literal;
  change.literalLength = literal ? uint32_t(strlen(literal)) : 0;
  return change;
}

TEST_F(MarksTest, RangesInsertionsAndFiles) {
  Write("one", "X");
  Write("empty", "");
  std::string one = Path("one"), empty = Path("empty");
  EXPECT_EQ(Rebuild([&](TextContainerReader& r) {
              r.WriteMarkReplace(Range(2, 3, nullptr, "ab"));  // two bytes by literal text
              r.WriteMarkReplace(Range(5, 5, one.c_str()));   // one byte by a one-byte file
              r.WriteMarkInsert(Range(8, 7, empty.c_str()));  // an empty insertion
              r.WriteMarkDelete(Range(9, 9));
            }),
            "01ab4X678");
  // Files a mark named are removed once applied.
  EXPECT_EQ(Read("one"), "<missing>");
  EXPECT_EQ(Read("empty"), "<missing>");
  EXPECT_EQ(Rebuild([&](TextContainerReader& r) { r.WriteMarkReplace(Range(0, 0, nullptr, "Z")); }), "Z123456789");
  EXPECT_EQ(Rebuild([&](TextContainerReader& r) { r.WriteMarkReplace(Range(3, 2, nullptr, "+")); }), "012+3456789");
}

TEST_F(MarksTest, OnlyFilesRecordedByThisReaderAreTouched) {
  Write("victim", "keep me");
  const std::string victim = Path("victim");
  auto record = [](uint32_t type, const std::string& payload) {
    std::string r(16, '\0');
    uint32_t words[4] = {type, 1, 1, uint32_t(payload.size())};
    memcpy(&r[0], words, 16);
    return r + payload;
  };
  // A mark naming a file the reader never recorded, of either file type,
  // fails the rebuild and leaves that file alone.
  for (uint32_t type : {2u, 4u}) {
    EXPECT_FALSE(RawRebuild(record(type, victim + std::string(1, '\0')))) << type;
    EXPECT_EQ(Read("victim"), "keep me") << type;
    EXPECT_EQ(Read("out"), "<missing>") << type;
  }
  // A path not ended inside the records.
  EXPECT_FALSE(RawRebuild(record(4, "abc")));
  // More than 1 MiB of marks.
  EXPECT_FALSE(RawRebuild(record(3, std::string(1048576, 'x'))));
}

}  // namespace

namespace {

// The messages the mailbox lexer lists for a text fed as the engine feeds it.
std::vector<CMBOXParser::Message> MailboxMessages(const std::string& text) {
  CMBOXLexer lexer(0);
  EXPECT_TRUE(lexer.Init(nullptr, nullptr, nullptr, nullptr));
  int32_t state = 1;
  for (size_t i = 0; i < text.size() && (state == 1 || state == 2); ++i) state = lexer.ScanByte(uint8_t(text[i]));
  if (state == 1 || state == 2) lexer.EndOfInput(uint32_t(text.size()));
  return lexer.parser().messages();
}

TEST(MailboxTest, SeparatorsAndMessageBounds) {
  const std::string sep = "From a@b.c Mon Jan  1 00:00:00 2024\n";
  std::string box = sep + "one\n" + sep + "two\n";
  auto messages = MailboxMessages(box);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(box.substr(messages[0].start, messages[0].end - messages[0].start + 1), "one");
  EXPECT_EQ(box.substr(messages[1].start, messages[1].end - messages[1].start + 1), "two\n");
  // A "From " line that ends after its sender closes the message early;
  // the next accepted separator never lists those bytes a second time.
  box = sep + "ab\nFrom a\nab\n" + sep + "cd\n";
  messages = MailboxMessages(box);
  for (size_t i = 1; i < messages.size(); ++i) EXPECT_GT(messages[i].start, messages[i - 1].end);
  // Not a mailbox: the first line starts with a blank.
  EXPECT_TRUE(MailboxMessages(" From a@b.c Mon Jan  1 00:00:00 2024\nx\n").empty());
}

}  // namespace
