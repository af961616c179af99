// The OLE1 package engine through dectool over objects that
// engines/ole2/tests/mkole.py writes: which class names are taken, the
// data path limits, the size limit, several objects in a row, and paths
// that must not lead outside the output.
#include <gtest/gtest.h>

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
const std::string kEicarOle1 = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string MakeObjectO(const testkit::ScratchDir& dir, const std::string& kind) {
  std::string out = dir / (kind + ".bin");
  // A failed generator is reported but does not stop the caller, which still receives the path.
  auto r = testkit::Run({"/usr/bin/python3", kSource + "/engines/ole2/tests/mkole.py", kind, out});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

std::string ReadO(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ole1Run {
  std::string out;
  std::map<std::string, std::string> children;
};

// Runs one extraction and gathers what it wrote as a map from file name to contents. The output
// directory is removed first, so children of an earlier call are not counted again.
Ole1Run ExtractO(const testkit::ScratchDir& dir, const std::string& file, std::vector<std::string> options = {}) {
  std::string out = dir / "out";
  testkit::Run({"rm", "-rf", out});
  std::vector<std::string> args{testkit::ProgramPath("dectool"), "extract", "--cfg", kCfg};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-o", out, file});
  auto r = testkit::Run(args, "", std::chrono::seconds(60));
  Ole1Run result;
  result.out = r.out;
  // Checked here so that every extraction in these tests, refused objects included, must end with
  // nothing left behind.
  EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r.out;
  // The doubled backslash leaves \n for find itself to expand, giving one bare file name per line
  // for the loop below.
  auto listing = testkit::Run({"find", out, "-type", "f", "-printf", "%f\\n"});
  std::istringstream names(listing.out);
  for (std::string name; std::getline(names, name);) result.children[name] = ReadO(out + "/" + name);
  return result;
}

TEST(Ole1Engine, ClassNamesAndPaths) {
  testkit::ScratchDir dir;
  // The pair ole1-d4095 and ole1-d4096 sits on the engine's path limit of 4095, where one byte
  // more refuses the object. Packager and Pack are refused because the class name must match in
  // full, though in any case.
  struct Case {
    const char* kind;
    bool claimed;
    size_t children;
  } cases[] = {
      {"ole1", true, 1},          {"ole1-PACKAGE", true, 1}, {"ole1-pAcKaGe", true, 1},
      {"ole1-Packager", false, 0}, {"ole1-Pack", false, 0},   {"ole1-d4095", true, 1},
      {"ole1-d4096", false, 0},    {"ole1-empty", true, 1},   {"ole1-noversion", false, 0},
      {"ole1-two", true, 2},       {"ole1-topic", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Ole1Run r = ExtractO(dir, MakeObjectO(dir, c.kind));
    // Compares two truth values, so a kind that should be refused fails if the engine's name turns
    // up at all.
    EXPECT_EQ(r.out.find("engine=COLE1Engine") != std::string::npos, c.claimed) << r.out;
    EXPECT_EQ(r.children.size(), c.children) << r.out;
  }
  Ole1Run eicar = ExtractO(dir, MakeObjectO(dir, "ole1"));
  ASSERT_EQ(eicar.children.size(), 1u);
  EXPECT_EQ(eicar.children.begin()->second, kEicarOle1);
  // The report writes each backslash of the name as \x5c, so the packaged path C:\Temp\dropped.com
  // appears in this form.
  EXPECT_NE(eicar.out.find("name=C:\\x5cTemp\\x5cdropped.com"), std::string::npos) << eicar.out;
  Ole1Run two = ExtractO(dir, MakeObjectO(dir, "ole1-two"));
  // On disk the backslashes of the packaged path have become underscores, so the child is a single
  // file in the output directory. A missing child would read as an empty string here and fail.
  EXPECT_EQ(two.children["C:_Temp_second.txt"], "second");
  EXPECT_EQ(ExtractO(dir, MakeObjectO(dir, "ole1-empty")).children.begin()->second, "");
  EXPECT_EQ(ExtractO(dir, MakeObjectO(dir, "ole1-topic")).children.begin()->second, "named topic");
  // Paths that climb or start at the root name a child, never a place.
  EXPECT_EQ(ExtractO(dir, MakeObjectO(dir, "ole1-up")).children.size(), 1u);
  EXPECT_EQ(ExtractO(dir, MakeObjectO(dir, "ole1-abs")).children.size(), 1u);
  // The scratch directory is the parent of the output directory, so a name that climbed one level
  // would put its file here.
  EXPECT_FALSE(testkit::FileExists(dir / "x"));
  EXPECT_FALSE(testkit::FileExists("/etc/x"));
}

TEST(Ole1Engine, SizeLimitIsTestedBeforeEachPiece) {
  testkit::ScratchDir dir;
  // The limit is compared with the bytes already written before each 32768-byte piece. At 0 and
  // 32768 these are still under 40000, and the second piece completes the 60000 bytes, so the
  // whole child is kept.
  Ole1Run whole = ExtractO(dir, MakeObjectO(dir, "ole1-60000"), {"--max-extract", "40000"});
  ASSERT_EQ(whole.children.size(), 1u) << whole.out;
  EXPECT_EQ(whole.children.begin()->second.size(), 60000u);
  // With 70000 bytes a third piece is needed; by then 65536 bytes are written, which is over
  // 40000. The child ends in an error and its partial file is not kept.
  Ole1Run cut = ExtractO(dir, MakeObjectO(dir, "ole1-70000"), {"--max-extract", "40000"});
  EXPECT_TRUE(cut.children.empty());
  EXPECT_NE(cut.out.find("child error 0x8004022e"), std::string::npos) << cut.out;
}

}  // namespace
