// Hostile micro-definitions packages through dutool and the real patch
// library: each is refused with DU_E_APPLY_PATCH and its detailed result;
// the current set stays, no temporary directory is left and every hub file
// holds set A's or set B's bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "patch/delta/tests/bsdiffwriter.h"
#include "patch/delta/tests/vcdiffwriter.h"
#include "testkit/defsets.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace fs = std::filesystem;

namespace {

const std::string kDefs = "/opt/Korvalis/virusdefs";

testkit::RunResult Dutool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testkit::ProgramPath("dutool")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv);
}

std::string Crc(const std::string& path) {
  return testkit::Run({testkit::ProgramPath("mdtool"), "crc", path}).out.substr(0, std::string::npos);
}

std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// SetUp runs before each test and works on the machine itself: /etc, /run and the product's own
// directories. It builds signed sets A and B and installs A, which is the state ExpectRefused
// later compares with.
class HostilePackages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testkit::DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    for (const char* p : {"xdelta3", "bsdiff"})
      if (testkit::Run({"sh", "-c", std::string("command -v ") + p}).status != 0) GTEST_SKIP() << p << " missing";
    if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
      ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
    }
    testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
    // The patch library and what it loads: the product as its packages
    // install it.
    std::string installError;
    ASSERT_TRUE(testkit::InstallProduct(&installError)) << installError;
    setA_ = testkit::DateMonthsAgo(1, 1) + ".001";
    ASSERT_EQ(testkit::MakeSignedDefs("/run/A", testkit::DateMonthsAgo(1, 1), 1).status, 0);
    ASSERT_EQ(testkit::MakeSignedDefs("/run/B", testkit::DateMonthsAgo(1, 2), 1).status, 0);
    auto r = Dutool({"install", "/run/A"});
    ASSERT_EQ(r.out, "DU_S_NEW_DEFS_INSTALLED\n") << r.err;
  }

  // A package of the given engine from A to B, hub deltas.
  static void Package(const std::string& dir, const char* engine) {
    auto r = testkit::Run({testkit::ProgramPath("mdwrite"), "--engine", engine, "--hub", "/run/A", "/run/B", dir});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // hub.scr of one P record for virscan1.dat over the given patch file.
  static void OneRecord(const std::string& dir, const std::string& header, const std::string& patchName,
                        const std::string& patch, const std::string& crc = "") {
    testkit::MakeDirs(dir);
    testkit::WriteFile(dir + "/" + patchName, patch);
    std::string ext = "null";
    // Strips the last suffix: virscan1.dat.xd gives virscan1.dat, the file of B whose CRC is
    // needed. The patch name already holds the full target name, hence the extension null in the
    // record.
    std::string target = patchName.substr(0, patchName.rfind('.'));
    // Records under the bsdiff header name their engine, as in "P bsdiff R virscan1.dat.bd null"
    // and the CRC; the xdelta and KORPATCH ones leave it out.
    std::string engine = header.find("bsdiff") != std::string::npos ? "bsdiff " : "";
    // By default the record carries the correct CRC of B's file, so a refusal comes from the
    // damaged patch and not from the script.
    testkit::WriteFile(dir + "/hub.scr", header + "P " + engine + "R " + patchName + " " + ext + " " +
                                             (crc.empty() ? Trim(Crc("/run/B/" + target)) : crc) + "\n");
  }

  void ExpectRefused(const std::string& dir, unsigned detail, const char* what) {
    auto r = Dutool({"micro", "--library", "libmendkit.so", "--hub-deltas", dir});
    EXPECT_NE(r.out.find("detail " + std::to_string(detail) + "\nDU_E_APPLY_PATCH\n"), std::string::npos)
        << what << "\n" << r.out << r.err;
    EXPECT_EQ(testkit::StoreCurDefs(kDefs), setA_) << what;
    for (const auto& e : fs::directory_iterator(kDefs))
      EXPECT_NE(e.path().filename().string().rfind("tmp", 0), 0u) << what << ": " << e.path();
    // Each hub file is judged alone, because a refused package may have moved some files on to B.
    // Bytes that match neither set would mean a file left half written.
    for (const auto& e : fs::directory_iterator(kDefs + "/binhub")) {
      std::string name = e.path().filename();
      std::string bytes = testkit::ReadFile(e.path());
      bool fromA = fs::exists("/run/A/" + name) && bytes == testkit::ReadFile("/run/A/" + name);
      bool fromB = fs::exists("/run/B/" + name) && bytes == testkit::ReadFile("/run/B/" + name);
      EXPECT_TRUE(fromA || fromB) << what << ": binhub/" << name;
    }
  }

  std::string setA_;
};

TEST_F(HostilePackages, AreRefusedAndChangeNothing) {
  const std::string a = testkit::ReadFile("/run/A/virscan1.dat");
  std::string xd;
  {
    Package("/run/x", "xdelta");
    xd = testkit::ReadFile("/run/x/virscan1.xd");
  }
  std::string flipped = xd;
  // Flipping one bit three bytes from the end leaves the start of the patch intact, so a decoder
  // gets well into it before meeting the damage.
  flipped[flipped.size() - 3] ^= 0x01;
  // Segment size and position add up to a.size() + 1, one byte more than the source holds.
  vcdtest::Window past{1, a.size(), 1, {{vcdtest::Op::Copy, "", 10, 0, 0}}};
  vcdtest::Window huge{0, 0, 0, {}};
  // 3 << 30 is 3221225472, beyond a signed 32-bit length, so the shift is done in int64_t. Only
  // the declared length is huge; the window holds no instructions and the file stays small.
  huge.targetLengthOverride = int64_t{3} << 30;
  std::string bsMax = bstest::Write({{4, 0, 0}}, "abcd", "");
  // A bsdiff header keeps the new size in bytes 24 to 31, low byte first. FF FF FF 7F becomes
  // 2147483647, far more than the four bytes the patch really produces. The explicit length 8
  // keeps the zero bytes in the string.
  bsMax.replace(24, 8, std::string("\xFF\xFF\xFF\x7F\0\0\0\0", 8));
  // A valid patch to cut up: zero differences over the length of A reproduce A, and 20 extra bytes
  // follow.
  std::string bs = bstest::Write({{static_cast<int64_t>(a.size()), 20, 0}}, std::string(a.size(), '\0'),
                                 std::string(20, 'x'));
  auto number = [&](size_t at) {
    int64_t v = 0;
    for (int i = 0; i < 4; ++i) v |= int64_t{static_cast<uint8_t>(bs[at + i])} << (8 * i);
    return v;
  };
  int64_t ctrl = number(8), diff = number(16);
  // After the 32-byte header come the control, diff and extra blocks. With lengths 40, 50 and 30,
  // cutExtra drops the last 15 of 152 bytes, and cutDiff keeps 32 + 40 + 25 = 97.
  std::string cutExtra = bs.substr(0, bs.size() - (bs.size() - 32 - ctrl - diff) / 2);
  std::string cutDiff = bs.substr(0, 32 + ctrl + diff / 2);
  std::string crcA = Trim(Crc("/run/A/virscan1.dat"));
  // Builds a KORPATCH file: a 62-byte header, the 12-character name and the stream. Numbers go in
  // low byte first, and the CRC and length of A are the true ones, so the header fits the source
  // and only the stream is at fault.
  auto kor = [&](const std::string& stream, bool withSource) {
    std::string h(62, '\0');
    std::memcpy(h.data(), "KORPATCH", 8);
    h[8] = 2;
    uint32_t crc = static_cast<uint32_t>(std::stol(crcA));
    uint32_t len = static_cast<uint32_t>(a.size());
    for (int i = 0; i < 4; ++i) {
      h[20 + i] = static_cast<char>(crc >> (8 * i));
      h[24 + i] = withSource ? static_cast<char>(len >> (8 * i)) : 0;
      h[36 + i] = static_cast<char>(stream.size() >> (8 * i));
    }
    h[44] = 12;
    return h + "virscan1.dat" + stream;
  };
  std::string copyPast = kor(std::string("\x10\xFF\xFF\xFF\xFF", 5), true);
  std::string literalPast = kor(std::string("\x7F", 1) + "only a few", true);

  // The two cuts of one bsdiff patch report different details: 114 for the extra block and 113 for
  // the diff block, which the oversized newSize shares.
  struct Case {
    const char* what;
    std::string header, name, patch;
    unsigned detail;
  } const cases[] = {
      {"VCDIFF flipped byte", "xdelta\n", "virscan1.dat.xd", flipped, 105},
      {"VCDIFF copy window past the source", "xdelta\n", "virscan1.dat.xd", vcdtest::Write({past}), 105},
      {"VCDIFF 3 GiB window", "xdelta\n", "virscan1.dat.xd", vcdtest::Write({huge}), 105},
      {"VCDIFF cut mid-window", "xdelta\n", "virscan1.dat.xd", xd.substr(0, xd.size() / 2), 105},
      {"bsdiff newSize 0x7FFFFFFF",
       "version: 3.5\ndeltaengine: bsdiff libKorDltCl.so {58450226-E0CB-4583-B645-4199F373A3C0}\n", "virscan1.dat.bd",
       bsMax, 113},
      {"bsdiff cut in the extra block",
       "version: 3.5\ndeltaengine: bsdiff libKorDltCl.so {58450226-E0CB-4583-B645-4199F373A3C0}\n", "virscan1.dat.bd",
       cutExtra, 114},
      {"bsdiff cut in the diff block",
       "version: 3.5\ndeltaengine: bsdiff libKorDltCl.so {58450226-E0CB-4583-B645-4199F373A3C0}\n", "virscan1.dat.bd",
       cutDiff, 113},
      {"KORPATCH literal past its data", "", "virscan1.dat.kp", literalPast, 53},
      {"KORPATCH copy past the source", "", "virscan1.dat.kp", copyPast, 53},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dir = "/run/case" + std::to_string(n++);
    OneRecord(dir, c.header, c.name, c.patch);
    ExpectRefused(dir, c.detail, c.what);
  }
}

TEST_F(HostilePackages, ScriptsAreRefused) {
  Package("/run/good", "xdelta");
  std::string hub = testkit::ReadFile("/run/good/hub.scr");
  size_t at = hub.find("P R virscan1.xd dat ");
  ASSERT_NE(at, std::string::npos) << hub;
  size_t end = hub.find('\n', at);
  long crc = std::stol(hub.substr(at + 20, end - at - 20));
  // A library whose constructor leaves a marker: it must never be loaded.
  testkit::WriteFile("/run/evil.c", "__attribute__((constructor)) static void f(void) {"
                                    " FILE* f = fopen(\"/run/evil-loaded\", \"w\"); if (f) fclose(f); }\n");
  // The shell puts the include line in front because the source uses fopen. If the compiler fails
  // the test still runs, but then the marker check below has no library that could set it off.
  bool compiled = testkit::Run({"sh", "-c", "printf '#include <stdio.h>\\n' | cat - /run/evil.c > /run/evil2.c && "
                                            "cc -shared -fPIC -o /run/evil.so /run/evil2.c"}).status == 0;
  if (!compiled) std::fprintf(stderr, "no C compiler: /run/evil.so is not a library\n");
  const std::string evil = "version: 3.5\ndeltaengine: evil ";
  struct Case {
    const char* what;
    std::string script;  // hub.scr; empty: none at all
    unsigned detail;
  } const cases[] = {
      {"../x", "S R ../x 0\n", 32},
      {"a/b", "S R a/b 0\n", 32},
      {"library /run/evil.so", evil + "/run/evil.so {254E0850-227A-4430-9EFE-B15B3149F278}\nP evil R virscan1.xd dat 0\n",
       32},
      {"library absent from the directory",
       evil + "evil.so {254E0850-227A-4430-9EFE-B15B3149F278}\nP evil R virscan1.xd dat 0\n", 32},
      {"CRC off by one", "xdelta\nP R virscan1.xd dat " + std::to_string(crc + 1) + "\n", 37},
      {"no script", "", 57},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dir = "/run/s" + std::to_string(n++);
    testkit::MakeDirs(dir);
    fs::copy_file("/run/good/virscan1.xd", dir + "/virscan1.xd");
    if (c.script.empty())
      testkit::WriteFile(dir + "/README", "no script here");
    else
      testkit::WriteFile(dir + "/hub.scr", c.script);
    ExpectRefused(dir, c.detail, c.what);
  }
  // A constructor runs as the library is loaded, so even a load followed by a refusal would leave
  // this file.
  EXPECT_FALSE(fs::exists("/run/evil-loaded"));
}

}  // namespace
