// libFuzzer target of the memory files: random sequences of opens, writes,
// reads, seeks, truncations, ungetc, removes and renames under random
// budgets and per-file limits (so memory files spill at random moments),
// checked call by call against a plain in-memory model. At the end every
// file is removed: no memory stays counted and no temporary file is left.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/io/decfiles.h"
#include "decomposer/io/fuzz/filemodel.h"
#include "testkit/fuzz/memoryscratch.h"

namespace {

using iofuzz::Check;
using iofuzz::Input;
using iofuzz::kModes;

// What one file should hold and how many model streams have it open. Names and streams share it by
// pointer, so a stream still follows its file after a rename.
struct ModelFile {
  std::string content;
  int open = 0;
};

struct ModelStream {
  DecFile handle;
  std::shared_ptr<ModelFile> file;
  uint64_t position;
  bool canRead, canWrite, append;
  // The character ungetc put back, or -1 for none. It stands for the byte at the position, which
  // ungetc has already moved back by one.
  int held = -1;
};

// The first and third differ only in the case of the prefix. Both are memory names, but the model
// keys them by exact spelling and so expects two separate files.
const char* const kNames[] = {"mem://a", "mem://b", "MEM://a"};

// One directory serves every run in the process, so a temporary file left behind by a run is
// counted at its end.
const std::string& TempDir() {
  static std::string dir = fuzzkit::MemoryScratch("memfs-fuzz");
  return dir;
}

int CountTemps() { return iofuzz::CountEntries(TempDir()); }

// Append streams write at the current end wherever they stood. A gap is filled with zeros: with 5
// bytes of content, writing 3 at position 8 grows it to 11, bytes 5 to 7 are zero and the position
// becomes 11.
void WriteModel(ModelStream& s, const std::string& bytes) {
  std::string& c = s.file->content;
  if (s.append) s.position = c.size();
  if (c.size() < s.position + bytes.size()) c.resize(s.position + bytes.size(), '\0');
  c.replace(s.position, bytes.size(), bytes);
  s.position += bytes.size();
}

// A held character comes out first and takes the place of one byte of content. With "abc" at
// position 2, ungetc of 'x' steps back to 1; reading two bytes then gives "xc" and ends at 3. A
// read of zero bytes leaves the held character alone.
std::string ReadModel(ModelStream& s, size_t n) {
  std::string& c = s.file->content;
  std::string out;
  if (n == 0) return out;
  if (s.held >= 0) {
    out.push_back(char(s.held));
    s.held = -1;
    ++s.position;
    --n;
  }
  // A seek may have left the position past the end; without this test the subtraction below would
  // wrap.
  if (s.position >= c.size()) return out;
  size_t take = std::min<uint64_t>(n, c.size() - s.position);
  out += c.substr(s.position, take);
  s.position += take;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kBudgets[] = {0, 64, 1024, 1 << 20};
  static const uint32_t kLimits[] = {0, 16, 100, 4096, 1 << 20};
  Input in{data, size};
  static const bool trace = getenv("MEMFS_TRACE") != nullptr;  // for reading a finding step by step
  CDecFiles files;
  files.SetTempDir(TempDir().c_str());
  // The first two input bytes pick the budget and the limit; the steps use what follows. Once the
  // input runs out, Byte gives zeros, so a step begun near the end still completes.
  files.SetMemoryBudget(kBudgets[in.Byte() % 4]);
  files.SetMemFileLimit(kLimits[in.Byte() % 5]);
  std::map<std::string, std::shared_ptr<ModelFile>> names;
  std::vector<ModelStream> streams;

  for (int steps = 0; in.More() && steps < 400; ++steps) {
    uint8_t op = in.Byte() % 12;
    ModelStream* s = streams.empty() ? nullptr : &streams[in.Byte() % streams.size()];
    if (trace) {
      fprintf(stderr, "op %d stream %d:", op, s ? int(s - streams.data()) : -1);
      for (auto& [n, f] : names) fprintf(stderr, " %s=%zu", n.c_str(), f->content.size());
      for (ModelStream& m : streams) fprintf(stderr, " [%llu]", (unsigned long long)m.position);
      fprintf(stderr, "\n");
    }
    switch (op) {
      case 0: {  // fopen
        const char* name = kNames[in.Byte() % 3];
        const char* mode = kModes[in.Byte() % 10];
        // The name and mode bytes are already used up here, so a skipped open still moves the
        // input on.
        if (streams.size() >= 8) break;
        auto it = names.find(name);
        DecFile h = files.fopen(name, mode);
        if (mode[0] == 'r' && it == names.end()) {
          Check(h == nullptr);
          break;
        }
        Check(h != nullptr);
        if (it == names.end()) it = names.emplace(name, std::make_shared<ModelFile>()).first;
        // Only the second character counts, so "r+b" is modelled as reading and writing but "rb+"
        // as reading only.
        bool plus = mode[1] == '+';
        ModelStream m{h, it->second, 0, mode[0] == 'r' || plus, mode[0] != 'r' || plus, mode[0] == 'a'};
        // The content is shared, so other streams on this file may now stand past its end.
        if (mode[0] == 'w') m.file->content.clear();
        if (m.append) m.position = m.file->content.size();
        ++m.file->open;
        streams.push_back(m);
        break;
      }
      case 1: {  // fclose
        if (!s) break;
        Check(files.fclose(s->handle) == 0);
        --s->file->open;
        streams.erase(streams.begin() + (s - streams.data()));
        break;
      }
      case 2: {  // fwrite
        if (!s) break;
        std::string bytes(in.Word() % 300, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(in.Byte() + i);
        size_t r = files.fwrite(bytes.data(), 1, bytes.size(), s->handle);
        if (!s->canWrite || bytes.empty()) {
          Check(r == 0);
          break;
        }
        Check(r == bytes.size());
        // Only a write that took place drops the held character; a refused or empty one leaves it
        // for the next read.
        s->held = -1;
        WriteModel(*s, bytes);
        break;
      }
      case 3:
      case 10: {  // fread, fgetc
        if (!s || !s->canRead) break;
        size_t n = op == 10 ? 1 : in.Word() % 300;
        std::string got(n, '\0');
        size_t r;
        // fgetc is checked as a one-byte read, its negative result counting as nothing read.
        if (op == 10) {
          int c = files.fgetc(s->handle);
          r = c < 0 ? 0 : 1;
          if (r) got[0] = char(c);
        } else {
          r = files.fread(got.data(), 1, n, s->handle);
        }
        std::string want = ReadModel(*s, n);
        Check(r == want.size() && got.compare(0, r, want) == 0);
        break;
      }
      case 4: {  // fseek
        if (!s) break;
        // Offsets run from -300 to 300, so seeks can land before the start or past the end.
        int64_t offset = int64_t(in.Word() % 601) - 300;
        int whence = in.Byte() % 3;
        int64_t base = whence == 0 ? 0 : whence == 1 ? int64_t(s->position) : int64_t(s->file->content.size());
        int r = files.fseek(s->handle, offset, whence);
        // A refused seek changes nothing: from position 100, moving by -150 would reach -50, so -1
        // is expected and the position and held character stay.
        if (base + offset < 0) {
          Check(r == -1);
        } else {
          Check(r == 0);
          s->position = uint64_t(base + offset);
          s->held = -1;
        }
        break;
      }
      case 5:  // ftell
        if (s) Check(files.ftell(s->handle) == int64_t(s->position));
        break;
      case 6: {  // ftruncate, then back to the start
        if (!s) break;
        uint32_t length = in.Word() % 500;
        int r = files.ftruncate(s->handle, length);
        if (!s->canWrite) {
          Check(r == -1);
        } else {
          Check(r == 0);
          // Longer lengths grow the file with zeros, shorter ones cut it; other streams on the
          // file keep their positions.
          s->file->content.resize(length, '\0');
        }
        Check(files.fseek(s->handle, 0, SEEK_SET) == 0);
        s->position = 0;
        s->held = -1;
        break;
      }
      case 7:  // ungetc
        if (!s || !s->canRead || s->position > s->file->content.size()) break;
        iofuzz::UngetStep(files, *s, in.Byte());
        break;
      case 8: {  // remove
        const char* name = kNames[in.Byte() % 3];
        auto it = names.find(name);
        int r = files.remove(name);
        // A file with a stream still open must refuse removal and keep its name.
        if (it == names.end() || it->second->open > 0) {
          Check(r == -1);
        } else {
          Check(r == 0);
          names.erase(it);
        }
        break;
      }
      case 9: {  // rename to a free name
        const char* from = kNames[in.Byte() % 3];
        const char* to = kNames[in.Byte() % 3];
        // A taken target is skipped, which covers renaming an existing file to itself. Open
        // streams do not stop a rename.
        if (names.count(to)) break;
        int r = files.rename(from, to);
        auto it = names.find(from);
        if (it == names.end()) {
          Check(r == -1);
        } else {
          Check(r == 0);
          names[to] = it->second;
          names.erase(it);
        }
        break;
      }
      case 11: {  // stat64
        const char* name = kNames[in.Byte() % 3];
        struct stat64 st;
        int r = files.stat64(name, &st);
        auto it = names.find(name);
        Check((r == 0) == (it != names.end()));
        if (r == 0) Check(uint64_t(st.st_size) == it->second->content.size());
        break;
      }
    }
  }
  // Streams are closed first because removing an open file is expected to fail.
  for (ModelStream& m : streams) Check(files.fclose(m.handle) == 0);
  for (auto& [name, file] : names) {
    Check(files.remove(name.c_str()) == 0);
  }
  // With all files gone, the memory count must be back at zero, and so must the number of
  // temporary files that spills made.
  Check(files.MemoryInUse() == 0);
  Check(CountTemps() == 0);
  return 0;
}
