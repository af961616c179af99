// Rebuilding ZIP archives through dectool with scripted member actions:
// what unzip accepts and lists after a delete or a replacement, raw copies
// of the untouched members, re-encryption, prefixes and self-extractors,
// ZIP64 archives and very many members.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

std::string DectoolR() { return testkit::ProgramPath("dectool"); }
std::string CfgR() { return std::string(KOR_DECOMPOSER_SOURCE) + "/dec3.cfg"; }

void ShellR(const std::string& line) {
  auto r = testkit::Run({"sh", "-c", line}, "", std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
}

testkit::RunResult Rebuild(const std::string& zip, const std::string& out, std::vector<std::string> actions) {
  std::vector<std::string> args = {DectoolR(), "rebuild", "--cfg", CfgR(), "--max-members", "0"};
  args.insert(args.end(), actions.begin(), actions.end());
  args.insert(args.end(), {"-o", out, zip});
  return testkit::Run(args, "", std::chrono::seconds(300));
}

std::string Out(const std::vector<std::string>& args) { return testkit::Run(args).out; }

class ZipRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    w = dir.path();
    ShellR("cd " + w + " && echo hello > a.txt && seq 1 30000 > b.txt && head -c 20000 /dev/urandom > r.bin"
           " && echo replaced > new.txt && zip -q t.zip a.txt b.txt r.bin");
  }
  testkit::ScratchDir dir;
  std::string w;
};

TEST_F(ZipRebuild, DeleteAndReplaceKeepTheOthersByteForByte) {
  auto del = Rebuild(w + "/t.zip", w + "/del.zip", {"--delete", "b.txt"});
  ASSERT_EQ(del.status, 0) << del.out << del.err;
  EXPECT_NE(del.out.find("result 0 action 2"), std::string::npos) << del.out;
  EXPECT_NE(del.out.find("temporary files left 0"), std::string::npos) << del.out;
  EXPECT_EQ(testkit::Run({"unzip", "-tqq", w + "/del.zip"}).status, 0);
  std::string listing = Out({"unzip", "-Z1", w + "/del.zip"});
  EXPECT_EQ(listing, "a.txt\nr.bin\n");

  auto rep = Rebuild(w + "/t.zip", w + "/rep.zip", {"--replace", "a.txt=" + w + "/new.txt"});
  ASSERT_EQ(rep.status, 0) << rep.out << rep.err;
  EXPECT_EQ(testkit::Run({"unzip", "-tqq", w + "/rep.zip"}).status, 0);
  EXPECT_EQ(Out({"unzip", "-p", w + "/rep.zip", "a.txt"}), "replaced\n");
  for (const char* name : {"b.txt", "r.bin"}) {
    EXPECT_TRUE(Out({"unzip", "-p", w + "/rep.zip", name}) == Out({"unzip", "-p", w + "/t.zip", name})) << name;
  }
  // The untouched members' compressed bytes are the old ones.
  auto raw = testkit::Run({"python3", "-c",
                           "import sys, zipfile\n"
                           "a, b = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])\n"
                           "def raw(z, n):\n"
                           "  i = z.getinfo(n); f = open(z.filename, 'rb'); f.seek(i.header_offset + 26)\n"
                           "  import struct; l, e = struct.unpack('<HH', f.read(4)); f.seek(l + e, 1)\n"
                           "  return f.read(i.compress_size)\n"
                           "sys.exit(0 if all(raw(a, n) == raw(b, n) for n in ('b.txt', 'r.bin')) else 1)",
                           w + "/t.zip", w + "/rep.zip"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  // The new member's local header has room for 64-bit sizes (a ZIP64
  // block), since they are unknown until it is compressed.
  auto local = testkit::Run({"python3", "-c",
                             "import sys, struct, zipfile\n"
                             "i = zipfile.ZipFile(sys.argv[1]).getinfo('a.txt'); f = open(sys.argv[1], 'rb')\n"
                             "f.seek(i.header_offset + 26); n, e = struct.unpack('<HH', f.read(4)); f.seek(n, 1)\n"
                             "sys.exit(0 if e == 20 and f.read(2) == b'\\x01\\x00' else 1)",
                             w + "/rep.zip"});
  EXPECT_EQ(local.status, 0) << local.err;
  // Nothing changed: the file is copied as it was.
  auto same = Rebuild(w + "/t.zip", w + "/same.zip", {});
  EXPECT_NE(same.out.find("action 0"), std::string::npos) << same.out;
  EXPECT_EQ(testkit::Run({"cmp", w + "/t.zip", w + "/same.zip"}).status, 0);
}

TEST_F(ZipRebuild, AnEncryptedMemberIsEncryptedAgainWithItsPassword) {
  ShellR("cd " + w + " && zip -q -P pw enc.zip a.txt b.txt");
  std::vector<std::string> actions = {"--password", "pw", "--password", "pw", "--replace", "a.txt=" + w + "/new.txt"};
  for (const char* out : {"/e1.zip", "/e2.zip"}) {
    auto r = Rebuild(w + "/enc.zip", w + out, actions);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testkit::Run({"unzip", "-tqq", "-P", "pw", w + out}).status, 0);
    EXPECT_EQ(Out({"unzip", "-p", "-P", "pw", w + out, "a.txt"}), "replaced\n");
    // Without the password the member cannot be read.
    EXPECT_NE(Out({"unzip", "-p", "-P", "wrong", w + out, "a.txt"}), "replaced\n");
  }
  // The random header bytes differ between two runs.
  auto differ = testkit::Run({"python3", "-c",
                              "import sys, zipfile\n"
                              "h = []\n"
                              "for p in sys.argv[1:]:\n"
                              "  z = zipfile.ZipFile(p); i = z.getinfo('a.txt'); f = open(p, 'rb')\n"
                              "  f.seek(i.header_offset + 26); n = f.read(4); f.seek(n[0] + 256 * n[1] + n[2] + 256 * n[3], 1)\n"
                              "  h.append(f.read(10))\n"
                              "sys.exit(0 if h[0] != h[1] else 1)",
                              w + "/e1.zip", w + "/e2.zip"});
  EXPECT_EQ(differ.status, 0) << differ.err;
}

TEST_F(ZipRebuild, PrefixesAreKeptAndAMarkedSelfExtractorGetsThePlaceholder) {
  ShellR("cd " + w + " && head -c 1000 /dev/urandom > pre.bin && cat pre.bin t.zip > sfx.zip && zip -qA sfx.zip"
         " && (printf 'MZ..WinZip(R) Self-Extractor'; head -c 5000 /dev/zero) > pw.bin && cat pw.bin t.zip > wz.zip"
         " && zip -qA wz.zip");
  auto r = Rebuild(w + "/sfx.zip", w + "/sfx2.zip", {"--delete", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testkit::Run({"unzip", "-tqq", w + "/sfx2.zip"}).status, 0);
  EXPECT_EQ(testkit::Run({"cmp", "-n", "1000", w + "/sfx2.zip", w + "/pre.bin"}).status, 0);
  // Every offset moved by the prefix: the first member starts right after it.
  EXPECT_EQ(Out({"python3", "-c",
                 "import sys, zipfile; print(min(i.header_offset for i in zipfile.ZipFile(sys.argv[1]).infolist()))",
                 w + "/sfx2.zip"}),
            "1000\n");

  r = Rebuild(w + "/wz.zip", w + "/wz2.zip", {"--delete", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testkit::Run({"unzip", "-tqq", w + "/wz2.zip"}).status, 0);
  EXPECT_EQ(Out({"head", "-c", "2", w + "/wz2.zip"}), "MZ");
  EXPECT_EQ(testkit::Run({"grep", "-c", "WinZip", w + "/wz2.zip"}).status, 1);
  EXPECT_EQ(Out({"python3", "-c",
                 "import sys, zipfile; print(min(i.header_offset for i in zipfile.ZipFile(sys.argv[1]).infolist()))",
                 w + "/wz2.zip"}),
            "38400\n");
}

TEST_F(ZipRebuild, Zip64AndSeventyThousandMembers) {
  ShellR("cd " + w + " && python3 -c \"\nimport zipfile\n"
         "with zipfile.ZipFile('z64.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "  for i in range(3):\n"
         "    with z.open('m%d.txt' % i, 'w', force_zip64=True) as f: f.write(b'data %d\\n' % i * 100)\n"
         "with zipfile.ZipFile('many.zip', 'w') as z:\n"
         "  for i in range(70000): z.writestr('f%05d' % i, b'%d' % i)\n\"");
  auto r = Rebuild(w + "/z64.zip", w + "/z64r.zip", {"--replace", "m0.txt=" + w + "/new.txt", "--delete", "m1.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testkit::Run({"unzip", "-tqq", w + "/z64r.zip"}).status, 0);
  EXPECT_EQ(Out({"unzip", "-Z1", w + "/z64r.zip"}), "m0.txt\nm2.txt\n");

  // A prefix in front of a ZIP64 archive: the ZIP64 end record and its
  // locator move with everything else.
  ShellR("cd " + w + " && head -c 1000 /dev/urandom > pre.bin && python3 -c \"\nimport zipfile\n"
         "f = open('sfx64.zip', 'wb'); f.write(open('pre.bin', 'rb').read())\n"
         "with zipfile.ZipFile(f, 'w') as z:\n"
         "  for i in range(70000): z.writestr('f%05d' % i, b'%d' % i)\n"
         "f.close()\n\" && unzip -tqq sfx64.zip");
  r = Rebuild(w + "/sfx64.zip", w + "/sfx64r.zip", {"--delete", "f00001"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testkit::Run({"unzip", "-tqq", w + "/sfx64r.zip"}).status, 0);
  EXPECT_EQ(testkit::Run({"cmp", "-n", "1000", w + "/sfx64r.zip", w + "/pre.bin"}).status, 0);

  r = Rebuild(w + "/many.zip", w + "/manyr.zip", {"--delete", "f35000"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testkit::Run({"unzip", "-tqq", w + "/manyr.zip"}).status, 0);
  auto count = Out({"python3", "-c", "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))",
                    w + "/manyr.zip"});
  EXPECT_EQ(count, "69999\n");
}

TEST_F(ZipRebuild, APrefixBeyondTheLimitLeavesTheContainerAsItWas) {
  ShellR("cd " + w + " && head -c $((65 << 20)) /dev/zero > big.bin && cat big.bin t.zip > bigsfx.zip"
         " && zip -qA bigsfx.zip && unzip -tqq bigsfx.zip");
  auto r = Rebuild(w + "/bigsfx.zip", w + "/bigr.zip", {"--delete", "a.txt"});
  EXPECT_NE(r.out.find("result 0x80040221"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("action 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
  EXPECT_EQ(testkit::Run({"cmp", w + "/bigsfx.zip", w + "/bigr.zip"}).status, 0);
}

// One kernel under many names: deleting one name would leave its bytes
// under the others, so the rebuild is refused and the archive left as it
// was (the host then acts on the container whole).
TEST_F(ZipRebuild, OneKernelUnderManyNamesIsNotRebuiltWithoutOne) {
  std::string mkzip = std::string(KOR_DECOMPOSER_SOURCE) + "/engines/zip/tests/mkzip.py";
  ShellR("python3 " + mkzip + " overlap " + w + "/overlap.zip 200 20000000");
  auto r = Rebuild(w + "/overlap.zip", w + "/overlap2.zip", {"--delete", "m0000"});
  EXPECT_NE(r.out.find("result 0x80040221"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("action 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
  EXPECT_EQ(testkit::Run({"cmp", w + "/overlap.zip", w + "/overlap2.zip"}).status, 0);
}

TEST_F(ZipRebuild, AMemberNamedLikeASystemFileTouchesNoFile) {
  ShellR("cd " + w + " && python3 -c \"\nimport zipfile\n"
         "with zipfile.ZipFile('n.zip', 'w') as z:\n"
         "  z.writestr('/etc/passwd', b'not the real one')\n  z.writestr('ok.txt', b'fine')\n\"");
  struct stat before {}, after {};
  ASSERT_EQ(stat("/etc/passwd", &before), 0);
  auto r = Rebuild(w + "/n.zip", w + "/n2.zip", {"--replace", "/etc/passwd=" + w + "/new.txt"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(stat("/etc/passwd", &after), 0);
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  EXPECT_EQ(before.st_size, after.st_size);
  EXPECT_EQ(Out({"python3", "-c", "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).read('/etc/passwd'))",
                 w + "/n2.zip"}),
            "b'replaced\\n'\n");
}

}  // namespace

// A clean member whose directory record understates its compressed size
// while its local header has it right (unzip tests the archive whole) is
// read by its local header's bounds; a rebuild would have to copy it by
// the directory's figure, which disagrees, and refuses instead: the
// archive is left as it was, never a member cut short. So does one whose
// data descriptor disagrees with its directory record.
TEST_F(ZipRebuild, AMemberWhoseBoundsDisagreeMakesTheRebuildRefuse) {
  const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  testkit::WriteFile(w + "/eicar", eicar);
  const std::string mkzip = std::string(KOR_DECOMPOSER_SOURCE) + "/engines/zip/tests/mkzip.py";
  ShellR("cd " + w + " && (head -c 2000 /dev/urandom; seq 1 3000) > clean.bin && python3 " + mkzip +
         " understated local.zip 0 eicar.com=eicar clean.bin=clean.bin && python3 " + mkzip +
         " understated descriptor.zip 1 eicar.com=eicar clean.bin=clean.bin && "
         "unzip -tqq local.zip");
  // The walk reads the member whole, by its local header.
  auto r = testkit::Run({DectoolR(), "extract", "--cfg", CfgR(), "-o", w + "/x", w + "/local.zip"});
  EXPECT_EQ(testkit::Run({"cmp", w + "/clean.bin", w + "/x/clean.bin"}).status, 0) << r.out;
  for (const char* zip : {"local.zip", "descriptor.zip"}) {
    SCOPED_TRACE(zip);
    r = Rebuild(w + "/" + zip, w + "/r-" + zip, {"--delete", "eicar.com"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("result 0x80040221"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("action 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
    EXPECT_EQ(testkit::Run({"cmp", w + "/" + zip, w + "/r-" + zip}).status, 0);
  }
}
