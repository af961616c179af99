// The engine skeleton driven through a real decomposer with a line-format
// engine of the test's own ("SKEL\n" then "name:content" lines) and a sink
// that records the calls and answers per child name.
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/common/mspacksystem.h"
#include "decomposer/io/iofilter.h"
#include "decomposer/io/tests/iofixture.h"

using namespace decomposer;

namespace {

// Every engine class in this file is built on this one object, so option values outlive a walk and
// a test. SkeletonTest's set-up adds the line engine anew for each test, which puts the size limit
// back to none.
DecEngineGlobals g_lineGlobals;

// A file that cannot be opened reads as an empty string, with no error.
std::string ReadFileT(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream dies at the end of the statement, so the bytes are flushed and the file
// closed before the function returns.
void WriteFileT(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The traits of a test engine: only its id differs.
DecEngineTraits TraitsOfIdT(uint32_t id) {
  DecEngineTraits t;
  t.id = id;
  return t;
}

// The switches below are set by a test between walks. Walk copies them into each child's
// description, and CloseContainer acts on what the outcome function left behind.
class LineEngineT : public CDecSkeletonEngine {
 public:
  LineEngineT() : CDecSkeletonEngine(TraitsOfIdT(77), g_lineGlobals) {}
  // Makes CloseContainer fail after it has written the replacement, so there is a real file to
  // clean up.
  bool failClose = false;
  bool rebuild = false;
  bool writerCreates = false;
  // Paths the outcome function took over from the skeleton; CloseContainer must remove them, or
  // they stay in the temporary directory.
  std::vector<std::string> kept;
  std::vector<std::string> madeAhead;  // children whose file was there before their write

 protected:
  // The length is tested before the bytes, so "SKE" is turned down without comparing past its end.
  DECRESULT TestSignature(Context& ctx) override {
    return ctx.headLength >= 5 && memcmp(ctx.head, "SKEL\n", 5) == 0 ? 1 : 0;
  }
  DECRESULT Walk(Context& ctx) override {
    // The cut at 5 cannot throw, because TestSignature has already matched five bytes. The
    // standard stream opens the path itself, outside the decomposer's file calls, so the container
    // must be a real file on disk.
    std::string text = ReadFileT(ctx.dataFile).substr(5);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // A last line without a newline runs to the end of the text; the next start is then one past
      // the end, which stops the loop.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      // The first colon divides the line, so "a:1:2" is child "a" with content "1:2". With no
      // colon the whole line is the name and the content is empty.
      const size_t colon = line.find(':');
      const std::string name = line.substr(0, colon);
      const std::string content = colon == std::string::npos ? "" : line.substr(colon + 1);
      // Asked before each child, so a negative answer stops the walk before that child is
      // described or extracted.
      DECRESULT rc = Busy(ctx);
      if (rc < 0) return rc;
      DecChildInfo info;
      info.name = name.c_str();
      info.unpackedSize = content.size();
      // A packed size of 1 makes the compression ratio equal to the content's length: 11 bytes
      // count as 11 times.
      info.packedSize = 1;
      info.canModify = info.canReplace = rebuild;
      info.writerCreates = writerCreates;
      bool cont = false;
      // RunChild calls this with the path the child's bytes must go to; a negative answer is the
      // child's failure.
      auto write = [&](const char* path) -> DECRESULT {
        // Mode 0 asks just whether the file exists. It has to be asked before the writer's open,
        // which would make the file itself.
        if (dec_access(path, 0) == 0) madeAhead.push_back(name);
        // Fails before any open, so whatever file is at the path was not made by this writer.
        if (content == "BAD") return DecErr(DECERR_CHILD_EXTRACT);
        CDecChildWriter w(Globals(), DecAbortRule::kOneCleared, 1);
        DECRESULT r = w.Open(path);
        if (r >= 0) r = w.Write(content.data(), content.size());
        // Close runs even after a failed open or write. The earlier error wins; otherwise the
        // close's own code is returned, since held-back bytes may first fail there.
        const DECRESULT c = w.Close();
        return r < 0 ? r : c;
      };
      // Left empty for an engine that cannot rebuild: the skeleton then answers a change with
      // DECERR_INVALID_CHANGE, and a delete by whether the object may be deleted.
      OutcomeFn outcome = nullptr;
      if (rebuild) {
        // Outcome 1 keeps the extracted file and outcome 2 the sink's replacement. Emptying the
        // name hands the file over to this engine, so its path must be stored first. Other
        // outcomes go to the common mapping and return at once.
        outcome = [&](uint16_t o, char* temp, char* replacement) -> DECRESULT {
          if (o == 1) {
            kept.push_back(temp);
            temp[0] = 0;
          } else if (o == 2) {
            kept.push_back(replacement);
            replacement[0] = 0;
          } else {
            return DecMapChildOutcome(ctx.object, o, ctx.action);
          }
          // The first changed child makes the container's replacement file and sets the action to
          // 2. Later changed children find 2 there and share that file.
          if (*ctx.action == 0) {
            DECRESULT r = MakeReplacementFile(ctx);
            if (r < 0) return r;
            *ctx.action = 2;
          }
          return 0;
        };
      }
      rc = RunChild(ctx, info, write, &cont, outcome);
      // The walk can end early without an error: when "b" is answered with 3 and the container may
      // be deleted, "c" is not reached and the code returned is still 0.
      if (WalkEnds(ctx, rc, cont)) return rc;
    }
    return 0;
  }
  // Runs after the walk and ignores its result. The kept files go first, before the point where
  // this can fail, so a failed close leaves none of them.
  DECRESULT CloseContainer(Context& ctx, DECRESULT) override {
    for (const std::string& k : kept) dec_remove(k.c_str());
    kept.clear();
    if (*ctx.action == 2) {
      WriteFileT(ctx.replacementName, "SKEL\npartial");
      if (failClose) return DecErr(DECERR_CONTAINER_UPDATE);
    }
    return 0;
  }
};

// Writes each call down as a short string, so a test compares one list to check both which calls
// came and in what order.
class SkelSinkT : public CDecEventSink {
 public:
  // Sets all three outputs on each call. A name without an entry in the answers is kept and
  // processed, and the replacement name stays empty, so an answer of 2 would name no file.
  DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) override {
    char n[kDecNameSize];
    uint32_t size = sizeof n;
    object->GetName(n, &size, nullptr);
    calls.push_back(std::string("object ") + n);
    *action = 0;
    name[0] = 0;
    *process = 1;
    auto a = answers.find(n);
    if (a != answers.end()) *action = a->second;
    return 0;
  }
  // With "proceed" at 0 the container counts as handled, but its children are not walked.
  DECRESULT OnContainerBegin(IDecContainerObjectEx*, uint8_t* extract) override {
    calls.push_back("container begin");
    *extract = proceed;
    return 0;
  }
  DECRESULT OnContainerEnd(IDecContainerObjectEx*, DECRESULT) override {
    calls.push_back("container end");
    return 0;
  }
  // The code is recorded as eight hex digits, so DECERR_CHILD_EXTRACT shows as 80040228. Unless
  // told to go on, the sink returns the child's error, which becomes the result of the walk.
  DECRESULT OnChildErrorEx(IDecContainerObjectEx*, DECRESULT error, const char* name, uint32_t,
                           uint8_t* flag) override {
    char code[16];
    snprintf(code, sizeof code, "%08x", uint32_t(error));
    calls.push_back(std::string("bad ") + name + " " + code);
    *flag = goOnAfterBad;
    return goOnAfterBad ? 0 : error;
  }
  // Forwards to the extended call, so either form leaves the same record and gives the same
  // answer.
  DECRESULT OnChildError(IDecContainerObjectEx* p, DECRESULT error, const char* name, uint8_t* flag) override {
    return OnChildErrorEx(p, error, name, 2, flag);
  }
  // Actions by child name: in these tests 1 reports a change and 3 asks for deletion.
  std::map<std::string, uint16_t> answers;
  uint8_t proceed = 1;
  uint8_t goOnAfterBad = 0;
  std::vector<std::string> calls;
};

class SkeletonTest : public IoFixture {
 protected:
  // The base set-up comes first because it supplies the temporary directory. The engine is given
  // the directory too, since Decompose below calls it directly, and one test points the engine
  // alone at memory.
  void SetUp() override {
    IoFixture::SetUp();
    ASSERT_EQ(DecNewDecomposer(&decomposer), 0);
    ASSERT_EQ(decomposer->AddEngine(&engine), 0);
    decomposer->SetTempDir(tempDir.c_str());
    engine.SetTempDir(tempDir.c_str());
  }
  // The decomposer holds a pointer to a member of this fixture, so the engines are taken out
  // before it is deleted. The base's directories go last, as they came first.
  void TearDown() override {
    decomposer->RemoveEngines();
    DecDeleteDecomposer(decomposer);
    IoFixture::TearDown();
  }
  // Decompose on a file with `content`, straight through the engine.
  DECRESULT Decompose(const std::string& content, int64_t contentType = -1, const std::string& dataFile = "") {
    const std::string path = dataFile.empty() ? scratch / "top" : dataFile;
    // A caller that passes its own path gets no file written, which is how a missing container is
    // tested.
    if (dataFile.empty()) WriteDisk(path, content);
    CDecObj object;
    object.SetName("top.skl");
    object.SetDataFile(path.c_str());
    object.SetCanDelete(canDelete);
    // A content type of -1 leaves the property unset, so the object is untyped.
    if (contentType >= 0) object.SetProperty(DECPROP_CONTENT_TYPE, uint32_t(contentType));
    // No test expects 9, so a 9 seen afterwards means that the engine did not set that output.
    action = 9;
    handled = resume = 9;
    return engine.Decompose(decomposer, &object, &sink, &action, name, &handled, &resume);
  }
  // Names that begin with a dot are skipped, which leaves out the directory's own "." and ".."
  // entries.
  size_t TempFiles() {
    size_t n = 0;
    DIR* d = opendir(tempDir.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }

  CDecomposer* decomposer = nullptr;
  LineEngineT engine;
  SkelSinkT sink;
  uint16_t action = 0;
  uint8_t handled = 0, resume = 0;
  uint8_t canDelete = 0;
  char name[kDecNameSize] = {};
};

// Plain value checks that need no decomposer. Zero and negative limits mean "none" and are stored
// as the family's maximum; the 32-bit family also caps larger limits, so 2000000001 becomes
// 2000000000.
TEST(EngineSkeletonValues, SizeFamiliesRatioAndAbort) {
  struct {
    int64_t in;
    uint64_t as32, as64;
  } rows[] = {{0, 2000000000, INT64_MAX},          {-5, 2000000000, INT64_MAX}, {1, 1, 1},
              {2000000000, 2000000000, 2000000000}, {2000000001, 2000000000, 2000000001},
              {INT64_MAX, 2000000000, INT64_MAX}};
  for (const auto& r : rows) {
    EXPECT_EQ(DecStoredSizeLimit(DecSizeFamily::k32, r.in), r.as32) << r.in;
    EXPECT_EQ(DecStoredSizeLimit(DecSizeFamily::k64, r.in), r.as64) << r.in;
  }
  DecEngineGlobals g;
  g.sizeLimit = 100;
  // The limit is inclusive: 100 bytes pass under a limit of 100 and 101 do not.
  EXPECT_FALSE(DecSizeLimitExceeded(g, 100));
  EXPECT_TRUE(DecSizeLimitExceeded(g, 101));
  g.maxRatio = 14;
  g.ratioThreshold = 30000000;
  g.sizeLimit = 0;
  // The size equals the threshold exactly, so the threshold itself already counts; 15 is over the
  // allowed 14.
  EXPECT_EQ(DecCheckSizeAndRatio(g, 30000000, 2000000), DecErr(DECERR_CHILD_RATIO_LIMIT));  // 15 times
  EXPECT_EQ(DecCheckSizeAndRatio(g, 29999999, 1), 0);                                        // below the threshold
  EXPECT_EQ(DecCheckSizeAndRatio(g, 29800000, 2000000), 0);                                  // 14.9 times
  // A packed size of 0 gives no ratio to compare, so the test passes.
  EXPECT_EQ(DecCheckSizeAndRatio(g, 30000000, 0), 0);
  // A maximum ratio of 0 turns the ratio test off, even for three billion bytes out of one. The
  // size limit set next still applies.
  g.maxRatio = 0;
  EXPECT_EQ(DecCheckSizeAndRatio(g, 3000000000u, 1), 0);
  g.sizeLimit = 10;
  EXPECT_EQ(DecCheckSizeAndRatio(g, 11, 1), DecErr(DECERR_CHILD_SIZE_LIMIT));

  // kOneCleared reacts to the value 1 and resets it to 0, so one request stops one walk. It
  // ignores 2, while kAnyLeft takes the 2 and leaves it standing.
  g.abort = 2;
  EXPECT_FALSE(DecAbortTaken(g, DecAbortRule::kOneCleared));
  EXPECT_TRUE(DecAbortTaken(g, DecAbortRule::kAnyLeft));
  EXPECT_EQ(g.abort.load(), 2);
  g.abort = 1;
  EXPECT_TRUE(DecAbortTaken(g, DecAbortRule::kOneCleared));
  EXPECT_EQ(g.abort.load(), 0);
}

// Each Decompose reads the decomposer's options into the shared globals, so an option is set first
// and its effect looked at after a walk.
TEST_F(SkeletonTest, OptionsReadIntoTheKindsValues) {
  g_lineGlobals.ratioThreshold = 5;
  decomposer->SetOption(kOptEnableCompressionCheck, 0);
  EXPECT_EQ(Decompose("SKEL\n"), 0);
  EXPECT_EQ(g_lineGlobals.maxRatio.load(), 0u);
  EXPECT_EQ(g_lineGlobals.ratioThreshold.load(), 5u) << "the threshold keeps its last value";
  decomposer->SetOption(kOptEnableCompressionCheck, 1);
  // A ratio option of 0 falls back to 14, and the threshold, not set as an option yet, to
  // 30000000. This replaces the 5 planted above.
  decomposer->SetOption(kOptMaxCompressionRatio, 0);
  EXPECT_EQ(Decompose("SKEL\n"), 0);
  EXPECT_EQ(g_lineGlobals.maxRatio.load(), 14u);
  EXPECT_EQ(g_lineGlobals.ratioThreshold.load(), 30000000u);
  decomposer->SetOption(kOptMaxCompressionRatio, 3);
  decomposer->SetOption(kOptCompressionThreshold, 10);
  // Eleven bytes from one packed byte are 11 times, over the limit of 3, and 11 reaches the
  // threshold of 10.
  EXPECT_EQ(Decompose("SKEL\nbig:0123456789a"), DecErr(DECERR_CHILD_RATIO_LIMIT));
  EXPECT_EQ(g_lineGlobals.maxRatio.load(), 3u);
  decomposer->SetOption(kOptEnableCompressionCheck, 0);
  // Adding the engine gave it "no limit", kept as the 32-bit maximum.
  engine.SetMaxExtractSize(4);
  // "ok" fills the limit of 4 exactly and passes; "big" is one byte over, and its code ends the
  // walk.
  EXPECT_EQ(Decompose("SKEL\nok:1234\nbig:12345"), DecErr(DECERR_CHILD_SIZE_LIMIT));
  engine.SetMaxExtractSize(0);
  EXPECT_EQ(g_lineGlobals.sizeLimit.load(), 2000000000u);
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(SkeletonTest, TypeTestSignatureAndOpen) {
  // Another content type: the file (missing here) is never opened.
  EXPECT_EQ(Decompose("", 12, scratch / "missing"), 0);
  // Not handled with resume set passes the object on to the next engine. A failed open, below,
  // clears both: it is an error, not a refusal.
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(resume, 1);
  // Its own type, or none: opened and tested.
  EXPECT_EQ(Decompose("", 77, scratch / "missing"), DecErr(DECERR_CONTAINER_OPEN));
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(resume, 0);
  EXPECT_EQ(Decompose("SKE"), 0) << "shorter than the signature";
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(resume, 1);
  EXPECT_EQ(Decompose("SKEL\na:x", 77), 0);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(resume, 0);
  uint32_t types[kDecMaxEngineTypes], count = 0;
  engine.GetTypes(types, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(types[0], 77u);
  // Without an array to fill, the count is set to 0 rather than left at its last value.
  engine.GetTypes(nullptr, &count);
  EXPECT_EQ(count, 0u);
}

TEST_F(SkeletonTest, SinkOrderVersionsAndChildFailures) {
  EXPECT_EQ(Decompose("SKEL\na:one\nb:two"), 0);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"container begin", "object a", "object b", "container end"}));
  sink.calls.clear();
  sink.proceed = 0;
  EXPECT_EQ(Decompose("SKEL\na:one"), 0);
  EXPECT_EQ(handled, 1);
  // A sink that declines the container gets no object calls and no closing call, though the engine
  // still reports the object as handled.
  EXPECT_EQ(sink.calls, std::vector<std::string>{"container begin"});
  sink.proceed = 1;
  sink.calls.clear();

  // The sink version is checked when the engine runs: 3 is refused, 2 is accepted.
  decomposer->SetOption(kOptEventSinkVersion, 3);
  EXPECT_EQ(Decompose("SKEL\na:one"), DecErr(DECERR_BAD_OPTION_1016));
  decomposer->SetOption(kOptEventSinkVersion, 2);
  sink.calls.clear();
  EXPECT_EQ(Decompose("SKEL\na:BAD\nb:two"), DecErr(DECERR_CHILD_EXTRACT));
  // The extraction fails before the child could be announced, so there is no "object a". The walk
  // stops there, without "container end".
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"container begin", "bad a 80040228"}));
  sink.goOnAfterBad = 1;
  sink.calls.clear();
  EXPECT_EQ(Decompose("SKEL\na:BAD\nb:two"), 0);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"container begin", "bad a 80040228", "object b", "container end"}));
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(SkeletonTest, OutcomesOfAnEngineThatCannotRebuild) {
  sink.answers["b"] = 3;
  EXPECT_EQ(Decompose("SKEL\na:1\nb:2\nc:3"), DecErr(DECERR_INVALID_DELETE));
  canDelete = 1;
  sink.calls.clear();
  EXPECT_EQ(Decompose("SKEL\na:1\nb:2\nc:3"), 0);
  EXPECT_EQ(action, 3);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"container begin", "object a", "object b", "container end"}))
      << "the walk ends once the container is to be deleted";
  // The object may still be deleted here, but that does not permit a change.
  sink.answers["b"] = 1;
  EXPECT_EQ(Decompose("SKEL\na:1\nb:2"), DecErr(DECERR_INVALID_CHANGE));
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(SkeletonTest, AFailedRebuildLeavesNoReplacement) {
  engine.rebuild = true;
  sink.answers["b"] = 1;
  // The answer for "b" runs through the outcome function: its file is kept, a replacement is made,
  // and CloseContainer fills that in.
  EXPECT_EQ(Decompose("SKEL\na:1\nb:2"), 0);
  EXPECT_EQ(action, 2);
  ASSERT_NE(name[0], 0);
  EXPECT_EQ(ReadDisk(name), "SKEL\npartial");
  // After success the replacement belongs to the caller. If it stayed, the count of temporary
  // files at the end would not be 0.
  dec_remove(name);
  engine.failClose = true;
  // The engine's own DECERR_CONTAINER_UPDATE reaches the caller as DECERR_CONTAINER_CLOSE, with
  // the action and name cleared so that no half-written file is handed out.
  EXPECT_EQ(Decompose("SKEL\na:1\nb:2"), DecErr(DECERR_CONTAINER_CLOSE));
  EXPECT_EQ(action, 0);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(TempFiles(), 0u) << "neither the replacement nor a kept child file stays";
}

// An engine whose format test reads the object's stream to its end and
// turns every object down.
class ReadAllEngineT : public CDecSkeletonEngine {
 public:
  ReadAllEngineT() : CDecSkeletonEngine(TraitsOfIdT(78), g_lineGlobals) {}
  int tested = 0;

 protected:
  DECRESULT TestSignature(Context& ctx) override {
    ++tested;
    char buffer[256];
    // Leaves the stream at its end, so the next engine sees bytes only if the stream is put back
    // to its start.
    while (dec_fread(buffer, 1, sizeof buffer, ctx.file) != 0) {
    }
    return 0;
  }
  DECRESULT Walk(Context&) override { return 0; }
};

// An engine that claims an object whose stream, read from where it stands
// (not placed first), gives "STRM!".
class StreamEngineT : public CDecSkeletonEngine {
 public:
  StreamEngineT() : CDecSkeletonEngine(TraitsOfIdT(79), g_lineGlobals) {}
  int tested = 0, claimed = 0;

 protected:
  DECRESULT TestSignature(Context& ctx) override {
    ++tested;
    char head[5];
    // The count is compared first, so a short object is refused without looking at unset bytes of
    // the buffer.
    const bool mine = dec_fread(head, 1, sizeof head, ctx.file) == sizeof head && memcmp(head, "STRM!", 5) == 0;
    claimed += mine;
    return mine ? 1 : 0;
  }
  DECRESULT Walk(Context&) override { return 0; }
};

// Counts the opens for reading of each path.
class ReadOpensT : public CIOFilter {
 public:
  DecFile fopen(IIOFilter* next, const char* path, const char* mode) override {
    if (path && mode && strcmp(mode, "rb") == 0) ++opens[path];
    return CIOFilter::fopen(next, path, mode);
  }
  std::map<std::string, int> opens;
};

// The answers of the removals, in their order.
class RemovesT : public CIOFilter {
 public:
  int remove(IIOFilter* next, const char* path) override {
    // The call goes through first, so the list holds the real results, 0 for a file that was there
    // and removed.
    const int r = CIOFilter::remove(next, path);
    answers.push_back(r);
    return r;
  }
  std::vector<int> answers;
};

// A writer that makes the child's file itself gets no memory file made
// ahead of it; a child announced larger than a memory file may be still
// starts on disk before its bytes; and when the writer fails before its
// open, the removal finds a file and answers as for one made ahead.
TEST_F(SkeletonTest, AWriterThatMakesTheChildsFile) {
  engine.SetTempDir("mem://");
  // "one" is 3 bytes and fits a memory file; "longer than eight" is 17 and does not.
  files->SetMemFileLimit(8);
  sink.goOnAfterBad = 1;
  auto* removes = new RemovesT();
  // The test holds a reference of its own, so the recorded answers stay readable until the release
  // at the end.
  removes->AddRef();
  DecAddIOFilter(removes);
  for (bool byWriter : {true, false}) {
    SCOPED_TRACE(byWriter ? "the writer makes the file" : "made ahead");
    engine.writerCreates = byWriter;
    engine.madeAhead.clear();
    removes->answers.clear();
    sink.calls.clear();
    EXPECT_EQ(Decompose("SKEL\na:one\nb:BAD\nc:longer than eight"), 0);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"container begin", "object a", "bad b 80040228", "object c",
                                                    "container end"}));
    // Files found before their write: with a writer that makes its own, just the oversized "c";
    // otherwise all three, "b" included although its write then fails.
    const std::vector<std::string> ahead = byWriter ? std::vector<std::string>{"c"}
                                                    : std::vector<std::string>{"a", "b", "c"};
    EXPECT_EQ(engine.madeAhead, ahead);
    EXPECT_EQ(removes->answers, (std::vector<int>{0, 0, 0}));
    int32_t* cursor = nullptr;
    EXPECT_EQ(base->FirstMemFile(&cursor), nullptr) << "no memory file is left";
    base->FreeMemFileCursor(cursor);
  }
  DecRemoveIOFilter(removes);
  removes->Release();
  EXPECT_EQ(TempFiles(), 0u);
}

// The count includes the descriptor opened for the listing itself. That is the same in each call,
// so two counts can be compared. Without the directory the answer is 0.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n;
}

// The engines that turn an object down share its one stream, opened once:
// the next one reads it from its start, whatever the last one left, and
// the object closes it when it is done, so a walk of many members on disk
// leaves no descriptor open.
// An engine whose signature test turns an object down on its head alone,
// and says so.
DecEngineTraits HeadTraitsT() {
  DecEngineTraits t = TraitsOfIdT(80);
  t.headTest = true;
  return t;
}

class HeadEngineT : public CDecSkeletonEngine {
 public:
  HeadEngineT() : CDecSkeletonEngine(HeadTraitsT(), g_lineGlobals) {}

 protected:
  bool HeadRulesOut(const uint8_t* head, uint32_t length) const override {
    return length < 5 || memcmp(head, "HEAD!", 5) != 0;
  }
  // Uses the same rule as the early refusal, so the two cannot disagree about an object.
  DECRESULT TestSignature(Context& ctx) override { return HeadRulesOut(ctx.head, ctx.headLength) ? 0 : 1; }
  DECRESULT Walk(Context&) override { return 0; }
};

TEST_F(SkeletonTest, TurningDownOnTheTypeOrOnTheHeadTheObjectHolds) {
  HeadEngineT heads;
  EXPECT_TRUE(engine.TurnsDownByTypeAlone());
  EXPECT_FALSE(heads.TurnsDownByTypeAlone()) << "its answer depends on the object's bytes";
  for (const std::string content : {"plain text", "HEAD!and more"}) {
    const bool ours = content[0] == 'H';
    const std::string path = scratch / "top";
    WriteDisk(path, content);
    CDecObj object;
    object.SetDataFile(path.c_str());
    // Another engine's type: turned down on it, by both.
    EXPECT_TRUE(engine.TurnsDown(&object, 12));
    EXPECT_TRUE(heads.TurnsDown(&object, 12));
    // Untyped or of their type, nothing is known before the object holds
    // its head.
    EXPECT_FALSE(heads.TurnsDown(&object, -1));
    EXPECT_FALSE(heads.TurnsDown(&object, 80));
    const uint8_t* head = nullptr;
    uint32_t length = 0;
    int64_t size = 0;
    // This open gives the object its head. From here TurnsDown can answer from the bytes, where it
    // had to say false before.
    ASSERT_TRUE(object.OpenDataFile(path.c_str(), "rb", &head, &length, &size));
    EXPECT_EQ(heads.TurnsDown(&object, -1), !ours) << content;
    EXPECT_EQ(heads.TurnsDown(&object, 80), !ours) << content;
    EXPECT_FALSE(engine.TurnsDown(&object, 77)) << "an engine without a head test is always called";
    EXPECT_FALSE(engine.TurnsDown(&object, -1));
    // The call answers as the test said.
    object.SetProperty(DECPROP_CONTENT_TYPE, 80);
    action = 9;
    handled = resume = 9;
    EXPECT_EQ(heads.Decompose(decomposer, &object, &sink, &action, name, &handled, &resume), 0);
    EXPECT_EQ(handled, ours ? 1 : 0);
    EXPECT_EQ(resume, ours ? 0 : 1);
  }
}

TEST_F(SkeletonTest, EnginesTurningAnObjectDownShareOneStreamFromItsStart) {
  ReadAllEngineT reader;
  StreamEngineT stream;
  // Set-up has already added the line engine. Removing it and adding all three again puts the
  // stream-draining engine first and the stream-reading one last.
  decomposer->RemoveEngines();
  ASSERT_EQ(decomposer->AddEngine(&reader), 0);
  ASSERT_EQ(decomposer->AddEngine(&engine), 0);
  ASSERT_EQ(decomposer->AddEngine(&stream), 0);
  std::string members = "SKEL";
  // Forty members, of which only m7 holds "STRM!z", the one the last engine can claim.
  for (int i = 0; i < 40; ++i) members += "\nm" + std::to_string(i) + (i == 7 ? ":STRM!z" : ":xyz");
  const struct {
    std::string content;
    int tested, claimed;
  } cases[] = {{"STRM!rest", 1, 1}, {members, 41, 1}};
  for (const auto& c : cases) {
    const std::string path = scratch / "top";
    WriteDisk(path, c.content);
    reader.tested = stream.tested = stream.claimed = 0;
    auto* counter = new ReadOpensT();
    counter->AddRef();
    DecAddIOFilter(counter);
    const size_t before = OpenDescriptors();
    {
      CDecObj object;
      object.SetName("top.skl");
      object.SetDataFile(path.c_str());
      uint16_t topAction = 0;
      EXPECT_EQ(decomposer->Process(&object, &sink, io, &topAction, name), 0);
      // Checked while the object is still alive, so the closing cannot be the work of its
      // destructor.
      EXPECT_EQ(OpenDescriptors(), before) << "every stream is closed by the time Process returns";
    }
    DecRemoveIOFilter(counter);
    EXPECT_EQ(reader.tested, c.tested);
    // The last engine is not asked about the list, so it tests 40 of the 41 objects.
    EXPECT_EQ(stream.tested, c.tested - (c.tested > 1 ? 1 : 0)) << "the line engine claims the list";
    EXPECT_EQ(stream.claimed, c.claimed);
    // One path per object, each opened once. The line engine's own reading of the list does not
    // pass the filter and is not counted.
    EXPECT_EQ(counter->opens.size(), size_t(c.tested));
    for (const auto& [file, n] : counter->opens) EXPECT_EQ(n, 1) << file;
    counter->Release();
    EXPECT_EQ(TempFiles(), 0u);
  }
}

}  // namespace

// A child on disk is written through a buffer that holds blocks back. When
// the disk refuses them, that failure came before any limit or abort a
// later block meets, and the child's code is the write failure, as when
// every block went straight out; else the limit's or abort's own.
TEST_F(IoFixture, HeldBackBlocksThatCannotReachTheDiskOutrankLaterLimits) {
  // Each block of 32768 bytes is larger than this limit, so the child moves from memory to disk
  // with its first block.
  files->SetMemFileLimit(4096);
  const std::string block = Pattern(32768, 2);
  struct Case {
    const char* what;
    uint64_t sizeLimit;
    int abortAt;      // the block before which the abort is set, or -1
    rlim_t diskRoom;  // what the disk takes
    int failsAt;      // the block whose write fails, or -1: the close
    DECRESULT code;
    bool statFirst = false;  // a stat of the file flushes the stream before the close
  } cases[] = {
      {"limit while held back", 200000, -1, 100000, 6, DecErr(DECERR_TEMPFILE_WRITE)},
      {"abort while held back", 0, 4, 100000, 4, DecErr(DECERR_TEMPFILE_WRITE)},
      {"limit with room on disk", 200000, -1, RLIM_INFINITY, 6, DecErr(DECERR_CHILD_SIZE_LIMIT)},
      {"abort with room on disk", 0, 4, RLIM_INFINITY, 4, DecErr(DECERR_USER_CANCEL)},
      {"the flush of a full buffer", 0, -1, 100000, 8, DecErr(DECERR_TEMPFILE_WRITE)},
      {"the close", 0, -1, 100000, -1, DecErr(DECERR_TEMPFILE_WRITE)},
      {"a flush by a stat before the close", 0, -1, 100000, -1, DecErr(DECERR_TEMPFILE_WRITE), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool viaMspack : {false, true}) {
      SCOPED_TRACE(viaMspack ? "libmspack system" : "child writer");
      DecEngineGlobals g;
      g.sizeLimit = c.sizeLimit;
      // Enough blocks to reach the one expected to fail, or five when the failure belongs to the
      // close.
      const int blocks = c.failsAt < 0 ? 5 : c.failsAt + 1;
      DECRESULT code = 0;
      int failedAt = -1;
      struct stat64 record;
      {
        // The cap on file size lives in this inner block, so the checks and the removal below run
        // without it.
        FileSizeLimit disk(c.diskRoom);
        if (viaMspack) {
          DecMspackSystem system;
          system.globals = &g;
          // The path must be the one opened next, as the system refuses to write to others. A
          // packed size of 0 keeps the ratio test out of the way.
          system.StartChild("mem://held", 0);
          mspack_file* out = system.sys.open(&system.sys, "mem://held", MSPACK_SYS_OPEN_WRITE);
          ASSERT_NE(out, nullptr);
          for (int i = 0; i < blocks && failedAt < 0; ++i) {
            if (i == c.abortAt) g.abort = 1;
            if (system.sys.write(out, const_cast<char*>(block.data()), int(block.size())) != int(block.size()))
              failedAt = i;
          }
          if (c.statFirst) {
            ASSERT_EQ(dec_stat64("mem://held", &record), 0);
          }
          system.sys.close(out);
          // Read after the close, which records a write failure if nothing was recorded before.
          // The write call itself answers just -1.
          code = system.failure;
        } else {
          CDecChildWriter writer(g, DecAbortRule::kAnyLeft, 0);
          ASSERT_EQ(writer.Open("mem://held"), 0);
          for (int i = 0; i < blocks && failedAt < 0; ++i) {
            if (i == c.abortAt) g.abort = 1;
            code = writer.Write(block.data(), block.size());
            if (code < 0) failedAt = i;
          }
          if (c.statFirst) {
            ASSERT_EQ(dec_stat64("mem://held", &record), 0);
          }
          const DECRESULT closed = writer.Close();
          // The close's code counts only when all writes succeeded, so an earlier limit or abort
          // code is not overwritten.
          if (code == 0) code = closed;
        }
      }
      EXPECT_EQ(failedAt, c.failsAt);
      EXPECT_EQ(code, c.code);
      // The file must still exist after a failure, and removing it lets the next run start from
      // nothing under the same name.
      EXPECT_EQ(dec_remove("mem://held"), 0);
    }
  }
}
