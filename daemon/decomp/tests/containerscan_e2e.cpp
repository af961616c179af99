// Container scanning end to end: vetool walks ZIP archives of every method
// (and an RTF document carrying the file as a package, and the gzip family)
// with the product's dec3.cfg, and on access a container that holds the test
// virus is denied and logged with its member, however it is packed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;
using ::testing::HasSubstr;

namespace containerscan_e2e {
namespace {

const std::string kDir = "/opt/protected";
const std::string kWork = "/var/tmp/zipwork";

std::string MkZip() { return std::string(KOR_SOURCE_ROOT) + "/decomposer/engines/zip/tests/mkzip.py"; }
std::string MkRtf() { return std::string(KOR_SOURCE_ROOT) + "/decomposer/engines/rtf/tests/mkrtf.py"; }
std::string MkGz() { return std::string(KOR_SOURCE_ROOT) + "/decomposer/engines/gzip/tests/mkgz.py"; }

bool Have(const std::string& program) { return testkit::Run({"sh", "-c", "command -v " + program}).status == 0; }

// The archives of the "done" list: the test virus stored, deflated, bzip2,
// LZMA, deflate64, imploded, PPMd, behind an encrypted member and three zips deep; a clean
// zip and a deflated one four deep (beyond the depth limit).
std::vector<std::string> MakeArchives(const std::string& dir) {
  std::vector<std::string> infected;
  MakeDirs(kWork, 0700);
  // The test virus with a compressible tail: packed, its bytes never show
  // in the archive itself.
  std::string tail;
  for (int i = 0; i < 200; ++i) tail += "padding line of the test file\n";
  WriteFile(kWork + "/eicar.com", kEicar + "\n" + tail);
  WriteFile(kWork + "/readme.txt", "nothing to see\n");
  WriteFile(kWork + "/secret.txt", "a secret\n");
  std::string w = "cd " + kWork + " && ";
  decomptest::ShellOk(w + "zip -q -0 " + dir + "/stored.zip readme.txt eicar.com");
  decomptest::ShellOk(w + "zip -q -9 " + dir + "/deflated.zip readme.txt eicar.com");
  decomptest::ShellOk(w + "zip -q -Z bzip2 " + dir + "/bzip2.zip eicar.com");
  decomptest::ShellOk("python3 -c \"import zipfile; z = zipfile.ZipFile('" + dir +
        "/lzma.zip', 'w', compression=zipfile.ZIP_LZMA); z.write('" + kWork + "/eicar.com', 'eicar.com'); z.close()\"");
  decomptest::ShellOk(w + "zip -q -P pw " + dir + "/encrypted.zip secret.txt && zip -q " + dir + "/encrypted.zip eicar.com");
  decomptest::ShellOk(w + "zip -q l1.zip eicar.com && zip -q l2.zip l1.zip && zip -q " + dir + "/deep3.zip l2.zip");
  decomptest::ShellOk(w + "zip -q l3.zip l2.zip && zip -q " + dir + "/deep4.zip l3.zip");
  decomptest::ShellOk(w + "zip -q " + dir + "/clean.zip readme.txt");
  decomptest::ShellOk("python3 " + MkRtf() + " package " + dir + "/e.rtf eicar.com " + kWork + "/eicar.com");
  // gzip keeps the file's name for its member.
  decomptest::ShellOk(w + "gzip -c eicar.com > " + dir + "/e.gz && gzip -c readme.txt > " + dir + "/clean.gz");
  // Imploded by our test encoder (8 KiB dictionary, literal tree), checked
  // by unzip first.
  decomptest::ShellOk("python3 " + MkZip() + " implode " + dir + "/i.zip 6 eicar.com=" + kWork + "/eicar.com readme.txt=" + kWork +
        "/readme.txt && unzip -tqq " + dir + "/i.zip");
  infected = {"stored.zip", "deflated.zip", "bzip2.zip", "lzma.zip",
              "encrypted.zip", "deep3.zip", "e.rtf", "e.gz", "i.zip"};
  if (Have("7zz")) {
    decomptest::ShellOk(w + "7zz a -bd -tzip -mm=Deflate64 " + dir + "/deflate64.zip eicar.com readme.txt >/dev/null");
    infected.push_back("deflate64.zip");
    decomptest::ShellOk(w + "7zz a -bd -tzip -mm=PPMd " + dir + "/p.zip eicar.com readme.txt >/dev/null");
    infected.push_back("p.zip");
  }
  return infected;
}

struct GzipCase {
  std::string file, member;  // the container, and the member word its log line names
};

// The gzip family on access: compress, 1F A0 LZH, a zip gzipped, two gzip
// members one after the other, and a tar holding a stored zip, gzipped (its
// test file is seen in the tar's bytes); clean ones of each kind.
std::vector<GzipCase> MakeGzipFamily(const std::string& dir) {
  std::string w = "cd " + kWork + " && ";
  decomptest::ShellOk(w + "compress -b 12 -c eicar.com > " + dir + "/e.Z && compress -c readme.txt > " + dir + "/clean.Z");
  decomptest::ShellOk(w + "python3 " + MkGz() + " lzh eicar.com " + dir + "/e.lzh && gzip -dc < " + dir + "/e.lzh | cmp - eicar.com");
  decomptest::ShellOk(w + "rm -f e.zip && zip -q -9 e.zip eicar.com && gzip -c e.zip > " + dir + "/e.zip.gz");
  decomptest::ShellOk(w + "gzip -c readme.txt > clean.gz && gzip -c eicar.com > eicar.gz && cat clean.gz eicar.gz > " + dir + "/m.gz");
  decomptest::ShellOk(w + "rm -f s.zip && zip -q -0 s.zip eicar.com && tar cf t.tar s.zip && gzip -c t.tar > " + dir + "/t.tgz");
  decomptest::ShellOk(w + "tar cf c.tar readme.txt && gzip -n -c c.tar > " + dir + "/clean.tgz");
  // A member named after its container by the gzip family is shown by the
  // container's base name less its suffix, never by a whole path.
  return {{"e.Z", ">>e,"}, {"e.lzh", ">>e.lzh,"}, {"e.zip.gz", "eicar.com"}, {"m.gz", "readme.txt"},
          {"t.tgz", "t.tar"}};
}

void MakeSet() {
  decomptest::InstallEicarSet();
}

class ContainerScan : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    MakeSet();
    MakeDirs(kDir, 0755);
    // vetool's work directories go to a directory of this test's own: /tmp
    // shows other tests' scans in progress.
    MakeDirs(kTemp, 0700);
    setenv("TMPDIR", kTemp.c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }

  // Files under the decomposer's directories vetool left behind.
  static std::string FilesLeftInWorkDirectories() {
    return testkit::Run({"sh", "-c", "find " + kTemp + " -path '*/dec/*' | wc -l"}).out;
  }

  static inline const std::string kTemp = "/var/tmp/containerscan-temp";
  Process config_;
};

TEST_F(ContainerScan, VetoolNamesContainerAndMemberForEveryMethod) {
  std::vector<std::string> infected = MakeArchives(kDir);
  for (const std::string& name : infected) {
    RunResult r = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/" + name});
    EXPECT_EQ(r.status, 1) << name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(kDir + "/" + name + ">>")) << name;
    EXPECT_THAT(r.out, HasSubstr("eicar.com: EICAR-Test-File")) << name;
  }
  // A compress file stores no name: its member is named after the
  // container, less its suffix, and shown by that name's last component.
  decomptest::ShellOk("cd " + kWork + " && compress -b 12 -c eicar.com > " + kDir + "/e.Z");
  RunResult z = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/e.Z"});
  EXPECT_EQ(z.status, 1) << z.out << z.err;
  EXPECT_THAT(z.out, HasSubstr(kDir + "/e.Z>>e: EICAR-Test-File"));

  // The encrypted member is counted unscanned with its code.
  RunResult enc = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/encrypted.zip"});
  EXPECT_THAT(enc.out, HasSubstr("members scanned 1 unscanned 1 first 0x8004022A DECERR_CHILD_DECRYPT"));

  RunResult clean = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/clean.zip", kDir + "/deep4.zip"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_THAT(clean.out, HasSubstr(kDir + "/clean.zip: clean"));
  EXPECT_THAT(clean.out, HasSubstr(kDir + "/deep4.zip: clean"));

  // Only members that could not be read: exit 3.
  decomptest::ShellOk("cd " + kWork + " && zip -q -P pw " + kDir + "/locked.zip secret.txt");
  RunResult locked = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/locked.zip"});
  EXPECT_EQ(locked.status, 3) << locked.out << locked.err;

  // Without -z nothing inside a container is looked at.
  RunResult flat = testkit::Run({ProgramPath("vetool"), "scan", kDir + "/deflated.zip"});
  EXPECT_EQ(flat.status, 0) << flat.out;
}

// vetool clean on containers: an infected member is repaired, or deleted
// when that is how it is cleaned (the test virus), as the daemon's callback
// asks; the ZIP engine rebuilds the archive around it and the rebuilt
// archive replaces the file (mode kept); the other members stay as they
// were and a second look finds nothing.
TEST_F(ContainerScan, VetoolCleanRebuildsTheContainer) {
  MakeArchives(kDir);
  if (HasFatalFailure()) return;
  // A second set with a signature that is repaired in place (zeroed).
  const std::string marker = "KORVALIS-REPAIRABLE-MARKER";
  std::string hex;
  for (unsigned char ch : marker) {
    char two[3];
    snprintf(two, sizeof two, "%02x", ch);
    hex += two;
  }
  WriteFile(kWork + "/repair.list", "9001 Test.Repairable 1 file,repair " + hex + "\n");
  RunResult made = testkit::Run({ProgramPath("mkdefs"), "--eicar", "--list", kWork + "/repair.list", "--date", "20240130",
                                 "--revision", "2", kDefs + "/20240130.002"});
  ASSERT_EQ(made.status, 0) << made.err;
  WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.002\n", 0660);
  WriteFile(kWork + "/fix.txt", "before " + marker + " after\n");
  decomptest::ShellOk("cd " + kWork + " && zip -q -9 " + kDir + "/fix.zip readme.txt fix.txt");

  struct Case {
    const char* name;
    const char* member;  // the infected member
    bool repaired;       // repaired in place, else deleted
  } cases[] = {{"deflated.zip", "eicar.com", false}, {"stored.zip", "eicar.com", false}, {"fix.zip", "fix.txt", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string zip = kDir + "/" + k.name;
    decomptest::ShellOk("chmod 0640 " + zip);
    RunResult r = testkit::Run({ProgramPath("vetool"), "clean", zip});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(zip + ">>" + k.member + ": "));
    EXPECT_THAT(r.out, HasSubstr(zip + ": cleaned"));
    decomptest::ShellOk("unzip -tqq " + zip);
    EXPECT_EQ(testkit::Run({"unzip", "-p", zip, "readme.txt"}).out, "nothing to see\n");
    RunResult member = testkit::Run({"unzip", "-p", zip, k.member});
    if (k.repaired) {
      EXPECT_EQ(member.out, "before " + std::string(marker.size(), '\0') + " after\n");
    } else {
      EXPECT_NE(member.status, 0) << "the member is gone";
      EXPECT_EQ(testkit::Run({"sh", "-c", "unzip -Z1 " + zip}).out, "readme.txt\n");
    }
    struct stat st {};
    ASSERT_EQ(stat(zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    RunResult again = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", zip});
    EXPECT_EQ(again.status, 0) << again.out;
  }
  // A container the engine cannot rebuild (a gzip member) is left as it
  // was, and said so.
  const std::string gz = kDir + "/e.gz";
  const std::string before = ReadFile(gz);
  RunResult r = testkit::Run({ProgramPath("vetool"), "clean", gz});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(gz + ": not cleaned"));
  EXPECT_EQ(ReadFile(gz), before);
}

TEST_F(ContainerScan, BombsAreReportedAndLeaveNothingBehind) {
  decomptest::ShellOk("python3 " + MkZip() + " zeros " + kDir + "/zeros.zip " + std::to_string(1ll << 30));
  decomptest::ShellOk("python3 " + MkZip() + " overlap " + kDir + "/overlap.zip 200 20000000");
  decomptest::ShellOk("python3 " + MkZip() + " nested " + kDir + "/nested.zip 16 5 payload");
  RunResult zeros = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/zeros.zip"}, "",
                                 std::chrono::seconds(120));
  EXPECT_EQ(zeros.status, 0) << zeros.out << zeros.err;
  // A scan's walk has no budget by default, and the shipped options test
  // no ratio: the gigabyte of zeros (some 230 times the file's size, below
  // the bomb multiple) is walked.
  EXPECT_THAT(zeros.out, HasSubstr("members scanned 1 unscanned 0"));
  RunResult overlap = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/overlap.zip"});
  EXPECT_EQ(overlap.status, 3) << overlap.out;
  EXPECT_THAT(overlap.out, HasSubstr("members scanned 1 unscanned 199 first 0x80040223"));
  RunResult nested = testkit::Run({ProgramPath("vetool"), "scan", "-z", "5", kDir + "/nested.zip"}, "",
                         std::chrono::seconds(120));
  EXPECT_EQ(nested.status, 0) << nested.out;
  // 16 + 256 + 4096 members: depth 3 at most.
  EXPECT_THAT(nested.out, HasSubstr("members scanned 4368 unscanned 0"));
  EXPECT_EQ(FilesLeftInWorkDirectories(), "0\n");
}

// Damaged and refused members of the gzip family end with their code in the
// summary and leave the decomposer's directory empty; a pack file is no
// member of the family and is scanned as it is.
TEST_F(ContainerScan, GzipFamilyDamageEndsCleanly) {
  MakeDirs(kWork, 0700);
  WriteFile(kWork + "/eicar.com", kEicar + "\n" + std::string(100000, 'x'));
  decomptest::ShellOk("python3 " + MkGz() + " bad " + kDir);
  struct Row {
    std::string file, summary;
  } rows[] = {
      {"flags20.gz", "first 0x80040228"}, {"method7.gz", "first 0x80040228"},
      {"code300.Z", "first 0x80040228"},  {"count25.lzh", "first 0x80040228"},
  };
  for (const Row& row : rows) {
    RunResult r = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/" + row.file});
    EXPECT_EQ(r.status, 3) << row.file << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(row.summary)) << row.file;
  }
  // The identification engine types a compress head only with a code
  // width of 9 to 16 bits, so heads of 8 and 17 bits stay unclaimed too.
  for (const char* file : {"pack.z", "b8.Z", "b17.Z"}) {
    RunResult r = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/" + file});
    EXPECT_EQ(r.status, 0) << file << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(kDir + "/" + file + ": clean"));
  }
  // A cut gzip file gives what it decoded: the test file at its start.
  decomptest::ShellOk("gzip -c " + kWork + "/eicar.com | head -c 200 > " + kDir + "/cut.gz");
  RunResult cut = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/cut.gz"});
  EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
  EXPECT_THAT(cut.out, HasSubstr("EICAR-Test-File"));
  // A GiB of zeros, as gzip and as compress, inflates past the bomb
  // multiple of a scan's walk: the walk ends at the bound (64 MiB), the
  // file not walked.
  decomptest::ShellOk("head -c 1073741824 /dev/zero | gzip -9 > " + kDir + "/zeros.gz");
  decomptest::ShellOk("head -c 1073741824 /dev/zero | compress -c > " + kDir + "/zeros.Z");
  for (const char* file : {"zeros.gz", "zeros.Z"}) {
    RunResult r = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/" + file}, "",
                               std::chrono::seconds(120));
    EXPECT_EQ(r.status, 2) << file << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("0x80040235 DECERR_WALK_BOMB")) << file;
  }
  EXPECT_EQ(FilesLeftInWorkDirectories(), "0\n");
}

TEST_F(ContainerScan, OnAccessDeniesInfectedZipsAndOpensCleanOnes) {
  std::vector<std::string> infected = MakeArchives(kDir);
  std::vector<GzipCase> family = MakeGzipFamily(kDir);
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectDenied(kDir, infected, scanning);
  for (const GzipCase& c : family) {
    RunResult denied = testkit::Run({"cat", kDir + "/" + c.file});
    EXPECT_EQ(denied.status, 1) << c.file << scanning.Output();
    EXPECT_THAT(denied.err, HasSubstr("Operation not permitted")) << c.file;
  }
  decomptest::ExpectOpens(kDir, {"clean.zip", "deep4.zip", "clean.gz", "clean.Z", "clean.tgz"});
  ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kDir + "/deep3.zip") != std::string::npos; })) << DailyLog();
  decomptest::ExpectMemberLogged(kDir, infected, "eicar.com");
  for (const GzipCase& c : family) {
    ASSERT_TRUE(WaitUntil([&] {
      for (const std::string& line : DailyLogLines(kDir + "/" + c.file)) {
        // The member is named past the container's own path.
        const size_t at = line.find(kDir + "/" + c.file);
        if (line.find(c.member, at + kDir.size() + 1 + c.file.size()) != std::string::npos) return true;
      }
      return false;
    })) << c.file << "\n" << DailyLog();
  }
}

// On access the engine's working directory is made sure of before each
// container: removed between two accesses, it is made again, and a member
// too large to be kept in memory (written there) is still found.
TEST_F(ContainerScan, OnAccessTheWorkingDirectoryRemovedIsMadeAgain) {
  MakeDirs(kWork, 0700);
  WriteFile(kWork + "/big.com", kEicar + std::string(2 << 20, 'x'));
  decomptest::ShellOk("cd " + kWork + " && zip -q " + kDir + "/first.zip big.com && cp " + kDir + "/first.zip " + kDir +
                      "/second.zip");
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectDenied(kDir, {"first.zip"}, scanning);
  decomptest::ShellOk("ls -d /var/lib/korvalis/engine-*/I2_MERV.TMP/dec && rm -rf /var/lib/korvalis/engine-*/I2_MERV.TMP");
  decomptest::ExpectDenied(kDir, {"second.zip"}, scanning);
  ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kDir + "/second.zip") != std::string::npos; })) << DailyLog();
  decomptest::ExpectMemberLogged(kDir, {"first.zip", "second.zip"}, "big.com");
}

}  // namespace
}  // namespace containerscan_e2e
