// The OLE2 engine through dectool over compound files that tests/mkole.py
// writes: every stream a child equal to what gsf reads, the stream
// handlers (inflated streams, OLE1 packages, Word picture files, encrypted
// documents), and hostile files that end with a clear code, quickly and
// without leftovers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kSource = KOR_DECOMPOSER_SOURCE;
const std::string kCfg = kSource + "/dec3.cfg";
const std::string kMkole = kSource + "/engines/ole2/tests/mkole.py";

std::string MakeOleE(const testkit::ScratchDir& dir, const std::string& kind) {
  std::string out = dir / (kind + ".ole");
  auto r = testkit::Run({"/usr/bin/python3", kMkole, kind, out}, "", std::chrono::seconds(300));
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

std::string ReadE(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Extracted {
  testkit::RunResult run;
  std::map<std::string, std::string> children;
  double seconds = 0;
};

Extracted ExtractE(const testkit::ScratchDir& dir, const std::string& file, std::vector<std::string> options = {}) {
  std::string out = dir / "out";
  testkit::Run({"rm", "-rf", out});
  std::vector<std::string> args{testkit::ProgramPath("dectool"), "extract", "--cfg", kCfg};
  // The product takes every stream out; these tests take only OLE1 packages
  // unless they say otherwise.
  if (std::none_of(options.begin(), options.end(), [](const std::string& o) { return o.rfind("1003=", 0) == 0; }))
    args.insert(args.end(), {"--opt", "1003=1"});
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-o", out, file});
  Extracted e;
  auto start = std::chrono::steady_clock::now();
  e.run = testkit::Run(args, "", std::chrono::seconds(120));
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(e.run.out.find("memory files left 0, temporary files left 0"), std::string::npos) << e.run.out;
  auto listing = testkit::Run({"find", out, "-type", "f", "-printf", "%f\\n"});
  std::istringstream names(listing.out);
  for (std::string name; std::getline(names, name);) e.children[name] = ReadE(out + "/" + name);
  return e;
}

const std::vector<std::string> kAllStreams{"--opt", "1003=0"};

std::string GsfCatE(const std::string& file, const std::string& path) {
  auto r = testkit::Run({"gsf", "cat", file, path}, "", std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

bool HaveGsfE() { return testkit::Run({"sh", "-c", "command -v gsf"}).status == 0; }

TEST(Ole2Engine, EveryStreamIsAChildEqualToGsf) {
  if (!HaveGsfE()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
  testkit::ScratchDir dir;
  for (const char* kind : {"v3", "v4", "gaps", "long", "bigfat", "many"}) {
    SCOPED_TRACE(kind);
    std::string file = MakeOleE(dir, kind);
    Extracted e = ExtractE(dir, file, kAllStreams);
    ASSERT_EQ(e.run.status, 0) << e.run.out << e.run.err;
    std::ifstream manifest(file + ".manifest");
    size_t streams = 0;
    for (std::string line; std::getline(manifest, line); ++streams) {
      std::string path = line.substr(0, line.find('\t'));
      std::string base = path.substr(path.find_last_of('/') + 1);
      ASSERT_TRUE(e.children.count(base)) << path;
      // Every stream of the small layouts, a sample of the 5,000.
      if (std::string(kind) != "many" || streams % 500 == 0) {
        EXPECT_EQ(e.children[base], GsfCatE(file, path)) << path;
      }
    }
    EXPECT_EQ(e.children.size(), streams);
  }
}

TEST(Ole2Engine, StreamHandlers) {
  testkit::ScratchDir dir;
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  struct Case {
    const char* kind;
    std::map<std::string, std::string> children;  // name -> content ("*" any)
    const char* error;                             // a child error the output names, or ""
  } cases[] = {
      {"zlib5", {{"Zipped", "hello"}}, ""},
      {"zlibeicar", {{"Zipped", eicar}}, ""},
      {"native", {{"dropped.com", eicar}}, ""},
      {"native4096", {{"_Ole10Native", "*"}}, ""},
      {"data", {{"one.bin", "first payload"}, {"two.bin", "second payload!"}, {"Data", "*"}}, ""},
      {"datawrap", {{"one.bin", "first payload"}, {"Data", "*"}}, ""},
      {"word11", {{"WordDocument", std::string(10, '\0') + "\x01"}}, ""},
      {"word-enc", {}, "WordDocument child error 0x8004022a"},
      {"workbook-enc", {}, "Workbook child error 0x8004022a"},
      {"curuser-enc", {}, "Current User child error 0x8004022a"},
      {"encpkg", {}, "EncryptedPackage child error 0x8004022a"},
      {"nativeup", {{"x", "up"}}, ""},
      {"nativeabs", {{"etc_x", "abs"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string file = MakeOleE(dir, c.kind);
    Extracted e = ExtractE(dir, file, kAllStreams);
    EXPECT_EQ(e.children.size(), c.children.size()) << e.run.out;
    for (const auto& [name, content] : c.children) {
      ASSERT_TRUE(e.children.count(name)) << name << "\n" << e.run.out;
      if (content != "*") {
        EXPECT_EQ(e.children[name], content) << name;
      }
    }
    if (c.error[0]) {
      EXPECT_NE(e.run.out.find(c.error), std::string::npos) << e.run.out;
    }
  }
  // A size-prefixed stream that is not zlib after all is copied as it is;
  // so is one whose fourth byte is not 0.
  for (const char* kind : {"zlibbad", "zlibbyte3"}) {
    std::string file = MakeOleE(dir, kind);
    Extracted e = ExtractE(dir, file, kAllStreams);
    ASSERT_TRUE(e.children.count("Zipped")) << e.run.out;
    EXPECT_EQ(e.children["Zipped"], GsfCatE(file, "Zipped"));
  }
}

TEST(Ole2Engine, OptionsAndLimits) {
  testkit::ScratchDir dir;
  // Option 1003 takes only OLE1 packages out of compound files.
  Extracted plain = ExtractE(dir, MakeOleE(dir, "v3"));
  EXPECT_TRUE(plain.children.empty()) << plain.run.out;
  Extracted native = ExtractE(dir, MakeOleE(dir, "native"));
  EXPECT_EQ(native.children.size(), 1u) << native.run.out;

  // Inflated bytes count against the size limit.
  Extracted bomb = ExtractE(dir, MakeOleE(dir, "zlibbomb"), {"--opt", "1003=0", "--max-extract", "1000000"});
  EXPECT_TRUE(bomb.children.empty());
  EXPECT_NE(bomb.run.out.find("Zipped child error 0x8004022e"), std::string::npos) << bomb.run.out;

  // A stream of exactly the limit passes, one byte more does not.
  std::string v3 = MakeOleE(dir, "v3");
  Extracted at = ExtractE(dir, v3, {"--opt", "1003=0", "--max-extract", "70000"});
  EXPECT_TRUE(at.children.count("Big"));
  Extracted below = ExtractE(dir, v3, {"--opt", "1003=0", "--max-extract", "69999"});
  EXPECT_FALSE(below.children.count("Big"));
  EXPECT_NE(below.run.out.find("Big child error 0x8004022e"), std::string::npos) << below.run.out;
}

// Embedded objects of a presentation: one child per object, in list order,
// each a compound file of its own (inflated when it was compressed).
TEST(Ole2Engine, PowerPointObjects) {
  if (!HaveGsfE()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
  testkit::ScratchDir dir;
  Extracted three = ExtractE(dir, MakeOleE(dir, "ppt3"));
  ASSERT_EQ(three.children.size(), 3u) << three.run.out;
  for (const auto& [name, content] : three.children) {
    EXPECT_EQ(name.rfind("PowerPoint Document", 0), 0u);
    std::string path = dir / "object.ole";
    testkit::WriteFile(path, content);
    EXPECT_EQ(GsfCatE(path, "Contents").size(), 300u) << name;
  }
  Extracted linked = ExtractE(dir, MakeOleE(dir, "pptlinked"));
  EXPECT_EQ(linked.children.size(), 1u) << linked.run.out;

  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  Extracted infected = ExtractE(dir, MakeOleE(dir, "ppteicar"));
  ASSERT_EQ(infected.children.size(), 1u) << infected.run.out;
  std::string path = dir / "infected.ole";
  testkit::WriteFile(path, infected.children.begin()->second);
  EXPECT_EQ(GsfCatE(path, "Payload"), eicar);

  // A small object that inflates far beyond the limit stops at the limit.
  Extracted bomb = ExtractE(dir, MakeOleE(dir, "pptbomb"), {"--max-extract", "1000000"});
  EXPECT_TRUE(bomb.children.empty());
  EXPECT_NE(bomb.run.out.find("PowerPoint Document child error 0x8004022e"), std::string::npos) << bomb.run.out;
  EXPECT_LT(bomb.seconds, 2.0);
}

// Hostile files: each ends with the code given (0: the walk succeeds with
// what could be read) within two seconds, leaving nothing behind.
TEST(Ole2Engine, HostileFilesEndCleanly) {
  testkit::ScratchDir dir;
  struct Case {
    const char* kind;
    const char* result;
  } cases[] = {
      {"h-fatself", "result 0 "},          {"h-fatback", "result 0 "},
      {"h-fatspecial", "result 0 "},       {"h-fatpastend", "result 0 "},
      {"h-shortdifat", "result 0 "},       {"h-dirloop", "result 0x8004021e"},
      {"h-siblingcycle", "result 0 "},     {"h-secondroot", "result 0x8004021e"},
      {"h-entries", "result 0x8004021e"},  {"pptloop", "result 0 "},
      {"pptoverrun", "result 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Extracted e = ExtractE(dir, MakeOleE(dir, c.kind), kAllStreams);
    EXPECT_NE(e.run.out.find(c.result), std::string::npos) << e.run.out;
    EXPECT_LT(e.seconds, 2.0);
  }
}

}  // namespace
