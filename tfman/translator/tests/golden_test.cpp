// Hand-written profiles (tests/data/*.xml, every element kind) against
// their reviewed settings texts (<name>.<build>.grc), and every line of
// those against the daemon reader's line rules and its own line grammar. KOR_UPDATE_GOLDEN=1 writes
// the texts anew for review.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tfman/translator/tests/grcreadback.h"
#include "tfman/translator/tests/grcshape.h"
#include "tfman/translator/tests/translate.h"

namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Golden, ProfilesReproduceTheirSettingsTexts) {
  const char* update = std::getenv("KOR_UPDATE_GOLDEN");
  int profiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KOR_TRANSLATOR_DATA)) {
    if (entry.path().extension() != ".xml") continue;
    ++profiles;
    const std::string profile = Slurp(entry.path());
    std::ostringstream out;
    std::string reason;
    ASSERT_TRUE(PolicyTranslator::TranslatePolicyToStream(profile.data(), profile.size(), out, &reason))
        << entry.path() << ": " << reason;
    std::filesystem::path golden = entry.path();
    golden.replace_extension(std::string(kSbBuild ? ".sb" : ".tf") + ".grc");
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(golden, std::ios::binary) << out.str();
    }
    EXPECT_EQ(out.str(), Slurp(golden)) << golden;
    std::istringstream lines(out.str());
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_EQ(grcshape::CheckLine(line), "") << golden << ": " << line;
      EXPECT_EQ(grcreadback::CheckLine(line), "") << golden << ": " << line;
    }
  }
  EXPECT_GE(profiles, 5);
}

// The daemon's grammar as a judge: what its reader loses or refuses fails.
TEST(Golden, ReadbackCheckRefusesWhatTheDaemonLoses) {
  for (const char* sound : {"[KEYS]", "# ERROR - x", "!KEY!=$REGROOT$\\A", "@!OnOff=D1", "@\"#x\"=D0", "Port=D+12",
                            "Port=D", "Data=B0002A1B2", "Text=Sa\\nb", "=D1"}) {
    EXPECT_EQ(grcreadback::CheckLine(sound), "") << sound;
  }
  for (const char* lost : {";x=D1", "//x=D1", "[OTHER]", "plain", "!KEY!=", "X=Dx", "X=B0003A1", "X=Q1", "X=D-1"}) {
    EXPECT_NE(grcreadback::CheckLine(lost), "") << lost;
  }
  EXPECT_EQ(grcreadback::CheckLine("X=D12a3", true), "");
}

}  // namespace
