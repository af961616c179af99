// Tests that compare walks: each file processed by `host` with a default
// scripted sink, the sink's lines and the result as one text; the same
// walks on several threads at once.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"

inline std::string WalkFilesToText(Host& host, const std::vector<std::string>& files) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (!out) return {};
  for (const std::string& file : files) {
    ScriptedSink sink(SinkSettings{});
    uint16_t action = 0;
    char name[kDecNameSize] = {};
    DECRESULT r = host.ProcessFile(file.c_str(), &sink, &action, name);
    sink.Print(out);
    fprintf(out, "result %d action %u\n", r, action);
  }
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

// Writes each (name, bytes) below `dir`; the paths, in order (empty when a
// file cannot be written).
inline std::vector<std::string> WriteNamedFiles(const std::string& dir,
                                                const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : files) {
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wbe");
    if (!f) return {};
    const bool whole = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (fclose(f) != 0 || !whole) return {};
    paths.push_back(path);
  }
  return paths;
}

// `count` threads, each with a host of its own started over `shared` with
// `options` (then given to `prepare`, when set), walk the files `rounds`
// times; `expected` judges each walk's text. By thread: "" when every walk
// was as expected, else the first that was not (or the start's error).
inline std::vector<std::string> WalkOnThreads(int count, int rounds, HostIO& shared, const HostOptions& options,
                                              const std::vector<std::string>& files,
                                              const std::function<void(int, Host&)>& prepare,
                                              const std::function<bool(int, const std::string&)>& expected) {
  std::vector<std::string> seen(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      Host host;
      std::string error;
      if (!host.Start(shared, options, &error)) {
        seen[size_t(t)] = error.empty() ? "the host did not start" : error;
        return;
      }
      if (prepare) prepare(t, host);
      for (int round = 0; round < rounds && seen[size_t(t)].empty(); ++round) {
        const std::string walked = WalkFilesToText(host, files);
        if (!expected(t, walked)) seen[size_t(t)] = walked;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return seen;
}
