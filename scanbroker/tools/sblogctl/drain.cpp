#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "scanbroker/logpipe/controller.h"
#include "scanbroker/tools/sblogctl/commands.h"
#include "scanbroker/tools/sblogctl/printlog.h"

namespace kor::sblogctl {

namespace {

bool ParseNumberDr(const char* text, long long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

}  // namespace

int RunDrain(int argc, char** argv) {
  const char* directory = nullptr;
  MapSettings settings;
  bool quiet = false;
  long long now = static_cast<long long>(time(nullptr));
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    long long value = 0;
    bool takesValue = arg == "--count" || arg == "--period" || arg == "--now" || arg == "--forward";
    if (takesValue && (i + 1 >= argc || !ParseNumberDr(argv[i + 1], &value) || value < 0)) {
      fprintf(stderr, "sblogctl: %s needs a number\n", arg.c_str());
      return 2;
    }
    if (arg == "--count") {
      settings.Set("Common\\ForwardEvents\\Count", static_cast<uint32_t>(value));
    } else if (arg == "--period") {
      settings.Set("Common\\AggregationPeriod", static_cast<uint32_t>(value));
    } else if (arg == "--now") {
      now = value;
    } else if (arg == "--forward") {
      std::string path = "Common\\ForwardEvents\\" + std::to_string(value / 10000) + "\\" + std::to_string(value);
      settings.Set(path, 1);
    } else if (arg == "--quiet") {
      quiet = true;
      continue;
    } else if (!directory && arg.rfind("--", 0) != 0) {
      directory = argv[i];
      continue;
    } else {
      fprintf(stderr, "sblogctl: unknown argument %s\n", arg.c_str());
      return 2;
    }
    ++i;
  }
  if (!directory) {
    fputs("sblogctl: drain needs a directory\n", stderr);
    return 2;
  }
  PrintingKoLog log(stdout, quiet);
  StderrSink sink;
  logpipe::CVelLogController pipeline;
  if (pipeline.Initialize(&log, &sink, directory, &settings) < 0) {
    fputs("sblogctl: the pipeline cannot start\n", stderr);
    return 1;
  }
  int rc;
  do {
    rc = pipeline.RunPass(now);
  } while (rc == logpipe::kSbOk);
  int saved = pipeline.Terminate(now);
  fflush(stdout);
  fprintf(stderr, "sblogctl: %llu events\n", static_cast<unsigned long long>(log.events()));
  if (rc < 0) {
    fprintf(stderr, "sblogctl: reading stopped with 0x%08X\n", static_cast<unsigned>(rc));
    return 1;
  }
  if (saved != logpipe::kSbOk) {
    fprintf(stderr, "sblogctl: the state file was not written (0x%08X)\n", static_cast<unsigned>(saved));
    return 1;
  }
  return 0;
}

}  // namespace kor::sblogctl
