// lzhx: extracts every named member of an LZH archive into a directory
// with the stand-alone reader, each under a safe one-component name, and
// prints its name, method, sizes and CRC-16.
//   lzhx ARCHIVE OUTDIR [--max-bytes N]   (N: 0 for no limit; 1 GiB unless given)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/lzh/lzhreader.h"

namespace {

int Usage() {
  fputs("usage: lzhx ARCHIVE OUTDIR [--max-bytes N]\n", stderr);
  return 2;
}

// The last component of a member's name (either separator, or LHA's 0xFF),
// with control bytes replaced; never empty, "." or "..".
std::string SafeName(const char* name) {
  std::string out;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == '\\' || c == 0xFF) {
      out.clear();
    } else {
      out += c < 0x20 || c == 0x7F ? '_' : char(c);
    }
  }
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return Usage();
  uint64_t limit = 1ull << 30;
  if (argc == 5) {
    if (strcmp(argv[3], "--max-bytes") != 0) return Usage();
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(argv[4], &end, 10);
    if (errno || !end || *end || argv[4][0] == '-' || argv[4][0] == 0) return Usage();
    limit = v;
  }
  const std::string dir = argv[2];
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "lzhx: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return 2;
  }
  LzhStream stream;
  stream.path = argv[1];
  LzhReader reader;
  reader.stream = &stream;
  reader.outputLimit = limit;
  const int32_t opened = LzhOpen(&reader);
  if (opened != 0) {
    fprintf(stderr, "lzhx: %s: cannot open as an LZH archive (%d)\n", argv[1], int(opened));
    return 2;
  }
  int status = 0;
  for (;;) {
    // Each member first goes to a name of ours, then to its own.
    const std::string temp = dir + "/.lzhx-member";
    const char* name = nullptr;
    const int32_t r = LzhExtractNext(temp.c_str(), &name, &reader);
    if (r == -99) break;
    if (r == -4) {
      fputs("lzhx: out of memory\n", stderr);
      status = 1;
      break;
    }
    const LzhHeader& h = *reader.header;
    const std::string safe = SafeName(h.name);
    if (r == 0 && rename(temp.c_str(), (dir + "/" + safe).c_str()) != 0) {
      fprintf(stderr, "lzhx: cannot name %s: %s\n", safe.c_str(), strerror(errno));
      unlink(temp.c_str());
      status = 1;
      continue;
    }
    printf("%s %.5s %u %u %04x %s\n", safe.c_str(), h.method, h.packedSize, h.unpackedSize, unsigned(h.crc16),
           r == 0 ? "ok" : "failed");
    if (r != 0) status = 1;
  }
  LzhClose(&reader);
  return status;
}
