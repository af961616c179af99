// dectool ident and dectool type as programs over a corpus made at test
// time (typer/tests/mkcorpus.sh: Debian's writers, Debian's forensics
// samples and field-by-field heads), diffed with the table of expected
// answers; hostile heads and cut executables; the retry of a malformed
// object through the deep scan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kSource = KOR_DECOMPOSER_SOURCE;
const std::string kCfg = kSource + "/dec3.cfg";
const std::string kTests = kSource + "/typer/tests";

std::string Dectool() { return testkit::ProgramPath("dectool"); }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> Answers(const std::string& out) {
  std::map<std::string, std::string> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) answers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return answers;
}

TEST(DectoolIdentTest, CorpusAnswersAsTheTable) {
  testkit::ScratchDir dir;
  auto made = testkit::Run({"bash", kTests + "/mkcorpus.sh", dir / "corpus"}, "", std::chrono::seconds(300));
  if (made.status != 0 && made.err.find("is not installed") != std::string::npos) {
    GTEST_SKIP() << made.err;
  }
  ASSERT_EQ(made.status, 0) << made.err;
  auto table = testkit::Run({"bash", kTests + "/identtable.sh", Dectool(), kCfg, dir / "corpus"}, "",
                            std::chrono::seconds(300));
  ASSERT_EQ(table.status, 0) << table.err;
  const std::string expected = Read(kTests + "/corpus.expected");
  if (table.out != expected) {
    std::ofstream(dir / "answers") << table.out;
    auto diff = testkit::Run({"diff", "-u", kTests + "/corpus.expected", dir / "answers"});
    FAIL() << "the answers differ from corpus.expected:\n" << diff.out;
  }
}

// Short, cut and hostile heads end with offset 0 or the start the
// executable's own layout gives, in every mode. The time bound only guards
// against a hang (a sanitizer build on a loaded machine is slow); how fast
// identification is, the benchmarks measure.
TEST(DectoolIdentTest, HostileHeadsEndQuickly) {
  testkit::ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "h").c_str(), 0700), 0);
  auto made = testkit::Run({"python3", kTests + "/mkheads.py", "hostile", dir / "h"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Starts other than 0: the DOS image size (144) where the PE or LX
  // layout is cut or refused, the largest section end inside the file, the
  // resource path of a 31-entry root (a 32-entry root is not walked).
  const std::map<std::string, std::string> starts = {
      {"h-lx-objects", "144"},       {"h-pe-65535-sections", "144"}, {"h-pe-cut-152", "144"},
      {"h-pe-cut-192", "144"},       {"h-pe-cut-193", "144"},        {"h-pe-cut-375", "144"},
      {"h-pe-cut-376", "144"},       {"h-pe-cut-416", "144"},        {"h-pe-cut-512", "512"},
      {"h-pe-cut-1024", "512"},      {"h-pe-cut-1535", "1024"},      {"h-rsrc-31-entries", "1040"},
      {"h-rsrc-32-entries", "1024"},
  };
  auto list = testkit::Run({"sh", "-c", "ls " + dir / "h"});
  std::vector<std::string> files;
  std::istringstream names(list.out);
  for (std::string n; std::getline(names, n);) files.push_back(n);
  ASSERT_GT(files.size(), 40u);
  for (const char* mode : {"4", "1", "3"}) {
    std::vector<std::string> argv{Dectool(), "ident", "--cfg", kCfg, "--mode", mode, "--opt", "1032=1000000"};
    for (const std::string& f : files) argv.push_back(dir / ("h/" + f));
    auto r = testkit::Run(argv, "", std::chrono::seconds(300));
    ASSERT_EQ(r.status, 0) << mode << r.err;
    auto answers = Answers(r.out);
    ASSERT_EQ(answers.size(), files.size()) << r.out;
    for (const std::string& f : files) {
      const std::string& answer = answers[dir / ("h/" + f)];
      auto it = starts.find(f);
      std::string offset = it == starts.end() ? "0" : it->second;
      if (f == "h-empty") offset = "-";
      EXPECT_NE(answer.find(" offset=" + offset + " "), std::string::npos) << "mode " << mode << " " << f << ": "
                                                                            << answer;
    }
  }
}

}  // namespace
