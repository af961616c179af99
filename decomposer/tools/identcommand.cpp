/*
 * Runs the identification step by itself over a set of files and prints one line of findings for
 * each usable one. Options and names are gathered first, then a Host is started and its engines
 * are swapped for the identification engine, a probe and placeholders. Each file goes through
 * Host::ProcessFile with a fresh IdentSink, which turns the object's properties into text when the
 * object ends, while the shared probe records whether it was called.
 */
#include "decomposer/tools/identcommand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/tools/dectoolcli.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"
#include "decomposer/typer/idengine.h"

namespace {

// Engine 1: called only when the identification left the process flag set.
class ProbeEngine : public CDecEngine {
 public:
  // Notes the call, then declines the object: not handled, no action, no name, resume set. Each
  // out pointer may be null.
  DECRESULT Decompose(IDecomposerEx*, IDecContainerObjectEx*, IDecEventSink*, uint16_t* action, char* name,
                      uint8_t* handled, uint8_t* resume) override {
    called = true;
    if (action) *action = 0;
    if (name) name[0] = 0;
    if (handled) *handled = 0;
    if (resume) *resume = 1;
    return 0;
  }
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override {
    if (list) list[0] = 0;
    if (count) *count = 0;
    return 0;
  }
  bool called = false;
};

// What the identification left on the object when it ends.
class IdentSink : public CDecEventSink {
 public:
  // Each ending object assigns the answer anew, so of several objects the last to end is the one
  // printed. The result is handed back unchanged.
  DECRESULT OnObjectEnd(IDecContainerObjectEx* object, DECRESULT result) override {
    uint32_t v = 0;
    auto property = [&](const char* key) {
      return object->GetPropertyStrict(key, &v) >= 0 ? std::to_string(v) : std::string("-");
    };
    answer = "type=" + property(DECPROP_CONTENT_TYPE);
    answer += " offset=" + property(DECPROP_ARCHIVE_OFFSET);
    answer += " marker=" + property(DECPROP_7Z_MARKER);
    std::string candidates;
    for (uint32_t i = 0; i < object->GetCandidateTypeCount(); ++i) {
      uint32_t type = 0, offset = 0;
      object->GetCandidateType(&type, &offset, i);
      // Type 5 at offset 0 and type 7 at offset 512 give "5@0,7@512".
      candidates += (i ? "," : "") + std::to_string(type) + "@" + std::to_string(offset);
    }
    answer += " candidates=" + (candidates.empty() ? std::string("-") : candidates);
    uint32_t type = 0, reason = 0;
    object->GetMalformed(&type, &reason);
    answer += " malformed=" + std::to_string(type) + "/" + std::to_string(reason);
    return result;
  }
  std::string answer;
};

// Base 0 takes decimal, hexadecimal and octal: "0x10" is 16 and "010" is 8. Empty text, trailing
// characters as in "5k", overflow and values outside low..high fail and leave *out as it was.
bool ParseNumber(const char* text, int64_t low, int64_t high, int64_t* out) {
  if (!text || !*text) return false;
  // strtoll does not clear errno on success, so an older error would make a good number look like
  // an overflow.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 0);
  if (errno || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int RunIdentCommand(int argc, char** argv) {
  HostOptions options;
  std::vector<std::string> files;
  std::string list;
  int i = 0;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    int64_t n = 0;
    if (a == "--") {
      ++i;
      break;
    }
    // The first word that is not an option ends the options: a lone "-" counts as a file, and so
    // does an option written after the first file.
    if (a.size() < 2 || a[0] != '-') break;
    if (a != "--cfg" && a != "--mode" && a != "--opt" && a != "-f") return kDectool.UnknownOption(a);
    if (i + 1 >= argc) return kDectool.MissingArgument(a);
    const char* v = argv[++i];
    if (a == "--cfg") {
      options.cfg = v;
    } else if (a == "--mode") {
      if (!ParseNumber(v, 0, UINT32_MAX, &n)) return InvalidValue(a, v);
      options.mode = n;
    } else if (a == "--opt") {
      const char* eq = strchr(v, '=');
      int64_t id = 0;
      // The text splits at the first '='. Negative values are allowed and wrap: "7=-1" is stored
      // as option 7 with 4294967295.
      if (!eq || !ParseNumber(std::string(v, eq).c_str(), 0, UINT32_MAX, &id) ||
          !ParseNumber(eq + 1, INT32_MIN, UINT32_MAX, &n))
        return InvalidValue(a, v);
      options.options.emplace_back(uint32_t(id), uint32_t(n));
    } else {
      list = v;
    }
  }
  for (; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty() && list.empty()) return kDectool.UsageError("missing file operand");
  // Every file is looked at first; those that cannot be read are said and
  // make the status 1, the others are identified.
  int status = 0;
  if (!list.empty()) {
    if (!UsableInput(list)) return 1;
    std::ifstream in(list);
    if (!in) return kDectool.FileError(list, errno ? errno : EIO);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) files.push_back(line);
  }
  std::vector<std::string> usable;
  for (const std::string& file : files) {
    if (UsableInput(file)) {
      usable.push_back(file);
    } else {
      status = 1;
    }
  }
  if (usable.empty()) return status;
  if (!UsableInput(options.cfg)) return 1;

  HostIO shared;
  Host host;
  std::string error;
  if (!host.Start(shared, options, &error)) {
    fprintf(stderr, "dectool: %s\n", error.c_str());
    return 1;
  }
  // The identification alone: engine 0, the probe, and for every other
  // engine id a placeholder that reports its types but claims nothing, so
  // that the core's type lookups answer as with the product's engines.
  IDecEngineEx* id = nullptr;
  if (DecNewIDEngine(&id) != 0) {
    fprintf(stderr, "dectool: cannot create the identification engine\n");
    return 1;
  }
  std::unique_ptr<IDecEngineEx, DECRESULT (*)(IDecEngineEx*)> idOwner(id, DecDeleteIDEngine);
  ProbeEngine probe;
  std::vector<std::unique_ptr<CPlaceholderEngine>> others;
  IDecomposer* d = host.decomposer();
  d->RemoveEngines();
  bool ok = d->AddEngine(id) == 0 && d->AddEngine(&probe) == 0;
  uint32_t count = 0;
  const DecEnginePair* pairs = DecEnginePairs(&count);
  for (uint32_t k = 0; ok && k < count; ++k) {
    if (pairs[k].id == 10) continue;
    // Held by pointer, so the addresses given to the decomposer stay good when the vector grows.
    others.push_back(std::make_unique<CPlaceholderEngine>(pairs[k].id));
    ok = d->AddEngine(others.back().get()) == 0;
  }
  for (size_t k = 0; ok && k < usable.size(); ++k) {
    IdentSink sink;
    // One probe serves every file; a flag left from the file before would show as process=1 here.
    probe.called = false;
    uint16_t action = 0;
    char name[kDecNameSize] = {};
    DECRESULT r = host.ProcessFile(usable[k].c_str(), &sink, &action, name);
    // No object ended for this file; the line still has all its fields.
    if (sink.answer.empty()) sink.answer = "type=- offset=- marker=- candidates=- malformed=0/0";
    printf("%s: %s process=%d result=%s\n", Printable(usable[k]).c_str(), sink.answer.c_str(), probe.called ? 1 : 0,
           ResultText(r).c_str());
    if (r < 0) status = 1;
  }
  // Locals go in reverse order, so the engines are destroyed before host: its decomposer has to
  // let go of them first.
  d->RemoveEngines();
  if (!ok) {
    fprintf(stderr, "dectool: cannot set up the engines\n");
    return 1;
  }
  return status;
}
