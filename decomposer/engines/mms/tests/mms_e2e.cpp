// Engine 50 through dectool on messages written by mkmms.py: parts in
// message order under their Content-Location names, the header checks that
// refuse a message (which of them claim and mark it: mms_test), the size limit at the part's declared length,
// and parts whose lengths leave the message.
#include <gtest/gtest.h>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

// Every message in these tests comes from this one generator, whose first argument picks the kind
// of message and whose second names the file to write.
const std::string kMkmms = kSource + "/engines/mms/tests/mkmms.py";

class Mms : public ::testing::Test {
 protected:
  // The names in args are relative because the script is started with the scratch directory. An
  // ASSERT in a helper leaves only the helper, so after a failed Make the test body still goes on
  // to its own checks.
  void Make(const std::string& args) {
    ASSERT_EQ(Shell("python3 " + kMkmms + " " + args, dir.path()).status, 0) << args;
  }
  // Both output streams are joined so that a search finds its text in either. The exit status is
  // dropped, so a failed run shows up only as missing text.
  std::string Run(const std::vector<std::string>& args) {
    auto r = Dectool(args);
    return r.out + r.err;
  }
  testkit::ScratchDir dir;
};

TEST_F(Mms, PartsInOrderWithTheirNamesAndExtensions) {
  // Random bytes make the image a binary payload that must survive unchanged, while the text is
  // fixed so that it can be compared with a literal below.
  ASSERT_EQ(Shell("head -c 5000 /dev/urandom > a.jpg; printf 'some text\\n' > b.txt", dir.path()).status, 0);
  Make("mixed m.mms a.jpg=a.jpg b.txt=b.txt");
  Make("related r.mms a.jpg=a.jpg b.txt=b.txt");
  for (const std::string f : {"m.mms", "r.mms"}) {
    const std::string trace = Run({"trace", dir / f});
    // The name searches start at the first child event, so a name printed earlier in the trace
    // cannot satisfy them.
    const size_t a = trace.find("OnChildFound");
    ASSERT_NE(a, std::string::npos) << trace;
    EXPECT_NE(trace.find("a.jpg", a), std::string::npos) << trace;
    EXPECT_LT(trace.find("a.jpg", a), trace.find("b.txt", a)) << trace;
    EXPECT_NE(trace.find("name=a.jpg item=0 charset=130"), std::string::npos) << trace;
    // The children's files carry the parts' extensions.
    EXPECT_NE(trace.find(".jpg wb -> ok"), std::string::npos) << trace;
    EXPECT_NE(trace.find(".txt wb -> ok"), std::string::npos) << trace;
    // Each message gets its own output directory, out-m.mms and out-r.mms, so the files of one
    // cannot stand in for the other's.
    auto r = Dectool({"extract", "-o", dir / ("out-" + f), dir / f});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadAll(dir / ("out-" + f + "/a.jpg")), ReadAll(dir / "a.jpg")) << f;
    EXPECT_EQ(ReadAll(dir / ("out-" + f + "/b.txt")), "some text\n") << f;
  }
  // Parts are numbered from 0, so with 255 of them the last is p254; finding it shows that the
  // walk reached the end of the list.
  Make("many many.mms 255");
  const std::string many = Run({"walk", dir / "many.mms"});
  EXPECT_NE(many.find("depth=1 name=p254.txt"), std::string::npos) << many;
  EXPECT_NE(many.find("result 0 action 0"), std::string::npos) << many;
  Make("qname q.mms");
  EXPECT_NE(Run({"walk", dir / "q.mms"}).find("depth=1 name=AB engine="), std::string::npos);
}

TEST_F(Mms, HeaderChecksClaimRefuseOrMark) {
  // The kind serves as the file name too, which is why the file column below can be joined to the
  // directory directly.
  for (const char* kind : {"empty", "related1", "notification", "textplain", "noloc"}) Make(std::string(kind) + " " + kind);
  struct Row {
    std::string file, engine, result;
  } rows[] = {
      {"empty", "CMMSEngine", "result 0 action 0"},
      {"related1", "-", "result 0x80040223"},
      {"notification", "-", "result 0x80040223"},
      {"noloc", "-", "result 0x80040223"},
      {"textplain", "-", "result 0x80040222"},
  };
  for (const Row& row : rows) {
    const std::string out = Run({"walk", dir / row.file});
    // Type 50 is expected in every row, even where the engine column is "-" because no engine is
    // named for the message.
    EXPECT_NE(out.find("engine=" + row.engine + " type=50"), std::string::npos) << row.file << out;
    EXPECT_NE(out.find(row.result), std::string::npos) << row.file << out;
    // No row may produce a child, not even the empty message that is accepted with result 0.
    EXPECT_EQ(out.find("depth=1"), std::string::npos) << row.file << out;
  }
}

TEST_F(Mms, SizeLimitAndPartsLeavingTheMessage) {
  // The two sizes sit on either side of the limit: with 100 allowed, the 100-byte part p0 comes
  // out and the 101-byte part p1 gets the child error.
  Make("sized s.mms 100 101");
  const std::string out = Run({"walk", "--max-extract", "100", dir / "s.mms"});
  EXPECT_NE(out.find("depth=1 name=p0.bin engine="), std::string::npos) << out;
  EXPECT_NE(out.find("depth=1 name=p1.bin child error 0x8004022e"), std::string::npos) << out;
  // The second part's lengths are refused: the first part stands alone.
  for (const std::string f : {"bigvar", "past"}) {
    Make(f + " " + f);
    const std::string walk = Run({"walk", dir / f});
    EXPECT_NE(walk.find("depth=1 name=ok.txt engine="), std::string::npos) << f << walk;
    EXPECT_EQ(walk.find("depth=1 name=big"), std::string::npos) << f << walk;
    // The space closes the name, so only a part called exactly p would match, not a longer name
    // that begins with p.
    EXPECT_EQ(walk.find("depth=1 name=p "), std::string::npos) << f << walk;
    // A refused second part ends the list without failing the message: the result stays 0 and the
    // first child is kept.
    EXPECT_NE(walk.find("result 0 action 0"), std::string::npos) << f << walk;
    EXPECT_NE(walk.find("temporary files left 0"), std::string::npos) << f << walk;
  }
}

}  // namespace
