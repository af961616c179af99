// dectool extract against what a disk and a signal do to it: a full file
// system ends the extraction at the first member that cannot be written
// (named on standard error, nothing partial left, nothing written after),
// members of one name all land under names of their own, and SIGTERM
// leaves no temporary directory behind ($TMPDIR's or /tmp's).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace extract_e2e {
namespace {

const std::string kSource = KOR_DECOMPOSER_SOURCE;
const std::string kCfg = kSource + "/dec3.cfg";

std::string Dectool() { return testkit::ProgramPath("dectool"); }

void Hostile(const std::string& args) {
  auto r = testkit::Run({"sh", "-c", "python3 " + kSource + "/tools/tests/mkhostile.py " + args});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Runs `script` with sh in a mount namespace of its own.
testkit::RunResult Private(const std::string& script) {
  return testkit::Run({"unshare", "--mount", "sh", "-c", script}, "", std::chrono::seconds(300));
}

TEST(DectoolExtractTest, FullDiskEndsAtTheFirstMemberNotWritten) {
  testkit::ScratchDir dir;
  // 30 members of 4 MiB into 64 MiB (without the bomb bound, which such
  // a file passes first).
  Hostile("bomb " + dir / "m.zip" + " 1 4 30");
  const std::string mnt = dir / "mnt";
  auto r = Private("mkdir " + mnt + " && mount -t tmpfs -o size=64m tmpfs " + mnt + " && " + Dectool() +
                   " extract --cfg " + kCfg + " --opt 1049=0 -o " + mnt + "/out " + dir / "m.zip" + "; echo \"exit $?\"; " +
                   "find " + mnt + "/out -mindepth 1 -printf '%s %f\\n'");
  EXPECT_NE(r.out.find("exit 1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("result 0x80040240(DECERR_TEMPFILE_WRITE)"), std::string::npos) << r.out;
  // The message names the output, the member and the cause.
  const std::string message = "dectool: " + mnt + "/out";
  ASSERT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": cannot write member leaf"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  // Whole members only, the first ones in order, and nothing of the spill.
  int whole = 0;
  size_t start = r.out.find("exit 1\n");
  ASSERT_NE(start, std::string::npos);
  std::string listing = r.out.substr(start + 7);
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find('\n', at);
    const std::string line = listing.substr(at, end - at);
    EXPECT_EQ(line.rfind("4194304 leaf", 0), 0u) << line;
    ++whole;
    at = end + 1;
  }
  EXPECT_GT(whole, 5);
  EXPECT_LE(whole, 16);
  for (int i = 0; i < whole; ++i) {
    EXPECT_NE(listing.find(" leaf" + std::to_string(i) + ".bin\n"), std::string::npos) << i << listing;
  }
  EXPECT_NE(r.out.find("extracted " + std::to_string(whole) + "\n"), std::string::npos) << r.out;
}

TEST(DectoolExtractTest, MembersOfOneNameAllGetNamesOfTheirOwn) {
  // A hundred thousand; under ThreadSanitizer, whose stage runs this test
  // too and spends minutes on them, ten thousand.
#if defined(__SANITIZE_THREAD__)
  constexpr int kMembers = 10000;
#else
  constexpr int kMembers = 100000;
#endif
  const std::string members = std::to_string(kMembers);
  testkit::ScratchDir dir;
  Hostile("many " + dir / "same.zip" + " " + members + " same");
  const std::string out = dir / "out";
  auto r = testkit::Run({Dectool(), "extract", "--cfg", kCfg, "--max-members", "0", "-o", out, dir / "same.zip"}, "",
                        std::chrono::seconds(300));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("extracted " + members + "\n"), std::string::npos);
  auto count = testkit::Run({"sh", "-c", "find " + out + " -mindepth 1 | wc -l"});
  EXPECT_EQ(count.out, members + "\n");
  for (const std::string& name : {std::string("/same"), std::string("/same~1"), "/same~" + std::to_string(kMembers / 2),
                                 "/same~" + std::to_string(kMembers - 1)}) {
    EXPECT_TRUE(testkit::FileExists(out + name)) << name;
  }
  EXPECT_FALSE(testkit::FileExists(out + "/same~" + members));
}

// The top directories of /tmp that hold `paths` ("/tmp/clone/build/bin/x"
// gives "clone"): a /tmp of a test's own must show them again, or a tree
// cloned under /tmp would be hidden from the test that runs from it.
std::vector<std::string> TmpTops(const std::vector<std::string>& paths) {
  std::vector<std::string> tops;
  for (const std::string& path : paths) {
    if (path.rfind("/tmp/", 0) != 0) continue;
    const std::string top = path.substr(5, path.find('/', 5) - 5);
    if (!top.empty() && std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(top);
  }
  return tops;
}

TEST(DectoolExtractTest, SigtermLeavesNoTemporaryDirectory) {
  testkit::ScratchDir dir;
  Hostile("bomb " + dir / "b.zip" + " 3 1");
  // Leaves of 2 MiB, past what a memory file holds: the walk's private
  // directory is made by the first leaf that goes to disk.
  Hostile("bomb " + dir / "s.zip" + " 3 2");
  // In a /tmp of its own (the files moved out of it first): a walk (its
  // private directory in $TMPDIR, then in /tmp without it) and an
  // extraction (its spill directory in the output), each ended by SIGTERM
  // once it is under way. A walk is under way once its own directory is
  // there, not just anything: ThreadSanitizer's runtime puts a short-lived
  // file of its own in the temporary directory at start. The walks' bomb
  // test is off (a floor of 4,000,000 MiB), so that they go on until the
  // signal ends them. The source and
  // build trees stay where they are: when they lie under /tmp, their top
  // directory is bound again into the new /tmp, and "others" lists what
  // else is there.
  const std::string work = "/var/tmp/dectool-sigterm";
  const std::string out = work + "/out";
  const std::string bomb = work + "/b.zip";
  const std::string spiller = work + "/s.zip";
  const std::string tmpdir = work + "/t";
  // Never inside `work`, which is removed: the host's /tmp is bound there.
  const std::string host = "/var/tmp/dectool-sigterm-host-tmp";
  std::string restore, keep = "-e /";  // no name holds a '/'
  for (const std::string& top : TmpTops({kSource, Dectool()})) {
    restore += " && mkdir /tmp/" + top + " && mount --bind " + host + "/" + top + " /tmp/" + top;
    keep += " -e " + top;
  }
  auto r = Private(
      "rm -rf --one-file-system " + work + " && mkdir -p " + tmpdir + " " + host + " && cp " + dir / "b.zip" + " " + bomb + " && cp " + dir / "s.zip" + " " + spiller + " && "
      "mount --bind /tmp " + host + " && mount -t tmpfs tmpfs /tmp" + restore + " && "
      "others() { ls -A /tmp | grep -vxF " + keep + "; } && "
      "{ TMPDIR=" + tmpdir + " " + Dectool() + " walk --cfg " + kCfg + " --max-bytes 0 --opt 1048=4000000 " + spiller +
      " >/dev/null 2>&1 & pid=$!; } && "
      "for i in $(seq 1200); do ls -d " + tmpdir + "/kordec-* >/dev/null 2>&1 && break; sleep 0.05; done && "
      "echo \"spill in [$(ls " + tmpdir + " | sed 's/-.*//')]\"; "
      "kill -TERM $pid; wait $pid; echo \"walk $?\"; echo \"tmp [$(others)$(ls -A " + tmpdir + ")]\"; "
      "{ " + Dectool() + " walk --cfg " + kCfg + " --max-bytes 0 --opt 1048=4000000 " + spiller + " >/dev/null 2>&1 & pid=$!; } && "
      "for i in $(seq 1200); do ls -d /tmp/kordec-* >/dev/null 2>&1 && break; sleep 0.05; done && "
      "kill -TERM $pid; wait $pid; echo \"walk $?\"; echo \"tmp [$(others)]\"; "
      "{ " + Dectool() + " extract --cfg " + kCfg + " --max-bytes 0 -o " + out + " " + bomb +
      " >/dev/null 2>&1 & pid=$!; } && "
      "for i in $(seq 1200); do [ \"$(ls " + out + " 2>/dev/null | wc -l)\" -ge 5 ] && break; sleep 0.05; done && "
      "kill -TERM $pid; wait $pid; echo \"extract $?\"; echo \"tmp [$(others)]\"; "
      "echo \"spill [$(ls -A " + out + " | grep -c dectool-spill)]\"; "
      // Every member there is whole: leaves of 1 MiB, ZIPs that test good.
      "echo \"partial [$( { find " + out + " -name 'leaf*' ! -size 1048576c; "
      "for z in " + out + "/*.zip; do [ -e \"$z\" ] && ! unzip -tqq \"$z\" >/dev/null 2>&1 && echo \"$z\"; done; } "
      "| wc -l)]\"; rm -rf --one-file-system " + work + "; umount " + host + " && rmdir " + host);
  EXPECT_NE(r.out.find("spill in [kordec]\nwalk 143\ntmp []\nwalk 143\ntmp []\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("extract 143\ntmp []\nspill [0]\npartial [0]\n"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace extract_e2e
