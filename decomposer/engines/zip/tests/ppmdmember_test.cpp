// ZIP method 98 through the ZIP decompressor: the parameter word's framing,
// the model budget and members that end early. Whole members against 7zz
// are in zipengine_e2e.
#include <gtest/gtest.h>

#include <string>

#include "decomposer/codecs/ppmd7/modelbudget.h"
#include "decomposer/engines/zip/archive/alerror.h"
#include "decomposer/engines/zip/pkdecompressor.h"
#include "decomposer/io/tests/iofixture.h"

namespace {

class PpmdMemberTest : public IoFixture {
 protected:
  int32_t Run(const std::string& member, std::string* out) {
    std::string in = tempDir + "/in", outPath = tempDir + "/out";
    Put(in, member);
    al::ALPkDecompressor prototype;
    auto decoder = prototype.Clone(198);
    EXPECT_NE(decoder, nullptr) << "method 98 has a decoder";
    if (!decoder) return 1;
    al::ALFile input(in.c_str(), 4096, 0), output(outPath.c_str(), 65536, 0);
    EXPECT_EQ(input.Open(), 0);
    EXPECT_EQ(output.Create(-1), 0);
    int32_t r = decoder->Decompress(&input, &output, int64_t(member.size()), 1000);
    output.Close();
    input.Close();
    *out = Get(outPath);
    return r;
  }
};

TEST_F(PpmdMemberTest, ParameterWordFramesTheMember) {
  std::string out = "x";
  // Order 1 (bits 0-3 zero): no model, an empty member.
  EXPECT_EQ(Run(std::string("\x00\x00", 2) + "whatever follows", &out), 0);
  EXPECT_EQ(out, "");
  // No parameter word at all: read past the end.
  EXPECT_EQ(Run(std::string("\x05", 1), &out), al::AL_END_OF_FILE);
  // Order 6 over bytes that are no stream: the decoder stops within them.
  EXPECT_LE(Run(std::string("\x05\x00", 2) + std::string(40, '\xA5'), &out), 0);
  EXPECT_LT(out.size(), 4096u);
}

TEST_F(PpmdMemberTest, ModelsOverTheBudgetFailWithTheMemoryError) {
  DecPpmd7::SetModelBudget(8u << 20);
  std::string out;
  // 16 MB of model memory (bits 4-11 = 15) against an 8 MiB budget.
  EXPECT_EQ(Run(std::string("\xF5\x00", 2) + std::string(16, '\0'), &out), al::AL_NO_MEMORY);
  EXPECT_EQ(out, "");
  // 4 MB fits.
  EXPECT_LE(Run(std::string("\x35\x00", 2) + std::string(16, '\0'), &out), 0);
  DecPpmd7::SetModelBudget(0);
  EXPECT_EQ(DecPpmd7::ModelBudgetInUse(), 0u);
}

}  // namespace
