// The ZIP directory as the standard readers read it, through dectool:
// records past the end record's count, a second end record at the end of
// the comment, two names over one local header, and a ZIP behind a file of
// another type; stored members' ends in either order of the directory.
// Each walk hands out the test member; a rebuild either
// keeps every clean member byte for byte or is refused with the original
// as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace zipdir {
namespace {

std::string Dectool() { return testkit::ProgramPath("dectool"); }
std::string Cfg() { return std::string(KOR_DECOMPOSER_SOURCE) + "/dec3.cfg"; }
std::string MkZip() { return std::string(KOR_DECOMPOSER_SOURCE) + "/engines/zip/tests/mkzip.py"; }

void DirShell(const std::string& line) {
  auto r = testkit::Run({"sh", "-c", line}, "", std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
}

class ZipDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    w = dir.path();
    // The test string is written here, never held whole in the source.
    testkit::WriteFile(w + "/eicar", std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                                         "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    // Noise that is the same every run: about one random file in a
    // thousand opens with bytes the typer takes for text, and the walks
    // expect b.bin untyped.
    DirShell("cd " + w + " && printf 'hello\\n' > a.txt && python3 -c 'import random, sys; "
             "sys.stdout.buffer.write(random.Random(37).randbytes(70000))' > b.bin");
  }
  // A ZIP of `members` (NAME=FILE) with its directory changed by `how`.
  std::string Make(const std::string& name, const std::string& how, const std::string& members) {
    DirShell("cd " + w + " && python3 " + MkZip() + " directory " + name + " " + how + " " + members);
    return w + "/" + name;
  }
  testkit::RunResult Walk(const std::string& file) {
    return testkit::Run({Dectool(), "walk", "--cfg", Cfg(), file}, "", std::chrono::seconds(60));
  }
  testkit::RunResult Rebuild(const std::string& file, const std::string& out) {
    return testkit::Run({Dectool(), "rebuild", "--cfg", Cfg(), "--delete", "eicar.com", "-o", out, file}, "",
                        std::chrono::seconds(60));
  }
  testkit::ScratchDir dir;
  std::string w;
};

// Every member that unzip, 7-Zip or Python lists is walked, whatever the
// end record's count says and whichever of two end records a reader takes.
TEST_F(ZipDirectory, RecordsPastTheCountAndBothDirectoriesAreWalked) {
  struct Case {
    const char* name;
    const char* how;
    const char* members;
  } cases[] = {
      // Three records, a count of 2: the test member is the third.
      {"count.zip", "count", "a.txt=a.txt b.bin=b.bin eicar.com=eicar"},
      // The comment's end record names the last record only.
      {"comment.zip", "comment", "a.txt=a.txt eicar.com=eicar b.bin=b.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = Make(c.name, c.how, c.members);
    auto r = Walk(zip);
    for (const char* member : {"a.txt", "eicar.com", "b.bin"}) {
      EXPECT_NE(r.out.find(member), std::string::npos) << member << "\n" << r.out << r.err;
    }
  }
}

// A ZIP64 end record whose directory size is 2^63 or more (negative as a
// signed value), or just below it, with the directory's offset right or
// wrong: the reading ends with a result, the member found where the offset
// is right, and no arithmetic leaves 64 bits.
TEST_F(ZipDirectory, AZip64DirectorySizePastSixtyThreeBitsEndsWithAResult) {
  const std::string script =
      "import struct, sys\n"
      "size, shift = int(sys.argv[2]), int(sys.argv[3])\n"
      "name, data = b'a.txt', b'hello\\n'\n"
      "out = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, 0x363a3020, 6, 6, 5, 0) + name + data\n"
      "cd = len(out)\n"
      "out += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, 0x363a3020, 6, 6, 5, 0, 0, 0, 0, "
      "0, 0) + name\n"
      "z64 = len(out)\n"
      "out += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 1, 1, size, cd + shift)\n"
      "out += struct.pack('<IIQI', 0x07064b50, 0, z64, 1)\n"
      "out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0)\n"
      "open(sys.argv[1], 'wb').write(out)\n";
  testkit::WriteFile(w + "/mk64.py", script);
  for (const char* size : {"9223372036854775808", "18446744073709551615", "9223372036854775807"}) {
    for (const char* shift : {"0", "7"}) {
      SCOPED_TRACE(std::string(size) + " " + shift);
      const std::string zip = w + "/z" + size + "-" + shift + ".zip";
      DirShell("python3 " + w + "/mk64.py " + zip + " " + size + " " + shift);
      auto r = Walk(zip);
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.out << r.err;
      EXPECT_NE(r.out.find("\nresult "), std::string::npos) << r.out;
      if (std::string(shift) == "0") {
        EXPECT_NE(r.out.find("name=a.txt "), std::string::npos) << r.out;
      }
    }
  }
}

// A stored member's bytes run to the nearest local header above its own
// (its sizes may say less): found in the directory's own order when that
// is the headers' order, else among every header sorted; the members come
// out whole either way.
TEST_F(ZipDirectory, AStoredMemberRunsToTheNextHeaderInEitherOrder) {
  DirShell("cd " + w + " && python3 -c \"import struct, zipfile\n"
           "with zipfile.ZipFile('in.zip', 'w') as z:\n"
           "  for n in ('a.txt', 'eicar', 'b.bin'): z.writestr(n, open(n, 'rb').read())\n"
           "data = bytearray(open('in.zip', 'rb').read())\n"
           "at = data.rindex(b'PK\\x05\\x06')\n"
           "size, offset = struct.unpack('<II', data[at + 12:at + 20])\n"
           "records, p = [], offset\n"
           "while p < offset + size:\n"
           "  n, e, c = struct.unpack('<HHH', data[p + 28:p + 34])\n"
           "  local = struct.unpack('<I', data[p + 42:p + 46])[0]\n"
           "  data[p + 20:p + 28] = data[local + 18:local + 26] = struct.pack('<II', 1, 1)\n"
           "  records.append(bytes(data[p:p + 46 + n + e + c]))\n"
           "  p += 46 + n + e + c\n"
           "open('inorder.zip', 'wb').write(data)\n"
           "open('reversed.zip', 'wb').write(data[:offset] + b''.join(reversed(records)) + data[offset + size:])\n\"");
  for (const char* zip : {"inorder.zip", "reversed.zip"}) {
    SCOPED_TRACE(zip);
    const std::string out = w + "/out-" + zip;
    auto r = testkit::Run({Dectool(), "extract", "--cfg", Cfg(), "-o", out, w + "/" + zip}, "",
                          std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* member : {"a.txt", "eicar", "b.bin"}) {
      EXPECT_EQ(testkit::ReadFile(out + "/" + member), testkit::ReadFile(w + "/" + member)) << member;
    }
  }
}

// Where readers disagree on the members, or one local header lies under
// two names, no rebuild can keep what each of them lists: it is refused
// and the original stays as it was.
TEST_F(ZipDirectory, ARebuildOfADirectoryReadersDisagreeOnIsRefused) {
  struct Case {
    const char* name;
    const char* how;
    const char* members;
  } cases[] = {
      // The loss: the clean b.bin past the count.
      {"count.zip", "count", "a.txt=a.txt eicar.com=eicar b.bin=b.bin"},
      {"comment.zip", "comment", "a.txt=a.txt eicar.com=eicar b.bin=b.bin"},
      // eicar.com and eicar.com.dup share the test member's bytes.
      {"shared.zip", "shared", "eicar.com=eicar a.txt=a.txt b.bin=b.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = Make(c.name, c.how, c.members);
    const std::string out = w + "/r-" + c.name;
    auto r = Rebuild(zip, out);
    EXPECT_EQ(r.out.find("check ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("action 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
    EXPECT_EQ(testkit::Run({"cmp", zip, out}).status, 0) << r.out;
  }
  // The same one level down, in a ZIP inside a ZIP: the inner ZIP's
  // directory is held to its own reading as the top level's is.
  for (const char* inner : {"count.zip", "shared.zip"}) {
    SCOPED_TRACE(inner);
    const std::string outer = w + "/outer-" + inner;
    DirShell("cd " + w + " && python3 -c \"import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.write(sys.argv[2], 'inner.zip'); z.write('a.txt', 'c.txt')\" " +
             outer + " " + inner);
    const std::string out = w + "/r-outer-" + inner;
    auto r = Rebuild(outer, out);
    EXPECT_EQ(r.out.find("check ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("action 0"), std::string::npos) << r.out;
    EXPECT_EQ(testkit::Run({"cmp", outer, out}).status, 0) << r.out;
  }
  // An archive whose directory agrees with itself is still rebuilt.
  const std::string plain = w + "/plain.zip";
  DirShell("cd " + w + " && cp eicar eicar.com && zip -q plain.zip a.txt eicar.com b.bin");
  auto r = Rebuild(plain, w + "/r-plain.zip");
  EXPECT_NE(r.out.find("check ok"), std::string::npos) << r.out;
  EXPECT_EQ(testkit::Run({"unzip", "-Z1", w + "/r-plain.zip"}).out, "a.txt\nb.bin\n");
  EXPECT_EQ(testkit::Run({"sh", "-c", "cd " + w + " && unzip -p r-plain.zip b.bin | cmp - b.bin"}).status, 0);
  // And within another ZIP: every clean member at both levels byte for
  // byte, as Python's zipfile reads them.
  DirShell("cd " + w + " && cp plain.zip inner.zip && zip -q -0 outer.zip inner.zip a.txt");
  r = Rebuild(w + "/outer.zip", w + "/r-outer.zip");
  EXPECT_NE(r.out.find("check ok"), std::string::npos) << r.out;
  DirShell("cd " + w + " && python3 -c \"import io, zipfile\n"
           "z = zipfile.ZipFile('r-outer.zip'); assert z.namelist() == ['inner.zip', 'a.txt'], z.namelist()\n"
           "assert z.read('a.txt') == open('a.txt', 'rb').read()\n"
           "i = zipfile.ZipFile(io.BytesIO(z.read('inner.zip'))); assert i.namelist() == ['a.txt', 'b.bin'], i.namelist()\n"
           "assert all(i.read(n) == open(n, 'rb').read() for n in i.namelist())\"");
}

// A script, a PDF or a TAR with a ZIP appended (its offsets not adjusted,
// as unzip and Python's zipfile still read it) is walked as what it is and
// as the ZIP, and never rebuilt.
TEST_F(ZipDirectory, AZipBehindAFileOfAnotherTypeIsWalkedAsWell) {
  DirShell("cd " + w + " && cp eicar eicar.com && zip -q x.zip b.bin eicar.com"
        " && printf '#!/bin/sh\\necho installing\\nexit 0\\n' > stub.sh && cat stub.sh x.zip > a.sh"
        " && printf '%%PDF-1.4\\n1 0 obj << >> endobj\\ntrailer << >>\\n%%%%EOF\\n' > stub.pdf"
        " && cat stub.pdf x.zip > a.pdf"
        " && tar cf t.tar a.txt && cat t.tar x.zip > a.tar && python3 -c \"import zipfile, sys;"
        " [zipfile.ZipFile(f).read('eicar.com') for f in sys.argv[1:]]\" a.sh a.pdf a.tar");
  for (const char* file : {"a.sh", "a.pdf", "a.tar"}) {
    SCOPED_TRACE(file);
    auto r = Walk(w + "/" + file);
    EXPECT_NE(r.out.find("eicar.com"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("b.bin"), std::string::npos) << r.out << r.err;
  }
  // The TAR's own member too.
  EXPECT_NE(Walk(w + "/a.tar").out.find("a.txt"), std::string::npos);
  // The same files as members of an archive (memory files, their tail
  // read where it lies), one of them smaller than the end record's reach:
  // each ZIP is walked below its member.
  DirShell("cd " + w + " && zip -q s.zip a.txt eicar.com && cat stub.sh s.zip > small.sh"
        " && tar cf in.tar a.sh a.pdf small.sh");
  const std::string inner = Walk(w + "/in.tar").out;
  for (const char* member : {"depth=2 name=eicar.com", "depth=2 name=b.bin", "depth=2 name=a.txt"}) {
    EXPECT_NE(inner.find(member), std::string::npos) << member << "\n" << inner;
  }
  size_t found = 0;
  for (size_t at = inner.find("depth=2 name=eicar.com"); at != std::string::npos;
       at = inner.find("depth=2 name=eicar.com", at + 1))
    ++found;
  EXPECT_EQ(found, 3u) << inner;
  // Deleting the ZIP's test member deletes the file whole: nothing is
  // written and the original is as it was.
  DirShell("cd " + w + " && cp a.tar before.tar");
  auto r = Rebuild(w + "/a.tar", w + "/r-a.tar");
  EXPECT_EQ(r.out.find("check ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result 0 action 3"), std::string::npos) << r.out;
  EXPECT_FALSE(testkit::FileExists(w + "/r-a.tar"));
  EXPECT_EQ(testkit::Run({"cmp", w + "/a.tar", w + "/before.tar"}).status, 0);
}

// Data put before a ZIP moves every member by its length, which may pass
// what 32 bits hold: a hole of 3 GiB (no disk taken) then the ZIP, which
// unzip and Python read with their members at the moved offsets.
TEST_F(ZipDirectory, MembersMovedByMoreThanTwoGibibytesAreRead) {
  DirShell("cd " + w + " && cp eicar eicar.com && zip -q x.zip b.bin eicar.com && printf 'PK\\003\\004' > big.zip"
           " && truncate -s 3G big.zip && cat x.zip >> big.zip && python3 -c \"import zipfile;"
           " assert zipfile.ZipFile('big.zip').read('b.bin') == open('b.bin', 'rb').read()\"");
  // The file size limit is in GiB.
  auto r = testkit::Run({Dectool(), "walk", "--cfg", Cfg(), "--opt", "1037=4", w + "/big.zip"}, "",
                        std::chrono::seconds(60));
  EXPECT_EQ(r.out.find("DECERR_CHILD_EXTRACT"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("name=eicar.com engine=- type=33"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("name=b.bin engine=- type=0 action=0 result=0"), std::string::npos) << r.out << r.err;
}

// A stand-in for a JDK's src.zip: 15,224 small sources, a stored test
// member added past the on-access walk's 10,000 members. Its rebuild on
// demand removes that member alone and keeps every other byte for byte.
TEST_F(ZipDirectory, ALargeSourceArchiveKeepsEveryOtherMember) {
  DirShell("cd " + w + " && python3 -c \"import zipfile\n"
           "e = open('eicar', 'rb').read()\n"
           "with zipfile.ZipFile('src.zip', 'w', compression=zipfile.ZIP_DEFLATED) as z:\n"
           "  for i in range(15224):\n"
           "    if i == 12000: z.writestr('java.base/jdk/internal/eicar.com', e, compress_type=zipfile.ZIP_STORED)\n"
           "    z.writestr('java.base/java/m%05d/C%d.java' % (i // 100, i), 'class C%d { int v = %d; }\\n' % (i, i) * 3)\n"
           "\"");
  auto r = testkit::Run({Dectool(), "rebuild", "--cfg", Cfg(), "--delete", "java.base/jdk/internal/eicar.com", "-o",
                         w + "/r-src.zip", w + "/src.zip"},
                        "", std::chrono::seconds(120));
  ASSERT_NE(r.out.find("check ok"), std::string::npos) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  auto kept = testkit::Run({"python3", "-c",
                            "import sys, zipfile\n"
                            "a, b = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])\n"
                            "want = [n for n in a.namelist() if not n.endswith('eicar.com')]\n"
                            "assert len(want) == 15224 and b.namelist() == want, len(b.namelist())\n"
                            "assert all(a.read(n) == b.read(n) for n in want)\n"
                            "assert b.testzip() is None",
                            w + "/src.zip", w + "/r-src.zip"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(testkit::Run({"unzip", "-tqq", w + "/r-src.zip"}).status, 0);
}

}  // namespace
}  // namespace zipdir
