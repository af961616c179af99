// Engine 22 through dectool against `tnef`: the children equal what
// `tnef -C` writes (the body as `tnef --save-body` but for the zero fill),
// a walk that replaces one attachment and deletes another rewrites a stream
// that `tnef` reads with the new name and bytes, malformed streams are not
// claimed unless attachments were read before the damage (then they are
// walked and the file is reported malformed), and hostile sizes end as a
// bad child or an unclaimed file.
#include <gtest/gtest.h>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

const std::string kMkTnef = "python3 " + kSource + "/engines/tnef/tests/mktnef.py";

class TnefEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("tnef")) GTEST_SKIP() << "tnef is not installed (scripts/install.sh)";
    ASSERT_EQ(Shell("printf 'hello world\\n' > a.txt; head -c 70000 /dev/urandom > b.bin; "
                    "printf '{\\\\rtf1\\\\ansi body text}' > body.rtf; seq 1 300 > c.txt; "
                    "export LC_ALL=C.UTF-8; " + kMkTnef +
                        " w.dat --body-rtf body.rtf"
                        " --attach 'file=a.txt,title=ALPHAL~1.TXT,long=alpha long.txt'"
                        " --attach 'file=b.bin,title=BETA~1.BIN,long=b\xc3\xabta.bin,utf16=1'"
                        " --attach 'file=c.txt,title=C.TXT,long=c.txt,obj=1'",
                    dir.path())
                  .status,
              0);
  }
  testkit::RunResult Walk(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"walk"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir / file);
    return Dectool(args);
  }
  testkit::ScratchDir dir;
};

TEST_F(TnefEngine, ChildrenEqualWhatTnefWrites) {
  auto r = Dectool({"extract", "-o", dir / "out", dir / "w.dat"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("engine=CTNEFEngine"), std::string::npos) << r.out;
  ASSERT_EQ(Shell("mkdir ref; tnef -C ref --save-body --body-pref=R w.dat", dir.path()).status, 0);
  // Names: the long names win over the short titles; dectool keeps the C
  // locale, in which the UTF-16 name's "e" with diaeresis becomes '_'.
  EXPECT_TRUE(ReadAll(dir / "out/alpha long.txt") == ReadAll(dir / "ref/alpha long.txt"));
  EXPECT_TRUE(ReadAll(dir / "out/alpha long.txt") == ReadAll(dir / "a.txt"));
  EXPECT_TRUE(ReadAll(dir / "out/b_ta.bin") == ReadAll(dir / "b.bin")) << r.out;
  EXPECT_TRUE(ReadAll(dir / "ref/b\xc3\xabta.bin") == ReadAll(dir / "b.bin"));
  // An embedded object is its bytes after the 16-byte interface id, which
  // `tnef` keeps in front.
  EXPECT_TRUE(ReadAll(dir / "out/c.txt") == ReadAll(dir / "c.txt"));
  EXPECT_EQ(ReadAll(dir / "ref/c.txt").substr(16), ReadAll(dir / "c.txt"));
  // The body: RAWSIZE bytes, the decoded RTF then zero fill.
  const std::string body = ReadAll(dir / "out/Message");
  const std::string rtf = ReadAll(dir / "body.rtf");
  ASSERT_GE(body.size(), rtf.size());
  EXPECT_EQ(body.substr(0, rtf.size()), rtf);
  EXPECT_EQ(ReadAll(dir / "ref/message.rtf").substr(0, rtf.size()), rtf);
}

TEST_F(TnefEngine, AWalkThatReplacesAndDeletesRewritesTheStream) {
  ASSERT_EQ(Shell("seq 1 5000 > new.txt; printf '{\\\\rtf1 new body}' > newbody.rtf", dir.path()).status, 0);
  auto r = Dectool({"rebuild", "--replace", "alpha long.txt=" + (dir / "new.txt"), "--rename",
                    "alpha long.txt=renamed.txt", "--delete", "b_ta.bin", "--replace",
                    "Message=" + (dir / "newbody.rtf"), "-o", dir / "rebuilt.dat", dir / "w.dat"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("result 0 action 2"), std::string::npos) << r.out;
  auto listing = Shell("tnef -t rebuilt.dat", dir.path());
  EXPECT_NE(listing.out.find("renamed.txt"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("alpha long"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("bin"), std::string::npos) << listing.out;
  ASSERT_EQ(Shell("mkdir ref; tnef -C ref --save-body --body-pref=R rebuilt.dat", dir.path()).status, 0);
  EXPECT_TRUE(ReadAll(dir / "ref/renamed.txt") == ReadAll(dir / "new.txt"));
  EXPECT_EQ(ReadAll(dir / "ref/c.txt").substr(16), ReadAll(dir / "c.txt"));
  // Our compressed RTF decodes with `tnef`.
  const std::string body = ReadAll(dir / "ref/message.rtf");
  EXPECT_EQ(body.substr(0, 16), "{\\rtf1 new body}") << body;
  // And the rebuilt stream reads back through the engine.
  auto again = Dectool({"extract", "-o", dir / "again", dir / "rebuilt.dat"});
  EXPECT_TRUE(ReadAll(dir / "again/renamed.txt") == ReadAll(dir / "new.txt")) << again.out;
}

TEST_F(TnefEngine, WithoutReplacePermissionChangesAreRefused) {
  auto r = Dectool({"rebuild", "--delete-only", "--replace", "alpha long.txt=" + (dir / "c.txt"), "-o",
                    dir / "x.dat", dir / "w.dat"});
  EXPECT_NE(r.out.find("0x8004025c"), std::string::npos) << r.out << r.err;
}

TEST_F(TnefEngine, MalformedStreamsAreNotClaimedAndHostileSizesAreBounded) {
  // Hand-patched variants of w.dat (python offsets from the end of the
  // header: the first attribute starts at 6).
  const std::string patch =
      "import struct,sys\n"
      "s=bytearray(open('w.dat','rb').read())\n"
      "def put(name,b): open(name,'wb').write(bytes(b))\n"
      "b=bytearray(s); b[7:9]=struct.pack('<H',0x8003); put('badid.dat',b)\n"
      "b=bytearray(s); b[11:15]=struct.pack('<I',0x80000000); put('huge.dat',b)\n"
      "b=bytearray(s); b[11:15]=struct.pack('<I',0xFFFFFFF0); put('huge2.dat',b)\n"
      "put('crlf.dat', s[:6]+b'\\r\\n'+s[6:])\n"
      "put('trail.dat', s+b'\\r\\n\\r\\n')\n"
      "put('empty.dat', s[:6])\n";
  ASSERT_EQ(Shell("python3 - <<'EOF'\n" + patch + "EOF", dir.path()).status, 0);
  for (const char* file : {"badid.dat", "huge.dat", "huge2.dat", "crlf.dat"}) {
    auto r = Walk(file);
    EXPECT_EQ(r.out.find("CTNEFEngine"), std::string::npos) << file << r.out;
  }
  auto trail = Walk("trail.dat");
  EXPECT_NE(trail.out.find("depth=1 name=c.txt"), std::string::npos) << trail.out;
  auto empty = Walk("empty.dat");
  EXPECT_NE(empty.out.find("engine=CTNEFEngine"), std::string::npos) << empty.out;
  EXPECT_EQ(empty.out.find("depth=1"), std::string::npos) << empty.out;

  // Compressed RTF claiming 4 GiB: a bad child, nothing allocated.
  ASSERT_EQ(Shell("python3 - <<'EOF'\n"
                  "import struct\n"
                  "s=open('w.dat','rb').read()\n"
                  "i=s.index(b'LZFu')\n"
                  "open('bomb.dat','wb').write(s[:i-4]+struct.pack('<I',0xFFFFFFFF)+s[i:])\n"
                  "EOF",
                  dir.path())
                .status,
            0);
  auto bomb = Walk("bomb.dat");
  EXPECT_NE(bomb.out.find("name=Message child error 0x8004022e"), std::string::npos) << bomb.out;
  // An attachment above the size limit is a bad child too, in memory or not.
  auto limited = Walk("w.dat", {"--max-extract", "1000"});
  EXPECT_NE(limited.out.find("child error 0x8004022e"), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find("depth=1 name=alpha long.txt"), std::string::npos) << limited.out;
}

TEST_F(TnefEngine, DamageBehindAttachmentsIsReportedWithThemWalked) {
  // Bytes that are no attribute behind the attachments (one appended byte,
  // or a bad attribute after the first attachment): the attachments read
  // before them are walked, as `tnef` extracts them, and the file is
  // reported malformed; a change is refused, as the stream cannot be
  // rewritten whole, and a deletion takes the whole file.
  ASSERT_EQ(Shell("python3 - <<'EOF'\n"
                  "s=open('w.dat','rb').read()\n"
                  "open('tail1.dat','wb').write(s+b'X')\n"
                  "r=b'\\x02\\x02\\x90'\n"  // attAttachRenddata: the second attachment's
                  "i=s.index(r,s.index(r)+1)\n"
                  "open('mid.dat','wb').write(s[:i]+b'\\x07'+s[i:])\n"
                  "EOF",
                  dir.path())
                .status,
            0);
  auto listed = Shell("tnef -t tail1.dat", dir.path());
  EXPECT_NE(listed.out.find("c.txt"), std::string::npos) << listed.out << listed.err;
  auto tail = Walk("tail1.dat");
  EXPECT_NE(tail.out.find("engine=CTNEFEngine type=22 action=0 result=0x80040223"), std::string::npos) << tail.out;
  for (const char* name : {"Message", "alpha long.txt", "b_ta.bin", "c.txt"})
    EXPECT_NE(tail.out.find(std::string("depth=1 name=") + name + " "), std::string::npos) << name << tail.out;
  EXPECT_EQ(tail.status, 1);
  auto mid = Walk("mid.dat");
  EXPECT_NE(mid.out.find("depth=1 name=alpha long.txt"), std::string::npos) << mid.out;
  EXPECT_NE(mid.out.find("result 0x80040223"), std::string::npos) << mid.out;
  auto replaced = Dectool({"rebuild", "--replace", "c.txt=" + (dir / "a.txt"), "-o", dir / "r.dat", dir / "tail1.dat"});
  EXPECT_NE(replaced.out.find("0x8004025c"), std::string::npos) << replaced.out;
  auto deleted = Dectool({"rebuild", "--delete", "c.txt", "-o", dir / "d.dat", dir / "tail1.dat"});
  EXPECT_NE(deleted.out.find("result 0 action 3"), std::string::npos) << deleted.out;
}

}  // namespace
