// Four threads extracting ACE archives at once in one process, each
// archive holding another that opens inside the outer pass on its thread;
// an abort raised in the outer pass survives the nested pass's start.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "decomposer/engines/ace/aceextract.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/tools/hostsession.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

class AceThreadsIoScopeT {
 public:
  AceThreadsIoScopeT() { CDecIOAccessManager::GetInstance()->PushIO(io_.io()); }
  ~AceThreadsIoScopeT() { CDecIOAccessManager::GetInstance()->PopIO(io_.io()); }

 private:
  HostIO io_;
};

const std::string kAceThreadsWriterT = std::string(KOR_SOURCE_DIR) + "/decomposer/engines/ace/tests/acewrite.py";

// Extracts every member of `path` on the calling thread and returns their
// bytes; an archive among them is opened in turn, inside the outer pass.
struct PassT {
  std::string dir;
  std::vector<std::string> data;
  int n = 0;
  int depth = 0;
  bool raiseAbort = false;
};

int32_t RunPassT(PassT* pass, const std::string& path);

int32_t BeforeT(void* c, const KorACE::FileInfo&, bool* extract, std::string* out) {
  auto* p = static_cast<PassT*>(c);
  *extract = true;
  *out = p->dir + "/d" + std::to_string(p->depth) + "-" + std::to_string(p->n++);
  return 0;
}

int32_t AfterT(void* c, int32_t status, bool*) {
  auto* p = static_cast<PassT*>(c);
  const std::string out = p->dir + "/d" + std::to_string(p->depth) + "-" + std::to_string(p->n - 1);
  std::ifstream in(out, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  p->data.push_back(status == 0 ? bytes : "status " + std::to_string(status));
  if (bytes.find("**ACE**") == 7) {
    PassT inner{p->dir, {}, 0, p->depth + 1, false};
    if (p->raiseAbort) KorACE::AceAbortFlag().store(1);
    const int32_t r = RunPassT(&inner, out);
    p->data.push_back("inner " + std::to_string(r) + ":");
    for (const std::string& d : inner.data) p->data.push_back(d);
  }
  return 0;
}

int32_t RunPassT(PassT* pass, const std::string& path) {
  KorACE::CACEArchive archive(path.c_str());
  int32_t code = 0;
  if (!archive.IsACE(&code)) return code;
  return archive.Extract(pass, KorACE::AceLimits{}, BeforeT, AfterT);
}

TEST(AceExtractorTest, FourThreadsAndAnArchiveInsideAnArchive) {
  testkit::ScratchDir dir;
  auto w = testkit::Run({"bash", "-c", "set -e; cd '" + dir.path() + "'; seq 1 40000 > a.txt; seq 5 9000 > b.txt; " +
                                           "python3 '" + kAceThreadsWriterT + "' inner.ace b.txt=b.txt --lz77; " +
                                           "python3 '" + kAceThreadsWriterT + "' t0.ace a.txt=a.txt inner.ace=inner.ace " +
                                           "b.txt=b.txt --lz77; for t in 1 2 3; do cp t0.ace t$t.ace; done; " +
                                           "mkdir w0 w1 w2 w3"},
                         "", std::chrono::seconds(300));
  ASSERT_EQ(w.status, 0) << w.err;
  std::ifstream a(dir.path() + "/a.txt"), b(dir.path() + "/b.txt");
  const std::string textA(std::istreambuf_iterator<char>(a), {}), textB(std::istreambuf_iterator<char>(b), {});
  AceThreadsIoScopeT io;
  // Four threads, each archive holding a nested one: every pass completes
  // with every member, the nested pass inside the outer one on its thread.
  std::vector<PassT> passes(4);
  std::vector<int32_t> results(4, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    passes[t].dir = dir.path() + "/w" + std::to_string(t);
    threads.emplace_back([&, t] { results[t] = RunPassT(&passes[t], dir.path() + "/t" + std::to_string(t) + ".ace"); });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t], 0);
    ASSERT_EQ(passes[t].data.size(), 5u);
    EXPECT_EQ(passes[t].data[0], textA);
    EXPECT_EQ(passes[t].data[2], "inner 0:");
    EXPECT_EQ(passes[t].data[3], textB);
    EXPECT_EQ(passes[t].data[4], textB);
  }
  // An abort raised while the outer pass runs survives the nested pass's
  // start: the nested pass stops, and so does the outer one after it.
  PassT aborting;
  aborting.dir = dir.path() + "/w0";
  aborting.raiseAbort = true;
  EXPECT_EQ(RunPassT(&aborting, dir.path() + "/t0.ace"), int32_t(0x80040264));
  ASSERT_EQ(aborting.data.size(), 3u);
  EXPECT_EQ(aborting.data[2], "inner " + std::to_string(int32_t(0x80040264)) + ":");
}

}  // namespace
