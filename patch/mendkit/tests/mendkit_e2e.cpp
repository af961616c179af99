// libmendkit as the definitions utilities load it, driven through mdtool:
// patch directories written by mdwrite with every engine (direct and hub
// deltas) rebuild set B from set A; hostile scripts are refused with their
// detailed result and leave the sets as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>

#include "src/cx_util/moduletrust.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace fs = std::filesystem;

namespace {

// Copies the three libraries of the build into the directory cx::Util reports for the product.
// Each test calls it first; overwrite_existing lets a copy left by an earlier test be replaced
// instead of raising an exception.
void Install() {
  std::string dir = cx::Util::ProductLibraryDirectory();
  testkit::MakeDirs(dir, 0755);
  for (const char* lib : {"libfoundry.so", "libKorDltCl.so", "libmendkit.so"}) {
    fs::copy_file(std::string(KOR_LIB_DIR) + "/" + lib, dir + "/" + lib, fs::copy_options::overwrite_existing);
    chmod((dir + "/" + lib).c_str(), 0755);
  }
}

std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // About one byte in seven takes any value and the rest are letters from a to d, so the data has
  // repeats without being uniform. The same seed gives the same bytes on each run.
  for (char& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return s;
}

std::string Changed(std::string s, unsigned seed) {
  std::mt19937 rng(seed);
  // Overwrites single bytes at steps of 500 to 3499, starting at index 0. The 30 bytes inserted
  // below shift the whole second half, so 20000 bytes become 20030 and an engine has to match data
  // that moved.
  for (size_t i = 0; i < s.size(); i += 500 + rng() % 3000) s[i] = static_cast<char>(rng());
  s.insert(s.size() / 2, "inserted bytes of the next set");
  return s;
}

// Keyed by bare file name, so one == between two maps compares names and contents together,
// whatever order the directory lists them in.
std::map<std::string, std::string> Read(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename()] = testkit::ReadFile(e.path());
  return files;
}

void Write(const std::string& dir, const std::map<std::string, std::string>& files) {
  testkit::MakeDirs(dir, 0755);
  for (const auto& [name, bytes] : files) testkit::WriteFile(dir + "/" + name, bytes);
}

struct Sets {
  std::map<std::string, std::string> a, b;
  Sets() {
    a = {{"virus.dat", Random(300000, 1)}, {"names.txt", Random(20000, 2)}, {"keep.bin", Random(5000, 3)},
         {"gone.txt", "removed in B"}, {"marker", Random(3000, 4)}, {"small.dat", "tiny"}};
    // B starts as a copy of A and then gets each kind of change: a file removed, three edited in
    // place, one replaced by longer text, one added, and keep.bin left as it was. The fixed seeds
    // give each test the same two sets.
    b = a;
    b.erase("gone.txt");
    b["virus.dat"] = Changed(a["virus.dat"], 5);
    b["names.txt"] = Changed(a["names.txt"], 6);
    b["marker"] = Changed(a["marker"], 7);
    b["small.dat"] = "tiny and longer";
    b["new.txt"] = "a new file";
  }
};

bool Have(const char* program) {
  return testkit::Run({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

testkit::RunResult Apply(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testkit::ProgramPath("mdtool"), "apply"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv);
}

TEST(Mendkit, EveryEngineBuildsTheNextSet) {
  if (!Have("xdelta3") || !Have("bsdiff")) GTEST_SKIP() << "xdelta3 or bsdiff is not installed";
  Install();
  Sets sets;
  for (const char* engine : {"korpatch", "xdelta", "bsdiff", "mixed"}) {
    for (bool hub : {false, true}) {
      SCOPED_TRACE(std::string(engine) + (hub ? " through the hub" : " direct"));
      testkit::ScratchDir dir;
      Write(dir / "A", sets.a);
      Write(dir / "B", sets.b);
      Write(dir / "src", sets.a);
      testkit::MakeDirs(dir / "dest");
      testkit::MakeDirs(dir / "tmp", 0700);
      std::vector<std::string> w = {testkit::ProgramPath("mdwrite"), "--engine", engine};
      if (hub) w.push_back("--hub");
      for (const char* p : {"A", "B", "pkg"}) w.push_back(dir / p);
      auto r = testkit::Run(w);
      ASSERT_EQ(r.status, 0) << r.err;
      r = Apply({dir / "pkg", dir / "src", dir / "dest", dir / "tmp"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Read(dir / "dest") == sets.b);
      // A hub package brings the source directory itself up to B as well as filling the
      // destination; a direct one leaves the source at A.
      EXPECT_TRUE(Read(dir / "src") == (hub ? sets.b : sets.a));
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
      // Progress is reported, never 100 (completion is the return).
      EXPECT_NE(r.out.find("progress "), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("progress 100"), std::string::npos) << r.out;
    }
  }
}

TEST(Mendkit, HostileScriptsAreRefused) {
  if (!Have("xdelta3")) GTEST_SKIP() << "xdelta3 is not installed";
  Install();
  Sets sets;
  testkit::ScratchDir base;
  Write(base / "A", sets.a);
  Write(base / "B", sets.b);
  ASSERT_EQ(testkit::Run({testkit::ProgramPath("mdwrite"), "--engine", "xdelta", base / "A", base / "B", base / "x"})
                .status,
            0);
  std::string curXdelta = testkit::ReadFile(base / "x/cur.scr");
  std::string crcLine;
  {
    // The P record of virus.dat with its CRC one off.
    size_t at = curXdelta.find("P R virus.xd dat ");
    ASSERT_NE(at, std::string::npos) << curXdelta;
    size_t end = curXdelta.find('\n', at);
    // 17 is the length of "P R virus.xd dat ", so the substring runs from the first digit or minus
    // sign of the CRC to the end of its line. Adding one gives a well-formed record that cannot
    // match the rebuilt file.
    long crc = std::stol(curXdelta.substr(at + 17, end - at - 17));
    crcLine = "P R virus.xd dat " + std::to_string(crc + 1);
  }
  const std::string engine35 = "version: 3.5\ndeltaengine: evil ";
  // result is the number mdtool prints after "detailed result". An empty script or hubScript means
  // that file is not written, so the case with both empty tests a package without any script.
  struct Case {
    const char* name;
    std::string script;  // cur.scr; empty: none
    std::string hubScript;
    int result;
  } const cases[] = {
      {"name ../x", "S R ../x 0\n", "", 32},
      {"name a/b", "S R a/b 0\n", "", 32},
      {"library /run/evil.so", engine35 + "/run/evil.so {254E0850-227A-4430-9EFE-B15B3149F278}\nP evil R virus.xd dat 0\n", "", 32},
      {"library absent from the directory",
       engine35 + "libevil.so {254E0850-227A-4430-9EFE-B15B3149F278}\nP evil R virus.xd dat 0\n", "", 32},
      {"CRC off by one", "xdelta\n" + crcLine + "\n", "", 37},
      {"CRC off by one in the hub", "", "xdelta\n" + crcLine + "\n", 37},
      {"no script", "", "", 57},
      {"unknown requirement", "S X keep.bin 0\n", "", 32},
      {"unknown version", "version: 4.0\nS R keep.bin 0\n", "", 32},
      {"missing CRC", "S R keep.bin", "", 42},
      {"source CRC differs", "S R keep.bin 12345\n", "", 56},
      {"extension makes a path", "P R virus.xd ../x 0\n", "", 32},
  };
  testkit::WriteFile("/run/evil.so", "not a library");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScratchDir dir;
    Write(dir / "src", sets.a);
    testkit::MakeDirs(dir / "dest");
    testkit::MakeDirs(dir / "tmp", 0700);
    testkit::MakeDirs(dir / "pkg");
    // virus.xd is the genuine patch, so a refusal has to come from the script.
    fs::copy_file(base / "x/virus.xd", dir / "pkg/virus.xd");
    if (!c.script.empty()) testkit::WriteFile(dir / "pkg/cur.scr", c.script);
    if (!c.hubScript.empty()) testkit::WriteFile(dir / "pkg/hub.scr", c.hubScript);
    auto r = Apply({dir / "pkg", dir / "src", dir / "dest", dir / "tmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("detailed result " + std::to_string(c.result)), std::string::npos) << r.err;
    // The source is compared in full because the hub case works on it directly: its CRC mismatch
    // must leave virus.dat as it was.
    EXPECT_TRUE(Read(dir / "src") == sets.a);
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  }
}

TEST(Mendkit, PatchFilesAreNeverFollowedThroughLinks) {
  Install();
  testkit::ScratchDir dir;
  Sets sets;
  Write(dir / "src", sets.a);
  testkit::MakeDirs(dir / "dest");
  testkit::MakeDirs(dir / "tmp", 0700);
  testkit::MakeDirs(dir / "pkg");
  testkit::WriteFile(dir / "real.scr", "S R keep.bin 0\n");
  fs::create_symlink(dir / "real.scr", dir / "pkg/cur.scr");
  auto r = Apply({dir / "pkg", dir / "src", dir / "dest", dir / "tmp"});
  EXPECT_EQ(r.status, 1);
  // The linked script is well formed but carries CRC 0 for keep.bin. A wrong source CRC gives 56
  // in the table above, so 32 shows that the link was refused rather than read and run.
  EXPECT_NE(r.err.find("detailed result 32"), std::string::npos) << r.err;
}

TEST(Mendkit, KorpatchThroughMdtool) {
  Install();
  testkit::ScratchDir dir;
  testkit::MakeDirs(dir / "src");
  testkit::MakeDirs(dir / "out");
  testkit::WriteFile(dir / "src/t.dat", "0123456789");
  testkit::WriteFile(dir / "good", "name t.dat\nflags 2\nhex 43 61 62 63\n");
  // In the good listing 43 is followed by three bytes, the letters abc. Here 45 has just two bytes
  // after it, so the stream ends early.
  testkit::WriteFile(dir / "literal", "name t.dat\nflags 2\nhex 45 61 62\n");
  auto crc = testkit::Run({testkit::ProgramPath("mdtool"), "crc", dir / "src/t.dat"});
  ASSERT_EQ(crc.status, 0);
  // The length of 10 and the CRC fit t.dat, so the refusal must come from the copy in the stream
  // and not from a header that names another source. The listing takes the CRC unsigned while
  // mdtool prints it signed, hence the cast.
  testkit::WriteFile(dir / "copy", "name t.dat\nsrclen 10\ncrc " + std::to_string(static_cast<uint32_t>(std::stol(crc.out))) +
                                       "\nhex 05 88\n");
  for (const char* name : {"good", "literal", "copy"}) {
    ASSERT_EQ(testkit::Run({testkit::ProgramPath("mdwrite"), "--listing", dir / name, dir / (std::string(name) + ".kp")})
                  .status,
              0);
  }
  auto r = testkit::Run({testkit::ProgramPath("mdtool"), "korpatch", dir / "good.kp", dir / "src", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::ReadFile(dir / "out/t.dat"), "abc");
  // Both refusals must leave the abc that good.kp wrote, which shows that a failing patch neither
  // truncates nor replaces an existing output.
  for (const char* name : {"literal.kp", "copy.kp"}) {
    r = testkit::Run({testkit::ProgramPath("mdtool"), "korpatch", dir / name, dir / "src", dir / "out"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find("result 53"), std::string::npos) << r.err;
    EXPECT_EQ(testkit::ReadFile(dir / "out/t.dat"), "abc");
  }
  // mdtool prints the inverted CRC-32 as a signed number: abc has 0x352441C2, whose complement
  // 0xCADBBE3D prints as -891568579.
  EXPECT_EQ(testkit::Run({testkit::ProgramPath("mdtool"), "crc", dir / "out/t.dat"}).out,
            std::to_string(static_cast<int32_t>(~0x352441C2u)) + "\n");
}

}  // namespace
