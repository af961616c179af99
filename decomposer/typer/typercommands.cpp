/*
 * Runs the typer subcommands of dectool and writes their results to the streams handed in.
 * RunTyperCommand matches the command word and the argument count and passes on to one helper;
 * RunTypeCommand builds one typer and reuses it for the files named. The helpers return 0 on
 * success and 1 on failure, and 2 is kept for wrong usage. The image dump writes the built-in
 * bytes directly, while the other paths go through loaded definitions and stop with the status
 * text when the load fails.
 */
#include "decomposer/typer/typercommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "decomposer/typer/builtin/builtinimage.h"

namespace DecTyper {
namespace {

constexpr uint32_t kHeadSize = 1024;

// Copies the status text into a string, with a fixed text when the status has none, so callers can
// hand the result to %s without a null check.
std::string Text(const Status& s) {
  const char* text = nullptr;
  return s.GetText(text).IsOK() && text ? text : "(no text)";
}

int DumpImage(const char* path, FILE* err) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the dump
  // cannot truncate a link's target.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    fprintf(err, "dectool: cannot create %s: %s\n", path, strerror(errno));
    return 1;
  }
  size_t done = 0;
  while (done < kBuiltinTyperImageSize) {
    ssize_t n = write(fd, kBuiltinTyperImage + done, kBuiltinTyperImageSize - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  // The result of close counts too, since some file systems report a failed write only there.
  bool ok = done == kBuiltinTyperImageSize && close(fd) == 0;
  if (!ok) {
    fprintf(err, "dectool: cannot write %s\n", path);
    unlink(path);
    return 1;
  }
  return 0;
}

int Stats(FILE* out, FILE* err) {
  TyperDefinition defs;
  Typer typer;
  Status s = CreateBuiltinTyper(defs, typer);
  if (!s.IsOK()) {
    fprintf(err, "dectool: %s\n", Text(s).c_str());
    return 1;
  }
  TyperDefinition_Impl* d = defs.Get();
  uint32_t types = 0, rules = 0, patterns = 0, ranges = 0, nodeCount = 0, words = 0, ppSize = 0, npSize = 0;
  const ContentTypeRecord* t = nullptr;
  const RuleRecord* r = nullptr;
  const PatternRecord* p = nullptr;
  const RangeCheckRecord* c = nullptr;
  const IndexNode* nodes = nullptr;
  const uint32_t* candidates = nullptr;
  const uint8_t* pool = nullptr;
  const uint32_t* h = nullptr;
  d->GetContentTypes(types, t, pool);
  d->GetRules(rules, r);
  d->GetPatterns(patterns, p, pool);
  d->GetRangeChecks(ranges, c);
  d->GetIndex(nodeCount, nodes, candidates, words);
  d->GetSectionHeader(h, ppSize, npSize);
  // The candidate lists of the little-endian section end where the
  // big-endian section begins.
  uint32_t big = ktydef::GetBe32(kBuiltinTyperImage + 20);
  // The loader takes candidate words up to the end of the image, so its count is too large when
  // another section follows. With lists at 5000 and the big-endian header at 5400 the count is
  // (5400 - 5000) / 4 = 100. The test keeps the unsigned subtraction from wrapping.
  uint32_t listWords = big > h[ktydef::kCandidateOffset] ? (big - h[ktydef::kCandidateOffset]) / 4 : words;
  fprintf(out, "size %u\nversion %u\n", kBuiltinTyperImageSize, ktydef::GetLe32(kBuiltinTyperImage + 8));
  fprintf(out, "types %u\nrules %u\npatterns %u\nrange checks %u\n", types, rules, patterns, ranges);
  fprintf(out, "nodes %u (data offsets", nodeCount);
  for (uint32_t i = 0; i < nodeCount; ++i) fprintf(out, "%s %u", i ? "," : "", nodes[i].dataOffset);
  fprintf(out, ")\ncandidate words %u\n", listWords);
  fprintf(out, "little-endian header %u\nbig-endian header %u\n", ktydef::GetLe32(kBuiltinTyperImage + 16), big);
  fprintf(out, "content-type table %u\nrule table %u\npattern table %u\nrange-check table %u\n",
          h[ktydef::kContentTypeOffset], h[ktydef::kRuleOffset], h[ktydef::kPatternOffset],
          h[ktydef::kRangeCheckOffset]);
  fprintf(out, "pattern pool %u (%u bytes)\nname pool %u (%u bytes)\nindex nodes %u\ncandidate lists %u\n",
          h[ktydef::kPatternPoolOffset], ppSize, h[ktydef::kNamePoolOffset], npSize, h[ktydef::kNodeOffset],
          h[ktydef::kCandidateOffset]);
  return 0;
}

int List(FILE* out, FILE* err) {
  TyperDefinition defs;
  Typer typer;
  ContentTypeList list;
  Status s = CreateBuiltinTyper(defs, typer);
  if (s.IsOK()) s = typer.GetContentTypes(list);
  if (!s.IsOK()) {
    fprintf(err, "dectool: %s\n", Text(s).c_str());
    return 1;
  }
  for (uint32_t i = 0; i < list.Count(); ++i) {
    ContentType type;
    list.Get(i, type);
    fprintf(out, "%s\n", type.MimeText().c_str());
  }
  return 0;
}

int Load(const char* path, FILE* out, FILE* err) {
  TyperDefinition defs;
  Status s = CreateTyperDefinitionFromFile(path, defs);
  if (!s.IsOK()) {
    fprintf(err, "%s\n", Text(s).c_str());
    return 1;
  }
  uint32_t types = 0;
  const ContentTypeRecord* t = nullptr;
  const uint8_t* pool = nullptr;
  defs.Get()->GetContentTypes(types, t, pool);
  fprintf(out, "loaded %s: %u content types\n", path, types);
  return 0;
}

// The first bytes of a file, as the identification engine buffers them.
bool ReadHead(const char* path, std::vector<uint8_t>& head) {
  // Never held at the open of a FIFO or a device the caller did not look at.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  head.resize(kHeadSize);
  size_t got = 0;
  while (got < kHeadSize) {
    ssize_t n = read(fd, head.data() + got, kHeadSize - got);
    // A signal that interrupts the read is no end of file, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  // A file shorter than the buffer leaves only its real bytes: 10 bytes read give a head of 10,
  // and an empty file gives an empty head.
  head.resize(got);
  return true;
}

}  // namespace

int RunTyperCommand(int argc, char** argv, FILE* out, FILE* err) {
  if (argc < 1) return 2;
  // The argument count must match exactly, so an extra word is answered with 2 like an unknown
  // command.
  if (strcmp(argv[0], "dump-image") == 0 && argc == 2) return DumpImage(argv[1], err);
  if (strcmp(argv[0], "stats") == 0 && argc == 1) return Stats(out, err);
  if (strcmp(argv[0], "list") == 0 && argc == 1) return List(out, err);
  if (strcmp(argv[0], "load") == 0 && argc == 2) return Load(argv[1], out, err);
  return 2;
}

int RunTypeCommand(int argc, char** argv, FILE* out, FILE* err) {
  if (argc < 1) return 2;
  TyperDefinition defs;
  Typer typer;
  Status s = CreateBuiltinTyper(defs, typer);
  if (!s.IsOK()) {
    fprintf(err, "dectool: %s\n", Text(s).c_str());
    return 1;
  }
  int status = 0;
  for (int i = 0; i < argc; ++i) {
    // Declared before the data source and so destroyed after it; the memory definition is built on
    // a pointer into this buffer.
    std::vector<uint8_t> head;
    if (!ReadHead(argv[i], head)) {
      fprintf(err, "dectool: cannot read %s: %s\n", argv[i], strerror(errno));
      // One failing file sets the exit status but does not stop the files after it.
      status = 1;
      continue;
    }
    auto* definition = new dataSource::MemoryDefinition[1];
    dataSource::MemoryDefinition view(head.data(), uint32_t(head.size()), 0);
    definition[0] = view;
    dataSource::DataSource data;
    ContentTypeList list;
    s = dataSource::MakeMemoryDataSource(definition, 1, true, data);
    if (s.IsOK()) s = typer.Identify(data, list);
    if (!s.IsOK()) {
      fprintf(err, "dectool: %s: %s\n", argv[i], Text(s).c_str());
      status = 1;
      continue;
    }
    std::string answer;
    for (uint32_t k = 0; k < list.Count(); ++k) {
      ContentType type;
      list.Get(k, type);
      answer += (k ? ", " : "") + type.MimeText();
    }
    fprintf(out, "%s: %s\n", argv[i], answer.c_str());
  }
  return status;
}

}  // namespace DecTyper
