// What the host cannot see in a walk: which refused messages the MMS engine
// claims, and which it marks malformed; and the Q-encoded name decoding.
#include <gtest/gtest.h>

#include <string>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/eventsink.h"
#include "decomposer/engines/mms/mmsengine.h"
#include "decomposer/engines/mms/mmsfile.h"
#include "decomposer/io/tests/iofixture.h"
#include "testkit/process.h"

using namespace decomposer;

namespace {

class MmsClaim : public IoFixture {};

TEST_F(MmsClaim, MalformedHeadersAreClaimedAndMarkedUnsupportedOnesPassed) {
  const std::string mk = std::string(KOR_DECOMPOSER_SOURCE) + "/engines/mms/tests/mkmms.py";
  struct Row {
    const char* kind;
    DECRESULT result;
    uint8_t handled;
    // The engine's id, 50, when the object must be marked malformed, and 0 when it must stay
    // unmarked.
    uint32_t malformedType;
  } rows[] = {
      {"notification", DecErr(DECERR_MALFORMED), 1, 50},
      {"related1", DecErr(DECERR_MALFORMED), 1, 50},
      {"noloc", DecErr(DECERR_MALFORMED), 1, 50},
      {"textplain", DecErr(DECERR_UNSUPPORTED_METHOD), 0, 0},
      {"empty", 0, 1, 0},
  };
  CDecomposer* decomposer = nullptr;
  ASSERT_EQ(DecNewDecomposer(&decomposer), 0);
  CMMSEngine engine;
  decomposer->AddEngine(&engine);
  engine.SetTempDir(tempDir.c_str());
  for (const Row& row : rows) {
    const std::string file = scratch / row.kind;
    ASSERT_EQ(testkit::Run({"python3", mk, row.kind, file}).status, 0);
    CDecObj object;
    object.SetName(row.kind);
    object.SetDataFile(file.c_str());
    CDecEventSink sink;
    // The 9s are values that no row expects, so a Decompose that leaves handled or resume unset
    // fails the checks below.
    uint16_t action = 9;
    char name[kDecNameSize] = {};
    uint8_t handled = 9, resume = 9;
    EXPECT_EQ(engine.Decompose(decomposer, &object, &sink, &action, name, &handled, &resume), row.result) << row.kind;
    EXPECT_EQ(handled, row.handled) << row.kind;
    EXPECT_EQ(resume, 0) << row.kind;
    uint32_t type = 0, reason = 0;
    object.GetMalformed(&type, &reason);
    EXPECT_EQ(type, row.malformedType) << row.kind;
    // The reason is compared only for marked objects; for the others the type staying 0 is the
    // whole check.
    if (row.malformedType) {
      EXPECT_EQ(reason, 3u) << row.kind;
    }
  }
  // The engine is a local variable registered by its address, so it is taken out before the
  // decomposer is deleted.
  decomposer->RemoveEngines();
  DecDeleteDecomposer(decomposer);
}

TEST(MmsName, QEncodedNames) {
  // Hex pairs become bytes, 41 giving A and 42 giving B; the = between them is skipped and ?= ends
  // the name.
  EXPECT_EQ(MMSDecodeQ("41=42?="), "AB");
  // Without the closing ?= the result carries one extra zero byte, so the expected string has
  // three characters. Hex digits are taken in either case.
  EXPECT_EQ(MMSDecodeQ("6a6B"), std::string("jk") + '\0');
  // The byte E9 comes out as it is, not converted to UTF-8, and the text after ?= is dropped.
  EXPECT_EQ(MMSDecodeQ("e9?=tail"), "\xe9");
}

}  // namespace
