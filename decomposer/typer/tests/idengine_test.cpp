// The identification engine called as the core calls it, over files of a
// real decomposer IO: the package rule and where a deep scan keeps the
// package kind, the strict flag of a retry, the extension fallback of the
// deep pass, the mode-1 typer and exclusions, and the result of data too
// large for its type.
#include <gtest/gtest.h>

#include <string>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/io/tests/iofixture.h"
#include "decomposer/typer/idengine.h"

namespace {

class IdEngineTest : public IoFixture {
 protected:
  void SetUp() override {
    IoFixture::SetUp();
    ASSERT_EQ(DecNewIDEngine(&engine), 0);
    ASSERT_EQ(DecNewDecomposer(&decomposer), 0);
    decomposer->AddEngine(engine);
    // A placeholder for every other engine: the type lookups answer as in
    // the product.
    uint32_t count = 0;
    const DecEnginePair* pairs = DecEnginePairs(&count);
    for (uint32_t i = 0; i < count; ++i) {
      if (pairs[i].id == 10) continue;
      others.emplace_back(new CPlaceholderEngine(pairs[i].id));
      decomposer->AddEngine(others.back().get());
    }
  }
  void TearDown() override {
    decomposer->RemoveEngines();
    DecDeleteDecomposer(decomposer);
    DecDeleteIDEngine(engine);
    IoFixture::TearDown();
  }

  struct Run {
    DECRESULT result;
    uint8_t handled, process;
    uint32_t type, packageKind;
    uint32_t candidates;
  };
  // One Decompose of engine 0 over `data` written at `path`; `deep` marks
  // it as the core's deep pass, `retry` as a re-identification.
  Run Once(const std::string& name, const std::string& data, bool deep = false, bool retry = false,
           uint32_t nameType = 0) {
    const std::string path = scratch / name;
    Put(path, data);
    IDecContainerObjectEx* object = nullptr;
    EXPECT_EQ(DecNewFileObject(name.c_str(), 150, path.c_str(), &object), 0);
    object->SetNameType(nameType);
    if (deep) object->SetProperty(DECPROP_DEEP_IDENTIFY, 1);
    if (retry) object->SetProperty(DECPROP_RETRY_IDENTIFY, 1);
    uint16_t action = 0;
    char out[kDecNameSize] = {};
    Run r{};
    r.process = 1;
    r.result = engine->Decompose(decomposer, object, nullptr, &action, out, &r.handled, &r.process);
    if (object->GetPropertyStrict(DECPROP_CONTENT_TYPE, &r.type) < 0) r.type = 0xFFFFFFFF;
    if (object->GetPropertyStrict(DECPROP_PACKAGE_KIND, &r.packageKind) < 0) r.packageKind = 0;
    r.candidates = object->GetCandidateTypeCount();
    if (r.candidates) object->GetFirstCandidateType(&firstType, &firstOffset);
    object->CloseCached();
    DecDeleteFileObject(object);
    return r;
  }

  IDecEngineEx* engine = nullptr;
  CDecomposer* decomposer = nullptr;
  std::vector<std::unique_ptr<CPlaceholderEngine>> others;
  uint32_t firstType = 0, firstOffset = 0;
};

std::string Package2() {
  std::string p(96, '\0');
  p.replace(0, 8, std::string("\x09\0\0\0\x01\0\0\0", 8));
  p[52] = 0x14;
  p[80] = 0x11;
  return p;
}

TEST_F(IdEngineTest, PackageRuleAndWhereTheDeepScanKeepsTheKind) {
  struct Row {
    uint32_t option;
    std::string data;
    uint32_t type;
  } rows[] = {
      {3, "SMFF" + std::string(60, '\0'), 52}, {1, "SMFF" + std::string(60, '\0'), 52},
      {2, "SMFF" + std::string(60, '\0'), 0},  {0, "SMFF" + std::string(60, '\0'), 0},
      {2, Package2(), 52},                     {1, Package2(), 0},
  };
  for (const Row& row : rows) {
    decomposer->SetOption(1039, row.option);
    Run r = Once("p.pkg", row.data);
    EXPECT_EQ(r.type, row.type) << row.option;
  }
  // The deep scan of mode 3 records (52, 0) and keeps the kind apart: the
  // content type is never the kind's 1 or 2.
  decomposer->SetOption(1039, 3);
  decomposer->SetOption(kOptIdentificationMode, 3);
  Run r = Once("p.pkg", Package2(), true);
  EXPECT_EQ(r.type, 0xFFFFFFFFu);
  EXPECT_EQ(r.packageKind, 2u);
  ASSERT_EQ(r.candidates, 1u);
  EXPECT_EQ(firstType, 52u);
  EXPECT_EQ(firstOffset, 0u);
  EXPECT_EQ(r.handled, 1);
}

TEST_F(IdEngineTest, RetryLooksForPdfAndSevenZipOnlyAtTheStart) {
  const std::string late = std::string(40, '\x01') + "%PDF-1.4 " + std::string(20, '\x02');
  EXPECT_EQ(Once("a", late).type, 31u);
  EXPECT_EQ(Once("a", late, false, true).type, 0u);
  const std::string sevenZip = std::string("\x37\x7A\xBC\xAF\x27\x1C", 6) + std::string(30, '\x03');
  EXPECT_EQ(Once("a", std::string(9, '\x04') + sevenZip).type, 48u);
  EXPECT_EQ(Once("a", std::string(9, '\x04') + sevenZip, false, true).type, 0u);
  EXPECT_EQ(Once("a", sevenZip, false, true).type, 48u);
}

TEST_F(IdEngineTest, DeepPassFallsBackOnTheExtension) {
  decomposer->SetOption(kOptIdentificationMode, 4);
  // Neither mode 2 or 3 nor a retry: the extension alone names the type.
  std::string noise(200, '\x05');
  Run r = Once("x.cab", noise, true);
  EXPECT_EQ(r.candidates, 1u);
  EXPECT_EQ(firstType, 4u);
  EXPECT_EQ(r.process, 0);
  // A name of type 44 gives no type for ".cab".
  EXPECT_EQ(Once("x.cab", noise, true, false, 44).candidates, 0u);
  // The deep scan finds nothing in mode 2: the extension is the candidate,
  // and the object stays for the engines.
  decomposer->SetOption(kOptIdentificationMode, 2);
  r = Once("x.rar", noise, true);
  EXPECT_EQ(r.candidates, 1u);
  EXPECT_EQ(firstType, 19u);
  EXPECT_EQ(r.process, 1);
  EXPECT_EQ(r.handled, 0);
}

TEST_F(IdEngineTest, ModeOneTyperAndExclusions) {
  decomposer->SetOption(kOptIdentificationMode, 1);
  decomposer->SetOption(1036, 1);
  const std::string gif = std::string("GIF89a\x10\0\x10\0\x80\0\0", 13) + std::string(40, '\x11');
  // The typer names a GIF: nothing more is written, no engine follows.
  Run r = Once("g.bin", gif);
  EXPECT_EQ(r.process, 0);
  EXPECT_EQ(r.type, 0xFFFFFFFFu);
  // An excluded extension passes whatever the content.
  r = Once("a.JPG", "PK\3\4" + std::string(60, '\0'));
  EXPECT_EQ(r.process, 0);
  EXPECT_EQ(r.type, 0xFFFFFFFFu);
  // Not in mode 4.
  decomposer->SetOption(kOptIdentificationMode, 4);
  r = Once("a.JPG", "PK\3\4" + std::string(60, '\0'));
  EXPECT_EQ(r.type, 24u);
  EXPECT_EQ(r.process, 1);
  // Empty data passes without a type.
  r = Once("e", "");
  EXPECT_EQ(r.process, 0);
  EXPECT_EQ(r.type, 0xFFFFFFFFu);
  EXPECT_EQ(r.result, 0);
}

TEST_F(IdEngineTest, EngineLoadsAndListsNoType) {
  uint32_t list[kDecMaxEngineTypes] = {7};
  uint32_t count = 9;
  EXPECT_EQ(engine->GetTypes(list, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list[0], 0u);
  const DecEnginePair* pair = DecFindEnginePair(10);
  ASSERT_NE(pair, nullptr);
  IDecEngineEx* other = nullptr;
  ASSERT_EQ(pair->create(&other), 0);
  EXPECT_NE(dynamic_cast<CIDEngine*>(other), nullptr);
  EXPECT_EQ(pair->destroy(other), 0);
}

}  // namespace
