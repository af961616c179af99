// The file typer beside libmagic on the same 1 KiB heads: Typer::Identify
// over a memory data source of each head (as the identification hands it
// the head it buffered), one pass of the identification engine per head,
// and magic_buffer with MAGIC_MIME_TYPE. The ratio is of heads typed per
// second (Identify against magic_buffer).
#include <magic.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/ratioreporter.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/typer/builtin/builtinimage.h"

namespace {

constexpr size_t kHead = 1024;

// Heads of the kinds a scanned tree holds: media, archives, documents,
// text and binary data.
const std::vector<std::string>& Heads() {
  static const std::vector<std::string> heads = [] {
    std::vector<std::string> out;
    auto add = [&](std::string head, char fill) {
      head.resize(kHead, fill);
      out.push_back(head);
    };
    add(std::string("RIFF\x24\x10\0\0WAVEfmt \x10\0\0\0\1\0\2\0", 24), '\0');
    add(std::string("GIF89a\x10\0\x10\0\x80\0\0", 13), '\x11');
    add(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 29), '\x22');
    add(std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0", 20), '\x33');
    add(std::string("ID3\4\0\0\0\0\0\x23TSSE", 14), '\0');
    add(std::string("PK\3\4\x14\0\0\0\x08\0", 10), '\x44');
    add(std::string("\x1f\x8b\x08\0\0\0\0\0\0\3", 10), '\x55');
    add("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n", ' ');
    add("#!/bin/sh\n# a shell script\necho hello world\nexit 0\n", '\n');
    add(std::string("\x7F" "ELF\2\1\1\0\0\0\0\0\0\0\0\0\3\0\x3E\0", 20), '\0');
    add("MZ\x90\0\3\0\0\0\4\0\0\0\xFF\xFF", '\0');
    std::mt19937 random(7);
    std::string noise(kHead, '\0');
    for (char& c : noise) c = char(random());
    out.push_back(noise);
    std::string text;
    while (text.size() < kHead) text += "The quick brown fox jumps over the lazy dog. ";
    add(text, ' ');
    return out;
  }();
  return heads;
}

void BM_Heads_Typer(benchmark::State& state) {
  DecTyper::TyperDefinition defs;
  DecTyper::Typer typer;
  if (!DecTyper::CreateBuiltinTyper(defs, typer).IsOK()) {
    state.SkipWithError("the built-in definitions do not load");
    return;
  }
  const auto& heads = Heads();
  size_t typed = 0;
  for (auto _ : state) {
    for (const std::string& head : heads) {
      auto* definition = new dataSource::MemoryDefinition[1];
      dataSource::MemoryDefinition view(head.data(), uint32_t(head.size()), 0);
      definition[0] = view;
      dataSource::DataSource source;
      DecTyper::ContentTypeList list;
      if (!dataSource::MakeMemoryDataSource(definition, 1, true, source).IsOK() ||
          !typer.Identify(source, list).IsOK()) {
        state.SkipWithError("Identify failed");
        return;
      }
      benchmark::DoNotOptimize(list.Count());
      ++typed;
    }
  }
  state.counters["items_per_second"] = benchmark::Counter(double(typed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Heads_Typer);

// One pass of the identification engine per head: the head as a memory
// file, processed by a decomposer whose engine 0 is the identification
// (the engines behind it are placeholders that claim nothing).
void BM_Heads_EnginePass(benchmark::State& state) {
  HostIO shared;
  Host host;
  HostOptions options;
  options.cfg = DecSourceOptionsFile();
  std::string error;
  if (!host.Start(shared, options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto& heads = Heads();
  std::vector<std::string> names;
  CDecIOAccessManager::GetInstance()->PushIO(shared.io());
  for (size_t i = 0; i < heads.size(); ++i) {
    names.push_back("mem://head-" + std::to_string(i));
    DecFile f = dec_fopen(names.back().c_str(), "wb");
    if (f) {
      dec_fwrite(heads[i].data(), 1, heads[i].size(), f);
      dec_fclose(f);
    }
  }
  CDecIOAccessManager::GetInstance()->PopIO(shared.io());
  size_t typed = 0;
  for (auto _ : state) {
    for (const std::string& name : names) {
      CDecEventSink sink;
      uint16_t action = 0;
      char out[kDecNameSize] = {};
      benchmark::DoNotOptimize(host.ProcessFile(name.c_str(), &sink, &action, out));
      ++typed;
    }
  }
  state.counters["items_per_second"] = benchmark::Counter(double(typed), benchmark::Counter::kIsRate);
  CDecIOAccessManager::GetInstance()->PushIO(shared.io());
  for (const std::string& name : names) dec_remove(name.c_str());
  CDecIOAccessManager::GetInstance()->PopIO(shared.io());
}
BENCHMARK(BM_Heads_EnginePass);

void BM_Heads_Magic(benchmark::State& state) {
  magic_t cookie = magic_open(MAGIC_MIME_TYPE);
  if (!cookie || magic_load(cookie, nullptr) != 0) {
    state.SkipWithError("libmagic's database does not load");
    if (cookie) magic_close(cookie);
    return;
  }
  const auto& heads = Heads();
  size_t typed = 0;
  for (auto _ : state) {
    for (const std::string& head : heads) {
      const char* answer = magic_buffer(cookie, head.data(), head.size());
      benchmark::DoNotOptimize(answer);
      ++typed;
    }
  }
  state.counters["items_per_second"] = benchmark::Counter(double(typed), benchmark::Counter::kIsRate);
  magic_close(cookie);
}
BENCHMARK(BM_Heads_Magic);

}  // namespace

int main(int argc, char** argv) {
  benchkit::RatioReporter reporter("_Typer", "_Magic", "libmagic (heads/s)", "items_per_second");
  return benchkit::RunWithRatios(argc, argv, reporter, false);
}
