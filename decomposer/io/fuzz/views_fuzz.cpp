// libFuzzer target of views (memory files standing for a range of a file
// on disk): a view made at a random range under a random per-file limit,
// then random opens, reads, writes, seeks, truncations, ungetc, real-name
// requests and an early close of the source, checked call by call against
// a plain in-memory model. A view and the copy it becomes behave as one
// file; at the end no memory stays counted and no temporary file is left.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decomposer/io/decfiles.h"
#include "decomposer/io/fuzz/filemodel.h"
#include "testkit/fuzz/memoryscratch.h"

namespace {

using iofuzz::Check;
using iofuzz::Input;
using iofuzz::kModes;

// The streams share one content string, so each keeps just its own place and rights. A write, a
// truncation or a "w" open through one changes what the others read next, while their positions
// stay put, possibly past the end.
struct ModelStream {
  DecFile handle;
  uint64_t position;
  bool canRead, canWrite, append;
  // The byte pushed back and not yet read, or -1. Reading it moves position up by one; a write or
  // a successful seek drops it.
  int held = -1;
};

// Smaller than the 5999 an offset or a length can reach, so ranges running past the end of the
// source are tried too.
constexpr size_t kSourceSize = 5000;


const std::string& TempDir() {
  static std::string dir = fuzzkit::MemoryScratch("views-fuzz");
  return dir;
}

const std::string& SourceContent() {
  static std::string content = [] {
    std::string s(kSourceSize, 0);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, index
    // 256 gives 1792 + 1, which is 1 as a byte. Bytes taken from a wrong offset therefore show.
    for (size_t i = 0; i < s.size(); ++i) s[i] = char(i * 7 + i / 251);
    return s;
  }();
  return content;
}

// The source lies outside the temporary directory, which must end empty.
const std::string& SourcePath() {
  static std::string path = [] {
    std::string p = fuzzkit::MemoryScratch("views-fuzz-src") + "/archive";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(p, std::ios::binary) << SourceContent();
    return p;
  }();
  return path;
}

int CountTemps() { return iofuzz::CountEntries(TempDir()); }

std::string ReadDisk(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kLimits[] = {0, 16, 100, 1000};
  Input in{data, size};
  CDecFiles files;
  files.SetTempDir(TempDir().c_str());
  const uint32_t limit = kLimits[in.Byte() % 4];
  files.SetMemFileLimit(limit);

  std::string content;
  std::vector<ModelStream> streams;
  DecFile source = files.fopen(SourcePath().c_str(), "rb");
  Check(source != nullptr);
  DecFile w = files.fopen("mem://v", "wb");
  Check(w != nullptr);
  const uint64_t offset = in.Word() % 6000, length = in.Word() % 6000;
  // A range may end exactly where the source ends, but its length must exceed the limit. With
  // limit 100, offset 4900 and length 100 is refused, while offset 4899 and length 101 fits.
  const bool fits = offset + length <= kSourceSize && length > limit;
  Check(files.CanViewRange(source, length) == (length > limit));
  const int made = files.ViewRange(source, int64_t(offset), length, w);
  Check((made == 0) == fits);
  if (made == 0) content = SourceContent().substr(offset, length);
  // A view leaves the writing stream at its end, as if the bytes had been written through it.
  // After a refusal the steps go on with an empty file.
  streams.push_back(ModelStream{w, made == 0 ? length : 0, false, true, false});

  for (int steps = 0; in.More() && steps < 300; ++steps) {
    const uint8_t op = in.Byte() % 11;
    ModelStream* s = streams.empty() ? nullptr : &streams[in.Byte() % streams.size()];
    switch (op) {
      case 0: {  // fopen
        const char* mode = kModes[in.Byte() % 10];
        if (streams.size() >= 6) break;
        DecFile h = files.fopen("mem://v", mode);
        Check(h != nullptr);
        // So "r+b" may also write, while "rb+" would count as read-only.
        const bool plus = mode[1] == '+';  // only directly after the letter
        ModelStream m{h, 0, mode[0] == 'r' || plus, mode[0] != 'r' || plus, mode[0] == 'a'};
        if (mode[0] == 'w') content.clear();
        if (m.append) m.position = content.size();
        streams.push_back(m);
        break;
      }
      case 1: {  // fclose
        if (!s) break;
        Check(files.fclose(s->handle) == 0);
        // Closing the last stream does not end the file: content is kept, and a later open must
        // find the same bytes.
        streams.erase(streams.begin() + (s - streams.data()));
        break;
      }
      case 2: {  // fwrite
        if (!s) break;
        std::string bytes(in.Word() % 300, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(in.Byte() + i);
        const size_t r = files.fwrite(bytes.data(), 1, bytes.size(), s->handle);
        if (!s->canWrite || bytes.empty()) {
          Check(r == 0);
          // A refused write may leave the error indicator set, and the read step requires ferror
          // to be 0.
          files.clearerr(s->handle);
          break;
        }
        Check(r == bytes.size());
        s->held = -1;
        if (s->append) s->position = content.size();
        // Writing past the end fills the gap with zeros: 10 bytes at position 50 of a 20-byte file
        // make it 60 long, with 20 to 49 zero.
        if (content.size() < s->position + bytes.size()) content.resize(s->position + bytes.size(), '\0');
        content.replace(s->position, bytes.size(), bytes);
        s->position += bytes.size();
        break;
      }
      case 3:
      case 4: {  // fread, fgetc
        if (!s || !s->canRead) break;
        const size_t n = op == 4 ? 1 : in.Word() % 3000;
        std::string got(n, '\0');
        size_t r;
        if (op == 4) {
          const int c = files.fgetc(s->handle);
          r = c < 0 ? 0 : 1;
          if (r) got[0] = char(c);
        } else {
          r = files.fread(got.data(), 1, n, s->handle);
        }
        std::string want;
        size_t left = n;
        // The pushed-back byte comes first and counts towards n, so the file itself supplies at
        // most n - 1 more.
        if (left && s->held >= 0) {
          want.push_back(char(s->held));
          s->held = -1;
          ++s->position;
          --left;
        }
        if (s->position < content.size()) {
          const size_t take = std::min<uint64_t>(left, content.size() - s->position);
          want += content.substr(s->position, take);
          s->position += take;
        }
        Check(r == want.size() && got.compare(0, r, want) == 0);
        Check(files.ferror(s->handle) == 0);
        break;
      }
      case 5: {  // fseek, then ftell
        if (!s) break;
        const int64_t off = int64_t(in.Word() % 6001) - 3000;
        const int whence = in.Byte() % 3;
        const int64_t base = whence == 0 ? 0 : whence == 1 ? int64_t(s->position) : int64_t(content.size());
        const int r = files.fseek(s->handle, off, whence);
        // A target before the start must fail and change nothing: from position 100, moving by
        // -101 gives -1 and ftell still says 100. A target past the end is allowed.
        if (base + off < 0) {
          Check(r == -1);
        } else {
          Check(r == 0);
          s->position = uint64_t(base + off);
          s->held = -1;
        }
        Check(files.ftell(s->handle) == int64_t(s->position));
        break;
      }
      case 6: {  // ftruncate, then back to the start
        if (!s) break;
        const uint32_t to = in.Word() % 6000;
        const int r = files.ftruncate(s->handle, to);
        if (!s->canWrite) {
          Check(r == -1);
        } else {
          Check(r == 0);
          content.resize(to, '\0');
        }
        // The seek gives the stream a known place, whatever the truncation did to its position;
        // other streams keep theirs.
        Check(files.fseek(s->handle, 0, SEEK_SET) == 0);
        s->position = 0;
        s->held = -1;
        break;
      }
      case 7:  // ungetc
        if (!s || !s->canRead || s->position > content.size()) break;
        iofuzz::UngetStep(files, *s, in.Byte());
        break;
      case 8: {  // stat64
        struct stat64 st;
        Check(files.stat64("mem://v", &st) == 0);
        Check(uint64_t(st.st_size) == content.size());
        break;
      }
      case 9: {  // the bytes as a real file
        char real[kDecPathSize];
        Check(files.GetRealFileName("mem://v", real, sizeof real));
        // Bytes written through streams that are still open must already be in the real file.
        Check(ReadDisk(real) == content);
        break;
      }
      case 10:  // the source stream closes; the view keeps its own descriptor
        if (source) Check(files.fclose(source) == 0);
        // Makes a repeated close step do nothing and skips the close after the loop.
        source = nullptr;
        break;
    }
  }
  for (ModelStream& m : streams) Check(files.fclose(m.handle) == 0);
  if (source) Check(files.fclose(source) == 0);
  std::string rest;
  // A failed open leaves rest empty, which passes the comparison below only if the model is empty
  // as well.
  if (DecFile r = files.fopen("mem://v", "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = files.fread(buffer, 1, sizeof buffer, r)) > 0) rest.append(buffer, n);
    Check(files.fclose(r) == 0);
  }
  Check(rest == content);
  Check(files.remove("mem://v") == 0);
  // Checked while files still exists, so the closes and the remove must have given everything back
  // themselves, without help from its destructor.
  Check(files.MemoryInUse() == 0);
  Check(CountTemps() == 0);
  return 0;
}
