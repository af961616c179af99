// The link's digest check of its stored link settings, as every heartbeat
// asks it, over 1,000 files of about 20 KB: a stored copy that differs from
// the server's only in layout (the raw digest misses, the file is read,
// parsed and re-serialised) and one that matches (the digest cache hits),
// beside xmllint --noout and md5sum run over the same 1,000 files. Each
// iteration handles all 1,000 files; "s_per_file" is the time per file and
// the ratio line compares the miss with xmllint + md5sum.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratioreporter.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/kolinkinfo.h"

namespace {

// Times the digest check of a settings document against command-line tools on the same files. The
// fixture builds one document, writes it 1,000 times in its serialised form and 1,000 times with
// other whitespace, and keeps the digest of the serialised form. Managers made afresh for the
// second kind take the slow path, while managers kept over the serialised copies can answer from
// their cache. All benchmarks share the one static fixture, whose destructor deletes the files.
constexpr int kFiles = 1000;

struct Fixture {
  std::string dir;
  std::vector<std::string> layoutFiles, canonicalFiles;
  std::vector<unsigned char> digest;
  std::string fileList;

  // The model has 4 blocks of 40 servers, 160 in all, and 6 certificates with 1000 characters of
  // filler each. That gives the document its size.
  Fixture() {
    char templ[] = "/tmp/kor-linkdoc-bench-XXXXXX";
    dir = mkdtemp(templ);
    cve::kolinkInfo::KolinkInfo model;
    model.DomainId.Set("bench-domain");
    model.commConf.agentCommunicationSetting.CommunicationMode.Set("PULL");
    model.commConf.agentCommunicationSetting.PullHeartbeatSeconds.Set(300);
    model.commConf.agentCommunicationSetting.Kcs.Set("0123456789abcdef");
    for (int b = 0; b < 4; ++b) {
      cve::kolinkInfo::ServerPriorityBlock block;
      block.Name.Set("block-" + std::to_string(b));
      for (int s = 0; s < 40; ++s) {
        cve::kolinkInfo::Server server;
        server.Address.Set("server-" + std::to_string(b) + "-" + std::to_string(s) + ".example.net");
        server.Protocol.Set(s % 2 ? "HTTPS" : "HTTP");
        server.HttpsPort.Set(8443);
        server.VerifySignatures.Set(1);
        block.servers.push_back(server);
      }
      model.commConf.serverList.blocks.push_back(block);
    }
    for (int c = 0; c < 6; ++c) {
      cve::kolinkInfo::Certificate certificate;
      certificate.Name.Set("cert-" + std::to_string(c));
      certificate.text = "-----BEGIN CERTIFICATE-----\r\n" + std::string(1000, 'Q') + "\r\n-----END CERTIFICATE-----\r\n";
      model.commConf.serverCertList.certificates.push_back(certificate);
    }
    std::string canonical = util::ToText(model);
    // The same document in another layout: tabs, no declaration.
    std::string layout;
    // Starts after the first newline, which drops the declaration line. Two spaces become one tab
    // only at the start of a line or after another tab, so four leading spaces turn into two tabs,
    // while spaces inside a line stay as they are.
    for (size_t i = canonical.find('\n') + 1; i < canonical.size(); ++i) {
      if (canonical[i] == ' ' && (layout.empty() || layout.back() == '\n' || layout.back() == '\t') &&
          i + 1 < canonical.size() && canonical[i + 1] == ' ') {
        layout += '\t';
        // Skips the second space of the pair, and the loop's own increment skips the first.
        ++i;
      } else {
        layout += canonical[i];
      }
    }
    cve::FileDataStore calc{boost::function<std::string()>()};
    // Taken over the serialised bytes. The canonical files therefore match it as they stand, and
    // the layout files match only after being parsed and written out again.
    digest = calc.CalcMD5(std::vector<unsigned char>(canonical.begin(), canonical.end()));
    for (int i = 0; i < kFiles; ++i) {
      layoutFiles.push_back(dir + "/layout-" + std::to_string(i) + ".xml");
      canonicalFiles.push_back(dir + "/canonical-" + std::to_string(i) + ".xml");
      std::ofstream(layoutFiles.back(), std::ios::binary) << layout;
      std::ofstream(canonicalFiles.back(), std::ios::binary) << canonical;
      // Each path brings its own leading space, so the list can follow a command name directly.
      // The paths contain no spaces and need no quoting.
      fileList += " " + layoutFiles.back();
    }
    fprintf(stderr, "document: %zu bytes canonical, %zu bytes in the other layout\n", canonical.size(),
            layout.size());
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Files() {
  static Fixture fixture;
  return fixture;
}

boost::function<std::string()> At(const std::string& path) {
  // The path is captured by value, so the function stays usable after the caller's string is gone.
  return [path] { return path; };
}

void PerFile(benchmark::State& state) {
  // The rate is 1000 files times the iterations, divided by the time, and kInvert turns it into
  // seconds per file: 10 iterations in 2 s give 0.0002.
  state.counters["s_per_file"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_IsMD5Current_Miss_Ours(benchmark::State& state) {
  Fixture& f = Files();
  for (auto _ : state) {
    for (const std::string& path : f.layoutFiles) {
      // A new manager for each file and iteration, so no cached digest from an earlier round can
      // turn the miss into a hit.
      cve::FileManager<cve::kolinkInfo::KolinkInfo> manager(At(path));
      // The answer must be true although the raw bytes differ, which shows that the comparison
      // went through the re-serialised form.
      if (!manager.IsMD5Current(f.digest)) state.SkipWithError("layout copy not current");
    }
  }
  PerFile(state);
}

void BM_IsMD5Current_Hit_Ours(benchmark::State& state) {
  Fixture& f = Files();
  std::vector<std::unique_ptr<cve::FileManager<cve::kolinkInfo::KolinkInfo>>> managers;
  for (const std::string& path : f.canonicalFiles)
    managers.push_back(std::make_unique<cve::FileManager<cve::kolinkInfo::KolinkInfo>>(At(path)));
  // This untimed first pass reads the files. The managers then stay alive through the loop, since
  // the cache would be lost with them.
  for (auto& manager : managers) manager->IsMD5Current(f.digest);  // fill the caches
  for (auto _ : state) {
    for (auto& manager : managers)
      if (!manager->IsMD5Current(f.digest)) state.SkipWithError("canonical copy not current");
  }
  PerFile(state);
}

void BM_IsMD5Current_Theirs(benchmark::State& state) {
  Fixture& f = Files();
  // The list appears twice, about 90 KB in all, and system passes the command to the shell as one
  // argument. Linux limits one argument to 128 KiB with 4 KiB pages, so kFiles cannot grow to 1500
  // in this form. The && makes a failure of either tool show in the exit status.
  std::string command = "xmllint --noout" + f.fileList + " && md5sum" + f.fileList + " >/dev/null";
  for (auto _ : state)
    if (system(command.c_str()) != 0) state.SkipWithError("xmllint or md5sum failed");
  PerFile(state);
}

BENCHMARK(BM_IsMD5Current_Miss_Ours)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_IsMD5Current_Hit_Ours)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_IsMD5Current_Theirs)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The suffix names the miss, so the hit benchmark is listed with its times but is not the one
  // compared with the tools.
  benchkit::RatioReporter reporter("_Miss_Ours", "_Theirs", "xmllint --noout + md5sum per file");
  return benchkit::RunWithRatios(argc, argv, reporter, false);
}
