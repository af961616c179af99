// lzhx: extracts every named member of an LZH archive into a directory
// with the stand-alone reader, each under a safe one-component name, and
// prints its name, method, sizes and CRC-16 (usage below). The archive is
// opened before the directory is made, so a file that is no archive leaves
// nothing behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "daemon/lzh/lzhreader.h"

namespace {

constexpr char kUsage[] =
    "usage: lzhx ARCHIVE OUTDIR [--max-bytes N]\n"
    "       lzhx --help | --version\n"
    "Extracts every member of an LZH archive into OUTDIR (made, mode 0700, when\n"
    "missing), each under the last component of its name, and prints one line per\n"
    "member: name, method, packed and unpacked sizes, CRC-16, ok or failed.\n"
    "  --max-bytes N  the most bytes one member may unpack to (0: no limit;\n"
    "                 default 1 GiB)\n"
    "Exit status: 0 every member extracted; 1 a member failed; 2 a usage error, or\n"
    "the archive cannot be read or is no LZH archive, or OUTDIR cannot be made.\n";

constexpr kor::cli::Tool kTool{"lzhx", kUsage};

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
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  uint64_t limit = 1ull << 30;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max-bytes") {
      if (i + 1 >= argc) return kTool.MissingArgument(arg);
      const char* text = argv[++i];
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = strtoull(text, &end, 10);
      if (errno || !end || *end || text[0] == '-' || text[0] == 0)
        return kTool.UsageError(std::string("--max-bytes needs a number, not '") + text + "'");
      limit = v;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return kTool.UnknownOption(arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.size() < 2) return kTool.UsageError(operands.empty() ? "missing archive operand" : "missing directory operand");
  if (operands.size() > 2) return kTool.UsageError("extra operand '" + operands[2] + "'");
  const std::string archive = operands[0];
  const std::string dir = operands[1];
  const kor::cli::Input in = kor::cli::ProbeInput(archive, kor::cli::InputKind::kFile);
  if (!in.ok) return kTool.Error(archive + ": " + in.cause, 2);
  LzhStream stream;
  stream.path = archive.c_str();
  LzhReader reader;
  reader.stream = &stream;
  reader.outputLimit = limit;
  const int32_t opened = LzhOpen(&reader);
  if (opened != 0) return kTool.Error(archive + ": not an LZH archive (reader result " + std::to_string(opened) + ")", 2);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    LzhClose(&reader);
    return kTool.FileError(dir, error, 2);
  }
  for (;;) {
    // Each member first goes to a name of ours, then to its own.
    const std::string temp = dir + "/.lzhx-member";
    const char* name = nullptr;
    const int32_t r = LzhExtractNext(temp.c_str(), &name, &reader);
    if (r == -99) break;
    if (r == -4) {
      kTool.Error(archive + ": out of memory");
      status = 1;
      break;
    }
    const LzhHeader& h = *reader.header;
    const std::string safe = SafeName(h.name);
    if (r == 0 && rename(temp.c_str(), (dir + "/" + safe).c_str()) != 0) {
      kTool.FileError(dir + "/" + safe, errno);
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
