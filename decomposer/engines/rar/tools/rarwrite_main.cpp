// rarwrite: writes a stored RAR archive for tests.
//   rarwrite [options] OUT NAME=FILE...
// Options: --format 14|15|50, --sfx BYTES (a stub of that many bytes before
// the marker), --solid, --volume, --encrypted-headers, --comment,
// --recovery, --no-end, --vint4; per member (apply to the members that
// follow): --encrypt, --split-before, --split-after, --bad-crc,
// --bad-header-crc, --blake2, --unpacked N, --packed N, --method N,
// --dict-bits N, --file-version N, --plain (clears them); --dir NAME adds a
// directory entry; --stream KIND makes the next member's data a hand-built
// compressed stream (rarstreams.h: vm-ret, vm-loop, filters-8193,
// filter50-4g) and
// sets the format it belongs in. NAME=FILE stores FILE's bytes; NAME=:TEXT
// stores TEXT.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/files/toolcli.h"
#include "decomposer/engines/rar/tools/rarstreams.h"
#include "decomposer/engines/rar/tools/rarwriter.h"

namespace {

constexpr char kUsage[] =
    "usage: rarwrite [options] OUT NAME=FILE|NAME=:TEXT...\n"
    "       rarwrite --help | --version\n"
    "Writes a RAR archive of stored members (or hand-built streams) for tests.\n"
    "Options: --format 14|15|50, --sfx N, --solid, --volume, --encrypted-headers,\n"
    "--comment, --recovery, --no-end, --vint4, --encrypt, --split-before,\n"
    "--split-after, --bad-crc, --bad-header-crc, --blake2, --unpacked N,\n"
    "--packed N, --method N, --dict-bits N, --file-version N, --stream FILE,\n"
    "--plain, --dir NAME; each member flag applies to the members after it.\n"
    "Exit status: 0 written; 1 OUT or a member file cannot be read or written;\n"
    "2 a usage error.\n";

constexpr kor::cli::Tool kTool{"rarwrite", kUsage};

int Usage(const std::string& why = "invalid arguments") { return kTool.UsageError(why); }

// The whole text must be one number: errno is cleared first because strtoull sets it only on
// failure, and a leftover character such as the k in "12k" is refused. Base 0 takes C notation, so
// "0x10" gives 16 and "010" gives 8. On false, *out is left untouched.
bool Number(const char* text, uint64_t* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno || *end) return false;
  *out = v;
  return true;
}

}  // namespace

// One pass from left to right: archive options write straight into layout, member options collect
// in flags, and each member takes a copy of flags as they stand when it is reached. A member
// option placed after a member therefore does not change it, while an archive option counts
// wherever it stands.
int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  rarwrite::Layout layout;
  rarwrite::Member flags;
  std::string out;
  std::string stream;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    uint64_t n = 0;
    // Moves i onto the value, so the loop does not read it again as an option. The bound is tested
    // first, so an option at the end of the line fails instead of reading past argv.
    auto number = [&]() { return i + 1 < argc && Number(argv[++i], &n); };
    if (a == "--format") {
      if (!number() || (n != 14 && n != 15 && n != 50)) return Usage();
      layout.format = int(n);
    } else if (a == "--sfx") {
      if (!number() || n > (64u << 20)) return Usage();
      // A DOS executable header that gives the stub's own length, as
      // self-extractors have, then filler.
      layout.sfx = std::string(n, '\x90');
      // The fill below runs up to byte 64, so a shorter stub gets no length fields.
      if (n >= 64) {
        std::fill(layout.sfx.begin() + 2, layout.sfx.begin() + 64, '\0');
        // The length is split into 512-byte pages and the bytes used in the last one, both stored
        // low byte first. For 60000 that is 118 pages with 96 in the last: 117 * 512 + 96. An
        // exact multiple gives 0 for last, as 1024 gives 0 and 2.
        const uint64_t last = n % 512, pages = (n + 511) / 512;
        layout.sfx[2] = char(last & 0xFF);
        layout.sfx[3] = char(last >> 8);
        layout.sfx[4] = char(pages & 0xFF);
        layout.sfx[5] = char(pages >> 8);
      }
      if (n >= 2) {
        layout.sfx[0] = 'M';
        layout.sfx[1] = 'Z';
      }
    } else if (a == "--solid") {
      layout.solid = true;
    } else if (a == "--volume") {
      layout.volume = true;
    } else if (a == "--encrypted-headers") {
      layout.encryptedHeaders = true;
    } else if (a == "--comment") {
      layout.comment = true;
    } else if (a == "--recovery") {
      layout.recovery = true;
    } else if (a == "--no-end") {
      layout.endBlock = false;
    } else if (a == "--vint4") {
      layout.headerVint4 = true;
    } else if (a == "--encrypt") {
      flags.encrypted = true;
    } else if (a == "--split-before") {
      flags.splitBefore = true;
    } else if (a == "--split-after") {
      flags.splitAfter = true;
    } else if (a == "--bad-crc") {
      flags.badCrc = true;
    } else if (a == "--bad-header-crc") {
      flags.badHeaderCrc = true;
    } else if (a == "--blake2") {
      flags.blake2 = true;
    } else if (a == "--unpacked") {
      if (!number()) return Usage();
      flags.unpackedSize = n;
    } else if (a == "--packed") {
      if (!number()) return Usage();
      flags.packedSize = n;
    } else if (a == "--method") {
      if (!number() || n > 5) return Usage();
      flags.method = uint32_t(n);
    } else if (a == "--dict-bits") {
      if (!number() || n > 15) return Usage();
      flags.dictionaryBits = uint32_t(n);
    } else if (a == "--file-version") {
      if (!number()) return Usage();
      flags.version = uint32_t(n);
    } else if (a == "--stream") {
      if (i + 1 >= argc) return Usage();
      stream = argv[++i];
    } else if (a == "--plain") {
      // Sizes and method go back to their defaults too, but a stream already requested stays
      // pending.
      flags = rarwrite::Member{};
    } else if (a == "--dir") {
      if (i + 1 >= argc) return Usage();
      rarwrite::Member m = flags;
      m.name = argv[++i];
      m.directory = true;
      layout.members.push_back(m);
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here; it is taken as an operand.
      return kTool.UnknownOption(a);
    } else if (out.empty()) {
      out = a;
    } else {
      size_t eq = a.find('=');
      // The first '=' divides the operand, so "a=b=c" is member "a" from file "b=c".
      if (eq == std::string::npos) return Usage();
      rarwrite::Member m = flags;
      m.name = a.substr(0, eq);
      std::string source = a.substr(eq + 1);
      if (!source.empty() && source[0] == ':') {
        m.data = source.substr(1);
      } else {
        std::ifstream in(source, std::ios::binary);
        if (!in) {
          fprintf(stderr, "rarwrite: cannot read %s\n", source.c_str());
          return 1;
        }
        std::ostringstream text;
        // An empty file sets the fail bit on text, but str() still gives the empty string wanted.
        text << in.rdbuf();
        m.data = text.str();
      }
      if (!stream.empty()) {
        rarwrite::HostileStream s;
        if (!rarwrite::MakeHostileStream(stream, &s)) {
          fprintf(stderr, "rarwrite: unknown stream %s\n", stream.c_str());
          return 2;
        }
        // The operand's own bytes are replaced, though a named file must still be readable;
        // "NAME=:" avoids needing one.
        m.data = s.data;
        // Zero counts as not given, so a nonzero --unpacked overrides the stream's real size.
        if (!m.unpackedSize) m.unpackedSize = s.unpackedSize;
        if (!m.crc) m.crc = s.crc;
        if (m.method == 0) m.method = 3;
        // The format belongs to the whole archive: this replaces an earlier --format, and a later
        // one replaces this.
        layout.format = s.format;
        stream.clear();
      }
      layout.members.push_back(m);
    }
  }
  if (out.empty()) return Usage("missing OUT operand");
  // The archive is complete in memory before OUT is opened, so a bad argument or unreadable member
  // leaves an existing OUT as it was.
  std::string bytes = rarwrite::Write(layout);
  FILE* f = fopen(out.c_str(), "wbe");
  if (!f) {
    return kTool.FileError(out, errno);
  }
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only here, so a failed close counts as a write error.
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    return kTool.Error(out + ": write error");
  }
  return 0;
}
