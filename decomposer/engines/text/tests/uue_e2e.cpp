// Uuencoded text through dectool against sharutils: every section decodes
// to what `uudecode` gives (sizes 0, 1, 45, 46 and 1 MiB, several sections,
// names with blanks), a replaced section decodes with `uudecode` to the
// new bytes, a deleted one leaves the others, and hostile texts end with a
// result.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

// `uudecode` stops after a file's first section: each section is cut out
// into a file of its own first.
const std::string kUudecodeAll =
    "uudecode_all() { awk -v d=\"$2\" '/^begin /{n++; f=d \"/sec\" n} f{print > f} /^end/{f=\"\"}' \"$1\"; "
    "for s in \"$2\"/sec*; do (cd \"$2\" && uudecode \"${s##*/}\" && rm \"${s##*/}\"); done; }; ";

class UueLexer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("uuencode")) GTEST_SKIP() << "sharutils is not installed (scripts/install.sh)";
  }
  testkit::ScratchDir dir;
};

TEST_F(UueLexer, SectionsDecodeAsUudecodeDoes) {
  ASSERT_EQ(Shell("touch s0; head -c 1 /dev/urandom > s1; head -c 45 /dev/urandom > s45; "
                  "head -c 46 /dev/urandom > s46; head -c 1048576 /dev/urandom > big; "
                  "uuencode s0 'zero size' > one.txt; "
                  "{ echo 'Some mail text'; uuencode s1 one; echo; uuencode s45 'forty five'; uuencode s46 s46; } > three.txt; "
                  "uuencode big big.bin > big.txt; "
                  // Characters past those a line's length needs (a checksum
                  // and more): decoded by the length, as uudecode does.
                  "uuencode s45 padded | sed '/^begin /!{/^end/!s/$/XY/}' > padded.txt; "
                  "mkdir ref; " + kUudecodeAll + "for f in one.txt three.txt big.txt padded.txt; do uudecode_all $f ref; done",
                  dir.path())
                .status,
            0);
  struct Row {
    std::string container, child, reference;
  } rows[] = {{"one.txt", "zero size", "s0"},   {"three.txt", "one", "s1"},  {"three.txt", "forty five", "s45"},
              {"three.txt", "s46", "s46"},       {"big.txt", "big.bin", "big"},
              {"padded.txt", "padded", "s45"}};
  for (const Row& row : rows) {
    const std::string out = dir / ("out-" + row.container);
    auto r = Dectool({"extract", "-o", out, dir / row.container});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ReadAll(out + "/" + row.child) == ReadAll(dir / row.reference)) << row.child << r.out;
    EXPECT_TRUE(ReadAll(dir / ("ref/" + row.child)) == ReadAll(dir / row.reference)) << row.child;
  }
}

TEST_F(UueLexer, LooseBeginLinesAndATableSectionDecode) {
  // A "begin" line without mode (named from its offset when it has no
  // name), and a section in a translation table: the base64 alphabet in
  // value order, the length characters as usual.
  const std::string script =
      "import binascii\n"
      "data=bytes(range(256))*2\n"
      "lines=[binascii.b2a_uu(data[i:i+45],backtick=True).decode() for i in range(0,len(data),45)]\n"
      "open('loose.txt','w').write('intro\\nbegin\\n'+''.join(lines)+'`\\nend\\n')\n"
      "alpha='ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'\n"
      "tl=[l[0]+''.join(alpha[(ord(c)-32)&63] for c in l[1:-1])+'\\n' for l in lines]\n"
      "open('table.txt','w').write('table\\n'+alpha[:32]+'\\n'+alpha[32:]+'\\nbegin 644 t.bin\\n'+''.join(tl)+'`\\nend\\n')\n"
      "open('expect','wb').write(data)\n";
  ASSERT_EQ(Shell("python3 - <<'EOF'\n" + script + "EOF", dir.path()).status, 0);
  auto loose = Dectool({"extract", "-o", dir / "o1", dir / "loose.txt"});
  EXPECT_TRUE(ReadAll(dir / "o1/Unknown00000006.data") == ReadAll(dir / "expect")) << loose.out;
  auto table = Dectool({"extract", "-o", dir / "o2", dir / "table.txt"});
  EXPECT_TRUE(ReadAll(dir / "o2/t.bin") == ReadAll(dir / "expect")) << table.out;
}

TEST_F(UueLexer, ReplacedAndDeletedSectionsRewriteTheText) {
  ASSERT_EQ(Shell("head -c 3000 /dev/urandom > a; seq 1 400 > b; seq 1 9000 > new; "
                  "{ echo hello; uuencode a a.bin; echo between; uuencode b b.txt; echo bye; } > t.txt",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"rebuild", "--replace", "a.bin=" + (dir / "new"), "-o", dir / "r.txt", dir / "t.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("action 2"), std::string::npos) << r.out;
  ASSERT_EQ(Shell("mkdir d; " + kUudecodeAll + "uudecode_all r.txt d; grep -q between r.txt; grep -q bye r.txt", dir.path())
                .status,
            0);
  EXPECT_TRUE(ReadAll(dir / "d/a.bin") == ReadAll(dir / "new"));
  EXPECT_TRUE(ReadAll(dir / "d/b.txt") == ReadAll(dir / "b"));

  auto del = Dectool({"rebuild", "--delete", "a.bin", "-o", dir / "x.txt", dir / "t.txt"});
  ASSERT_EQ(del.status, 0) << del.out << del.err;
  ASSERT_EQ(Shell("mkdir e; " + kUudecodeAll + "uudecode_all x.txt e; test ! -e e/a.bin; grep -q hello x.txt", dir.path())
                .status,
            0);
  EXPECT_TRUE(ReadAll(dir / "e/b.txt") == ReadAll(dir / "b"));

  // An empty replacement is a begin line and a grave accent.
  ASSERT_EQ(Shell("touch empty", dir.path()).status, 0);
  auto empty = Dectool({"rebuild", "--replace", "b.txt=" + (dir / "empty"), "-o", dir / "y.txt", dir / "t.txt"});
  ASSERT_EQ(empty.status, 0) << empty.out;
  EXPECT_NE(ReadAll(dir / "y.txt").find("begin 644 b.txt\r\n`\r\nend"), std::string::npos);
}

// A container that fits one read block is read once and its bytes handed
// to each lexer in turn: a section after plain lines (which the mailbox
// lexer reads to the end) decodes at every size around the block's 8192
// bytes, the text before and after it as long as the block or not.
TEST_F(UueLexer, SmallContainersDecodeAroundTheReadBlock) {
  ASSERT_EQ(Shell("head -c 300 /dev/urandom > s; uuencode s s > s.uue", dir.path()).status, 0);
  const std::string section = ReadAll(dir / "s.uue");
  ASSERT_FALSE(section.empty());
  std::string intro;
  for (int i = 1; intro.size() < 1000; ++i) intro += "plain line " + std::to_string(i) + "\n";
  for (size_t size : {size_t(2000), size_t(8191), size_t(8192), size_t(8193), size_t(16384), size_t(16385)}) {
    std::string text = intro + section;
    ASSERT_LT(text.size(), size);
    while (text.size() < size) text += std::string(std::min<size_t>(60, size - text.size() - 1), 'z') + "\n";
    ASSERT_EQ(text.size(), size);
    const std::string name = "c" + std::to_string(size) + ".txt";
    std::ofstream(dir / name, std::ios::binary) << text;
    const std::string out = dir / ("out" + std::to_string(size));
    auto r = Dectool({"extract", "-o", out, dir / name});
    ASSERT_EQ(r.status, 0) << size << r.out << r.err;
    EXPECT_TRUE(ReadAll(out + "/s") == ReadAll(dir / "s")) << size << r.out;
  }
}

// A text read in one block is not scanned for sections when it holds no
// "begin" at all: a section whose "begin" stands at the text's first or
// last bytes, after plain lines the other lexers stop at, or at the end of
// a block-sized text is still found; texts with only parts of the word, or
// the word inside a line, have none.
TEST_F(UueLexer, SmallTextsWithAndWithoutABeginLine) {
  const std::string data = "M86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7HP,3(S-#4V-S@Y\n";
  std::string digits;
  for (int i = 1; digits.size() < 4000; ++i) digits += std::to_string(i) + "\n";
  auto padded = [&](const std::string& tail, size_t size) {
    std::string text = digits.substr(0, size - tail.size() - 1) + "\n" + tail;
    return text;
  };
  struct Row {
    std::string text;
    const char* child;  // null: no section
  } rows[] = {
      {"begin 644 first.bin\n" + data + "`\nend\n", "first.bin"},
      {digits + "begin 644 after.bin\n" + data + "`\nend\n", "after.bin"},
      {digits + "begin 644 last.bin\n" + data + data, "last.bin"},
      {padded("begin 644 block.bin\n" + data + "`\n", 8192), "block.bin"},
      {padded("begin 644 short.bin\n" + data + "`\n", 8191), "short.bin"},
      {padded("begin 644 half.bin\r" + data.substr(0, data.size() - 1) + "\r`\r", 4096), "half.bin"},
      {digits + "begi\nn 644 no.bin\n" + data + "`\nend\n", nullptr},
      {digits + "x begin 644 no.bin\n" + data + "`\nend\n", nullptr},
      {digits + "egin 644 no.bin\n" + data + "`\nend\n", nullptr},
      {digits + "\nbegi", nullptr},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const std::string name = "t" + std::to_string(i) + ".txt";
    std::ofstream(dir / name, std::ios::binary) << rows[i].text;
    auto r = Dectool({"walk", dir / name});
    ASSERT_EQ(r.status, 0) << name << r.out << r.err;
    if (rows[i].child) {
      EXPECT_NE(r.out.find(std::string("depth=1 name=") + rows[i].child), std::string::npos) << name << r.out;
    } else {
      EXPECT_EQ(r.out.find("depth=1"), std::string::npos) << name << r.out;
    }
  }
}

TEST_F(UueLexer, HostileTextsEndWithAResult) {
  const std::string script =
      "open('long.txt','w').write('begin 644 x\\nM'+'A'*1000000+'\\nM'+'A'*60+'\\nend\\n')\n"
      "open('many.txt','w').write('begin 644 x\\n'*100000)\n";
  ASSERT_EQ(Shell("python3 - <<'EOF'\n" + script + "EOF", dir.path()).status, 0);
  for (const char* file : {"long.txt", "many.txt"}) {
    auto r = Dectool({"walk", dir / file});
    EXPECT_EQ(r.status, 0) << file << r.out << r.err;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << file << r.out;
  }
}

}  // namespace
