// The decomposer core, the engine services and the API object, driven with
// small engines of the test's own and a recording sink over a real
// decomposer IO.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/dapi.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/io/tests/iofixture.h"
#include "decomposer/tools/hostsession.h"
#include "testkit/process.h"

using namespace decomposer;

namespace {

using Body = std::function<DECRESULT(IDecomposerEx*, IDecContainerObjectEx*, IDecEventSink*, uint16_t*, char*,
                                     uint8_t*, uint8_t*)>;

class TestEngine : public CDecEngine {
 public:
  explicit TestEngine(std::vector<uint32_t> types = {}, Body body = nullptr)
      : types_(std::move(types)), body_(std::move(body)) {}
  DECRESULT Decompose(IDecomposerEx* d, IDecContainerObjectEx* o, IDecEventSink* s, uint16_t* action, char* name,
                      uint8_t* handled, uint8_t* resume) override {
    ++calls;
    *action = 0;
    name[0] = 0;
    *handled = 0;
    *resume = 1;
    return body_ ? body_(d, o, s, action, name, handled, resume) : 0;
  }
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override {
    *count = 0;
    if (!list) return 0;
    for (uint32_t t : types_) list[(*count)++] = t;
    return 0;
  }
  int calls = 0;

 private:
  std::vector<uint32_t> types_;
  Body body_;
};

struct Answer {
  uint16_t action = 0;
  std::string name;
  DECRESULT result = 0;
};

class RecordingSink : public CDecEventSink {
 public:
  DECRESULT OnObjectBegin(IDecContainerObjectEx*, uint16_t* action, char* name, uint8_t* process) override {
    calls.push_back("begin");
    *process = process_;
    return Give(begin, action, name);
  }
  DECRESULT OnObjectEnd(IDecContainerObjectEx*, DECRESULT result) override {
    calls.push_back("end " + std::to_string(result));
    return endAnswer ? endAnswer : result;
  }
  DECRESULT OnObjectNotHandled(IDecContainerObjectEx*, uint16_t* action, char* name) override {
    calls.push_back("not handled");
    return Give(notHandled, action, name);
  }
  DECRESULT OnEngineError(IDecContainerObjectEx*, DECRESULT error, uint16_t* action, char* name) override {
    char code[16];
    snprintf(code, sizeof code, "%08x", uint32_t(error));
    calls.push_back(std::string("engine error ") + code);
    DECRESULT r = Give(engineError, action, name);
    return engineError.result ? engineError.result : (r < 0 ? r : error);
  }
  DECRESULT Give(const Answer& a, uint16_t* action, char* name) {
    *action = a.action;
    snprintf(name, kDecNameSize, "%s", a.name.c_str());
    return a.result < 0 && &a != &engineError ? a.result : 0;
  }
  uint8_t process_ = 1;
  Answer begin, notHandled, engineError;
  DECRESULT endAnswer = 0;
  std::vector<std::string> calls;
};

class DecomposerTest : public IoFixture {
 protected:
  void SetUp() override {
    IoFixture::SetUp();
    ASSERT_EQ(DecNewDecomposer(&decomposer), 0);
    data = scratch / "data";
    WriteDisk(data, "plain data");
  }
  void TearDown() override {
    DecDeleteDecomposer(decomposer);
    IoFixture::TearDown();
  }
  // Process on the data file; the fixture's IO is pushed already, as a
  // nested push of the same IO object is.
  DECRESULT Run(IDecEventSink* s, uint16_t* action, char* name, const std::string& path = "") {
    IDecContainerObjectEx* object = nullptr;
    EXPECT_EQ(DecNewFileObject("top", 130, (path.empty() ? data : path).c_str(), &object), 0);
    DECRESULT r = decomposer->Process(object, s, io, action, name);
    char after[kDecNameSize];
    uint32_t size = sizeof after;
    object->GetDataFile(after, &size);
    EXPECT_EQ(std::string(after), path.empty() ? data : path) << "the data file path is restored";
    DecDeleteFileObject(object);
    return r;
  }
  std::string File(const std::string& leaf, const std::string& content) {
    std::string p = scratch / leaf;
    WriteDisk(p, content);
    return p;
  }

  CDecomposer* decomposer = nullptr;
  std::string data;
  RecordingSink sink;
  uint16_t action = 9;
  char name[kDecNameSize] = {};
};

TEST_F(DecomposerTest, OptionTableDefaultsAndLimits) {
  struct {
    uint32_t id, value;
  } defaults[] = {{1000, 0},     {1006, 204800}, {1016, 1}, {1017, 1},  {1019, 46},        {1020, 4096},
                  {1021, 16384}, {1028, 36},     {1032, 1024}, {1035, 30000000}, {1036, 1}, {1037, 2},
                  {1039, 3},     {1040, 30},     {1041, 0}, {1042, 0}};
  for (const auto& d : defaults) {
    uint32_t v = 99;
    EXPECT_EQ(decomposer->GetOption(d.id, &v), 0) << d.id;
    EXPECT_EQ(v, d.value) << d.id;
  }
  uint32_t v = 0;
  for (uint32_t absent : {1023u, 1024u, 1026u, 1027u, 1033u}) {
    EXPECT_EQ(decomposer->GetOption(absent, &v), DecErr(DECERR_GENERIC)) << absent;
  }
  EXPECT_EQ(decomposer->GetOption(0, &v), DecErr(DECERR_INVALID_PARAMS));
  EXPECT_EQ(decomposer->GetOption(1016, nullptr), DecErr(DECERR_INVALID_PARAMS));
  for (uint32_t id = 2000; id < 2011; ++id) EXPECT_EQ(decomposer->SetOption(id, id), 0) << id;
  EXPECT_EQ(decomposer->SetOption(2011, 1), DecErr(DECERR_GENERIC));
  EXPECT_EQ(decomposer->SetOption(1016, 2), 0);
  EXPECT_EQ(decomposer->GetOption(1016, &v), 0);
  EXPECT_EQ(v, 2u);
}

// Ids read through the id lookup and past its ends: absent, set, rewritten
// and read back alike; with the table full a new id of either kind is
// refused and stays absent.
TEST_F(DecomposerTest, OptionIdsAroundTheLookupRange) {
  uint32_t v = 0;
  for (uint32_t id : {999u, 1063u, 1064u, 1043u}) {
    EXPECT_EQ(decomposer->GetOption(id, &v), DecErr(DECERR_GENERIC)) << id;
    EXPECT_EQ(decomposer->SetOption(id, id + 1), 0) << id;
    EXPECT_EQ(decomposer->SetOption(id, id + 2), 0) << id;
    EXPECT_EQ(decomposer->GetOption(id, &v), 0) << id;
    EXPECT_EQ(v, id + 2) << id;
  }
  for (uint32_t id = 1044; id < 1051; ++id) EXPECT_EQ(decomposer->SetOption(id, 1), 0) << id;
  for (uint32_t id : {1051u, 5000u}) {
    EXPECT_EQ(decomposer->SetOption(id, 1), DecErr(DECERR_GENERIC)) << id;
    EXPECT_EQ(decomposer->GetOption(id, &v), DecErr(DECERR_GENERIC)) << id;
  }
  EXPECT_EQ(decomposer->GetOption(1063, &v), 0);
  EXPECT_EQ(v, 1065u);
}

// With the ratio test on, the engines refuse a stream for its ratio only
// where nothing else bounds the walk; a bounded walk (a byte budget or the
// bomb bound) walks it, and an on-access walk then carries the bomb bound.
TEST_F(DecomposerTest, TheRatioTestStandsOnlyWhereNoBoundDoes) {
  EXPECT_FALSE(DecRatioTestOn(decomposer));
  EXPECT_EQ(DecBudgetFromOptions(decomposer, true).bombMultiple, 0u);
  ASSERT_EQ(decomposer->SetOption(kOptEnableCompressionCheck, 1), 0);
  EXPECT_TRUE(DecRatioTestOn(decomposer));
  const DecBudgetLimits onAccess = DecBudgetFromOptions(decomposer, true);
  EXPECT_EQ(onAccess.bombMultiple, kDecDefaultBombMultiple);
  EXPECT_EQ(onAccess.bombFloor, uint64_t(kDecDefaultBombFloorMiB) << 20);
  EXPECT_EQ(onAccess.bytes, uint64_t(kDecDefaultBudgetMiB) << 20);
  struct Row {
    uint64_t bytes, multiple;
    bool ratioTest;
  } rows[] = {{0, 0, true}, {0, 500, false}, {1 << 20, 0, false}};
  for (const Row& row : rows) {
    DecBudgetLimits limits;
    limits.bytes = row.bytes;
    limits.bombMultiple = row.multiple;
    CDecWalkBudget budget(limits);
    DecBudgetScope scope(&budget);
    EXPECT_EQ(DecRatioTestOn(decomposer), row.ratioTest) << row.bytes << " " << row.multiple;
  }
  ASSERT_EQ(decomposer->SetOption(kOptOnDemandBombMultiple, 0), 0);
  EXPECT_EQ(DecBudgetFromOptions(decomposer, true).bombMultiple, 0u);
}

// Bytes past the bomb bound end the walk as a bomb before the byte budget
// or any other limit is looked at; below it the byte budget ends the walk
// as before; what a refused take asked for is kept.
TEST_F(DecomposerTest, TheBombBoundComesBeforeTheByteBudget) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Row {
    uint64_t budget, first, second;
    DecLimit want;
    uint64_t bytes;
  } rows[] = {
      {400 * kMiB, 420 * kMiB, 0, DecLimit::kBomb, 0},              // a solid item's declared size at once
      {400 * kMiB, 10 * kMiB, 600 * kMiB, DecLimit::kBomb, 10 * kMiB},
      {400 * kMiB, 30 * kMiB, 20 * kMiB, DecLimit::kNone, 50 * kMiB},   // past the multiple, under the floor
      {40 * kMiB, 30 * kMiB, 20 * kMiB, DecLimit::kBytes, 30 * kMiB},   // the budget ends a walk below the bound
      {400 * kMiB, 400 * kMiB, 0, DecLimit::kNone, 400 * kMiB},         // a file large enough for it
      {0, UINT64_MAX, 1, DecLimit::kBomb, 0},
  };
  for (const Row& row : rows) {
    DecBudgetLimits limits;
    limits.bytes = row.budget;
    limits.bombFloor = 64 * kMiB;
    limits.bombMultiple = 500;
    limits.fileSize = row.first == 400 * kMiB ? kMiB : 100000;
    CDecWalkBudget budget(limits);
    budget.TakeBytes(row.first);
    if (row.second) budget.TakeBytes(row.second);
    EXPECT_EQ(budget.Hit(), row.want) << row.first << " " << row.second;
    EXPECT_EQ(budget.Bytes(), row.bytes) << row.first << " " << row.second;
    EXPECT_GE(budget.Asked(), row.first) << row.first;
  }
  // Without the bound (on access, ratio test off) the budget refuses the
  // take, and the size it asked for tells the host it was a bomb.
  DecBudgetLimits limits;
  limits.bytes = 400 * kMiB;
  limits.fileSize = 100000;
  CDecWalkBudget budget(limits);
  EXPECT_FALSE(budget.TakeBytes(420 * kMiB));
  EXPECT_EQ(budget.Hit(), DecLimit::kBytes);
  EXPECT_EQ(budget.Bytes(), 0u);
  EXPECT_EQ(budget.Asked(), 420 * kMiB);
}

TEST_F(DecomposerTest, IdentificationModes) {
  struct Row {
    int64_t mode, extended;  // -1: absent
    uint32_t modeAfter, extendedAfter;
  } rows[] = {{1, 1, 1, 0}, {2, -1, 2, 1}, {3, 0, 3, 1}, {-1, -1, 4, 0}, {7, 1, 4, 1}, {0, 5, 4, 0}, {4, 0, 4, 0}};
  for (const Row& row : rows) {
    CDecomposer d;
    if (row.mode >= 0) d.SetOption(kOptIdentificationMode, uint32_t(row.mode));
    if (row.extended >= 0) d.SetOption(kOptExtendedMalformity, uint32_t(row.extended));
    d.SetOption(kOptDeepIdBufferSize, 77);
    d.ApplyIdentificationMode();
    uint32_t mode = 0, extended = 0, buffer = 0;
    d.GetOption(kOptIdentificationMode, &mode);
    d.GetOption(kOptExtendedMalformity, &extended);
    d.GetOption(kOptDeepIdBufferSize, &buffer);
    EXPECT_EQ(mode, row.modeAfter) << row.mode;
    EXPECT_EQ(extended, row.extendedAfter) << row.mode;
    EXPECT_EQ(buffer, row.extended == -1 || row.extended > 1 ? (row.mode >= 1 && row.mode <= 3 ? 77u : 1024u) : 77u)
        << row.mode;
  }
}

TEST_F(DecomposerTest, ObjectIdsWrapAndTheEngineTableGrows) {
  DecSetObjectIdCounterForTest(0x1FFFFFFF);
  EXPECT_EQ(decomposer->NewObjectId(), 0x1FFFFFFFu);
  EXPECT_EQ(decomposer->NewObjectId(), 0x10000000u);
  DecSetObjectIdCounterForTest(0x30000000);
  EXPECT_EQ(decomposer->NewObjectId(), 0x10000000u);

  EXPECT_EQ(decomposer->AddEngine(nullptr), DecErr(DECERR_INVALID_PARAMS));
  EXPECT_EQ(decomposer->EngineCount(), 0);
  std::vector<ToyEngine> engines(11);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(decomposer->AddEngine(&engines[i]), 0);
  EXPECT_EQ(decomposer->EngineCapacity(), 10);
  ASSERT_EQ(decomposer->AddEngine(&engines[10]), 0);
  EXPECT_EQ(decomposer->EngineCapacity(), 20);
  EXPECT_EQ(decomposer->EngineCount(), 11);
  // Adding sets the limit to "none", which a 32-bit engine keeps as its
  // own maximum.
  EXPECT_EQ(engines[0].MaxExtractSize(), 2000000000u);
  engines[0].SetMaxExtractSize(5);
  EXPECT_EQ(engines[0].MaxExtractSize(), 5u);
  engines[0].SetMaxExtractSize(0);
  EXPECT_EQ(engines[0].MaxExtractSize(), 2000000000u);
  decomposer->RemoveEngines();
}

TEST_F(DecomposerTest, ProcessZeroSkipsEveryEngine) {
  TestEngine engine;
  decomposer->AddEngine(&engine);
  sink.process_ = 0;
  sink.endAnswer = 7;
  EXPECT_EQ(Run(&sink, &action, name), 7);
  EXPECT_EQ(engine.calls, 0);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"begin", "end 0"}));
  decomposer->RemoveEngines();
}

TEST_F(DecomposerTest, UnclaimedObjectIsReportedWithoutDeepPass) {
  TestEngine id, other({24});
  decomposer->AddEngine(&id);
  decomposer->AddEngine(&other);
  EXPECT_EQ(Run(&sink, &action, name), 0);
  EXPECT_EQ(id.calls, 1);
  EXPECT_EQ(other.calls, 1);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"begin", "not handled", "end 0"}));
  EXPECT_EQ(action, 0);
  decomposer->RemoveEngines();
}

// An engine that says it turns down every typed object but a ZIP.
class ZipOnlyEngine : public TestEngine {
 public:
  using TestEngine::TestEngine;
  bool TurnsDown(IDecContainerObjectEx*, int64_t type) override {
    seen.push_back(type);
    return type >= 0 && type != 24;
  }
  std::vector<int64_t> seen;
};

class StepCountingSink : public RecordingSink {
 public:
  DECRESULT OnBeforeStep() override {
    ++steps;
    return 0;
  }
  int steps = 0;
};

TEST_F(DecomposerTest, AnEngineThatTurnsTheTypeDownIsPassedWithItsStepTaken) {
  // The identifier types the object (or not); the next engine handles it
  // and lets the walk go on; the last one's turning down then leaves it
  // unhandled, as its call would.
  bool typed = true;
  TestEngine id({}, [&](auto, IDecContainerObjectEx* o, auto...) {
    if (typed) o->SetProperty(DECPROP_CONTENT_TYPE, 21);
    return DECRESULT(0);
  });
  TestEngine handles({21}, [](auto, auto, auto, auto, auto, uint8_t* handled, uint8_t* resume) {
    *handled = 1;
    *resume = 1;
    return DECRESULT(0);
  });
  ZipOnlyEngine zipOnly({24});
  decomposer->AddEngine(&id);
  decomposer->AddEngine(&handles);
  decomposer->AddEngine(&zipOnly);
  StepCountingSink steps;
  EXPECT_EQ(Run(&steps, &action, name), 0);
  EXPECT_EQ(zipOnly.calls, 0);
  EXPECT_EQ(zipOnly.seen, (std::vector<int64_t>{21}));
  EXPECT_EQ(steps.steps, 3) << "the passed engine's step is taken all the same";
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"begin", "not handled", "end 0"}));
  EXPECT_EQ(action, 0);

  // Untyped, the object is every engine's to test.
  typed = false;
  steps.calls.clear();
  EXPECT_EQ(Run(&steps, &action, name), 0);
  EXPECT_EQ(zipOnly.calls, 1);
  EXPECT_EQ(zipOnly.seen, (std::vector<int64_t>{21, -1}));
  EXPECT_EQ(steps.steps, 6);
  decomposer->RemoveEngines();
}

// The same, by the type alone: its answers may be kept.
class ZipOnlyByTypeEngine : public ZipOnlyEngine {
 public:
  using ZipOnlyEngine::ZipOnlyEngine;
  bool TurnsDownByTypeAlone() override { return true; }
};

TEST_F(DecomposerTest, AnswersByTheTypeAloneAreAskedOnceAType) {
  uint32_t type = 21;
  TestEngine id({}, [&](auto, IDecContainerObjectEx* o, auto...) {
    o->SetProperty(DECPROP_CONTENT_TYPE, type);
    return DECRESULT(0);
  });
  ZipOnlyByTypeEngine byType({24});
  ZipOnlyEngine byObject({24});
  decomposer->AddEngine(&id);
  decomposer->AddEngine(&byType);
  decomposer->AddEngine(&byObject);
  for (uint32_t t : {21u, 21u, 24u, 21u, 24u}) {
    type = t;
    EXPECT_EQ(Run(&sink, &action, name), 0);
  }
  EXPECT_EQ(byObject.seen, (std::vector<int64_t>{21, 21, 24, 21, 24})) << "asked for every object";
  EXPECT_EQ(byType.seen, (std::vector<int64_t>{21, 24})) << "asked once a type, also when types alternate";
  // Called only for the ZIPs, which neither turns down.
  EXPECT_EQ(byType.calls, 2);
  EXPECT_EQ(byObject.calls, 2);

  // A new table forgets the answers.
  decomposer->RemoveEngines();
  decomposer->AddEngine(&id);
  decomposer->AddEngine(&byType);
  EXPECT_EQ(Run(&sink, &action, name), 0);
  EXPECT_EQ(byType.seen.size(), 3u);
  decomposer->RemoveEngines();
}

TEST_F(DecomposerTest, ReplacementsAndDeletes) {
  TestEngine engine;
  decomposer->AddEngine(&engine);
  // Two replacements for one object: the first file is removed, the second
  // goes back to the caller.
  std::string first = File("first", "1"), second = File("second", "2");
  sink.begin = {2, first};
  sink.notHandled = {2, second};
  EXPECT_EQ(Run(&sink, &action, name), 0);
  EXPECT_EQ(action, 2);
  EXPECT_EQ(std::string(name), second);
  EXPECT_FALSE(testkit::FileExists(first));
  EXPECT_TRUE(testkit::FileExists(second));

  // A replacement followed by a delete removes the replacement.
  std::string third = File("third", "3");
  sink.begin = {2, third};
  sink.notHandled = {3, ""};
  EXPECT_EQ(Run(&sink, &action, name), 0);
  EXPECT_EQ(action, 3);
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(testkit::FileExists(third));

  // A delete ends the object at once.
  sink = RecordingSink();
  sink.begin = {3, ""};
  int calls = engine.calls;
  EXPECT_EQ(Run(&sink, &action, name), 0);
  EXPECT_EQ(action, 3);
  EXPECT_EQ(engine.calls, calls);

  // An unknown action word.
  sink = RecordingSink();
  sink.begin = {9, ""};
  EXPECT_EQ(Run(&sink, &action, name), DecErr(DECERR_GENERIC));
  decomposer->RemoveEngines();
}

TEST_F(DecomposerTest, TrackerRefusesAnyActionAfterADelete) {
  IDecContainerObjectEx* object = nullptr;
  ASSERT_EQ(DecNewFileObject("x", 130, data.c_str(), &object), 0);
  object->SetCanModify(0);
  CDecChangeTracker tracker;
  uint16_t word = 5;
  char out[kDecNameSize] = "junk";
  tracker.Begin(object, &word, out);
  EXPECT_EQ(word, 0);
  EXPECT_STREQ(out, "");
  std::string repl = File("repl", "r");
  EXPECT_EQ(tracker.Apply(2, ""), DecErr(DECERR_GENERIC));  // a replacement needs a file
  EXPECT_EQ(tracker.Apply(2, repl.c_str()), 0);
  EXPECT_EQ(tracker.Apply(2, repl.c_str()), 0);  // the same file again is kept
  EXPECT_TRUE(testkit::FileExists(repl));
  uint8_t can = 0;
  object->GetCanModify(&can);
  EXPECT_EQ(can, 1);
  uint32_t changed = 0;
  EXPECT_EQ(object->GetProperty(DECPROP_HOST_CHANGED, &changed), 0);
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(tracker.Apply(3, ""), 0);
  EXPECT_EQ(tracker.Apply(2, repl.c_str()), DecErr(DECERR_INVALID_DELETE));
  EXPECT_EQ(tracker.Apply(1, ""), DecErr(DECERR_INVALID_DELETE));
  EXPECT_EQ(tracker.Apply(0, ""), 0);
  EXPECT_TRUE(tracker.IsDeleted());
  tracker.Finish();
  EXPECT_FALSE(testkit::FileExists(repl));
  object->GetCanModify(&can);
  EXPECT_EQ(can, 0);
  DecDeleteFileObject(object);
}

TEST_F(DecomposerTest, EngineErrorAnswers) {
  TestEngine failing({}, [](IDecomposerEx*, IDecContainerObjectEx*, IDecEventSink*, uint16_t*, char*, uint8_t*,
                            uint8_t*) { return DecErr(DECERR_CONTAINER_OPEN); });
  decomposer->AddEngine(&failing);
  // A file proposed with a refused answer is deleted.
  std::string proposed = File("proposed", "p");
  sink.engineError = {2, proposed, DecErr(DECERR_GENERIC)};
  EXPECT_EQ(Run(&sink, &action, name), DecErr(DECERR_GENERIC));
  EXPECT_FALSE(testkit::FileExists(proposed));
  // Accepted with action 2: the file replaces the object.
  proposed = File("proposed", "p");
  sink = RecordingSink();
  sink.engineError = {2, proposed, 1};
  EXPECT_EQ(Run(&sink, &action, name), 0);
  EXPECT_EQ(action, 2);
  EXPECT_EQ(std::string(name), proposed);
  // Accepted with another action: the proposed file is not kept.
  sink = RecordingSink();
  sink.engineError = {0, proposed, 1};
  EXPECT_EQ(Run(&sink, &action, name), 0);
  EXPECT_FALSE(testkit::FileExists(proposed));
  decomposer->RemoveEngines();
}

TEST_F(DecomposerTest, AnExceptionLeavesNoTemporaryFile) {
  std::string made;
  TestEngine throwing({}, [&](IDecomposerEx* d, IDecContainerObjectEx*, IDecEventSink*, uint16_t*, char*, uint8_t*,
                              uint8_t*) -> DECRESULT {
    TestEngine helper;
    helper.SetTempDir(tempDir.c_str());
    char path[kDecNameSize];
    EXPECT_EQ(helper.CreateTempFile(".bin", path, d), 0);
    made = path;
    CDecTempFileGuard guard(path);
    EXPECT_TRUE(testkit::FileExists(made));
    throw std::runtime_error("engine failure");
  });
  decomposer->AddEngine(&throwing);
  EXPECT_EQ(Run(&sink, &action, name), DecErr(DECERR_EXCEPTION));
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(testkit::FileExists(made));
  decomposer->RemoveEngines();
}

TEST_F(DecomposerTest, RetryRuleRunsTheDeepPass) {
  struct Row {
    uint32_t legacy;
    uint32_t deepCandidate;  // 0: the deep pass finds nothing new
    int idCalls, zipCalls, sevenZipCalls;
    std::vector<std::string> calls;
  } rows[] = {
      {0, 0, 1, 1, 0, {"begin", "engine error 80040223", "end -2147220957"}},
      {1, 0, 2, 1, 1, {"begin", "engine error 80040223", "end 0"}},
      {1, 48, 2, 1, 2, {"begin", "end 0"}},
  };
  for (const Row& row : rows) {
    TestEngine id({}, [&](IDecomposerEx*, IDecContainerObjectEx* o, IDecEventSink*, uint16_t*, char*, uint8_t*,
                          uint8_t*) {
      uint32_t deep = 0;
      if (o->GetProperty(DECPROP_DEEP_IDENTIFY, &deep) >= 0 && deep == 1) {
        o->SetProperty(DECPROP_DEEP_IDENTIFY, 0);
        if (row.deepCandidate) o->AddCandidateType(row.deepCandidate, 0);
      } else {
        o->SetProperty(DECPROP_CONTENT_TYPE, 24);
      }
      return 0;
    });
    TestEngine zip({24}, [](IDecomposerEx*, IDecContainerObjectEx* o, IDecEventSink*, uint16_t*, char*, uint8_t*,
                            uint8_t*) {
      o->SetMalformed(24, 1);
      return DecErr(DECERR_MALFORMED);
    });
    TestEngine sevenZip({48}, [](IDecomposerEx*, IDecContainerObjectEx* o, IDecEventSink*, uint16_t*, char*,
                                 uint8_t* handled, uint8_t* resume) {
      static const uint32_t kMine[] = {48, 0};
      uint8_t mine = 0;
      CDecEngine::IsObjectOfType(o, kMine, &mine);
      if (!mine) return 0;
      *handled = 1;
      *resume = 0;
      return 0;
    });
    CDecomposer* d = nullptr;
    ASSERT_EQ(DecNewDecomposer(&d), 0);
    // The 7z engine runs after the one that asks for the retry, and the
    // request survives it.
    d->AddEngine(&id);
    d->AddEngine(&zip);
    d->AddEngine(&sevenZip);
    d->SetOption(kOptHandleLegacyMissedId, row.legacy);
    RecordingSink s;
    // The engine error answer keeps the malformed verdict but goes on.
    if (row.legacy) s.engineError = {0, "", 1};
    IDecContainerObjectEx* object = nullptr;
    ASSERT_EQ(DecNewFileObject("top", 130, data.c_str(), &object), 0);
    d->Process(object, &s, io, &action, name);
    EXPECT_EQ(id.calls, row.idCalls) << row.legacy << " " << row.deepCandidate;
    EXPECT_EQ(zip.calls, row.zipCalls);
    EXPECT_EQ(sevenZip.calls, row.sevenZipCalls);
    EXPECT_EQ(s.calls, row.calls) << row.legacy << " " << row.deepCandidate;
    uint32_t type = 0, reason = 0;
    object->GetMalformed(&type, &reason);
    if (row.legacy && !row.deepCandidate) {
      EXPECT_EQ(type, 24u);
      EXPECT_EQ(reason, 1u);
    }
    DecDeleteFileObject(object);
    d->RemoveEngines();
    DecDeleteDecomposer(d);
  }
}

TEST_F(DecomposerTest, DepthCeilingRefusesDeepMembers) {
  // The refused member is reported to the host as its failure, and the
  // host's answer is the member's result.
  struct : RecordingSink {
    DECRESULT OnChildError(IDecContainerObjectEx*, DECRESULT error, const char* child, uint8_t* flag) override {
      calls.push_back("child error " + std::to_string(uint32_t(error)) + " " + child);
      *flag = 1;
      return 0;
    }
  } host;
  decomposer->SetDepthCeiling(2);
  CDecObj top;
  CDecObj one(&top);
  CDecObj two(&one);
  two.SetName("deep");
  two.SetDataFile(data.c_str());
  one.SetDataFile(data.c_str());
  EXPECT_EQ(decomposer->ProcessChild(&two, &host, &action, name), 0);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"child error " + std::to_string(DECERR_TREE_TOO_DEEP) + " deep"}));
  EXPECT_EQ(decomposer->ProcessChild(&two, &sink, &action, name), DecErr(DECERR_TREE_TOO_DEEP));
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_EQ(decomposer->ProcessChild(&one, &sink, &action, name), 0);
}

TEST_F(DecomposerTest, TemporaryFileNames) {
  TestEngine engine;
  engine.SetTempDir(tempDir.c_str());
  char path[kDecNameSize];
  DecSetObjectIdCounterForTest(0x1000abcd);
  ASSERT_EQ(engine.MakeTempFileName(".t-gz.and.much.longer", path, decomposer), 0);
  EXPECT_EQ(std::string(path), tempDir + "/1000abcd.t_gz.and.mu");
  // Five names that exist already.
  DecSetObjectIdCounterForTest(0x10000100);
  for (int i = 0; i < 5; ++i) {
    char leaf[16];
    snprintf(leaf, sizeof leaf, "/%08x", 0x10000100 + i);
    WriteDisk(tempDir + leaf, "");
  }
  EXPECT_EQ(engine.MakeTempFileName(nullptr, path, decomposer), DecErr(DECERR_TEMPFILE_CREATE));
  // A dangling link planted under the next name is passed over, never
  // followed.
  DecSetObjectIdCounterForTest(0x10000200);
  std::string target = scratch / "target";
  ASSERT_EQ(symlink(target.c_str(), (tempDir + "/10000200").c_str()), 0);
  ASSERT_EQ(engine.CreateTempFile(nullptr, path, decomposer), 0);
  EXPECT_EQ(std::string(path), tempDir + "/10000201");
  EXPECT_FALSE(testkit::FileExists(target));
  // No directory: the file system's private one, never the current one.
  engine.SetTempDir("");
  ASSERT_EQ(engine.CreateTempFile(".x", path, decomposer), 0);
  EXPECT_EQ(std::string(path).rfind(std::string(files->GetTempDir()) + "/", 0), 0u) << path;
  dec_remove(path);
  engine.SetTempDir(nullptr);
  char dir[kDecNameSize];
  engine.GetTempDir(dir);
  EXPECT_STREQ(dir, "");
  // Memory names stay memory names.
  engine.SetTempDir("mem://");
  ASSERT_EQ(engine.CreateTempFile(nullptr, path, decomposer), 0);
  EXPECT_EQ(std::string(path).rfind("mem://", 0), 0u);
  EXPECT_EQ(dec_access(path, 0), 0);
  dec_remove(path);
  // For a writer that makes the file: a memory name is only chosen, a real
  // path is made as before.
  ASSERT_EQ(engine.CreateTempFileForWriter(nullptr, path, decomposer), 0);
  EXPECT_EQ(std::string(path).rfind("mem://", 0), 0u);
  EXPECT_NE(dec_access(path, 0), 0);
  engine.SetTempDir(tempDir.c_str());
  ASSERT_EQ(engine.CreateTempFileForWriter(".w", path, decomposer), 0);
  EXPECT_TRUE(testkit::FileExists(path)) << path;
  dec_remove(path);
}

TEST_F(DecomposerTest, EngineServices) {
  struct {
    const char* path;
    uint32_t mode;
    const char* extension;
  } extensions[] = {{"a/b.c/d", 2, ""}, {"x.t-gz", 2, ".t_gz"}, {"x.t-gz", 0, ".t-gz"}, {"noext", 2, ""},
                    {"a.b\\c", 2, ""},  {"v.\xc3\xa9z", 2, ".__z"}};
  for (const auto& e : extensions) {
    char out[kDecNameSize];
    EXPECT_EQ(CDecEngine::GetFileExtension(e.path, e.mode, out), 0);
    EXPECT_STREQ(out, e.extension) << e.path;
  }
  char text[] = "a b/c.d~e";
  CDecEngine::SanitizeName(text);
  EXPECT_STREQ(text, "a_b_c.d~e");

  CDecObj o;
  const uint32_t zipTypes[] = {24, 43, 0};
  uint8_t flag = 0;
  EXPECT_EQ(CDecEngine::IsObjectOfType(&o, zipTypes, &flag), 0);
  EXPECT_EQ(flag, 1);  // untyped objects are offered to every engine
  o.SetProperty(DECPROP_CONTENT_TYPE, 0);
  CDecEngine::IsObjectOfType(&o, zipTypes, &flag);
  EXPECT_EQ(flag, 0);
  o.SetProperty(DECPROP_CONTENT_TYPE, 43);
  CDecEngine::IsObjectOfType(&o, zipTypes, &flag);
  EXPECT_EQ(flag, 1);
  // The type is read as GetProperty reads it: a key given by a copy of its
  // text is the same key, a value wider than 32 bits or a removed one
  // leaves the object untyped.
  const std::string key = DECPROP_CONTENT_TYPE;
  o.SetProperty(key.c_str(), 7);
  CDecEngine::IsObjectOfType(&o, zipTypes, &flag);
  EXPECT_EQ(flag, 0);
  o.SetProperty64(key.c_str(), 24, 1);
  CDecEngine::IsObjectOfType(&o, zipTypes, &flag);
  EXPECT_EQ(flag, 1);
  o.SetProperty64(DECPROP_CONTENT_TYPE, 7, 0x80000000u);
  CDecEngine::IsObjectOfType(&o, zipTypes, &flag);
  EXPECT_EQ(flag, 0);
  o.RemoveProperty(DECPROP_CONTENT_TYPE);
  CDecEngine::IsObjectOfType(&o, zipTypes, &flag);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(CDecEngine::IsObjectOfType(nullptr, zipTypes, &flag), DecErr(DECERR_INVALID_PARAMS));
}

TEST_F(DecomposerTest, ApiObjectMakesPlaceholderEngines) {
  IDAPI* api = nullptr;
  ASSERT_EQ(CDAPI::Create(&api), 0);
  DecConfig* config = nullptr;
  ASSERT_EQ(api->ReadOptionsFile(DecSourceOptionsFile(), &config), 0);
  IDecomposer* made = nullptr;
  ASSERT_EQ(api->CreateDecomposer(config->header, config->engineNames, config->engineIds, config->engineCount, &made),
            0);
  auto* d = static_cast<CDecomposer*>(made);
  EXPECT_EQ(d->EngineCount(), 22);
  for (uint32_t type : {24u, 33u, 15u, 40u, 7u, 50u}) EXPECT_TRUE(d->IsTypeHandled(type)) << type;
  for (uint32_t type : {10u, 1u, 43u, 99u, 0u}) EXPECT_FALSE(d->IsTypeHandled(type)) << type;
  EXPECT_EQ(d->FindEngineForType(15), d->FindEngineForType(33));
  // Placeholders pass every object on: it ends as not handled.
  EXPECT_EQ(made->SetTempDir("mem://"), 0);
  IDecContainerObjectEx* object = nullptr;
  ASSERT_EQ(api->NewFileObject("top", 150, data.c_str(), &object), 0);
  EXPECT_EQ(made->Process(object, &sink, io, &action, name), 0);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"begin", "not handled", "end 0"}));
  EXPECT_EQ(api->DeleteFileObject(object), 0);
  api->FreeOptions(config);

  int32_t ids[30];
  for (int32_t& id : ids) id = 10;
  EXPECT_EQ(api->CreateDecomposer(nullptr, nullptr, ids, 30, &made), -3);
  int32_t withTwo[] = {10, 2};
  EXPECT_EQ(api->CreateDecomposer(nullptr, nullptr, withTwo, 2, &made), -1);
  EXPECT_EQ(static_cast<CDecomposer*>(made)->EngineCount(), 1);
  EXPECT_EQ(api->CreateDecomposerNoEngines(nullptr, nullptr, nullptr, 0, &made), 0);
  EXPECT_EQ(api->ReadOptionsFile(nullptr, &config), -3);
  EXPECT_EQ(api->ReadOptionsFile((scratch / "missing").c_str(), &config), -1);
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(CDAPI::Delete(api), 0);
}

}  // namespace
