// Tests that compare walks: each file processed by `host` with a default
// scripted sink, the sink's lines and the result as one text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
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
