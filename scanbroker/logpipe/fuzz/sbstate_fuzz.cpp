// Fuzzes what the pipeline reads back from "serialize.dat": the file through
// every element reader, the position text, and the map and record readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scanbroker/logpipe/aggregation.h"
#include "scanbroker/logpipe/dailylog.h"
#include "scanbroker/logpipe/recordmaps.h"
#include "scanbroker/logpipe/records.h"
#include "scanbroker/logpipe/statefile.h"

using namespace kor::logpipe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CVelLogEnumerator* enumerator = CVelLogEnumerator::Create();
  if (!enumerator) return 0;
  enumerator->AddRef();
  enumerator->SetLogDirectory("/nonexistent-sbstate-fuzz");
  {
    CRecordSetMap map;
    map.SetName("AnomalyMap");
    CVelLogProcessSerializer state;
    state.SetEnumerator(enumerator);
    state.AddMap(&map);
    state.LoadImage(data, size);
    std::vector<uint8_t> image;
    state.BuildImage(image);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  enumerator->SetPosition(text.c_str());
  char position[kPositionBuffer];
  uint32_t length = sizeof position;
  enumerator->GetPosition(position, &length);
  enumerator->Release();

  const uint32_t n = static_cast<uint32_t>(size);
  CRecordSetMap setMap;
  setMap.Deserialize(data, n);
  CRecordMap recordMap;
  if (recordMap.Deserialize(data, n) >= 0) {
    uint32_t out = 0;
    recordMap.Serialize(nullptr, &out);
  }
  CRecord record;
  if (record.Deserialize(data, n) == kSbOk) {
    uint32_t out = 0;
    record.Serialize(nullptr, &out);
  }
  CAggregator aggregator;
  aggregator.Deserialize(data, n);
  CAggregatorMap base;
  base.Deserialize(data, n);
  return 0;
}
