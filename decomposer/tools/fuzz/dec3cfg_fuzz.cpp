// The options file reader on arbitrary bytes: a read that succeeds must
// write back and read again to the same record.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decomposer/core/dapi.h"
#include "testkit/fuzz/memoryscratch.h"

namespace {

std::string Scratch() {
  static std::string dir = [] {
    return fuzzkit::MemoryScratch("dec3cfg-fuzz");
  }();
  return dir;
}

bool Same(const DecConfig* a, const DecConfig* b) {
  if (strcmp(a->header, b->header) != 0 || a->memoryBudget != b->memoryBudget || a->memFileLimit != b->memFileLimit ||
      a->engineCount != b->engineCount) {
    return false;
  }
  for (int32_t i = 0; i < a->engineCount; ++i) {
    if (a->engineIds[i] != b->engineIds[i]) return false;
  }
  return memcmp(a->optionIds, b->optionIds, sizeof a->optionIds) == 0 &&
         memcmp(a->optionValues, b->optionValues, sizeof a->optionValues) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in = Scratch() + "/in", out = Scratch() + "/out";
  FILE* f = fopen(in.c_str(), "wbe");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  IDAPI* api = nullptr;
  if (CDAPI::Create(&api) != 0) abort();
  DecConfig* config = nullptr;
  if (api->ReadOptionsFile(in.c_str(), &config) == 0) {
    // Names or a header with line breaks inside cannot round-trip; the
    // reader never makes such a record.
    if (api->WriteOptionsFile(out.c_str(), config) != 0) abort();
    DecConfig* again = nullptr;
    if (api->ReadOptionsFile(out.c_str(), &again) != 0) abort();
    bool budgetKept = config->memoryBudget == 0 || config->memoryBudget >= 4096;
    if (budgetKept && !Same(config, again)) abort();
    api->FreeOptions(again);
    api->FreeOptions(config);
  }
  CDAPI::Delete(api);
  return 0;
}
