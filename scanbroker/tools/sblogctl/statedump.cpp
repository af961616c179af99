/*
 * Prints the contents of a state file, element by element. The file is read whole into memory, up
 * to a size limit, and one reader then walks it in order: an optional version and reserved number,
 * the position text, and an optional count followed by that many pairs of name and block. Output
 * is printed as the reader advances, so whatever came before a damaged element is still shown.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scanbroker/logpipe/elements.h"
#include "scanbroker/logpipe/recordmaps.h"
#include "scanbroker/logpipe/statefile.h"
#include "scanbroker/tools/sblogctl/commands.h"

namespace kor::sblogctl {

namespace {

// Text with bytes outside printable ASCII as \xNN.
std::string PrintableSd(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // The backslash is escaped as well and prints as \x5C, so a \x in the output can only be an
    // escape.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void DumpMapSd(const uint8_t* block, size_t size) {
  logpipe::CRecordSetMap map;
  // A block that cannot be decoded is noted and the dump goes on, because the reader has already
  // stepped past it.
  if (map.Deserialize(block, static_cast<uint32_t>(size)) != logpipe::kSbOk) {
    printf("  block of %zu bytes, not a record-set map\n", size);
    return;
  }
  printf("  pending %d\n  last-publish %" PRId64 "\n  created %" PRId64 "\n", map.IsPending() ? 1 : 0,
         map.GetLastPublishTime(), map.GetCreationTime());
  printf("  match \"%s\"\n  name \"%s\"\n", PrintableSd(map.matchText()).c_str(), PrintableSd(map.GetName()).c_str());
  printf("  event-ids");
  for (const auto& id : map.eventIds()) printf(" \"%s\"", PrintableSd(id).c_str());
  printf("\n  primary \"%s\"\n  secondary \"%s\"\n", PrintableSd(map.primaryId()).c_str(),
         PrintableSd(map.secondaryId()).c_str());
}

}  // namespace

int RunStateDump(int argc, char** argv) {
  if (argc < 1) return kTool.UsageError("state needs a file");
  if (argc > 1) return kTool.UsageError(std::string("extra operand '") + argv[1] + "'");
  const std::string path = argv[0];
  const kor::cli::Input input = kor::cli::ProbeInput(path, kor::cli::InputKind::kFile);
  if (!input.ok) return kTool.Error(path + ": " + input.cause);
  std::ifstream in(path, std::ios::binary);
  if (!in) return kTool.FileError(path, errno);
  std::vector<uint8_t> data;
  char chunk[65536];
  // The last read usually comes up short and fails, yet its bytes count: 70000 bytes arrive as
  // 65536 and then 4464. Only a read that yields nothing ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.insert(data.end(), chunk, chunk + in.gcount());
    // Checked after each chunk, so memory use stays within the limit plus one chunk.
    if (data.size() > logpipe::kMaxStateFile) {
      return kTool.Error(path + ": too large for a state file");
    }
  }
  logpipe::ElementReader r(data.data(), data.size());
  // Captures the reader by reference, so the offset is the one at the moment of failure, not at
  // this line.
  auto damaged = [&]() {
    printf("damaged at offset %zu\n", r.offset());
    return kTool.Error(path + ": damaged at offset " + std::to_string(r.offset()));
  };
  uint32_t value = 0;
  // The version is optional: a file that begins with a text element goes straight to the position.
  if (r.At(logpipe::kElementU32)) {
    if (!r.U32(&value)) return damaged();
    printf("version %" PRIu32 "\n", value);
    // The layout behind another version is not known here, so the dump stops, but as a success.
    if (value != logpipe::kStateVersion) {
      printf("unknown version: the pipeline ignores this file\n");
      return 0;
    }
    if (r.At(logpipe::kElementU32)) {
      if (!r.U32(&value)) return damaged();
      printf("reserved %" PRIu32 "\n", value);
    }
  }
  std::string text;
  if (!r.Text(&text)) return damaged();
  printf("position %s\n", PrintableSd(text).c_str());
  // A file may end after the position, in which case there are no maps to print.
  if (!r.At(logpipe::kElementU32)) return 0;
  if (!r.U32(&value)) return damaged();
  printf("maps %" PRId32 "\n", static_cast<int32_t>(value));
  // The count is taken as signed, so 0xFFFFFFFF prints as -1 and no map is read. A count larger
  // than the file can fill ends at the first failed read.
  for (int32_t i = 0; i < static_cast<int32_t>(value); ++i) {
    const uint8_t* block;
    size_t size;
    if (!r.Text(&text)) return damaged();
    printf("map \"%s\"\n", PrintableSd(text).c_str());
    if (!r.Block(&block, &size)) return damaged();
    DumpMapSd(block, size);
  }
  return 0;
}

}  // namespace kor::sblogctl
