/*
 * Runs the scan-log pipeline over one directory, pass after pass, until a pass returns something
 * other than kSbOk, and prints the events it produces. The command line becomes entries of a
 * settings map, which the controller receives together with the printing log and the debug sink.
 * Initialize, the redirect of the state file, the passes and Terminate must run in that order,
 * because the read position is loaded from the directory but may be saved elsewhere. Usage errors
 * and an unreadable directory return before a pipeline exists.
 */
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/files/toolcli.h"

#include "scanbroker/logpipe/controller.h"
#include "scanbroker/tools/sblogctl/commands.h"
#include "scanbroker/tools/sblogctl/printlog.h"

namespace kor::sblogctl {

namespace {

// Takes the whole text or nothing: "300" gives 300, while "30s" stops at the s and fails. A minus
// sign is accepted here, so the caller rejects negative values itself. *out is written only on
// success.
bool ParseNumberDr(const char* text, long long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would reject
  // a good number.
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// A private directory for the state the pipeline saves while draining
// without --commit, removed at the end.
class PrivateStateDir {
 public:
  PrivateStateDir() {
    char path[] = "/tmp/sblogctl-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array.
    // An empty path_ is the sign of failure.
    if (mkdtemp(path)) path_ = path;
  }
  // The error_code overload reports a failed removal in ec instead of throwing it out of the
  // destructor.
  ~PrivateStateDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, perhaps while the other object still
  // uses it.
  PrivateStateDir(const PrivateStateDir&) = delete;
  PrivateStateDir& operator=(const PrivateStateDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int RunDrain(int argc, char** argv) {
  const char* directory = nullptr;
  MapSettings settings;
  bool quiet = false;
  bool commit = false;
  long long now = static_cast<long long>(time(nullptr));
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    long long value = 0;
    bool takesValue = arg == "--count" || arg == "--period" || arg == "--now" || arg == "--forward";
    if (takesValue && i + 1 >= argc) return kTool.MissingArgument(arg);
    if (takesValue && (!ParseNumberDr(argv[i + 1], &value) || value < 0))
      return kTool.UsageError(arg + " needs a number, not '" + argv[i + 1] + "'");
    if (arg == "--count") {
      settings.Set("Common\\ForwardEvents\\Count", static_cast<uint32_t>(value));
    } else if (arg == "--period") {
      settings.Set("Common\\AggregationPeriod", static_cast<uint32_t>(value));
    } else if (arg == "--now") {
      now = value;
    } else if (arg == "--forward") {
      // The id is filed under its ten-thousands group: 4 becomes Common\ForwardEvents\0\4 and
      // 190012 becomes Common\ForwardEvents\19\190012.
      std::string path = "Common\\ForwardEvents\\" + std::to_string(value / 10000) + "\\" + std::to_string(value);
      settings.Set(path, 1);
    } else if (arg == "--quiet") {
      quiet = true;
      continue;
    } else if (arg == "--commit") {
      commit = true;
      continue;
    } else if (!directory && arg.rfind("--", 0) != 0) {
      directory = argv[i];
      continue;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return kTool.UnknownOption(arg);
    } else {
      return kTool.UsageError("extra operand '" + arg + "'");
    }
    // Skips the value of an option that takes one; flags and the directory have already continued.
    ++i;
  }
  if (!directory) return kTool.UsageError("drain needs a directory");
  const kor::cli::Input in = kor::cli::ProbeInput(directory, kor::cli::InputKind::kDirectory);
  if (!in.ok) return kTool.Error(std::string(directory) + ": " + in.cause);
  // Declared before the pipeline, so it is destroyed after it and the directory outlasts any use
  // of the state file.
  PrivateStateDir privateState;
  if (!commit && privateState.path().empty()) return kTool.FileError("/tmp/sblogctl-XXXXXX", errno);
  PrintingKoLog log(stdout, quiet);
  StderrSink sink;
  logpipe::CVelLogController pipeline;
  if (pipeline.Initialize(&log, &sink, directory, &settings) < 0)
    return kTool.Error(std::string(directory) + ": the scan-log pipeline cannot start");
  // The read position was taken from the directory's state file; unless told
  // to commit, it moves on only in a copy of our own, so the scan broker
  // still forwards every event it has not forwarded yet.
  if (!commit) pipeline.stateFile().SetPath(privateState.path(), "serialize.dat");
  int rc;
  do {
    // Every pass gets the same now. A negative code is an error; any other code that is not kSbOk
    // is the normal end.
    rc = pipeline.RunPass(now);
  } while (rc == logpipe::kSbOk);
  // Terminate runs after a failed pass too, and a read error is reported ahead of a failed save.
  int saved = pipeline.Terminate(now);
  fflush(stdout);
  fprintf(stderr, "sblogctl: %llu events%s\n", static_cast<unsigned long long>(log.events()),
          commit ? ", read position committed" : "");
  if (rc < 0) return kTool.Error(std::string(directory) + ": reading stopped with " + ResultText(rc));
  if (saved != logpipe::kSbOk && commit)
    return kTool.Error(pipeline.stateFile().path() + ": the state file was not written: " + ResultText(saved));
  return 0;
}

}  // namespace kor::sblogctl
