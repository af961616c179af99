// Fuzzes the daily-log line as the pipeline splits and reads it: the field
// table, the copy-outs, the TAB pieces, the UTC rewrite and every key builder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scanbroker/logpipe/aggregation.h"
#include "scanbroker/logpipe/logevent.h"
#include "scanbroker/logpipe/recordmaps.h"
#include "scanbroker/logpipe/records.h"
#include "scanbroker/logpipe/sender.h"

using namespace kor::logpipe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  CVelLogEvent* event = CVelLogEvent::Create();
  if (!event) return 0;
  event->AddRef();
  event->SetLogLine(line.c_str(), static_cast<uint32_t>(line.size()));
  event->SetCount(1);

  uint32_t fields = event->GetFieldCount();
  char buffer[64];
  for (uint32_t i = 0; i <= fields && i < 80; ++i) {
    std::string value;
    ReadEventField(event, i, 2048, value);
    uint32_t small = sizeof buffer;
    event->GetField(i, buffer, &small);
    std::string piece;
    for (uint32_t p = 0; p < 12; ++p) ReadTabField(event, value, p, 16, piece);
  }
  uint32_t size2 = 0;
  event->GetLogLine(nullptr, &size2);
  event->SetField(3, "x");
  event->RebuildLogLine();

  std::string rewritten = line.substr(0, line.find('\0'));
  RewriteStampToUtc(rewritten);
  StampToFileTime(line.c_str());

  char key[512];
  uint32_t length = sizeof key;
  CRecord record;
  record.MakeKey(event, key, &length);
  record.AddEvent(event);
  CKorProtectRecord protect;
  length = sizeof key;
  protect.MakeKey(event, key, &length);

  CAggregatePublisher publisher;
  CRecordSet set("cache", &publisher);
  set.SetPrimaryEventId("5");
  set.SetSecondaryEventId("5");
  length = sizeof key;
  set.MakeRecordKey(event, key, &length);
  set.InitFromEvent(event);
  set.AddEvent(event);
  set.CountEvent(event);

  CRecordSetMap map;
  map.AddEventId("5");
  map.SetPrimaryEventId("5");
  map.SetSecondaryEventId("5");
  bool now = false;
  if (map.IsInterested(event)) map.AddEvent(event, &now);
  map.AddEvent(event, &now);
  map.PublishPending(1);
  CRecordMap single;
  single.AddEvent(event, &now);
  event->Release();
  return 0;
}
