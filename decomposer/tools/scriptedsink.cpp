#include "decomposer/tools/scriptedsink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>

#include "decomposer/core/deccodes.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/faildetail.h"
#include "decomposer/datasource/memoryview.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/signalcleanup.h"
#include "decomposer/tools/toyengine.h"

using namespace decomposer;

namespace {

std::string ObjectName(IDecContainerObjectEx* object) {
  char name[kDecNameSize];
  uint32_t size = sizeof name;
  object->GetName(name, &size, nullptr);
  return name;
}

uint32_t Depth(IDecContainerObjectEx* object) {
  uint32_t depth = 0;
  object->GetDepth(&depth);
  return depth;
}

std::string EngineName(uint32_t id) {
  if (id == 0) return "-";
  if (id == kToyEngineId) return "toy";
  const DecEngineInfo* info = DecFindEngine(id);
  return info ? info->className : std::to_string(id);
}

// Copies a file through the decomposer IO into a new memory file.
bool CopyToMemory(const std::string& from, const char* to) {
  DecFile in = dec_fopen(from.c_str(), "rb");
  if (!in) return false;
  DecFile out = dec_fopen(to, "w+b");
  bool ok = out != nullptr;
  char buffer[65536];
  size_t n;
  while (ok && (n = dec_fread(buffer, 1, sizeof buffer, in)) > 0) ok = dec_fwrite(buffer, 1, n, out) == n;
  ok = ok && !dec_ferror(in);
  dec_fclose(in);
  if (out && dec_fclose(out) != 0) ok = false;
  if (!ok && out) dec_remove(to);
  return ok;
}

}  // namespace

std::string SafeComponent(const std::string& name) {
  std::string out;
  std::string part;
  auto flush = [&]() {
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '_';
      out += part;
    }
    part.clear();
  };
  for (unsigned char c : name) {
    if (c == '/' || c == '\\') {
      flush();
    } else if (c < 0x20 || c == 0x7f) {
      part += '_';
    } else {
      part += char(c);
    }
  }
  flush();
  if (out.empty() || out[0] == '.') out = "member" + out;
  if (out.size() > 200) out.resize(200);
  return out;
}

namespace {

// Printable(text) appended to `out`.
void AppendPrintable(std::string& out, const char* const data, const size_t size) {
  static const char kHex[] = "0123456789abcdef";
  // Runs of plain characters go in with one append each: a walk prints a
  // line per member, and names are nearly all plain.
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out.append(data + run, i - run);
      const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, sizeof escaped);
      run = i + 1;
    }
  }
  out.append(data + run, size - run);
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  AppendPrintable(out, text.data(), text.size());
  return out;
}

std::string ResultText(DECRESULT code) {
  if (code >= 0) return std::to_string(code);
  char text[64];
  const DecResultInfo* info = DecFindResult(uint32_t(code));
  if (info && info->name) {
    snprintf(text, sizeof text, "0x%08x(%s)", uint32_t(code), info->name);
  } else {
    snprintf(text, sizeof text, "0x%08x", uint32_t(code));
  }
  return text;
}

ScriptedSink::ScriptedSink(SinkSettings settings) : settings_(std::move(settings)) {}

ScriptedSink::~ScriptedSink() = default;

// Callers test settings_.trace first: the arguments (names copied out of
// the objects) are built only when the trace is on.
void ScriptedSink::Trace(const char* format, ...) {
  if (!settings_.trace) return;
  va_list args;
  va_start(args, format);
  vfprintf(settings_.trace, format, args);
  va_end(args);
  fputc('\n', settings_.trace);
}

DECRESULT ScriptedSink::Answer(IDecContainerObjectEx* object, uint16_t* action, char* name) {
  *action = 0;
  name[0] = 0;
  // Most walks give no script and no renames: the member's name is not
  // needed then.
  if (settings_.renames.empty() && settings_.script.empty()) return 0;
  std::string member = ObjectName(object);
  auto rename = settings_.renames.find(member);
  if (rename != settings_.renames.end()) object->SetRenameName(rename->second.c_str(), 1);
  auto it = settings_.script.find(member);
  if (it == settings_.script.end()) return 0;
  size_t& used = used_[member];
  if (used >= it->second.size()) return 0;
  const ScriptStep& step = it->second[used++];
  if (step.action == kDecActionReplaced) {
    char path[64];
    snprintf(path, sizeof path, "mem://replacement-%u", replacements_++);
    if (!CopyToMemory(step.file, path)) return DecErr(DECERR_GENERIC);
    snprintf(name, kDecNameSize, "%s", path);
  }
  *action = step.action;
  if (!open_.empty()) entries_[open_.back()].action = step.action;
  return 0;
}

const char* ScriptedSink::StoreName(const char* name, size_t size) {
  constexpr size_t kNameBlock = 64 * 1024;
  if (nameBlocks_.empty() || size > nameBlockSize_ - nameBlockUsed_) {
    nameBlockSize_ = std::max(kNameBlock, size);
    nameBlocks_.push_back(std::make_unique_for_overwrite<char[]>(nameBlockSize_));
    nameBlockUsed_ = 0;
  }
  char* const at = nameBlocks_.back().get() + nameBlockUsed_;
  if (size) memcpy(at, name, size);
  nameBlockUsed_ += size;
  return at;
}

size_t ScriptedSink::AddEntry(Kind kind, uint32_t depth, const char* name, size_t size) {
  Entry& entry = entries_.emplace_back();
  entry.kind = kind;
  entry.depth = depth;
  // The summary keeps no name: the entry goes when its object is done.
  if (!settings_.summary) entry.name = StoreName(name, size);
  entry.nameSize = settings_.summary ? 0 : uint32_t(size);
  return entries_.size() - 1;
}

DECRESULT ScriptedSink::OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name,
                                      uint8_t* process) {
  // The name goes straight from the object into names_: a walk of many
  // members makes no string of its own per member.
  char objectName[kDecNameSize];
  objectName[0] = 0;
  uint32_t nameSize = sizeof objectName;
  object->GetName(objectName, &nameSize, nullptr);
  // The core's own object says the length it copied (0: none copied).
  const CDecObj* const own = CDecObj::Own(object);
  const size_t length = own ? (nameSize > 0 && nameSize <= sizeof objectName ? nameSize - 1 : 0)
                            : strnlen(objectName, sizeof objectName - 1);
  const uint32_t depth = Depth(object);
  if (settings_.trace)
    Trace("OnObjectBegin depth=%u name=%s", depth, Printable(std::string(objectName, length)).c_str());
  open_.push_back(AddEntry(Kind::kObject, depth, objectName, length));
  uint8_t canReplace = 1;
  if (object->GetCanReplace(&canReplace) >= 0) entries_[open_.back()].canReplace = canReplace;
  *process = !settings_.skip.empty() && settings_.skip.count(std::string(objectName, length)) ? 0 : 1;
  if (settings_.extractDir >= 0 && depth > 0 && !writeFailed_) Extract(object, std::string(objectName, length));
  // Nothing is written after the first failure: the walk ends here.
  if (writeFailed_) {
    *action = kDecActionNone;
    name[0] = 0;
    *process = 0;
    return DecErr(DECERR_TEMPFILE_WRITE);
  }
  return Answer(object, action, name);
}

DECRESULT ScriptedSink::OnObjectEnd(IDecContainerObjectEx* object, DECRESULT result) {
  if (settings_.trace)
    Trace("OnObjectEnd name=%s result=%s", Printable(ObjectName(object)).c_str(), ResultText(result).c_str());
  if (!open_.empty()) {
    Entry& entry = entries_[open_.back()];
    object->GetContainerType(&entry.engine);
    const CDecObj* const own = CDecObj::Own(object);
    if ((own ? own->GetKnownProperty(CDecObj::kKnownContentType, &entry.type)
             : object->GetProperty(DECPROP_CONTENT_TYPE, &entry.type)) < 0)
      entry.type = 0;
    object->GetProtectionKind(&entry.protection);
    entry.result = result;
    open_.pop_back();
    if (settings_.summary) {
      ++objects_;
      if (result < 0) ++failedObjects_;
      entries_.pop_back();  // the last one: objects end in the reverse order of their beginning
    }
  }
  return result;
}

DECRESULT ScriptedSink::OnObjectNotHandled(IDecContainerObjectEx* object, uint16_t* action, char* name) {
  if (settings_.trace) Trace("OnObjectNotHandled name=%s", Printable(ObjectName(object)).c_str());
  return Answer(object, action, name);
}

DECRESULT ScriptedSink::OnContainerBegin(IDecContainerObjectEx* object, uint8_t* extract) {
  if (settings_.trace) Trace("OnContainerBegin name=%s", Printable(ObjectName(object)).c_str());
  *extract = 1;
  return 0;
}

DECRESULT ScriptedSink::OnContainerEnd(IDecContainerObjectEx* object, DECRESULT result) {
  if (settings_.trace)
    Trace("OnContainerEnd name=%s result=%s", Printable(ObjectName(object)).c_str(), ResultText(result).c_str());
  return 0;
}

DECRESULT ScriptedSink::Announce(IDecContainerObjectEx* parent, const char* name, uint8_t* extract) {
  *extract = writeFailed_ ? 0 : 1;
  if (writeFailed_) return DecErr(DECERR_TEMPFILE_WRITE);
  if (settings_.maxDepth >= 0 && int64_t(Depth(parent)) >= settings_.maxDepth) *extract = 0;
  if (name && !settings_.decline.empty() && settings_.decline.count(name)) *extract = 0;
  return 0;
}

DECRESULT ScriptedSink::OnChildFound(IDecContainerObjectEx* parent, uint32_t itemType, const char* name,
                                     uint32_t charset, uint8_t* extract) {
  if (settings_.trace)
    Trace("OnChildFound parent=%s name=%s item=%u charset=%u", Printable(ObjectName(parent)).c_str(),
          Printable(name ? name : "").c_str(), itemType, charset);
  return Announce(parent, name, extract);
}

DECRESULT ScriptedSink::OnChildFoundEx(IDecContainerObjectEx* parent, uint32_t itemType, const char* name,
                                       uint32_t nameType, uint32_t charset, uint8_t* extract) {
  if (settings_.trace)
    Trace("OnChildFoundEx parent=%s name=%s item=%u type=%u charset=%u", Printable(ObjectName(parent)).c_str(),
          Printable(name ? name : "").c_str(), itemType, nameType, charset);
  return Announce(parent, name, extract);
}

DECRESULT ScriptedSink::OnChildError(IDecContainerObjectEx* parent, DECRESULT error, const char* name,
                                     uint8_t* flag) {
  if (settings_.trace)
    Trace("OnChildError parent=%s name=%s error=%s", Printable(ObjectName(parent)).c_str(),
          Printable(name ? name : "").c_str(), ResultText(error).c_str());
  const char* const member = name ? name : "";
  if (settings_.summary) {
    ++childErrors_;
  } else {
    Entry& entry = entries_[AddEntry(Kind::kChildError, Depth(parent) + 1, member, strlen(member))];
    entry.result = error;
    entry.detail = DecTakeFailureDetail();
  }
  // A member that could not be spilled into the output's file system
  // failed as a write of the extraction does: the walk ends there.
  NoteSpillFailure(member);
  if (writeFailed_) {
    *flag = 0;
    return DecErr(DECERR_TEMPFILE_WRITE);
  }
  // As the daemon's sink: note it and go on with the next member.
  *flag = 1;
  return 0;
}

DECRESULT ScriptedSink::OnChildErrorEx(IDecContainerObjectEx* parent, DECRESULT error, const char* name, uint32_t,
                                       uint8_t* flag) {
  return OnChildError(parent, error, name, flag);
}

// Called for every engine of every object (some twenty a member): the
// untraced step keeps no frame, the trace is taken out of line.
DECRESULT ScriptedSink::OnBeforeStep() {
  if (__builtin_expect(settings_.trace != nullptr, 0)) return TracedStep();
  return writeFailed_ ? DecErr(DECERR_TEMPFILE_WRITE) : 0;
}

DECRESULT ScriptedSink::TracedStep() {
  Trace("OnBeforeStep");
  return writeFailed_ ? DecErr(DECERR_TEMPFILE_WRITE) : 0;
}

DECRESULT ScriptedSink::OnEngineError(IDecContainerObjectEx* object, DECRESULT error, uint16_t* action, char* name) {
  if (settings_.trace)
    Trace("OnEngineError name=%s error=%s", Printable(ObjectName(object)).c_str(), ResultText(error).c_str());
  if (settings_.extractDir >= 0) NoteSpillFailure(ObjectName(object).c_str());
  if (writeFailed_) {
    *action = kDecActionNone;
    name[0] = 0;
    return DecErr(DECERR_TEMPFILE_WRITE);
  }
  DECRESULT r = Answer(object, action, name);
  return r < 0 ? r : error;
}

DECRESULT ScriptedSink::OnPasswordNeeded(IDecContainerObjectEx* object, char* password, uint32_t size,
                                         uint32_t* value, uint8_t* given, uint32_t* value2) {
  if (settings_.trace) Trace("OnPasswordNeeded name=%s", Printable(ObjectName(object)).c_str());
  if (nextPassword_ < settings_.passwords.size() && password && size > 0) {
    snprintf(password, size, "%s", settings_.passwords[nextPassword_++].c_str());
    if (given) *given = 1;
    return 0;
  }
  return CDecEventSink::OnPasswordNeeded(object, password, size, value, given, value2);
}

ScriptedSink::WholeDelete ScriptedSink::WhyWholeDelete() const {
  WholeDelete why;
  // Entries are in the walk's order, each after its container: the chain
  // of containers above an entry is the last entry seen at each smaller
  // depth.
  std::vector<const Entry*> chain;
  for (const Entry& entry : entries_) {
    if (entry.kind != Kind::kObject) continue;
    if (chain.size() < entry.depth) continue;  // (never: a member follows its container)
    chain.resize(entry.depth);
    chain.push_back(&entry);
    if (entry.depth == 0 || entry.action != kDecActionDelete) continue;
    why.cause = WholeDelete::kUnknown;
    // The outermost object of the chain without leave to be replaced: its
    // container's engine could not write it anew without the member.
    for (uint32_t d = 0; d <= entry.depth; ++d) {
      if (chain[d]->canReplace) continue;
      if (d == 0) {
        why.cause = WholeDelete::kTopNoLeave;
      } else {
        why.cause = WholeDelete::kContainer;
        why.engine = chain[d - 1]->engine;
      }
      return why;
    }
  }
  return why;
}

void ScriptedSink::SetTopAction(uint16_t action) {
  for (Entry& entry : entries_) {
    if (entry.kind == Kind::kObject && entry.depth == 0) entry.action = action;
  }
}

namespace {

// Lines put together in one buffer and written out a large piece at a
// time: an archive of many members prints a line for each, and a formatted
// print (or a string append) per field cost more than walking the member.
class LineBuffer {
 public:
  explicit LineBuffer(FILE* out) : out_(out), buffer_(kPieceSize, '\0') {}
  ~LineBuffer() { Flush(); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Room for a line of at most `size` bytes; the earlier lines are
  // written out first when it is short.
  void Reserve(size_t size) {
    if (used_ + size <= buffer_.size()) return;
    Flush();
    if (size > buffer_.size()) buffer_.resize(size);
  }
  template <size_t N>
  void Put(const char (&text)[N]) {
    memcpy(&buffer_[used_], text, N - 1);
    used_ += N - 1;
  }
  void Put(const std::string& text) {
    memcpy(&buffer_[used_], text.data(), text.size());
    used_ += text.size();
  }
  void Put(char c) { buffer_[used_++] = c; }
  template <typename Number>
  void PutNumber(Number value) {
    char* const at = &buffer_[used_];
    used_ = size_t(std::to_chars(at, at + 24, value).ptr - buffer_.data());
  }
  // As Printable: control bytes and backslashes as \xNN; 4 bytes a byte at
  // most. Eight plain bytes are taken at a time, and a short last piece
  // whole when the text's last eight bytes are plain: a walk prints a name
  // a member, nearly always plain.
  void PutPrintable(const char* data, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    char* p = &buffer_[used_];
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      uint64_t word;
      memcpy(&word, data + i, 8);
      if (AnyEscaped(word)) break;
      memcpy(p, &word, 8);
      p += 8;
    }
    if (i < size && size >= 8 && i + 8 > size) {
      uint64_t last;
      memcpy(&last, data + size - 8, 8);
      if (!AnyEscaped(last)) {
        memcpy(p, data + i, size - i);
        p += size - i;
        i = size;
      }
    }
    for (; i < size; ++i) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (c < 0x20 || c == 0x7f || c == '\\') {
        *p++ = '\\';
        *p++ = 'x';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
      } else {
        *p++ = char(c);
      }
    }
    used_ = size_t(p - buffer_.data());
  }

  // Whether any of the eight bytes is one PutPrintable escapes (below
  // 0x20, 0x7f, a backslash): a byte below n, or a zero byte of the word
  // xor the value, shows as its high bit.
  static bool AnyEscaped(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    const uint64_t del = word ^ (kOnes * 0x7f), backslash = word ^ (kOnes * '\\');
    return ((((word - kOnes * 0x20) & ~word) | ((del - kOnes) & ~del) | ((backslash - kOnes) & ~backslash)) &
            kHighs) != 0;
  }

 private:
  static constexpr size_t kPieceSize = 64 * 1024;
  void Flush() {
    if (used_ > 0) fwrite(buffer_.data(), 1, used_, out_);
    used_ = 0;
  }
  FILE* out_;
  std::string buffer_;
  size_t used_ = 0;
};

}  // namespace

void ScriptedSink::Print(FILE* out) const {
  if (settings_.summary) {
    fprintf(out, "objects %llu (with an error result %llu), child errors %llu\n",
            static_cast<unsigned long long>(objects_), static_cast<unsigned long long>(failedObjects_),
            static_cast<unsigned long long>(childErrors_));
    return;
  }
  LineBuffer lines(out);
  // Members of one archive are nearly all claimed by the same engine.
  uint32_t lastEngine = 0;
  std::string engineName = EngineName(0);
  std::string result;
  for (const Entry& entry : entries_) {
    if (entry.kind == Kind::kObject && entry.engine != lastEngine) {
      lastEngine = entry.engine;
      engineName = EngineName(entry.engine);
    }
    const bool resultNamed = entry.result < 0;
    if (resultNamed) result = ResultText(entry.result);
    // The fixed words and six numbers, the name and the failure's detail
    // with every byte escaped, the engine's name and the result's.
    lines.Reserve(160 + 4 * size_t(entry.nameSize) + 4 * entry.detail.size() + engineName.size() +
                  (resultNamed ? result.size() : 0));
    lines.Put("depth=");
    lines.PutNumber(entry.depth);
    lines.Put(" name=");
    lines.PutPrintable(entry.name, entry.nameSize);
    switch (entry.kind) {
      case Kind::kObject:
        lines.Put(" engine=");
        lines.Put(engineName);
        lines.Put(" type=");
        lines.PutNumber(entry.type);
        lines.Put(" action=");
        lines.PutNumber(uint32_t(entry.action));
        lines.Put(" result=");
        break;
      case Kind::kChildError:
        lines.Put(" child error ");
        break;
    }
    if (resultNamed) {
      lines.Put(result);
    } else {
      lines.PutNumber(entry.result);
    }
    if (!entry.detail.empty()) {
      lines.Put(" (");
      lines.PutPrintable(entry.detail.data(), entry.detail.size());
      lines.Put(")");
    }
    if (entry.kind == Kind::kObject && entry.protection) {
      lines.Put(" protection=");
      lines.PutNumber(entry.protection);
    }
    lines.Put('\n');
  }
}

// The file on disk that already holds a data file's bytes (a spilled
// memory file or one of the decomposer's own temporary files), or "": a
// memory file still in memory, or a file the walk was given.
std::string ScriptedSink::OnDiskFile(const char* dataFile) {
  if (!settings_.files) return "";
  if (DecIsMemName(dataFile)) {
    MemFileNode* node = settings_.files->FindMemFile(dataFile);
    // A member read in place in its archive is copied into the spill
    // directory (by the kernel where it can) and linked from there.
    char real[kDecPathSize];
    if (node && node->Viewed() && !settings_.files->GetRealFileName(dataFile, real, sizeof real)) return "";
    return node && node->Spilled() ? node->tempPath : "";
  }
  const char* dir = settings_.files->GetTempDir();
  const size_t n = dir ? strlen(dir) : 0;
  if (n == 0 || strncmp(dataFile, dir, n) != 0 || dataFile[n] != '/' || strchr(dataFile + n + 1, '/')) return "";
  return dataFile;
}

int ScriptedSink::CreateOutput(const std::string& base, std::string& onDisk, std::string* chosen, bool* linked) {
  // A new name only: an existing name, or a link planted under it, is
  // never opened. The name itself is tried first; once it is found taken,
  // a count kept for it makes the next free "~N" name the first one tried,
  // so only a name taken some other way costs a further try. While no
  // name was found taken (members of names of their own, nearly all) the
  // counts are not even looked in.
  *linked = false;
  uint32_t* count = nullptr;
  if (!nameCounts_.empty()) {
    auto it = nameCounts_.find(base);
    if (it != nameCounts_.end()) count = &it->second;
  }
  for (;;) {
    if (!count) {
      *chosen = base;
    } else {
      *chosen = base + "~" + std::to_string(*count);
      ++*count;
    }
    if (!onDisk.empty()) {
      if (linkat(AT_FDCWD, onDisk.c_str(), settings_.extractDir, chosen->c_str(), 0) == 0) {
        *linked = true;
        return -1;
      }
      if (errno == EEXIST) {
        if (!count) count = &nameCounts_.try_emplace(base, 1).first->second;
        continue;
      }
      onDisk.clear();  // another file system, or no more links: copied
    }
    int fd = openat(settings_.extractDir, chosen->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    if (!count) count = &nameCounts_.try_emplace(base, 1).first->second;
  }
}

void ScriptedSink::WriteFailed(const std::string& file, const std::string& member, int error) {
  if (writeFailed_) return;
  writeFailed_ = true;
  extractFailed_ = true;
  const std::string where = file.empty() ? settings_.extractPath : settings_.extractPath + "/" + Printable(file);
  fprintf(stderr, "dectool: %s: cannot write member %s: %s\n", where.c_str(), Printable(member).c_str(),
          strerror(error));
}

void ScriptedSink::NoteSpillFailure(const char* member) {
  if (settings_.extractDir < 0 || !settings_.files) return;
  if (const int error = settings_.files->TakeWriteError()) WriteFailed("", member, error);
}

void ScriptedSink::Extract(IDecContainerObjectEx* object, const std::string& name) {
  char path[kDecNameSize];
  uint32_t size = sizeof path;
  object->GetDataFile(path, &size);
  // A memory file still in memory is written from its own buffer, without
  // a copy through a buffer here; only where no IO filter watches the
  // calls, as it would not see the reads.
  dataSource::MemoryDefinition view;
  int inMemory = 0;
  DecFile in = nullptr;
  if (settings_.files && CDecIOAccessManager::GetInstance()->GetFilterCount() == 0)
    in = dec_open_memory_view(settings_.files, path, "rb", &view, &inMemory);
  if (!in) in = dec_fopen(path, "rb");
  if (!in) {
    extractFailed_ = true;
    return;
  }
  // Bytes already in a file on the output's file system get a new link
  // there: the member is written once. Elsewhere they are copied.
  std::string onDisk = OnDiskFile(path);
  std::string chosen;
  bool linked = false;
  int fd = -1;
  {
    // A signal that ends the run finds the new file noted as partial, and
    // removes it, or finds no file at all.
    CleanupSignalsHeld held;
    fd = CreateOutput(SafeComponent(name), onDisk, &chosen, &linked);
    if (fd >= 0) CleanupSetPartial(settings_.extractDir, chosen.c_str());
  }
  if (linked) {
    dec_fclose(in);
    ++extracted_;
    return;
  }
  if (fd < 0) {
    const int error = errno;
    dec_fclose(in);
    WriteFailed(chosen, name, error);
    return;
  }
  int error = 0;
  auto writeAll = [&](const char* p, size_t got) {
    while (got > 0) {
      ssize_t w = write(fd, p, got);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : ENOSPC;
        break;
      }
      p += w;
      got -= size_t(w);
    }
  };
  if (inMemory) {
    writeAll(reinterpret_cast<const char*>(view.GetData()), view.GetLength());
  } else {
    char buffer[65536];
    size_t got;
    while (error == 0 && (got = dec_fread(buffer, 1, sizeof buffer, in)) > 0) writeAll(buffer, got);
  }
  const bool readFailed = error == 0 && !inMemory && dec_ferror(in);
  dec_fclose(in);
  if (close(fd) != 0 && error == 0) error = errno;
  // A member not written whole is not left behind.
  if (error != 0 || readFailed) unlinkat(settings_.extractDir, chosen.c_str(), 0);
  CleanupSetPartial(-1, nullptr);
  if (error != 0) {
    WriteFailed(chosen, name, error);
  } else if (readFailed) {
    extractFailed_ = true;
  } else {
    ++extracted_;
  }
}
