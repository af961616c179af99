// The bzip2 engine's names and decoder loop, and the place-holder engine 1.
#include <gtest/gtest.h>

#include <string>

#include "decomposer/engines/amg/amgengine.h"
#include "decomposer/engines/bzip2/bzip2engine.h"
#include "decomposer/io/tests/iofixture.h"
#include "testkit/process.h"

using namespace decomposer;

namespace {

TEST(Bzip2Names, ChildNames) {
  // The edge rows are "/x.bz2", whose leading slash is not a separator and stays in the name, and
  // ".bz2", which is too short to lose its suffix.
  struct {
    const char *in, *out;
  } rows[] = {{"archive.tar.bz2", "archive.tar"}, {"logs.TBZ", "logs.tar"}, {"pack.tbz2", "pack.tar"},
              {"x.bz2", "x"},                     {".bz2", ".bz2"},         {"data", "data"},
              {"/tmp/dir/file.bz2", "file"},      {"a\\b\\c.Bz2", "c"},     {"/x.bz2", "/x"}};
  for (const auto& r : rows) EXPECT_EQ(CBZIP2Engine::ChildName(r.in), r.out) << r.in;
}

class Bzip2Loop : public IoFixture {};

// The loop hands the writer at most 32,768 bytes at a time, so the overshoot stays below one
// buffer. With full buffers, 915 of them give 29,982,720 bytes, still under the threshold, and the
// 916th gives 30,015,488, where the ratio error must come.
TEST_F(Bzip2Loop, TheRatioTestStopsWithinOneBufferOfTheThreshold) {
  const std::string packed = scratch / "zeros.bz2";
  ASSERT_EQ(testkit::Run({"bash", "-c", "head -c 40000000 /dev/zero | bzip2 > '" + packed + "'"}).status, 0);
  DecEngineGlobals& g = BZIP2Globals();
  g.maxRatio = 14;
  g.ratioThreshold = 30000000;
  g.sizeLimit = 0;
  DecFile in = dec_fopen(packed.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  CDecChildWriter out(g, DecAbortRule::kOneCleared, ReadDisk(packed).size());
  ASSERT_EQ(out.Open((scratch / "member").c_str()), 0);
  EXPECT_EQ(CBZIP2Engine::DecompressStreams(in, 0, out), DecErr(DECERR_CHILD_RATIO_LIMIT));
  EXPECT_GE(out.Written(), 30000000u);
  EXPECT_LT(out.Written(), 30000000u + 32768u);
  out.Close();
  // Abort 1 stops the loop and is cleared; 2 does not stop it.
  g.maxRatio = 0;
  g.abort = 1;
  CDecChildWriter again(g, DecAbortRule::kOneCleared, 0);
  ASSERT_EQ(again.Open((scratch / "member").c_str()), 0);
  EXPECT_EQ(CBZIP2Engine::DecompressStreams(in, 0, again), DecErr(DECERR_USER_CANCEL));
  EXPECT_EQ(g.abort.load(), 0);
  again.Close();
  dec_fclose(in);
}

TEST(AmgEngine, ClaimsNothingAndTouchesNothing) {
  CAMGEngine amg;
  // The outputs start with values the engine would not set itself, so a write shows: handled must
  // go from 5 to 0 and resume from 5 to 1, while action and name must keep theirs.
  uint16_t action = 7;
  char name[8] = "keep";
  uint8_t handled = 5, resume = 5;
  EXPECT_EQ(amg.Decompose(nullptr, nullptr, nullptr, &action, name, &handled, &resume), 0);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(resume, 1);
  EXPECT_EQ(action, 7);
  EXPECT_STREQ(name, "keep");
  uint32_t types[kDecMaxEngineTypes] = {}, count = 0;
  amg.GetTypes(types, &count);
  EXPECT_EQ(count, 0u);
}

}  // namespace
