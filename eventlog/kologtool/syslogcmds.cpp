// Commands on a system log: write, verify, limits and clear through the
// library, as the log's owner does (an interrupted change rolled back, a
// damaged log cleared); dump and info through a read-only reader, so that
// looking at a file never changes it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "eventlog/kologtool/commands.h"
#include "eventlog/kologtool/content.h"
#include "eventlog/logfile.h"

namespace kologtool {

// Takes the library's messages and ignores their first argument. The Security log message is
// recognised by its wording, so a different text in the library would let it through.
void StderrDebugLog::Log(int, const char* module, const char* text) {
  if (withoutSecurityLog_ && strstr(text, "Security log is corrupted")) return;
  fprintf(stderr, "[%s] %s\n", module, text);
}

namespace {

// The object comes from KlCreateKoLog, so it must go back through KlDeleteKoLog and not through
// delete.
struct LogDeleter {
  void operator()(IKoLog* log) const { KlDeleteKoLog(log); }
};
using LogPtr = std::unique_ptr<IKoLog, LogDeleter>;

using kor::kolog::EventLogFile;

// A run of consecutive record numbers. last() has a meaning only while count is above 0: with both
// fields 0 it wraps to the largest 64-bit value, which is why Verify tests count before using it.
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

// The header stores only the last number and the count, so the first is derived: last 10 with 4
// records gives 10 + 1 - 4 = 7. An empty log gives last + 1, so that first + count - 1 still
// yields last. The 0 keeps the subtraction from wrapping when count exceeds last.
Range RangeOf(const EventLogFile& log) {
  const kor::kolog::LogHeader& h = log.header();
  return Range{h.last < h.count ? 0 : h.last + 1 - h.count, h.count};
}

int LibraryFailed(const char* call, int rc) { return kTool.Error(std::string(call) + ": " + KlResultText(rc)); }

int Write(IKoLog* log, const Options& options) {
  uint64_t count = 0, seed = 0, maxSize = 0, maxAge = 0;
  // All numbers are read before the first limit is set, so an unreadable one leaves the log's
  // limits as they were.
  if (!options.Number("--count", &count) || !options.Number("--seed", &seed) ||
      !options.Number("--max-size", &maxSize) || !options.Number("--max-age", &maxAge)) {
    return 2;
  }
  if (options.Has("--max-size")) {
    int rc = log->SetMaxLogSize(static_cast<uint32_t>(maxSize), 0);
    if (rc != 0) {
      return LibraryFailed("SetMaxLogSize", rc);
    }
  }
  if (options.Has("--max-age")) {
    int rc = log->SetMaxLogAge(static_cast<uint32_t>(maxAge), 0);
    if (rc != 0) {
      return LibraryFailed("SetMaxLogAge", rc);
    }
  }
  // Any one of the three options replaces text, source and data together. Event id, category and
  // severity still come from the record number, while Verify compares with wholly generated
  // content.
  bool fixed = options.Has("--text") || options.Has("--source") || options.Has("--data-hex");
  Generated given;
  if (fixed) {
    given.text = options.Text("--text");
    given.source = options.Text("--source");
    if (!FromHex(options.Text("--data-hex"), &given.data)) {
      return kTool.UsageError("--data-hex needs pairs of hexadecimal digits");
    }
  }
  for (uint64_t i = 0; i < count; ++i) {
    // Content is a function of seed and record number, so the range is read again before each
    // write: first 7 with 4 records makes 11 the next number. Verify relies on the same pairing.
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
      return LibraryFailed("WriteSystemEvent", rc);
    }
    // Checked after every record and not once at the end, so the run stops at the write that
    // pushed the file past its limit.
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

// The length is compared before memcmp runs, which keeps the comparison inside the generated data.
bool Same(const KoLogEventRecord& rec, const Generated& g) {
  return rec.eventId == g.eventId && rec.category == g.category && rec.severity == g.severity &&
         g.text == rec.text && g.source == rec.source && rec.dataLength == g.data.size() &&
         memcmp(rec.data, g.data.data(), g.data.size()) == 0;
}

// Regenerates each record from the seed and its number and compares it with what the log returns,
// stopping at the first difference. The seed must be the one given to write.
int Verify(IKoLog* log, const Options& options) {
  uint64_t seed = 0;
  if (!options.Number("--seed", &seed)) return 2;
  Range r = RangeOf(log);
  auto rec = std::make_unique<KoLogEventRecord>();
  for (uint64_t n = r.first; n < r.first + r.count; ++n) {
    int rc = log->ReadRecord(n, rec.get());
    if (rc != 0) return kTool.Error("record " + std::to_string(n) + ": " + KlResultText(rc));
    if (!Same(*rec, SystemRecord(seed, n))) {
      fprintf(stderr, "kologtool: record %" PRIu64 " does not hold its content\n", n);
      return 1;
    }
  }
  if (r.count > 0) {
    // The numbers just outside the range must be refused, or the log's idea of its range and its
    // reading disagree. With first at 0 there is no number below, and first - 1 would wrap, so the
    // expected answer is put in its place.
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

// Prints one TAB-separated line per record and stops at the first one that cannot be read. Source
// comes before text here, the reverse of their order in the file. Data is printed in hexadecimal
// because it may hold any byte.
int Dump(EventLogFile& log, const Options& options) {
  uint64_t from = 0;
  if (!options.Number("--from", &from)) return 2;
  Range r = RangeOf(log);
  auto rec = std::make_unique<KoLogEventRecord>();
  // A --from below the oldest record starts at the oldest; one past the newest prints nothing and
  // still succeeds.
  for (uint64_t n = std::max(from, r.first); n < r.first + r.count; ++n) {
    int rc = log.Read(n, rec.get());
    if (rc != 0) return kTool.Error("record " + std::to_string(n) + ": " + KlResultText(rc));
    std::string line = std::to_string(n) + "\t" + HexNumber(rec->time, 16) + "\t" + HexNumber(rec->eventId, 8) +
                       "\t" + HexNumber(rec->category, 8) + "\t" + HexNumber(rec->severity, 8) + "\t" +
                       Escape(rec->source) + "\t" + Escape(rec->text) + "\t" +
                       Hex(std::string(reinterpret_cast<const char*>(rec->data), rec->dataLength)) + "\n";
    fputs(line.c_str(), stdout);
  }
  return 0;
}

int Info(const EventLogFile& log) {
  Range r = RangeOf(log);
  uint32_t size = 0;
  // The result is not tested: on failure FileSize leaves size alone and 0 is printed.
  log.FileSize(&size);
  printf("records %" PRIu64 "\nfirst %" PRIu64 "\nlast %" PRIu64 "\nmax-size %u\nmax-age %u\nfile-size %u\n",
         r.count, r.first, r.first + r.count - 1, log.header().maxSize, log.header().maxAge, size);
  return 0;
}

// dump and info: a read-only reader; anything but an event log is reported
// and left as it is. A change the owner did not finish (its undo journal
// beside the log) is only pointed out: rolling it back is the owner's.
int ReadOnlyCommand(const std::string& command, const std::string& path, const Options& options) {
  const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kFile);
  if (!in.ok) return kTool.Error(path + ": " + in.cause);
  EventLogFile log(0, nullptr);
  // errno is still that of the open, because kFailed is returned directly after the failed call.
  switch (log.OpenForReading(path)) {
    case EventLogFile::ReadOpen::kOpened:
      break;
    case EventLogFile::ReadOpen::kNotALog:
      return kTool.Error(path + ": not an event log");
    case EventLogFile::ReadOpen::kFailed:
      return kTool.FileError(path, errno);
  }
  if (kor::cli::ProbeInput(log.file().JournalPath(), kor::cli::InputKind::kFile).ok)
    kTool.Note(path + ": a change was interrupted (" + log.file().JournalPath() +
               "); the log's owner rolls it back when it next opens the log");
  if (command == "dump") return Dump(log, options);
  return Info(log);
}

// Without options this only prints the limits. Size is applied before age, so a failing age leaves
// the new size in force. The printed values are read back from the log and not taken from the
// options.
int Limits(IKoLog* log, const Options& options) {
  uint64_t size = 0, age = 0;
  if (!options.Number("--size", &size) || !options.Number("--age", &age)) return 2;
  if (options.Has("--size")) {
    int rc = log->SetMaxLogSize(static_cast<uint32_t>(size), 0);
    if (rc != 0) {
      return LibraryFailed("SetMaxLogSize", rc);
    }
  }
  if (options.Has("--age")) {
    int rc = log->SetMaxLogAge(static_cast<uint32_t>(age), 0);
    if (rc != 0) {
      return LibraryFailed("SetMaxLogAge", rc);
    }
  }
  printf("max-size %u\nmax-age %u\n", log->GetMaxLogSize(0), log->GetMaxLogAge(0));
  return 0;
}

}  // namespace

// Options start behind args[1], the path. The reading commands branch off before KlCreateKoLog is
// called, and must stay there, since opening as owner may write to the file.
int SystemLogCommand(const std::string& command, const std::vector<std::string>& args) {
  Options options;
  if (!options.Parse(args, 2,
                     {"--count", "--seed", "--max-size", "--max-age", "--text", "--source", "--data-hex", "--from",
                      "--size", "--age"})) {
    return 2;
  }
  if (command == "dump" || command == "info") return ReadOnlyCommand(command, args[1], options);
  // The owner's commands: the library opens the log, makes a missing one and
  // clears one it finds damaged.
  const kor::cli::Input in = kor::cli::ProbeInput(args[1], kor::cli::InputKind::kFile);
  // A missing file is accepted here, unlike in ReadOnlyCommand, because the owner's open creates
  // it.
  if (!in.ok && in.error != ENOENT) return kTool.Error(args[1] + ": " + in.cause);
  // Declared before the log so that it is destroyed after it; the log holds a pointer to it.
  StderrDebugLog debug(true);
  LogPtr log(KlCreateKoLog(args[1].c_str(), nullptr, &debug, 0));
  // A log object alone does not prove that the file is open, so asking for the size serves as the
  // test.
  uint32_t size = 0;
  if (!log || !log->GetFileSize(0, &size)) return kTool.Error(args[1] + ": cannot be opened or made as an event log");
  if (command == "write") return Write(log.get(), options);
  if (command == "verify") return Verify(log.get(), options);
  if (command == "limits") return Limits(log.get(), options);
  // Every command not matched above ends here and empties the log, so a new command must be
  // dispatched before this line.
  int rc = log->ClearLog(0);
  if (rc != 0) return LibraryFailed("ClearLog", rc);
  return 0;
}

}  // namespace kologtool
