// The authenticity check of a definitions set (CheckDefsAuthenticity: the
// guard's detached signature against the built-in anchors, then the SHA-256
// of the catalog and of every listed file) beside what the standard tools
// take for the same work: `sha256sum` of the same files and
// `openssl cms -verify` of the guard, in the same run.
//   defsauth_bench [--benchmark_...]            set made in the current directory
//   DEFSAUTH_BENCH_DIR=/path defsauth_bench     elsewhere
// The set: one 256 MiB file and 500 files of 4 KiB, signed with this build
// tree's throw-away signer. The line "ratio ..." gives ours / theirs; the
// goal is at most 1.2x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/ratioreporter.h"
#include "definitions/defutils.h"
#include "definitions/signing/digest.h"

// Builds one signed definitions set on disk and times two ways of checking it: the library call
// inside this process, and two command-line tools run as child processes. The set is a
// function-local static, so both benchmarks work on the same files, and its destructor removes
// them at exit. Construction order matters, because each layer covers the one before: data files,
// then the catalog that names them, then the guard with their hashes, then the signature over the
// guard.
extern char** environ;

namespace {

constexpr size_t kBigSize = 256u << 20;
constexpr int kSmallFiles = 500;
constexpr size_t kSmallSize = 4096;

// Runs a program found through PATH with stdout and stderr discarded, and waits for it. Returns
// its exit code, or -1 if it could not be started or was ended by a signal. The argv pointers
// borrow from args, which outlives the call.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives lowercase hex, two digits a byte, so a 32-byte digest becomes 64 characters. A file that
// cannot be hashed gives an empty string.
std::string Sha256Hex(const std::string& path) {
  unsigned char digest[32];
  unsigned size = sizeof digest;
  if (openssl_cpp::ComputeFileDigest(2, path.c_str(), digest, &size) != 0) return "";
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < size; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

struct BenchSet {
  std::string dir;
  std::vector<std::string> files;  // every file sha256sum reads

  BenchSet() {
    const char* base = getenv("DEFSAUTH_BENCH_DIR");
    // An unset or empty variable falls back to the current directory.
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : ".") + "/defsauth-bench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    dir = templ;
    // The fixed seed gives the same file contents in each run, so timings from different runs
    // concern the same data.
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(1 << 17);
    std::string names = "big.dat\n";
    {
      std::ofstream big(dir + "/big.dat", std::ios::binary);
      // A block is 131072 values of 8 bytes, or 1 MiB, so 256 rounds fill the big file exactly.
      // The surrounding scope closes the stream, and so flushes it, before the file is hashed
      // below.
      for (size_t written = 0; written < kBigSize; written += block.size() * 8) {
        for (uint64_t& v : block) v = random();
        big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    for (int i = 0; i < kSmallFiles; ++i) {
      char name[32];
      snprintf(name, sizeof name, "s%03d.dat", i);
      std::string bytes(kSmallSize, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      // The temporary stream is closed at the end of the statement, so the bytes are on file
      // before Sha256Hex reads them. The catalog and guard are written the same way.
      std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
      names += std::string(name) + "\n";
    }
    // The catalog names defs.grd and defs.sig before they exist. The guard carries no hash for
    // either, since it cannot contain its own hash or that of a signature made over it.
    std::ofstream(dir + "/catalog.dat") << "[Files]\n" << names << "defs.grd\ndefs.sig\n\n[Binary Hub Files - Common]\n"
                                        << names << "defs.grd\ndefs.sig\n";
    std::string guard;
    // Each name ends in a newline, so find always succeeds. The first round has at = 0 and end =
    // 7, takes big.dat, and goes on at 8.
    for (size_t at = 0; at < names.size();) {
      size_t end = names.find('\n', at);
      std::string name = names.substr(at, end - at);
      files.push_back(dir + "/" + name);
      guard += "[File-" + name + "]\nSHA256=" + Sha256Hex(dir + "/" + name) + "\n";
      at = end + 1;
    }
    files.push_back(dir + "/catalog.dat");
    guard += "[File-catalog.dat]\nSHA256=" + Sha256Hex(dir + "/catalog.dat") + "\n";
    std::ofstream(dir + "/defs.grd") << guard;
    const std::string trust = KOR_TRUST_DIR;
    // Without -nodetach the signature is detached, and -binary signs the bytes of the guard as
    // they are, with no line-ending conversion. The check below therefore also passes -binary, and
    // names the guard with -content.
    if (RunProgram({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", dir + "/defs.grd", "-signer",
                    trust + "/signer.pem", "-inkey", trust + "/signer.key", "-out", dir + "/defs.sig"}) != 0) {
      fprintf(stderr, "cannot sign the bench set with %s\n", trust.c_str());
      exit(1);
    }
  }
  ~BenchSet() { std::filesystem::remove_all(dir); }
};

BenchSet& Set() {
  static BenchSet set;
  return set;
}

void BM_CheckDefsAuthenticity_ours(benchmark::State& state) {
  const std::string dir = Set().dir;
  for (auto _ : state) {
    // A new object for each iteration, so no state held in it carries over from the previous
    // check, and its construction is part of the measured time.
    CDefUtils utils("/nonexistent/defutils.conf");
    bool trusted = false;
    // The call reports twice: its return value and the trusted flag. Both must be true, otherwise
    // the timing would be of a check that stopped early.
    if (!utils.CheckDefsAuthenticity(dir.c_str(), &trusted, 0) || !trusted) {
      state.SkipWithError("the set did not check out");
      break;
    }
  }
}

void BM_CheckDefsAuthenticity_theirs(benchmark::State& state) {
  const BenchSet& set = Set();
  std::vector<std::string> sha = {"sha256sum"};
  sha.insert(sha.end(), set.files.begin(), set.files.end());
  const std::vector<std::string> cms = {"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                        set.dir + "/defs.sig", "-content", set.dir + "/defs.grd", "-CAfile",
                                        std::string(KOR_TRUST_DIR) + "/CA3.pem", "-purpose", "any", "-out",
                                        "/dev/null"};
  for (auto _ : state) {
    // The tools run one after the other, so their times add up, including the cost of starting two
    // processes.
    if (RunProgram(sha) != 0 || RunProgram(cms) != 0) {
      state.SkipWithError("sha256sum or openssl failed");
      break;
    }
  }
}

// Wall time is used because the work of the other side happens in child processes, whose CPU time
// is not charged to this one.
BENCHMARK(BM_CheckDefsAuthenticity_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_CheckDefsAuthenticity_theirs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
  benchkit::RatioReporter reporter("_ours", "_theirs", "the time of sha256sum + openssl cms -verify");
  return benchkit::RunWithRatios(argc, argv, reporter, false);
}
