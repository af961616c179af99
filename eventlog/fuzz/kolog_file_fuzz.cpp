// libFuzzer target of the system log reader: whatever the file holds, the
// read-only reader opens it or calls it no log without changing a byte and
// reads every record it finds; then the log object opens it (or clears it),
// every record present reads, and an append and both limits work on what is
// left.
#include <memory>

#include "eventlog/ckolog.h"
#include "eventlog/logfile.h"
#include "eventlog/fuzz/fuzzfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = kolog_fuzz::WriteInput("syslog.log", data, size);
  {
    auto record = std::make_unique<KoLogEventRecord>();
    kor::kolog::EventLogFile reader(0, nullptr);
    if (reader.OpenForReading(path) == kor::kolog::EventLogFile::ReadOpen::kOpened) {
      const kor::kolog::LogHeader& h = reader.header();
      const uint64_t first = h.last < h.count ? 0 : h.last + 1 - h.count;
      for (uint64_t n = first; n < first + h.count; ++n) reader.Read(n, record.get());
    }
    uint32_t after = 0;
    if (reader.FileSize(&after) && after != size) __builtin_trap();
  }
  kor::kolog::CKoLog log(path.c_str(), nullptr, nullptr, 1);
  uint64_t first = 0;
  log.GetFirstRecordNumber(0, &first);
  uint32_t count = log.GetRecordCount(0);
  auto record = std::make_unique<KoLogEventRecord>();
  for (uint64_t n = first; n < first + count; ++n) log.ReadRecord(n, record.get());
  // A sound header may allow up to 2 GiB; the append's filler could then
  // reach that far, which is legal but no use here.
  if (log.GetMaxLogSize(0) > (1u << 20)) log.SetMaxLogSize(1u << 20, 0);
  const char bytes[] = {'a', '\r', '\n', '\t', 0};
  log.WriteSystemEvent(1, 2, "fuzz", 3, "text\twith tab", bytes, sizeof bytes);
  log.ReadRecord(first + count, record.get());
  uint32_t max = log.GetMaxLogSize(0);
  log.SetMaxLogSize(max / 2 > 72 ? max / 2 : 73, 0);
  log.SetMaxLogAge(1, 0);
  return 0;
}
