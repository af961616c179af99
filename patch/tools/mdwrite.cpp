// mdwrite: writes micro-definitions patch directories for tests (never part
// of the product).
//   mdwrite [--engine korpatch|xdelta|bsdiff|mixed] [--hub] OLD NEW OUT
//       per changed file a KORPATCH (own block matcher), an `xdelta3 -e -s`
//       or a `bsdiff` patch; new files as C, kept ones as S, removed as D;
//       cur.scr (and with --hub, hub.scr that brings the hub from OLD to NEW
//       and a cur.scr that builds the set from the hub)
//   mdwrite --listing LISTING OUT
//       one KORPATCH file from a listing: lines "name N", "version N",
//       "word12 N", "crc N", "srclen N", "time N", "flags N", "streamlen N"
//       and "hex BYTES..." (instruction stream bytes, in order)
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/files/toolcli.h"

extern char** environ;

namespace {

constexpr char kUsage[] =
    "usage: mdwrite [--engine korpatch|xdelta|bsdiff|mixed] [--hub] OLD NEW OUT\n"
    "       mdwrite --listing LISTING OUT\n"
    "       mdwrite --help | --version\n"
    "Writes a micro-definitions patch directory OUT turning the files of OLD into\n"
    "those of NEW, for tests (--hub: a hub script too), or from a listing.\n"
    "Exit status: 0 written; 1 a file cannot be read or written, or a delta\n"
    "program failed; 2 a usage error.\n";

constexpr kor::cli::Tool kTool{"mdwrite", kUsage};

// Leaves out untouched when the file cannot be opened. An empty file is a success with an empty
// string.
bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// The file CRC: CRC-32 from all ones without the final inversion.
int32_t FileCrc(const std::string& data) {
  // The same value as "mdtool crc" prints, signed because the scripts carry it in signed decimal.
  // Empty data gives -1.
  uint32_t crc = crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return static_cast<int32_t>(~crc);
}

// Maps the name of each regular file directly in dir to its bytes. Subdirectories are not entered,
// and links are skipped because lstat looks at the link itself. A directory that cannot be opened
// gives an empty map. The map is sorted, so script records come out in name order and runs are
// repeatable.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    if (name == "." || name == ".." || lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ReadAll(dir + "/" + name, files[name]);
  }
  closedir(d);
  return files;
}

// Runs a program found through PATH and waits for it. Only a normal exit with status 0 is a
// success; death by a signal is not.
bool Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp wants non-const pointers. They point into argv, which outlives the call, and the
  // list must end with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes v with the low byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00. The
// four bytes must already exist in out.
void Put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

std::string KorHeader(const std::string& name, uint32_t crc, uint32_t srclen, uint64_t fileTime, uint32_t stream,
                      uint32_t flags, uint32_t version = 2, uint32_t word12 = 0) {
  // The fixed part is 62 bytes, followed directly by the name. Zero filling matters, since the
  // bytes not set below stay in the header as zeros.
  std::string h(62, '\0');
  std::memcpy(h.data(), "KORPATCH", 8);
  Put32(h, 8, version);
  Put32(h, 12, word12);
  Put32(h, 20, crc);
  Put32(h, 24, srclen);
  // The 64-bit time is stored as two 32-bit halves, the low one first.
  Put32(h, 28, static_cast<uint32_t>(fileTime));
  Put32(h, 32, static_cast<uint32_t>(fileTime >> 32));
  Put32(h, 36, stream);
  Put32(h, 40, flags);
  // The name length takes two bytes, low byte first: a name of 300 bytes gives 2C 01.
  h[44] = static_cast<char>(name.size());
  h[45] = static_cast<char>(name.size() >> 8);
  return h + name;
}

// The instruction stream: copies of matching 16-byte blocks of the source,
// literals for the rest.
std::string KorStream(const std::string& source, const std::string& target) {
  // The shortest match that is looked for; shorter runs in common go out as literals.
  constexpr size_t kBlock = 16;
  std::unordered_map<std::string_view, uint32_t> index;
  // Indexes the blocks that start at multiples of 4: a source of 40 bytes gives offsets 0 to 24,
  // seven in all. emplace keeps the first offset of a repeated block. The keys are views into
  // source, not copies, and a source under 16 bytes indexes nothing, so the whole target becomes
  // literal.
  for (size_t at = 0; at + kBlock <= source.size(); at += 4) index.emplace(std::string_view(source).substr(at, kBlock), at);
  std::string out, literal;
  // Emits the pending literal bytes and empties the buffer; with nothing pending it writes
  // nothing.
  auto flushLiteral = [&] {
    size_t at = 0;
    while (at < literal.size()) {
      // The length field has 30 bits, as the top two bits of the first byte mark a literal. Five
      // bytes are written as C0 00 00 05 and then the bytes themselves.
      size_t n = std::min<size_t>(literal.size() - at, (1u << 30) - 1);
      out.push_back(static_cast<char>(0xC0 | (n >> 24)));
      out.push_back(static_cast<char>(n >> 16));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n));
      out.append(literal, at, n);
      at += n;
    }
    literal.clear();
  };
  size_t i = 0;
  while (i < target.size()) {
    // The target is probed at each byte position, so a block is found even when it has moved by a
    // distance that is not a multiple of 4. Near the end, where no full block is left, the lookup
    // is skipped.
    auto hit = i + kBlock <= target.size() ? index.find(std::string_view(target).substr(i, kBlock)) : index.end();
    if (hit == index.end()) {
      literal.push_back(target[i++]);
      continue;
    }
    // Instructions rebuild the target in order, so the literal bytes before this match must go out
    // ahead of the copy.
    flushLiteral();
    size_t from = hit->second, length = kBlock;
    // Grows the match byte by byte past the block, stopping at the end of either file.
    while (i + length < target.size() && from + length < source.size() && target[i + length] == source[from + length])
      ++length;
    for (size_t done = 0; done < length;) {
      // A copy length has 13 bits, so the first byte stays within 80 to 9F and cannot be taken for
      // a literal's C0. A match of 10000 bytes from offset 64 is split in two: 9F FF 80 00 00 40
      // copies 8191 bytes, then 87 11 80 00 20 3F copies 1809 from offset 8255.
      size_t n = std::min<size_t>(length - done, 8191);
      uint32_t offset = static_cast<uint32_t>(from + done);
      out.push_back(static_cast<char>(0x80 | (n >> 8)));
      out.push_back(static_cast<char>(n));
      out.push_back(static_cast<char>(0x80 | (offset >> 24)));
      out.push_back(static_cast<char>(offset >> 16));
      out.push_back(static_cast<char>(offset >> 8));
      out.push_back(static_cast<char>(offset));
      done += n;
    }
    i += length;
  }
  // Bytes after the last match are still pending here; without this call the end of the target
  // would be lost.
  flushLiteral();
  return out;
}

uint64_t FileTimeOf(const std::string& path) {
  struct stat st;
  uint32_t seconds = stat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mtime) : 0;
  // The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits. A
  // modification time of 1 gives 116444736010000000; a file that cannot be examined counts as time
  // 0 and gives the added constant alone.
  return uint64_t{seconds} * 10000000u + 116444736000000000ull;
}

// Builds a patch from stated values without checking them against each other, so a test can
// describe a header that contradicts its stream. Keys may come in any order; a repeated number
// replaces the earlier one, while hex lines add up.
int Listing(const std::string& listing, const std::string& out) {
  std::ifstream in(listing);
  if (!in) {
    std::cerr << "mdwrite: cannot read " << listing << "\n";
    return 1;
  }
  std::string name, stream;
  uint64_t version = 2, word12 = 0, crc = 0, srclen = 0, time = 0, flags = 0;
  // A negative value means that no streamlen line was given.
  int64_t streamlen = -1;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string key;
    if (!(s >> key) || key[0] == '#') continue;
    if (key == "name") {
      // Takes the rest of the line, so a name may contain spaces.
      std::getline(s >> std::ws, name);
    } else if (key == "hex") {
      std::string byte;
      while (s >> byte) stream.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
    } else {
      std::string value;
      s >> value;
      // Base 0 lets the prefix decide: 16, 0x10 and 020 are the same number.
      uint64_t v = std::stoull(value, nullptr, 0);
      if (key == "version") version = v;
      else if (key == "word12") word12 = v;
      else if (key == "crc") crc = v;
      else if (key == "srclen") srclen = v;
      else if (key == "time") time = v;
      else if (key == "flags") flags = v;
      else if (key == "streamlen") streamlen = static_cast<int64_t>(v);
      else {
        std::cerr << "mdwrite: unknown listing key " << key << "\n";
        return 1;
      }
    }
  }
  // A stated length wins over the real one, even 0: "streamlen 100" with three hex bytes puts 100
  // in the header and three bytes after it.
  uint32_t length = streamlen >= 0 ? static_cast<uint32_t>(streamlen) : static_cast<uint32_t>(stream.size());
  std::string patch = KorHeader(name, static_cast<uint32_t>(crc), static_cast<uint32_t>(srclen), time, length,
                                static_cast<uint32_t>(flags), static_cast<uint32_t>(version),
                                static_cast<uint32_t>(word12)) + stream;
  return WriteAll(out, patch) ? 0 : 1;
}

// Holds one run's settings, filled in by main, and the state shared between files: turn, which
// moves on with each patch of a mixed run, and bases, which Run completes before the first call of
// Patch.
struct Writer {
  std::string engine, oldDir, newDir, out;
  unsigned turn = 0;
  std::map<std::string, int> bases;  // how many files of the new set share each base name

  // Cuts at the last dot: "a.tar.gz" gives "a.tar" and "gz". A name without a dot, or with its
  // only dot in front as in ".profile", is kept whole with the extension "null".
  std::string Split(const std::string& name, std::string& ext) const {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      ext = "null";
      return name;
    }
    ext = name.substr(dot + 1);
    return name.substr(0, dot);
  }

  // One P record (or C when the engine cannot express the change).
  bool Patch(const std::string& name, const std::string& oldBytes, const std::string& newBytes, bool v35,
             std::string& script) {
    std::string which = engine;
    if (engine == "mixed") {
      // Only changed files take a turn, so the first three of them in name order get korpatch,
      // xdelta and bsdiff.
      static const char* const kTurns[] = {"korpatch", "xdelta", "bsdiff"};
      which = kTurns[turn++ % 3];
    }
    // Done after the turn is taken, so later files keep their engines, and before the patch is
    // named, so that its suffix matches its real format.
    if (which == "bsdiff" && (oldBytes.empty() || newBytes.empty())) which = "korpatch";
    std::string ext, base = Split(name, ext);
    // Two targets sharing a base name ("defs.grd", "defs.sig") get patch
    // files named after the whole name, with the extension "null".
    if (bases[base] > 1) {
      // With the korpatch engine both would otherwise be written to "defs.kp", the second over the
      // first; this way they become "defs.grd.kp" and "defs.sig.kp".
      base = name;
      ext = "null";
    }
    std::string patchName = base + (which == "korpatch" ? ".kp" : which == "xdelta" ? ".xd" : ".bd");
    std::string patchPath = out + "/" + patchName;
    if (which == "korpatch") {
      std::string stream = KorStream(oldBytes, newBytes);
      // The CRC and length in the header describe the old file, which the patch is applied to, but
      // the time is the new file's. The CRC of the new file goes into the script record instead.
      std::string patch = KorHeader(name, static_cast<uint32_t>(FileCrc(oldBytes)), static_cast<uint32_t>(oldBytes.size()),
                                    FileTimeOf(newDir + "/" + name), static_cast<uint32_t>(stream.size()), 0) +
                          stream;
      if (!WriteAll(patchPath, patch)) return false;
    } else if (which == "xdelta") {
      if (!Spawn({"xdelta3", "-e", "-f", "-s", oldDir + "/" + name, newDir + "/" + name, patchPath})) return false;
    } else if (!Spawn({"bsdiff", oldDir + "/" + name, newDir + "/" + name, patchPath})) {
      return false;
    }
    // Added only once the patch file exists. A changed "defs.grd" gives "P R defs.kp grd" and the
    // CRC, or "P korpatch R defs.kp grd" and the CRC in a 3.5 script, where each record names its
    // engine.
    script += "P ";
    if (v35) script += which + " ";
    script += "R " + patchName + " " + ext + " " + std::to_string(FileCrc(newBytes)) + "\n";
    return true;
  }

  // The opening lines of the script with the patches. The engine names declared for version 3.5
  // are the words that Patch writes into its records, so both must change together.
  std::string Header() const {
    if (engine == "xdelta") return "xdelta\n";
    if (engine == "bsdiff")
      return "version: 3.5\ndeltaengine: bsdiff libKorDltCl.so {58450226-E0CB-4583-B645-4199F373A3C0}\n";
    if (engine == "mixed")
      return "version: 3.5\ndeltaengine: korpatch\n"
             "deltaengine: xdelta libKorDltCl.so {254E0850-227A-4430-9EFE-B15B3149F278}\n"
             "deltaengine: bsdiff libKorDltCl.so {58450226-E0CB-4583-B645-4199F373A3C0}\n";
    return "";
  }

  // Compares the two directories by name and content and writes one record per file, along with
  // the patch or whole file it refers to. The script itself is written last, so a run that fails
  // midway does not write one.
  int Run(bool hub) {
    auto oldFiles = Files(oldDir), newFiles = Files(newDir);
    for (const auto& entry : newFiles) {
      std::string ext;
      // Counted over the whole new set first, because Patch must know of a shared base name
      // already at the first file that has it.
      ++bases[Split(entry.first, ext)];
    }
    mkdir(out.c_str(), 0755);
    // Must hold for just the engines whose Header says version 3.5, as it adds the engine word to
    // P records.
    bool v35 = engine == "bsdiff" || engine == "mixed";
    std::string deltas = Header();
    std::string carry;  // S records of a cur.scr built from the hub
    for (const auto& [name, bytes] : newFiles) {
      auto old = oldFiles.find(name);
      if (old == oldFiles.end()) {
        if (!WriteAll(out + "/" + name, bytes)) return 1;
        deltas += "C R " + name + "\n";
      } else if (old->second == bytes) {
        deltas += "S R " + name + " " + std::to_string(FileCrc(bytes)) + "\n";
      } else if (!Patch(name, old->second, bytes, v35, deltas)) {
        std::cerr << "mdwrite: cannot write the patch of " << name << "\n";
        return 1;
      }
      // Lists each new file as kept, whether changed or not: once hub.scr has brought the hub to
      // NEW, the set can be taken from it as it is.
      carry += "S R " + name + " " + std::to_string(FileCrc(bytes)) + "\n";
    }
    for (const auto& [name, bytes] : oldFiles)
      if (!newFiles.count(name)) deltas += "D R " + name + "\n";
    // With a hub the patch records move to hub.scr and cur.scr holds only the kept files;
    // otherwise cur.scr carries the patch records.
    if (hub) return WriteAll(out + "/hub.scr", deltas) && WriteAll(out + "/cur.scr", carry) ? 0 : 1;
    return WriteAll(out + "/cur.scr", deltas) ? 0 : 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Recognised only as the first argument; anywhere else it is reported as an unknown option.
  if (!args.empty() && args[0] == "--listing") {
    if (args.size() != 3) return kTool.UsageError("--listing takes LISTING and OUT");
    return Listing(args[1], args[2]);
  }
  Writer w;
  w.engine = "korpatch";
  bool hub = false;
  size_t i = 0;
  // Options must come before the operands. The first argument that is not an option ends the loop,
  // and i then points at OLD.
  for (; i < args.size(); ++i) {
    if (args[i] == "--engine") {
      if (i + 1 >= args.size()) return kTool.MissingArgument(args[i]);
      w.engine = args[++i];
    } else if (args[i] == "--hub") {
      hub = true;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return kTool.UnknownOption(args[i]);
    } else {
      break;
    }
  }
  if (args.size() - i != 3) return kTool.UsageError("mdwrite takes OLD, NEW and OUT");
  // Patch relies on this check: it treats whatever is neither korpatch nor xdelta as bsdiff.
  if (w.engine != "korpatch" && w.engine != "xdelta" && w.engine != "bsdiff" && w.engine != "mixed")
    return kTool.UsageError("--engine takes korpatch, xdelta, bsdiff or mixed, not '" + w.engine + "'");
  w.oldDir = args[i];
  w.newDir = args[i + 1];
  w.out = args[i + 2];
  return w.Run(hub);
}
