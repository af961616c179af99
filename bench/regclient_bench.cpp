// Round trips of the registry client to a running korcfgd over one
// connection: RegQueryValueExUtf8 and RegSetValueExUtf8 of a 4-byte value,
// one thread. Run inside korsandbox with korcfgd started (see
// bench/regclient_vs_redis.sh, which sets it up and compares with Redis).
#include <benchmark/benchmark.h>

#include "base/registry/regkeymaster.h"
#include "base/registry/registry.h"

namespace {

HKEY BenchKey() {
  static HKEY key = [] {
    HKEY k = 0;
    return RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "Bench\\RoundTrip", &k) == ERROR_SUCCESS ? k : HKEY(0);
  }();
  return key;
}

void BM_RegSetValueEx(benchmark::State& state) {
  HKEY key = BenchKey();
  if (!key) {
    state.SkipWithError("korcfgd is not reachable");
    return;
  }
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    if (RegSetValueExUtf8(key, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) != 0) {
      state.SkipWithError("RegSetValueExUtf8 failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(kor::reg::KeyMaster::Instance().PooledConnections());
}

void BM_RegQueryValueEx(benchmark::State& state) {
  HKEY key = BenchKey();
  const DWORD initial = 1;
  if (!key || RegSetValueExUtf8(key, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&initial), 4) != 0) {
    state.SkipWithError("korcfgd is not reachable");
    return;
  }
  for (auto _ : state) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    if (RegQueryValueExUtf8(key, "n", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0) {
      state.SkipWithError("RegQueryValueExUtf8 failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(kor::reg::KeyMaster::Instance().PooledConnections());
}

BENCHMARK(BM_RegQueryValueEx)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RegSetValueEx)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
