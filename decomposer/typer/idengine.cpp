/*
 * Identifies the content type of an object's data and leaves the answer in the object's properties
 * and candidate types. Decompose sets its outputs, opens the data and applies the name and size
 * limits, then runs either the normal or the deep pass. The normal pass tests one head, taken from
 * the cached bytes or read behind an embedded archive's start; the deep pass scans position by
 * position or goes by the name's extension. Both work on one Call record and its stream, so each
 * step depends on where the last one left the stream. The typer's definitions must be loaded
 * before the engine is handed out, and are consulted only in mode 1.
 */
#include "decomposer/typer/idengine.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decomposer/core/decomposer.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/typer/builtin/builtinimage.h"
#include "decomposer/typer/embedded.h"

using decomposer::DecErr;

namespace {

constexpr uint32_t kOptEnableIOFilters = 1034;
constexpr uint32_t kOptExcludeByExtension = 1036;
constexpr uint32_t kOptExtractAPPV = 1039;

constexpr uint32_t kPathRoom = kDecNameSize;  // 4095
constexpr uint32_t kHeadRoom = 10240;
constexpr uint32_t kCachedHead = 1024;

uint32_t Option(IDecomposerEx* d, uint32_t id, uint32_t absent) {
  // A negative result means the option is absent, which keeps an option set to 0 apart from one
  // that was never set.
  uint32_t v = 0;
  return d->GetOption(id, &v) < 0 ? absent : v;
}

uint32_t Property(IDecContainerObjectEx* o, const char* key) {
  // Unlike an option, a missing property cannot be told from one that is 0.
  uint32_t v = 0;
  return o->GetProperty(key, &v) < 0 ? 0 : v;
}

// Types that keep their content type however large the data is.
bool LargeTypeKept(uint32_t type) { return type == 19 || type == 21 || type == 24 || type == 30 || type == 52; }

}  // namespace

// What one Decompose works with.
struct CIDEngine::Call {
  // Lives on the stack of Decompose, and the passes borrow it. There handled and process are never
  // null, because Decompose points them at spare bytes when the caller gives none.
  IDecomposerEx* decomposer;
  IDecContainerObjectEx* object;
  uint8_t* handled;
  uint8_t* process;
  DecFile stream = nullptr;
  // Set by OpenDataFile and only read here; nothing in the engine frees it.
  const uint8_t* cached = nullptr;
  uint32_t cachedLength = 0;
  uint64_t size = 0;
  char* path = nullptr;  // kPathRoom bytes
};

DECRESULT CIDEngine::LoadDefinitions() {
  dataSource::DataSource source;
  DecTyper::Status s = DecTyper::MakeBuiltinImageSource(source);
  if (!s.IsOK()) return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
  try {
    // The typer is built from the definitions, so they must load first. An exception becomes an
    // error code here and does not reach the caller.
    s = DecTyper::CreateTyperDefinition(source, definitions_);
    if (s.IsOK()) s = DecTyper::CreateTyper(definitions_, typer_);
  } catch (...) {
    return DecErr(decomposer::DECERR_GENERIC);
  }
  return s.IsOK() ? 0 : DecErr(decomposer::DECERR_GENERIC);
}

DECRESULT CIDEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (list) list[0] = 0;
  if (count) *count = 0;
  return 0;
}

DECRESULT CIDEngine::MatchWithTyper(const uint8_t* head, uint32_t length) const {
  const DECRESULT kNo = DecErr(decomposer::DECERR_GENERIC);
  // Returns 0 only for a match. The unknown content type has media type 0, so data that nothing
  // recognised ends as a failure even though Identify succeeded.
  if (!head || length == 0 || typer_.IsEmpty()) return kNo;
  try {
    auto* definition = new (std::nothrow) dataSource::MemoryDefinition[1];
    if (!definition) return kNo;
    dataSource::MemoryDefinition view(head, length, 0);
    definition[0] = view;
    dataSource::DataSource data;
    DecTyper::Status s = dataSource::MakeMemoryDataSource(definition, 1, true, data);
    DecTyper::ContentTypeList list;
    if (s.IsOK()) s = typer_.Identify(data, list);
    DecTyper::ContentType type;
    // Only the first entry of the list counts; an empty list makes this call fail, which means no
    // match.
    if (s.IsOK()) s = list.Get(0, type);
    uint32_t media = 0;
    if (s.IsOK()) s = type.GetMediaType(media);
    return s.IsOK() && media != 0 ? 0 : kNo;
  } catch (...) {
    return kNo;
  }
}

bool CIDEngine::PackageAccepted(Call& c) {
  // The kind is read back from the object, so WriteNotes must have run first. Option 1 accepts
  // kind 1, option 2 kind 2, option 3 both; an absent or other value accepts none.
  const uint32_t option = Option(c.decomposer, kOptExtractAPPV, 0);
  const uint32_t kind = Property(c.object, DECPROP_PACKAGE_KIND);
  switch (option) {
    case 1: return kind == 1;
    case 2: return kind == 2;
    case 3: return kind == 1 || kind == 2;
    default: return false;
  }
}

void CIDEngine::WriteNotes(Call& c, const decomposer::SniffNotes& notes) {
  // Properties are written only for what was found; otherwise earlier values stay.
  if (notes.sevenZipFound) c.object->SetProperty(DECPROP_7Z_MARKER, notes.sevenZipMarker);
  if (notes.packageKind) c.object->SetProperty(DECPROP_PACKAGE_KIND, notes.packageKind);
}

DECRESULT CIDEngine::Decompose(IDecomposerEx* d, IDecContainerObjectEx* o, IDecEventSink*, uint16_t* action,
                               char* name, uint8_t* handled, uint8_t* process) {
  uint8_t spareHandled = 0, spareProcess = 0;
  // Read before the outputs are reset, since the check for large data at the end depends on what
  // the caller passed in. A null pointer counts as 0 and switches that check off.
  const uint8_t processOnEntry = process ? *process : 0;
  if (!handled) handled = &spareHandled;
  if (!process) process = &spareProcess;
  *handled = 0;
  *process = 1;
  if (action) *action = 0;
  if (name) name[0] = 0;
  // Tested after the outputs are set, so the caller finds defined values even when the call is
  // refused.
  if (!d || !o) {
    *process = 0;
    return DecErr(decomposer::DECERR_INVALID_PARAMS);
  }
  const uint32_t exclude = Option(d, kOptExcludeByExtension, 0);
  // An absent mode counts as 2, so typer mode needs the option to be present with value 1.
  const uint32_t mode = Option(d, kOptIdentificationMode, 2);

  // The path lives on the stack; the head buffer is taken only by the pass
  // that reads behind an embedded archive's start.
  char path[kPathRoom];
  Call c{d, o, handled, process};
  c.path = path;
  uint32_t pathSize = kPathRoom;
  c.path[0] = 0;
  if (o->GetDataFile(c.path, &pathSize) < 0) c.path[0] = 0;
  // The terminator is forced because the path goes to string functions below, whatever GetDataFile
  // wrote.
  c.path[kPathRoom - 1] = 0;
  uint32_t retry = 0;
  // Kept in a member for both passes and set anew by each call that gets this far; one engine must
  // therefore not run two calls at the same time.
  strict_ = o->GetProperty(DECPROP_RETRY_IDENTIFY, &retry) >= 0 && retry == 1;

  if (mode == 1 && exclude == 1 && decomposer::HasExcludedExtension(c.path)) {
    *handled = 0;
    *process = 0;
    return 0;
  }
  // The length must exceed 4, so "a.zip" counts and a bare ".zip" does not.
  const size_t pathLength = strlen(c.path);
  // Most paths end otherwise than in a dot and three letters: the library
  // calls are left for those that do.
  if (pathLength > 4 && c.path[pathLength - 4] == '.' &&
      (strcasecmp(c.path + pathLength - 4, ".zip") == 0 || strcasecmp(c.path + pathLength - 4, ".jar") == 0))
    o->SetProperty(DECPROP_ZIP_NAME, 1);

  const uint32_t sizeLimit = Option(d, kOptFileSizeLimit, 0);
  int64_t size = 0;
  c.stream = o->OpenDataFile(c.path, "rb", &c.cached, &c.cachedLength, &size);
  if (!c.stream) {
    *process = 0;
    return DecErr(decomposer::DECERR_CONTAINER_OPEN);
  }
  c.size = size < 0 ? 0 : uint64_t(size);
  // The limit is in units of 1 GiB and is shifted as 64 bits: 4 allows up to 4294967296 bytes. An
  // absent limit counts as 0 and lets only empty data pass.
  if (c.size > (uint64_t(sizeLimit) << 30)) {
    *process = 0;
    return DecErr(decomposer::DECERR_DATA_FILE_TOO_LARGE);
  }
  // Without the cap, the result could depend on how many bytes the object happened to have cached.
  if (c.cachedLength > kCachedHead) c.cachedLength = kCachedHead;
  if (c.cachedLength == 0 || !c.cached) {
    *handled = 0;
    *process = 0;
    return 0;
  }
  // A match ends the call with success and no content type set, before any signature test is run.
  if (mode == 1 && MatchWithTyper(c.cached, c.cachedLength) == 0) {
    *handled = 0;
    *process = 0;
    return 0;
  }

  DECRESULT rc;
  if (Property(o, DECPROP_DEEP_IDENTIFY) == 1) {
    rc = DeepPass(c);
  } else {
    // `mode` is the option's value whenever it is present, and is 1 only then.
    rc = NormalPass(c, mode == 1 ? decomposer::SNIFF_TYPER_MODE : decomposer::SNIFF_NORMAL);
  }

  // Data of 2 GiB or more is handed on only for the formats whose engines
  // read such sizes.
  if (c.size >= (uint64_t(1) << 31) && processOnEntry == 1 && !LargeTypeKept(Property(o, DECPROP_CONTENT_TYPE))) {
    // The type is cleared so that it cannot be taken for an accepted one, and this error replaces
    // the pass's own result. It applies only when the caller passed 1 in process.
    o->SetProperty(DECPROP_CONTENT_TYPE, 0);
    *process = 0;
    return DecErr(decomposer::DECERR_OBJECT_TOO_LARGE_TYPE);
  }
  return rc;
}

DECRESULT CIDEngine::NormalPass(Call& c, int kind) {
  uint32_t start = 0;
  uint8_t sfx = 0;
  // The executable's headers are read from the start of the data. Data
  // whose cached head does not open with "MZ" holds no executable: the
  // search would read its first bytes only to find that out.
  const bool executable = c.cachedLength < 2 || (c.cached[0] == 'M' && c.cached[1] == 'Z');
  if (executable && dec_fseek64(c.stream, 0, SEEK_SET) == 0)
    decomposer::FindEmbeddedArchive(c.stream, &start, &sfx, 0);
  const uint8_t* head = c.cached;
  uint32_t length = c.cachedLength;
  std::unique_ptr<uint8_t[]> behind;
  if (start != 0) {
    if (dec_fseek64(c.stream, start, SEEK_SET) != 0) return DecErr(decomposer::DECERR_CONTAINER_ACCESS);
    // The start is passed by address, and the value it has afterwards is the one used below. Only
    // running out of memory ends the pass; other results are ignored.
    if (decomposer::SkipCoffImage(c.stream, &start) == DecErr(decomposer::DECERR_OUT_OF_MEMORY))
      return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
    // The unsigned subtraction gives starts from 1 to 25600 the large head of 10240 bytes. A start
    // of 0 would wrap round to the largest value and get 1024.
    const uint32_t want = start - 1 < 25600 ? kHeadRoom : kCachedHead;
    behind.reset(new (std::nothrow) uint8_t[want]);
    if (!behind) {
      *c.process = 0;
      return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
    }
    // Reads on from where SkipCoffImage left the stream; a short read just gives a shorter head.
    length = uint32_t(dec_fread(behind.get(), 1, want, c.stream));
    head = behind.get();
  }
  // Written even when 0, so an offset from an earlier pass does not survive.
  c.object->SetProperty(DECPROP_ARCHIVE_OFFSET, start);

  uint32_t type = 0;
  // Up to 4 bytes at the start of a file are too few to test and end with type 0. Behind an
  // embedded start even a short head is tested.
  if (length <= 4 && start == 0) {
    *c.process = 0;
  } else {
    int32_t classes[5] = {};
    const int quick = decomposer::MatchQuickSignatures(head, length, classes, 5);
    // Remembers that the quick table's first candidate was 31, to be used only if the full tests
    // find nothing.
    bool text = quick == decomposer::QUICK_CANDIDATES && classes[0] == 31;
    const int32_t definite = quick == decomposer::QUICK_DEFINITE ? classes[0] : 0;
    // These definite classes clear process at the end, whichever type the full tests then give.
    const bool stop = definite == 3 || definite == 6 || definite == 8 || definite == 12 || definite == 15 ||
                      definite == 24 || definite == 28;
    decomposer::SniffNotes notes;
    type = decomposer::SniffType(head, length, start, uint32_t(c.size), sfx != 0, kind, strict_, &notes);
    // Must come before the package check, which reads the kind back from the object.
    if (notes.sevenZipFound || notes.packageKind) WriteNotes(c, notes);
    if (type == 52 && !PackageAccepted(c)) type = 0;
    if (type == 30) {
      // The ACE rule: a member of a ZIP read through the IO filters has
      // its last byte read once.
      IDecObject* parent = nullptr;
      uint32_t containerType = 0;
      if (Option(c.decomposer, kOptEnableIOFilters, 0) == 1 && c.object->GetParent(&parent) >= 0 && parent) {
        // The parent may be an object that is no container; the cast then gives null and the rule
        // is skipped.
        auto* container = dynamic_cast<IDecContainerObject*>(parent);
        if (container && container->GetContainerType(&containerType) >= 0 &&
            (containerType == 24 || containerType == 43) && dec_fseek(c.stream, -1, SEEK_END) == 0)
          dec_fgetc(c.stream);
      }
    }
    if (kind == decomposer::SNIFF_TYPER_MODE && type == 0 && start != 0) {
      char objectName[kDecNameSize] = {};
      uint32_t nameSize = sizeof objectName, charset = 0;
      if (c.object->GetName(objectName, &nameSize, &charset) >= 0) {
        objectName[sizeof objectName - 1] = 0;
        // The search heeds case and finds the text anywhere: "a.dll.txt" matches, "A.DLL" does
        // not. A match also cancels the fallback to type 33 below.
        if (strstr(objectName, ".dll")) {
          text = false;
          *c.process = 0;
        }
      }
    }
    if (type == 0 && text) type = 33;
    if (stop || type == 44) *c.process = 0;
  }
  // Type 0 is written as well, so an earlier answer does not outlive this pass.
  c.object->SetProperty(DECPROP_CONTENT_TYPE, type);
  return 0;
}

DECRESULT CIDEngine::DeepPass(Call& c) {
  // Cleared first, so the request holds for one call; unless it is set again, the next call takes
  // the normal pass.
  c.object->SetProperty(DECPROP_DEEP_IDENTIFY, 0);
  uint32_t mode = 0;
  const bool present = c.decomposer->GetOption(kOptIdentificationMode, &mode) >= 0;
  // Modes 2 and 3 scan at once, mode 4 only on a retry. Any other case, an absent mode included,
  // goes by the extension, unless the host-changed property is 1, when nothing is identified.
  if (present && (mode == 2 || mode == 3)) return DeepIdentify(c, mode);
  if (Property(c.object, DECPROP_RETRY_IDENTIFY) == 1 && present && mode == 4) return DeepIdentify(c, 4);
  if (Property(c.object, DECPROP_HOST_CHANGED) != 1) return IdentifyByExtension(c);
  return 0;
}

DECRESULT CIDEngine::IdentifyByExtension(Call& c) {
  char objectName[kDecNameSize] = {};
  uint32_t nameSize = sizeof objectName, charset = 0, nameType = 0;
  if (c.object->GetName(objectName, &nameSize, &charset) < 0) objectName[0] = 0;
  objectName[sizeof objectName - 1] = 0;
  c.object->GetNameType(&nameType);
  const uint32_t type = decomposer::TypeFromExtension(objectName, int32_t(nameType));
  // A type from the extension counts only if the decomposer handles it. It is then added as a
  // candidate at position 0 and process is cleared; otherwise process keeps its value.
  if (type != 0 && c.decomposer->IsTypeHandled(type)) {
    c.object->SetMalformed(type, 2);
    c.object->AddCandidateType(type, 0);
    *c.process = 0;
  }
  return 0;
}

DECRESULT CIDEngine::DeepIdentify(Call& c, uint32_t mode) {
  char objectName[kDecNameSize] = {};
  uint32_t nameSize = sizeof objectName, charset = 0, nameType = 0;
  if (c.object->GetName(objectName, &nameSize, &charset) < 0) objectName[0] = 0;
  objectName[sizeof objectName - 1] = 0;
  c.object->GetNameType(&nameType);
  // Starts as the type found earlier. DeepScan sets it to 0 only once its buffer is ready, so a
  // scan that fails before then keeps the earlier type and no extension is tried.
  uint32_t found = Property(c.object, DECPROP_CONTENT_TYPE);

  if (dec_fseek64(c.stream, 0, SEEK_END) != 0) return DecErr(decomposer::DECERR_CONTAINER_ACCESS);
  const int64_t end = dec_ftell64(c.stream);
  if (end < 0) return DecErr(decomposer::DECERR_CONTAINER_ACCESS);

  uint64_t limit = 1024;
  uint32_t window = 1024;
  uint32_t option = 0;
  // Mode 3 may widen the scan, but not past the data: an option of 20000 over 5000 bytes scans
  // 5000 with the 1024 window, over 50000 bytes it scans 20000 with the 10240 window.
  if (mode == 3 && c.decomposer->GetOption(kOptDeepIdBufferSize, &option) >= 0 && option <= 1999999999) {
    limit = uint64_t(end) < option ? uint64_t(end) : option;
    // The wide window only where there is that much to scan.
    if (limit >= 10240) window = 10240;
  }
  DECRESULT rc = DeepScan(c, limit, window, &found);
  // Only running out of memory is reported; every other scan error becomes success. In both cases
  // the fallback to the extension still runs.
  if (rc == DecErr(decomposer::DECERR_OUT_OF_MEMORY)) {
    *c.process = 0;
  } else {
    rc = 0;
  }
  if (found == 0) {
    const uint32_t type = decomposer::TypeFromExtension(objectName, int32_t(nameType));
    if (type != 0 && c.decomposer->IsTypeHandled(type)) {
      c.object->SetMalformed(type, 2);
      c.object->AddCandidateType(type, 0);
    }
  } else if (mode == 3) {
    *c.handled = 1;
  }
  return rc;
}

DECRESULT CIDEngine::DeepScan(Call& c, uint64_t limit, uint32_t window, uint32_t* found) {
  const DECRESULT kAccess = DecErr(decomposer::DECERR_CONTAINER_ACCESS);
  if (dec_fseek64(c.stream, 0, SEEK_END) != 0) return kAccess;
  const int64_t dataSize = dec_ftell64(c.stream);
  if (dataSize < 0 || dec_fseek64(c.stream, 0, SEEK_SET) != 0) return kAccess;

  uint32_t start = 0;
  uint8_t sfx = 0;
  // The headers are read from the stream's position, so the seek to 0 above has to come first.
  decomposer::FindEmbeddedArchive(c.stream, &start, &sfx, 0);
  if (start != 0) {
    if (dec_fseek64(c.stream, start, SEEK_SET) != 0) return kAccess;
    decomposer::SkipCoffImage(c.stream, &start);
    if (dec_ftell64(c.stream) < 0) return kAccess;
    c.object->SetProperty(DECPROP_ARCHIVE_OFFSET, start);
    // The limit counts from the start of the file, so the bytes before the archive are taken off:
    // 1024 with a start of 600 leaves 424. A start at or past the limit leaves nothing to scan.
    limit = limit > start ? limit - start : 0;
  } else {
    c.object->SetProperty(DECPROP_ARCHIVE_OFFSET, 0);
    // The header search moved the stream, and the scan must begin at the first byte.
    if (dec_fseek64(c.stream, 0, SEEK_SET) != 0) return kAccess;
  }

  // Two windows, so that while one is scanned the next is already there for signatures reaching
  // beyond it.
  const uint32_t room = 2 * window;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[room]());
  if (!buffer) return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
  uint8_t* b = buffer.get();
  uint64_t remaining = limit;
  // Appends at the given position as much as the limit and the buffer allow, and returns the count
  // read. Remaining at 0 marks the last round for the loop below.
  auto fill = [&](uint32_t at) {
    const uint32_t want = uint32_t(remaining < room - at ? remaining : room - at);
    const uint32_t got = want ? uint32_t(dec_fread(b + at, 1, want, c.stream)) : 0;
    // A short read is the end of the data.
    remaining = got < want ? 0 : remaining - want;
    return got;
  };
  uint32_t valid = fill(0);
  *found = 0;
  if (valid == 0) return 0;

  // Each position is tested once, seeing everything from it to the end of
  // the buffered bytes: at least one window unless the data ends sooner.
  uint32_t base = 0;
  for (;;) {
    const bool last = remaining == 0;
    // Until the last round the buffer is full, because a short read ends the scan. With a window
    // of 1024 and a limit of 5000, the first fill holds 2048 bytes with 2952 to come: positions 0
    // to 1023 are tested and the other 1024 bytes wait for the next round.
    const uint32_t scanEnd = last ? valid : valid - window;
    // Built over the current buffer contents, so it has to be made again after each shift.
    const decomposer::SniffHints hints(b, valid);
    for (uint32_t i = 0; i < scanEnd; ++i) {
      decomposer::SniffNotes notes;
      const uint32_t type = decomposer::SniffType(b + i, valid - i, start, uint32_t(dataSize), false,
                                                  decomposer::SNIFF_DEEP, strict_, &notes, &hints);
      if (type == 0) continue;
      WriteNotes(c, notes);
      // A package that is not accepted does not stop the scan, though its notes have already been
      // written.
      if (type == 52 && !PackageAccepted(c)) continue;
      *found = type;
      // Positions count from where the scan began, not from the start of the file. Each match is
      // added, while found keeps the last one; a nonzero result ends the scan.
      const DECRESULT r = c.object->AddCandidateType(type, base + i);
      if (r != 0) return r;
    }
    if (last) break;
    // Moves the untested window to the front; base grows by the same amount, so base + i still
    // gives the position in the scanned data.
    memmove(b, b + scanEnd, valid - scanEnd);
    valid -= scanEnd;
    base += scanEnd;
    const uint32_t got = fill(valid);
    valid += got;
    if (got == 0) remaining = 0;
  }
  return 0;
}

DECRESULT DecNewIDEngine(IDecEngineEx** out) {
  if (!out) return DecErr(decomposer::DECERR_INVALID_PARAMS);
  *out = nullptr;
  auto* engine = new (std::nothrow) CIDEngine();
  if (!engine) return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
  // An engine without its definitions is never handed out. Any load failure is reported as out of
  // memory, and the caller's pointer stays null.
  if (engine->LoadDefinitions() != 0) {
    delete engine;
    return DecErr(decomposer::DECERR_OUT_OF_MEMORY);
  }
  *out = engine;
  return 0;
}

DECRESULT DecDeleteIDEngine(IDecEngineEx* engine) {
  // Null is allowed, since deleting a null pointer does nothing.
  delete engine;
  return 0;
}
