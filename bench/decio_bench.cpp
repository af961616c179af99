// The decomposer's file calls beside the C library's on tmpfs: 4 KiB reads
// and single-byte reads of a real and a memory file, memory-file writes with
// and without a spill, and reads with a filter installed. Ratios to glibc
// are printed at the end. Goals: dec_fread within 1.3x of fread, dec_fgetc
// within 3x of getc.
#include <benchmark/benchmark.h>

#include "bench/ratioreporter.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "decomposer/io/deccalls.h"
#include "decomposer/io/sdkio.h"

namespace {

// Times the same file operations twice, once through glibc streams and once through the dec_
// calls, so the reporter in main can pair the results by name suffix. The data file is built once,
// on first use, and shared by the read benchmarks. Each dec_ benchmark first makes a DecIo, which
// must outlive the file handles and memory files used under it. Opening and filling happen before
// the timed loop, so the loop covers just the calls and the rewind at the end of the data.
constexpr size_t kFileSize = 16 << 20;
constexpr size_t kBlock = 4096;

// The directory is made on the first call and the same path is returned afterwards. mkdtemp
// replaces the X characters inside the string itself, which is why it gets the writable data()
// pointer.
std::string ScratchDir() {
  static std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/decio-bench-XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    return templ;
  }();
  return dir;
}

std::string DataFile() {
  static std::string path = [] {
    std::string p = ScratchDir() + "/data";
    FILE* f = fopen(p.c_str(), "wbe");
    std::vector<char> block(kBlock);
    for (size_t i = 0; i < kFileSize; i += kBlock) {
      // Since i is a multiple of 4096 it adds nothing to the low byte, so the blocks are all
      // alike. 31 is odd, so any 256 bytes in a row take every value once, 0xff included.
      for (size_t j = 0; j < kBlock; ++j) block[j] = char(i + j * 31);
      fwrite(block.data(), 1, kBlock, f);
    }
    fclose(f);
    return p;
  }();
  return path;
}

// The IO of the scanning daemon, current on the benchmark thread.
struct DecIo {
  // The file layer is attached and configured before PushIO makes the object current, so the first
  // dec_fopen already sees the temp directory and both limits.
  DecIo() {
    CDecSDKIO::Create(&io, CDecIOAccessManager::GetInstance());
    CFilteredIDecFiles::Create(&files);
    io->SetFiles(files);
    files->SetTempDir(ScratchDir().c_str());
    files->SetMemoryBudget(64 << 20);
    // 32 MiB is twice kFileSize, so the 16 MiB copy made by FillMemoryFile stays below the limit.
    files->SetMemFileLimit(32 << 20);
    CDecIOAccessManager::GetInstance()->PushIO(io);
  }
  ~DecIo() {
    // Popped before anything is deleted, so the manager does not keep a current IO whose objects
    // are gone.
    CDecIOAccessManager::GetInstance()->PopIO(io);
    CFilteredIDecFiles::Delete(files);
    CDecSDKIO::Delete(io);
  }
  IDecIO* io = nullptr;
  IDecFiles* files = nullptr;
};

// A memory file holding the data file's bytes.
void FillMemoryFile(const char* name) {
  DecFile in = dec_fopen(DataFile().c_str(), "rb");
  DecFile out = dec_fopen(name, "wb");
  std::vector<char> block(kBlock);
  size_t n;
  while ((n = dec_fread(block.data(), 1, kBlock, in)) > 0) dec_fwrite(block.data(), 1, n, out);
  dec_fclose(in);
  dec_fclose(out);
}

void BM_Fread4K_Glibc(benchmark::State& state) {
  FILE* f = fopen(DataFile().c_str(), "rbe");
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    // The file is exactly 4096 blocks long, so reads 1 to 4096 are full and read 4097 returns 0
    // and rewinds. That iteration delivers no data, and DecRead4K has the same pattern, which
    // keeps the two sides comparable.
    if (fread(block.data(), 1, kBlock, f) != kBlock) rewind(f);
    benchmark::DoNotOptimize(block.data());
  }
  fclose(f);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Fread4K_Glibc);

void DecRead4K(benchmark::State& state, const char* path) {
  DecFile f = dec_fopen(path, "rb");
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    if (dec_fread(block.data(), 1, kBlock, f) != kBlock) dec_rewind(f);
    benchmark::DoNotOptimize(block.data());
  }
  dec_fclose(f);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_Fread4K_DecReal(benchmark::State& state) {
  DecIo io;
  // The temporary string from DataFile lives until the end of this full statement, so the pointer
  // stays valid for the whole run.
  DecRead4K(state, DataFile().c_str());
}
BENCHMARK(BM_Fread4K_DecReal);

void BM_Fread4K_DecMem(benchmark::State& state) {
  DecIo io;
  FillMemoryFile("mem://bench");
  DecRead4K(state, "mem://bench");
  dec_remove("mem://bench");
}
BENCHMARK(BM_Fread4K_DecMem);

void BM_Fread4K_DecFiltered(benchmark::State& state) {
  DecIo io;
  auto* filter = new CIOFilter();
  // Installed after the DecIo exists and before DecRead4K opens the file, then removed while that
  // DecIo is still current.
  DecAddIOFilter(filter);
  DecRead4K(state, DataFile().c_str());
  DecRemoveIOFilter(filter);
}
BENCHMARK(BM_Fread4K_DecFiltered);

void BM_Getc_Glibc(benchmark::State& state) {
  FILE* f = fopen(DataFile().c_str(), "rbe");
  for (auto _ : state) {
    // c must stay an int: the data contains 0xff bytes, which getc returns as 255, and a char
    // could not tell them from EOF.
    int c = getc(f);
    if (c == EOF) rewind(f);
    benchmark::DoNotOptimize(c);
  }
  fclose(f);
}
BENCHMARK(BM_Getc_Glibc);

void DecGetc(benchmark::State& state, const char* path) {
  DecFile f = dec_fopen(path, "rb");
  for (auto _ : state) {
    int c = dec_fgetc(f);
    if (c == EOF) dec_rewind(f);
    benchmark::DoNotOptimize(c);
  }
  dec_fclose(f);
}

void BM_Getc_DecReal(benchmark::State& state) {
  DecIo io;
  DecGetc(state, DataFile().c_str());
}
BENCHMARK(BM_Getc_DecReal);

void BM_Getc_DecMem(benchmark::State& state) {
  DecIo io;
  FillMemoryFile("mem://bench");
  DecGetc(state, "mem://bench");
  dec_remove("mem://bench");
}
BENCHMARK(BM_Getc_DecMem);

void BM_Fwrite4K_Glibc(benchmark::State& state) {
  std::string path = ScratchDir() + "/out";
  FILE* f = fopen(path.c_str(), "wbe");
  std::vector<char> block(kBlock, 'w');
  size_t written = 0;
  for (auto _ : state) {
    fwrite(block.data(), 1, kBlock, f);
    // After 4096 writes of 4 KiB the position is back at the start, so the file never grows past
    // 16 MiB however many iterations run.
    if ((written += kBlock) >= kFileSize) {
      rewind(f);
      written = 0;
    }
  }
  fclose(f);
  unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Fwrite4K_Glibc);

void DecWrite4K(benchmark::State& state, uint32_t limit) {
  DecIo io;
  // Replaces the limit set by the DecIo constructor, and has to come before the file is opened and
  // written.
  io.files->SetMemFileLimit(limit);
  DecFile f = dec_fopen("mem://out", "wb");
  std::vector<char> block(kBlock, 'w');
  size_t written = 0;
  for (auto _ : state) {
    dec_fwrite(block.data(), 1, kBlock, f);
    if ((written += kBlock) >= kFileSize) {
      dec_rewind(f);
      written = 0;
    }
  }
  dec_fclose(f);
  dec_remove("mem://out");
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_Fwrite4K_DecMem(benchmark::State& state) { DecWrite4K(state, 32 << 20); }
BENCHMARK(BM_Fwrite4K_DecMem);

// With a limit of 0 the 4 KiB blocks are over it from the first write, while the 32 MiB used above
// is never reached by a 16 MiB file.
void BM_Fwrite4K_DecSpill(benchmark::State& state) { DecWrite4K(state, 0); }
BENCHMARK(BM_Fwrite4K_DecSpill);

}  // namespace

int main(int argc, char** argv) {
  // The scanning daemon always has many threads, so glibc's streams take
  // their locks there: one idle thread gives the same conditions here.
  benchkit::RatioReporter reporter("_Dec", "_Glibc", "glibc");
  int status = benchkit::RunWithRatios(argc, argv, reporter, true);
  // rmdir removes only an empty directory, so the data file has to go first.
  unlink(DataFile().c_str());
  rmdir(ScratchDir().c_str());
  return status;
}
