// BinHex text through dectool against macutils: both forks equal what
// `hexbin -3` writes for mkhqx.py and `binhex -d`/`-r` output, a replaced
// fork with a new name decodes with `hexbin -3` while the other fork stays,
// a deleted fork leaves an empty one, and bad headers or hostile lengths
// end with a result.
#include <gtest/gtest.h>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

const std::string kMkHqx = "python3 " + kSource + "/engines/text/binhex/tests/mkhqx.py";
const std::string kBanner = "(This file must be converted with BinHex 4.0)";
const std::string kName63 = std::string(63, 'n');

class BinHexLexer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("hexbin")) GTEST_SKIP() << "macutils is not installed (scripts/install.sh)";
    ASSERT_EQ(Shell("{ seq 1 3000; head -c 5000 /dev/zero; head -c 20000 /dev/urandom; } > d; "
                    "{ printf 'rsrc'; head -c 300 /dev/zero; printf '\\x90\\x90\\x90x'; } > r; " +
                        kMkHqx + " a.hqx " + kName63 + " d r",
                    dir.path())
                  .status,
              0);
  }
  testkit::ScratchDir dir;
};

TEST_F(BinHexLexer, ForksEqualWhatHexbinWrites) {
  // binhex output carries its own banner line: the tests set the standard one.
  ASSERT_EQ(Shell("seq 1 500 > plain; head -c 3000 /dev/urandom > res; binhex -d plain > p.raw; binhex -r res > q.raw; "
                  "for f in p q; do { echo '" + kBanner + "'; tail -n +2 $f.raw; } > $f.hqx; done; "
                  "mkdir ref; cd ref; hexbin -3 ../a.hqx ../p.hqx ../q.hqx",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"extract", "-o", dir / "out", dir / "a.hqx"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("depth=1 name=" + kName63 + " "), std::string::npos) << r.out;
  EXPECT_TRUE(ReadAll(dir / ("out/" + kName63)) == ReadAll(dir / "d"));
  EXPECT_TRUE(ReadAll(dir / ("out/_rsc_" + kName63 + ".rsc")) == ReadAll(dir / "r"));
  EXPECT_TRUE(ReadAll(dir / ("ref/" + kName63 + ".data")) == ReadAll(dir / "d"));
  EXPECT_TRUE(ReadAll(dir / ("ref/" + kName63 + ".rsrc")) == ReadAll(dir / "r"));

  auto p = Dectool({"extract", "-o", dir / "outp", dir / "p.hqx"});
  EXPECT_TRUE(ReadAll(dir / "outp/plain") == ReadAll(dir / "ref/plain.data")) << p.out;
  EXPECT_TRUE(ReadAll(dir / "outp/plain") == ReadAll(dir / "plain"));
  auto q = Dectool({"extract", "-o", dir / "outq", dir / "q.hqx"});
  EXPECT_TRUE(ReadAll(dir / "outq/_rsc_res.rsc") == ReadAll(dir / "res")) << q.out;
  EXPECT_TRUE(ReadAll(dir / "ref/res.rsrc") == ReadAll(dir / "res"));
}

TEST_F(BinHexLexer, AReplacedForkIsEncodedAgainAndTheOtherStays) {
  ASSERT_EQ(Shell("{ seq 1 100; head -c 2000 /dev/zero; } > new", dir.path()).status, 0);
  auto r = Dectool({"rebuild", "--replace", kName63 + "=" + (dir / "new"), "--rename", kName63 + "=fresh.txt", "-o",
                    dir / "r.hqx", dir / "a.hqx"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("action 2"), std::string::npos) << r.out;
  ASSERT_EQ(Shell("mkdir ref; cd ref; hexbin -3 ../r.hqx", dir.path()).status, 0);
  EXPECT_TRUE(ReadAll(dir / "ref/fresh.txt.data") == ReadAll(dir / "new"));
  EXPECT_TRUE(ReadAll(dir / "ref/fresh.txt.rsrc") == ReadAll(dir / "r"));
  EXPECT_EQ(ReadAll(dir / "r.hqx").substr(0, kBanner.size()), kBanner);

  auto d = Dectool({"rebuild", "--delete", "_rsc_" + kName63 + ".rsc", "-o", dir / "d.hqx", dir / "a.hqx"});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  ASSERT_EQ(Shell("mkdir ref2; cd ref2; hexbin -3 ../d.hqx", dir.path()).status, 0);
  EXPECT_TRUE(ReadAll(dir / ("ref2/" + kName63 + ".data")) == ReadAll(dir / "d"));
  EXPECT_EQ(ReadAll(dir / ("ref2/" + kName63 + ".rsrc")), "");
}

// macutils' binhex writes its own banner ("(This file must be converted;
// you knew that already.)") and a blank line before the data, which its
// hexbin reads: a ZIP encoded so, unchanged, is walked to its member, as
// is a file whose banner was spelt across both writers' words.
TEST_F(BinHexLexer, WhatMacutilsBinhexWritesIsWalked) {
  ASSERT_EQ(Shell("printf 'X5O!P%%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > eicar.com; "
                  "zip -q e.zip eicar.com; binhex -d e.zip > e.hqx; head -1 e.hqx | grep -q '^(This file must be "
                  "converted; you knew'; mkdir ref; cd ref; hexbin -3 ../e.hqx; cmp e.zip.data ../e.zip",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"walk", dir / "e.hqx"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("depth=1 name=e.zip "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("depth=2 name=eicar.com "), std::string::npos) << r.out;
}

TEST_F(BinHexLexer, BlanksInTheTextAreSkipped) {
  // A space or a tab at the end of every line, or inside one: the forks
  // are those hexbin writes, not a failure or bytes with zeros in them.
  ASSERT_EQ(Shell("sed '2,$s/$/ /' a.hqx > space.hqx; sed '2,$s/$/\t/' a.hqx > tab.hqx; "
                  "sed '3s/^\\(.\\{20\\}\\)/\\1 \\t /' a.hqx > inside.hqx; "
                  "mkdir ref; cd ref; hexbin -3 ../space.hqx",
                  dir.path())
                .status,
            0);
  EXPECT_TRUE(ReadAll(dir / ("ref/" + kName63 + ".data")) == ReadAll(dir / "d"));
  for (const char* file : {"space.hqx", "tab.hqx", "inside.hqx"}) {
    const std::string out = dir / (std::string("out-") + file);
    auto r = Dectool({"extract", "-o", out, dir / file});
    ASSERT_EQ(r.status, 0) << file << r.out << r.err;
    EXPECT_TRUE(ReadAll(out + "/" + kName63) == ReadAll(dir / "d")) << file << r.out;
    EXPECT_TRUE(ReadAll(out + "/_rsc_" + kName63 + ".rsc") == ReadAll(dir / "r")) << file << r.out;
  }
}

TEST_F(BinHexLexer, BadHeadersAndHostileLengthsEndWithAResult) {
  const std::string script =
      "import binascii,struct\n"
      "A=b\"!\\\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr\"\n"
      "def enc(stream):\n"
      "  while len(stream)%3: stream+=b'\\0'\n"
      "  out=bytearray()\n"
      "  for i in range(0,len(stream),3):\n"
      "    a,b,c=stream[i:i+3]\n"
      "    for v in (a>>2,(a&3)<<4|b>>4,(b&15)<<2|c>>6,c&63): out.append(A[v])\n"
      "  return b'" + kBanner + "\\n:'+bytes(out)+b':\\n'\n"
      "h=bytes([1])+b'a'+bytes([0])+b'TEXTttxt'+struct.pack('>HII',0,0xFFFFFFFF,0xFFFFFFFF)\n"
      "open('huge.hqx','wb').write(enc(h+struct.pack('>H',binascii.crc_hqx(h,0))+b'x\\x90\\xff'*200))\n"
      "h=bytes([1])+b'a'+bytes([0])+b'TEXTttxt'+struct.pack('>HII',0,50000000,0)\n"
      "open('bomb.hqx','wb').write(enc(h+struct.pack('>H',binascii.crc_hqx(h,0))+b'x'+b'\\x90\\xff'*200000))\n";
  ASSERT_EQ(Shell("python3 - <<'EOF'\n" + script + "EOF\n" + kMkHqx + " bad.hqx a.txt d r --bad-crc", dir.path()).status,
            0);
  auto bad = Dectool({"walk", dir / "bad.hqx"});
  EXPECT_EQ(bad.out.find("depth=1"), std::string::npos) << bad.out;
  // With the ratio test on, declared forks far above the container's size
  // are refused before anything is decoded.
  for (const char* file : {"huge.hqx", "bomb.hqx"}) {
    auto r = Dectool({"walk", "--opt", "1030=1", "--opt", "1049=0", dir / file});
    EXPECT_EQ(r.out.find("depth=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
  }
  // Without it, the input running out or the size limit ends the fork.
  auto huge = Dectool({"walk", "--opt", "1030=0", dir / "huge.hqx"});
  EXPECT_NE(huge.out.find("depth=1 name=a child error"), std::string::npos) << huge.out;
  EXPECT_NE(huge.out.find("temporary files left 0"), std::string::npos) << huge.out;
  auto bomb = Dectool({"walk", "--opt", "1030=0", "--max-extract", "1000000", dir / "bomb.hqx"});
  EXPECT_NE(bomb.out.find("depth=1 name=a child error 0x8004022e"), std::string::npos) << bomb.out;
  EXPECT_NE(bomb.out.find("temporary files left 0"), std::string::npos) << bomb.out;
}

}  // namespace

TEST_F(BinHexLexer, AnEditThatCannotBeRecordedLeavesNoRebuiltFile) {
  // A section whose end the reader never saw: the change cannot be placed,
  // the rebuild is refused, and its begun output file is gone.
  ASSERT_EQ(Shell("echo 'KFRoaXMgZmlsZSBtdXN0IGJlIGNvbnZlcnRlZCB3aXRoIJGRkUJpbkhleCA0LjApCgo6IUAlITklOUI5KDRkSCgzIU4hMyIs"
                  "ISMzIiUsISEqJHIhKiFZISEhISEhIX8hOgo=' | base64 -d > cut.hqx",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"rebuild", "--delete", "_rsc_a.rsc", "--change", "a", "-o", dir / "o.hqx", dir / "cut.hqx"});
  EXPECT_NE(r.out.find("0x80040220"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r.out;
}
