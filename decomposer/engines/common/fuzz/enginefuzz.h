// Arbitrary bytes as a file of some format through Process with the
// product's options, a depth-3 sink and a 1 MiB extraction limit: no crash,
// no hang, and no memory or temporary file left behind. Shared by the
// engines' fuzz programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"

namespace decfuzz {

struct Setup {
  HostIO shared;
  Host host;
  Setup() {
    HostOptions options;
    options.cfg = DecSourceOptionsFile();
    options.configureFiles = false;
    std::string error;
    if (!host.Start(shared, options, &error)) abort();
    host.decomposer()->SetMaxExtractSize(1 << 20);
    shared.files()->SetMemoryBudget(1 << 22);
    shared.files()->SetMemFileLimit(1 << 20);
  }
};

// Runs once on a program's host after its start: the options or files its
// runs rely on.
using Configure = void (*)(Setup&);

// The one host of a fuzz program, made and configured on first use.
inline Setup& SharedSetup(Configure configure) {
  static Setup* setup = [configure] {
    Setup* made = new Setup();
    if (configure) configure(*made);
    return made;
  }();
  return *setup;
}

// Writes `size` bytes to the host's file `name` (a mem:// path).
inline void WriteHostFile(Setup& setup, const char* name, const void* data, size_t size) {
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup.shared.io());
  DecFile f = dec_fopen(name, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  manager->PopIO(setup.shared.io());
}

// Processes the bytes as the file `name` (a mem:// path) with the sink's
// scripted `settings`, under the walk budget `limits` when given (else the
// options file's). Afterwards at most `memoryFilesKept` memory files
// (those `configure` made) and no temporary file may be left. The walk's
// result.
inline DECRESULT ProcessBytes(const uint8_t* data, size_t size, const char* name, const SinkSettings& settings,
                              Configure configure = nullptr, size_t memoryFilesKept = 0,
                              const DecBudgetLimits* limits = nullptr) {
  Setup& setup = SharedSetup(configure);
  WriteHostFile(setup, name, data, size);
  if (limits) setup.host.SetLimits(*limits);

  ScriptedSink sink(settings);
  uint16_t action = 0;
  char replacement[kDecNameSize] = {};
  const DECRESULT result = setup.host.ProcessFile(name, &sink, &action, replacement);

  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup.shared.io());
  if (replacement[0]) dec_remove(replacement);
  dec_remove(name);
  manager->PopIO(setup.shared.io());
  if (setup.shared.MemoryFilesLeft() > memoryFilesKept || setup.shared.TempFilesLeft() != 0) abort();
  return result;
}

// A rebuild's answers by place: the k-th member of the top-level file is
// kept, replaced by a small file or deleted as two bits of `pattern` (taken
// in turn, four members to a byte) say; members below are kept. It gives
// no passwords and opens nothing deeper than the daemon would (depth 3).
class PlacedAnswers : public CDecEventSink {
 public:
  explicit PlacedAnswers(uint8_t pattern) : pattern_(pattern) {}
  // The replacement files made (the engine removes those it used).
  static std::string Replacement(uint32_t n) { return "mem://fuzz-replacement-" + std::to_string(n); }
  uint32_t Replacements() const { return replacements_; }

  DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) override {
    CDecEventSink::OnObjectBegin(object, action, name, process);
    uint32_t depth = 0;
    object->GetDepth(&depth);
    if (depth > 3) *process = 0;
    if (depth != 1) return 0;
    switch ((pattern_ >> (2 * (member_++ % 4))) & 3) {
      case 2: {
        const std::string file = Replacement(replacements_++);
        DecFile f = dec_fopen(file.c_str(), "wb");
        if (!f) abort();
        static const char kNewBytes[] = "replacement member\n";
        dec_fwrite(kNewBytes, 1, sizeof kNewBytes - 1, f);
        dec_fclose(f);
        *action = kDecActionReplaced;
        snprintf(name, kDecNameSize, "%s", file.c_str());
        break;
      }
      case 3:
        *action = kDecActionDelete;
        break;
      default:
        break;
    }
    return 0;
  }

 private:
  uint8_t pattern_;
  uint32_t member_ = 0;
  uint32_t replacements_ = 0;
};

// The oracle of the rebuild fuzz programs: the bytes (after the first,
// which gives the answers' pattern) as the file `name` (a mem:// path),
// walked with PlacedAnswers. Whenever the walk gives a rebuilt copy, the
// rebuild check must accept it: every member not acted on is there with
// its name and bytes, every replaced one with its new bytes, no deleted
// one. Nothing may be left behind.
inline void RebuildBytes(const uint8_t* data, size_t size, const char* name, Configure configure = nullptr) {
  if (size < 1) return;
  Setup& setup = SharedSetup(configure);
  WriteHostFile(setup, name, data + 1, size - 1);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  PlacedAnswers sink(data[0]);
  uint16_t action = 0;
  char rebuilt[kDecNameSize] = {};
  setup.host.ProcessFile(name, &sink, &action, rebuilt);
  if (action == kDecActionReplaced && rebuilt[0]) {
    const DecRebuildVerdict verdict = setup.host.CheckRebuild(name, rebuilt);
    if (!verdict.ok) {
      fprintf(stderr, "rebuild check refused the engine's rebuilt copy: %s\n", verdict.reason.c_str());
      abort();
    }
  }
  manager->PushIO(setup.shared.io());
  if (rebuilt[0]) dec_remove(rebuilt);
  for (uint32_t i = 0; i < sink.Replacements(); ++i) dec_remove(PlacedAnswers::Replacement(i).c_str());
  dec_remove(name);
  manager->PopIO(setup.shared.io());
  if (setup.shared.MemoryFilesLeft() != 0 || setup.shared.TempFilesLeft() != 0) abort();
}

inline SinkSettings DefaultSettings() {
  SinkSettings settings;
  settings.maxDepth = 3;
  return settings;
}

}  // namespace decfuzz
