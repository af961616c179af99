// SZDD names, the compressor against the expander, and a container
// without a name, which is still expanded and scanned.
#include <gtest/gtest.h>

#include <string>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/engines/szdd/szddengine.h"
#include "decomposer/io/tests/iofixture.h"
#include "testkit/process.h"

using namespace decomposer;

namespace {

// The last dot decides: notes.exe_ has the extension "exe_", which equals no table entry, so it
// stays unchanged, while z.ZI_ finds 'P' and becomes z.ZIP.
TEST(SzddNames, RestoreName) {
  struct {
    const char* in;
    char missing;
    const char* out;
  } rows[] = {{"x.ex_", 0, "x.exe"},      {"X.EX_", 0, "X.EXE"},       {"x.ex_", 'Q', "x.exq"},
              {"X.EX_", 'Q', "X.EXQ"},    {"a.tx_", 0, "a.tx_"},       {"d/lib.dl_", 0, "d/lib.dll"},
              {"a.b/c_", 0, "a.b/c_"},    {"notes.exe_", 0, "notes.exe_"}, {"noext", 'Q', "noext"},
              {"z.ZI_", 0, "z.ZIP"}};
  for (const auto& r : rows) EXPECT_EQ(SzddRestoreName(r.in, r.missing), r.out) << r.in;
}

class NameCaptureSinkT : public CDecEventSink {
 public:
  // Asks for extraction as well as recording the name, so that the expand step is run too.
  DECRESULT OnChildFound(IDecContainerObjectEx*, uint32_t, const char* name, uint32_t, uint8_t* extract) override {
    names.push_back(name);
    *extract = 1;
    return 0;
  }
  std::vector<std::string> names;
};

class SzddEngineT : public IoFixture {};

TEST_F(SzddEngineT, CompressorOutputExpandsAndANamelessContainerIsScanned) {
  const std::string source = scratch / "source";
  // 70000 + 5000 + 4 = 75004 bytes: the run of spaces can give long matches, and the tail checks
  // that what follows them still lines up.
  WriteDisk(source, Pattern(70000) + std::string(5000, ' ') + "tail");
  const std::string packed = scratch / "setup.ex_";
  ASSERT_EQ(SzddCompress(source.c_str(), packed.c_str()), 0);
  auto expanded = testkit::Run({"bash", "-c", "msexpand < '" + packed + "'"});
  EXPECT_TRUE(expanded.out == ReadDisk(source));

  CDecomposer* decomposer = nullptr;
  ASSERT_EQ(DecNewDecomposer(&decomposer), 0);
  CLZEngine engine;
  decomposer->AddEngine(&engine);
  engine.SetTempDir(tempDir.c_str());
  // Walk falls back to the last part of the data file's path, setup.ex_, which becomes setup.exe.
  CDecObj object;  // no name
  object.SetDataFile(packed.c_str());
  NameCaptureSinkT sink;
  uint16_t action = 9;
  char name[kDecNameSize] = {};
  uint8_t handled = 0, resume = 0;
  EXPECT_EQ(engine.Decompose(decomposer, &object, &sink, &action, name, &handled, &resume), 0);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(sink.names, std::vector<std::string>{"setup.exe"});
  // Mode 'B' is not expanded: unclaimed, the container cannot be opened.
  std::string data = ReadDisk(packed);
  // Byte 8 is the mode. The magic still matches, so TestSignature returns an error rather than 0,
  // and handled must go from 1 back to 0.
  data[8] = 'B';
  WriteDisk(packed, data);
  EXPECT_EQ(engine.Decompose(decomposer, &object, &sink, &action, name, &handled, &resume),
            DecErr(DECERR_CONTAINER_OPEN));
  EXPECT_EQ(handled, 0);
  // The engine is a local object the decomposer knows by address, so it is taken out before the
  // decomposer is deleted.
  decomposer->RemoveEngines();
  DecDeleteDecomposer(decomposer);
}

}  // namespace
