// Commands on a system log: write, verify, dump, info, limits, clear.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "eventlog/kologtool/commands.h"
#include "eventlog/kologtool/content.h"

namespace kologtool {

void StderrDebugLog::Log(int, const char* module, const char* text) {
  if (withoutSecurityLog_ && strstr(text, "Security log is corrupted")) return;
  fprintf(stderr, "[%s] %s\n", module, text);
}

namespace {

struct LogDeleter {
  void operator()(IKoLog* log) const { KlDeleteKoLog(log); }
};
using LogPtr = std::unique_ptr<IKoLog, LogDeleter>;

struct Range {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t last() const { return first + count - 1; }
};

Range RangeOf(IKoLog* log) {
  Range r;
  log->GetFirstRecordNumber(0, &r.first);
  r.count = log->GetRecordCount(0);
  return r;
}

int Write(IKoLog* log, const Options& options) {
  uint64_t count = 0, seed = 0, maxSize = 0, maxAge = 0;
  if (!options.Number("--count", &count) || !options.Number("--seed", &seed) ||
      !options.Number("--max-size", &maxSize) || !options.Number("--max-age", &maxAge)) {
    return 2;
  }
  if (options.Has("--max-size")) {
    int rc = log->SetMaxLogSize(static_cast<uint32_t>(maxSize), 0);
    if (rc != 0) {
      fprintf(stderr, "kologtool: SetMaxLogSize: %d\n", rc);
      return 1;
    }
  }
  if (options.Has("--max-age")) {
    int rc = log->SetMaxLogAge(static_cast<uint32_t>(maxAge), 0);
    if (rc != 0) {
      fprintf(stderr, "kologtool: SetMaxLogAge: %d\n", rc);
      return 1;
    }
  }
  bool fixed = options.Has("--text") || options.Has("--source") || options.Has("--data-hex");
  Generated given;
  if (fixed) {
    given.text = options.Text("--text");
    given.source = options.Text("--source");
    if (!FromHex(options.Text("--data-hex"), &given.data)) {
      fprintf(stderr, "kologtool: --data-hex needs pairs of hexadecimal digits\n");
      return 2;
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    Range r = RangeOf(log);
    uint64_t number = r.first + r.count;
    Generated g = SystemRecord(seed, number);
    if (fixed) {
      given.eventId = g.eventId;
      given.category = g.category;
      given.severity = g.severity;
      g = given;
    }
    int rc = log->WriteSystemEvent(g.eventId, g.category, g.source.c_str(), g.severity, g.text.c_str(),
                                   g.data.data(), static_cast<uint32_t>(g.data.size()));
    if (rc != 0) {
      fprintf(stderr, "kologtool: WriteSystemEvent: %d\n", rc);
      return 1;
    }
    uint32_t size = 0;
    if (log->GetFileSize(0, &size) && size > log->GetMaxLogSize(0)) {
      fprintf(stderr, "kologtool: the file grew to %u bytes, past its maximum size %u\n", size,
              log->GetMaxLogSize(0));
      return 1;
    }
  }
  Range r = RangeOf(log);
  printf("wrote %" PRIu64 " records, last %" PRIu64 "\n", count, r.first + r.count - 1);
  return 0;
}

bool Same(const KoLogEventRecord& rec, const Generated& g) {
  return rec.eventId == g.eventId && rec.category == g.category && rec.severity == g.severity &&
         g.text == rec.text && g.source == rec.source && rec.dataLength == g.data.size() &&
         memcmp(rec.data, g.data.data(), g.data.size()) == 0;
}

int Verify(IKoLog* log, const Options& options) {
  uint64_t seed = 0;
  if (!options.Number("--seed", &seed)) return 2;
  Range r = RangeOf(log);
  auto rec = std::make_unique<KoLogEventRecord>();
  for (uint64_t n = r.first; n < r.first + r.count; ++n) {
    int rc = log->ReadRecord(n, rec.get());
    if (rc != 0) {
      fprintf(stderr, "kologtool: record %" PRIu64 ": ReadRecord %d\n", n, rc);
      return 1;
    }
    if (!Same(*rec, SystemRecord(seed, n))) {
      fprintf(stderr, "kologtool: record %" PRIu64 " does not hold its content\n", n);
      return 1;
    }
  }
  if (r.count > 0) {
    int below = r.first > 0 ? log->ReadRecord(r.first - 1, rec.get()) : ERR_KL_INVALID_INDEX;
    int above = log->ReadRecord(r.last() + 1, rec.get());
    if (below != ERR_KL_INVALID_INDEX || above != ERR_KL_INVALID_INDEX) {
      fprintf(stderr, "kologtool: records outside %" PRIu64 "-%" PRIu64 " answer %d and %d\n", r.first,
              r.last(), below, above);
      return 1;
    }
  }
  printf("verified %" PRIu64 " records, first %" PRIu64 " last %" PRIu64 "\n", r.count, r.first,
         r.count ? r.last() : r.first - 1);
  return 0;
}

int Dump(IKoLog* log, const Options& options) {
  uint64_t from = 0;
  if (!options.Number("--from", &from)) return 2;
  Range r = RangeOf(log);
  auto rec = std::make_unique<KoLogEventRecord>();
  for (uint64_t n = std::max(from, r.first); n < r.first + r.count; ++n) {
    int rc = log->ReadRecord(n, rec.get());
    if (rc != 0) {
      fprintf(stderr, "kologtool: record %" PRIu64 ": ReadRecord %d\n", n, rc);
      return 1;
    }
    std::string line = std::to_string(n) + "\t" + HexNumber(rec->time, 16) + "\t" + HexNumber(rec->eventId, 8) +
                       "\t" + HexNumber(rec->category, 8) + "\t" + HexNumber(rec->severity, 8) + "\t" +
                       Escape(rec->source) + "\t" + Escape(rec->text) + "\t" +
                       Hex(std::string(reinterpret_cast<const char*>(rec->data), rec->dataLength)) + "\n";
    fputs(line.c_str(), stdout);
  }
  return 0;
}

int Info(IKoLog* log) {
  Range r = RangeOf(log);
  uint32_t size = 0;
  log->GetFileSize(0, &size);
  printf("records %" PRIu64 "\nfirst %" PRIu64 "\nlast %" PRIu64 "\nmax-size %u\nmax-age %u\nfile-size %u\n",
         r.count, r.first, r.first + r.count - 1, log->GetMaxLogSize(0), log->GetMaxLogAge(0), size);
  return 0;
}

int Limits(IKoLog* log, const Options& options) {
  uint64_t size = 0, age = 0;
  if (!options.Number("--size", &size) || !options.Number("--age", &age)) return 2;
  if (options.Has("--size")) {
    int rc = log->SetMaxLogSize(static_cast<uint32_t>(size), 0);
    if (rc != 0) {
      fprintf(stderr, "kologtool: SetMaxLogSize: %d\n", rc);
      return 1;
    }
  }
  if (options.Has("--age")) {
    int rc = log->SetMaxLogAge(static_cast<uint32_t>(age), 0);
    if (rc != 0) {
      fprintf(stderr, "kologtool: SetMaxLogAge: %d\n", rc);
      return 1;
    }
  }
  printf("max-size %u\nmax-age %u\n", log->GetMaxLogSize(0), log->GetMaxLogAge(0));
  return 0;
}

}  // namespace

int SystemLogCommand(const std::string& command, const std::vector<std::string>& args) {
  Options options;
  if (!options.Parse(args, 2,
                     {"--count", "--seed", "--max-size", "--max-age", "--text", "--source", "--data-hex", "--from",
                      "--size", "--age"})) {
    return 2;
  }
  StderrDebugLog debug(true);
  LogPtr log(KlCreateKoLog(args[1].c_str(), nullptr, &debug, 0));
  uint32_t size = 0;
  if (!log || !log->GetFileSize(0, &size)) {
    fprintf(stderr, "kologtool: cannot open the log %s\n", args[1].c_str());
    return 1;
  }
  if (command == "write") return Write(log.get(), options);
  if (command == "verify") return Verify(log.get(), options);
  if (command == "dump") return Dump(log.get(), options);
  if (command == "info") return Info(log.get());
  if (command == "limits") return Limits(log.get(), options);
  int rc = log->ClearLog(0);
  if (rc != 0) {
    fprintf(stderr, "kologtool: ClearLog: %d\n", rc);
    return 1;
  }
  return 0;
}

}  // namespace kologtool
