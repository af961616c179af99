// Commands on an extension log: ext DIR NAME add|read INDEX|range|dump|verify.
// The log object keeps its system and security logs in DIR as the daemon
// does; the extension takes the security log's limits when it is created.
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "eventlog/kologtool/commands.h"
#include "eventlog/kologtool/content.h"

namespace kologtool {

namespace {

// Releases the extensions before deleting the log object that handed them out; pointers to the map
// or an extension must not be used after that.
struct ExtLogDeleter {
  void operator()(IKoLog* log) const {
    log->ReleaseTechnologyExtensions();
    KlDeleteKoLog(log);
  }
};
using ExtLogPtr = std::unique_ptr<IKoLog, ExtLogDeleter>;

struct Line {
  uint64_t written, time1, time2;
  uint32_t type;
  std::string data;
};

// Splits a line by fixed offsets: length at 0, time written at 9, time 1 at 26, time 2 at 43, type
// at 60, data from 69 up to the closing CR LF. The smallest line, without data, is thus 69 + 2 =
// 71 bytes.
bool ParseLine(const char* buf, uint64_t size, Line* out) {
  // length, time written, time 1, time 2, type: 8, 16, 16, 16, 8 digits.
  if (size < 71 || buf[size - 2] != '\r' || buf[size - 1] != '\n') return false;
  auto field = [&](size_t at, int digits, uint64_t* v) {
    std::string text(buf + at, static_cast<size_t>(digits));
    char* end = nullptr;
    *v = strtoull(text.c_str(), &end, 16);
    return *end == '\0' && buf[at + digits] == '\t';
  };
  uint64_t length = 0, type = 0;
  // The stored length is one less than the size of the line: 5 data bytes make a line of 76 bytes,
  // whose length field must read 0000004b, that is 75.
  if (!field(0, 8, &length) || length + 1 != size || !field(9, 16, &out->written) || !field(26, 16, &out->time1) ||
      !field(43, 16, &out->time2) || !field(60, 8, &type)) {
    return false;
  }
  out->type = static_cast<uint32_t>(type);
  // Copied by count and not up to a delimiter, because the data may hold TABs, CR LF or zero
  // bytes.
  out->data.assign(buf + 69, static_cast<size_t>(size - 71));
  return true;
}

uint64_t NextKey(uint64_t previous) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t key = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  // Keeps keys strictly increasing even when the clock stands still or steps back: after key 100,
  // a clock reading of 90 gives 101. The verify command rejects a key that does not exceed the one
  // before.
  return key > previous ? key : previous + 1;
}

// Reads the unread records in order (marking them read), calling visit.
template <typename Visit>
int ReadUnread(ITechnologyExtension* ext, Visit visit) {
  std::vector<char> buffer(1 << 16);
  // GetRecordCount gives the index read last, or -1 when there is none, so reading starts just
  // after it or at 0.
  int64_t index = ext->GetRecordCount() + 1;
  bool wrapped = false;
  for (;;) {
    // Set again on each pass, because ReadRecord takes the capacity through this variable and the
    // line's size is read back from it.
    uint64_t size = buffer.size();
    int rc = ext->ReadRecord(static_cast<uint64_t>(index), buffer.data(), &size);
    if (rc == TECH_EXT_EMPTY) return 0;
    // Running past the last entry restarts once at 0, to reach unread entries before the starting
    // point. A second ERR_KL_INDEX is reported as an error below, which keeps the loop from
    // circling forever.
    if (rc == ERR_KL_INDEX && !wrapped) {
      wrapped = true;
      index = 0;
      continue;
    }
    // The same index is tried again with twice the room, from 64 KiB up to 2 GiB; beyond that the
    // error goes to the caller.
    if (rc == ERR_KL_NOTENOUGHSPACE) {
      buffer.resize(buffer.size() * 2);
      if (buffer.size() > (static_cast<size_t>(1) << 31)) return rc;
      continue;
    }
    if (rc != 0) {
      fprintf(stderr, "kologtool: entry %" PRId64 ": ReadRecord %d\n", index, rc);
      return rc;
    }
    // Success with size 0 carries no line, so the entry is passed over without a visit.
    if (size != 0) {
      Line line;
      if (!ParseLine(buffer.data(), size, &line)) {
        fprintf(stderr, "kologtool: entry %" PRId64 " is not a record line\n", index);
        return 1;
      }
      if (!visit(index, line)) return 1;
    }
    ++index;
  }
}

}  // namespace

int ExtensionCommand(const std::vector<std::string>& args) {
  if (args.size() < 3) return kTool.UsageError("missing extension name");
  if (args.size() < 4) return kTool.UsageError("missing ext command (add, read, range, dump or verify)");
  std::string dir = args[1];
  if (dir.empty() || dir.back() != '/') dir += '/';
  const std::string& name = args[2];
  const std::string& sub = args[3];
  // For read, args[4] is the entry index, so its options begin one place later.
  size_t optionsFrom = sub == "read" ? 5 : 4;
  if (sub != "add" && sub != "read" && sub != "range" && sub != "dump" && sub != "verify")
    return kTool.UsageError("unknown ext command '" + sub + "'");
  if (sub == "read" && args.size() < 5) return kTool.UsageError("ext read needs an entry index");
  const kor::cli::Input where = kor::cli::ProbeInput(args[1], kor::cli::InputKind::kDirectory);
  if (!where.ok) return kTool.Error(args[1] + ": " + where.cause);
  Options options;
  if (!options.Parse(args, optionsFrom, {"--count", "--seed", "--data-hex", "--max-size", "--type"})) return 2;
  uint64_t count = 1, seed = 0, maxSize = 0, type = 0;
  if (!options.Number("--count", &count) || !options.Number("--seed", &seed) ||
      !options.Number("--max-size", &maxSize) || !options.Number("--type", &type)) {
    return 2;
  }

  StderrDebugLog debug;
  std::string sys = dir + "syslog.log", sec = dir + "seclog.log";
  // Declared after debug, so it is destroyed first and the library never holds a pointer to a dead
  // debug log.
  ExtLogPtr log(KlCreateKoLog(sys.c_str(), sec.c_str(), &debug, 0));
  if (!log) return 1;
  // Must precede CreateTechnologyExtensions: a new extension copies the limits of the security
  // log, index 1, when it is created.
  if (options.Has("--max-size") && log->SetMaxLogSize(static_cast<uint32_t>(maxSize), 1) != 0) {
    fprintf(stderr, "kologtool: the maximum size %" PRIu64 " is refused\n", maxSize);
    return 2;
  }
  const char* names[] = {name.c_str()};
  int rc = log->CreateTechnologyExtensions(names, 1, dir.c_str());
  ITechnologyExtensionMap* map = nullptr;
  ITechnologyExtension* ext = nullptr;
  // The order matters, as each call needs what the one before it delivered. The map owns ext, so
  // nothing here deletes it.
  if (rc != 0 || log->GetTechnologyExtensionMap(&map) != 0 || map->FindExtension(name.c_str(), &ext) != 0 ||
      !ext->IsOpen()) {
    fprintf(stderr, "kologtool: the extension %s cannot be opened in %s\n", name.c_str(), dir.c_str());
    return 1;
  }

  if (sub == "add") {
    std::string fixed;
    if (options.Has("--data-hex") && !FromHex(options.Text("--data-hex"), &fixed)) {
      return kTool.UsageError("--data-hex needs pairs of hexadecimal digits");
    }
    uint64_t key = 0;
    for (uint64_t i = 0; i < count; ++i) {
      key = NextKey(key);
      // The key serves as time 1 and also selects the data, while time 2 is seed + 1 and the type
      // is the low 32 bits of the key. Verify recomputes these from time 1 and the seed, so events
      // given --data-hex or --type will in general not match.
      std::string data = options.Has("--data-hex") ? fixed : ExtensionData(seed, key);
      uint32_t kind = options.Has("--type") ? static_cast<uint32_t>(type) : static_cast<uint32_t>(key);
      rc = log->AddTechnologyExtensionEvent(name.c_str(), key, seed + 1, kind, static_cast<uint32_t>(data.size()),
                                            data.data());
      if (rc != 0) {
        fprintf(stderr, "kologtool: AddTechnologyExtensionEvent: %d after %" PRIu64 " events\n", rc, i);
        return rc == ERR_KL_NOTENOUGHSPACE ? 3 : 1;
      }
    }
    printf("added %" PRIu64 " events\n", count);
    return 0;
  }
  if (sub == "read") {
    char* end = nullptr;
    uint64_t index = strtoull(args[4].c_str(), &end, 0);
    if (*end != '\0') return kTool.UsageError("not an entry index: '" + args[4] + "'");
    // This single read does not grow its buffer and retry as ReadUnread does, so the buffer is
    // sized from the log limit at once.
    std::vector<char> buffer(static_cast<size_t>(log->GetMaxLogSize(1)) + 1024);
    uint64_t size = buffer.size();
    rc = ext->ReadRecord(index, buffer.data(), &size);
    printf("rc %d\n", rc);
    if (rc == 0) printf("%s\n", Escape(std::string(buffer.data(), static_cast<size_t>(size))).c_str());
    // TECH_EXT_EMPTY is an answer and not a failure: it prints "rc 8" and exits with 0.
    return rc == 0 || rc == TECH_EXT_EMPTY ? 0 : 1;
  }
  if (sub == "range") {
    uint64_t records = 0, bytes = 0;
    if (!ext->GetRecordRange(0, &records, &bytes)) return 1;
    printf("records %" PRIu64 "\nbytes %" PRIu64 "\nlast-read %" PRId64 "\n", records, bytes, ext->GetRecordCount());
    return 0;
  }
  if (sub == "dump") {
    // Resumes after the entry read last, so a repeated dump does not start over from entry 0.
    return ReadUnread(ext, [](int64_t index, const Line& line) {
      std::string text = std::to_string(index) + "\t" + HexNumber(line.written, 16) + "\t" +
                         HexNumber(line.time1, 16) + "\t" + HexNumber(line.time2, 16) + "\t" +
                         HexNumber(line.type, 8) + "\t" + Hex(line.data) + "\n";
      fputs(text.c_str(), stdout);
      return true;
    }) == 0 ? 0 : 1;
  }
  if (sub == "verify") {
    uint64_t previous = 0, verified = 0;
    rc = ReadUnread(ext, [&](int64_t index, const Line& line) {
      // Time 1 must rise strictly, which also catches duplicated and reordered entries. Only
      // unread entries are visited, so the final count may be smaller than the number of records
      // in the log.
      if (line.time1 <= previous || line.time2 != seed + 1 || line.type != static_cast<uint32_t>(line.time1) ||
          line.data != ExtensionData(seed, line.time1)) {
        fprintf(stderr, "kologtool: entry %" PRId64 " does not hold its content\n", index);
        return false;
      }
      previous = line.time1;
      ++verified;
      return true;
    });
    if (rc != 0) return 1;
    printf("verified %" PRIu64 " records\n", verified);
    return 0;
  }
  return kTool.UsageError("unknown ext command '" + sub + "'");
}

}  // namespace kologtool
