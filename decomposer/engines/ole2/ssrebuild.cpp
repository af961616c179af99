// The rebuild of a compound file after the host changed, replaced or
// deleted a child that stands for an embedded object. The container is
// never touched: a working copy of its directory takes every change (new
// stream data goes to a scratch file), and at the end a new compound file
// is written from it as the container's replacement (".rep").
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "decomposer/engines/ole2/ssengine.h"
#include "decomposer/engines/ole2/ssworker.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;
using namespace KorCfb;

namespace {

// CopyStorageTree returns this too, for a link past the end of the replacement's directory or to
// an entry already copied.
constexpr uint32_t kBadEntry = 0x80040223;
constexpr uint32_t kStackTooDeep = 0x80040296;
constexpr uint32_t kTooManySteps = 0x80040297;
// These three limits bound the walks in UnlinkEntry. The links come from the container's own
// bytes, so a loop among them would otherwise keep a walk going without end.
constexpr uint32_t kMaxVisits = 16383;
constexpr uint32_t kMaxStack = 128;
constexpr uint32_t kMaxLeftSteps = 4095;
constexpr size_t kStreamPiece = 65536;

// The CompObj streams written for a package: header, CLSID, user type,
// clipboard format, program id (each with its length, the zero counted),
// the marker and twelve zero bytes.
struct PackageTemplate {
  uint8_t clsid[16];
  const char* userType;
  const char* clipboard;
  const char* progId;
};

// Fills the 16 bytes of a class id: the first three fields are stored as numbers, the last eight
// bytes are copied in the order given.
void Guid(uint8_t* out, uint32_t a, uint16_t b, uint16_t c, const uint8_t (&d)[8]) {
  StoreU32(out, a);
  StoreU16(out + 4, b);
  StoreU16(out + 6, c);
  std::memcpy(out + 8, d, 8);
}

// Each of the three texts is stored as a 32-bit length, its characters and a zero, and the length
// counts that zero. With "Package" three times the stream has 12 + 16 + 3 * (4 + 8) + 4 + 12 = 80
// bytes.
std::vector<uint8_t> CompObjBytes(const uint8_t* clsid, const char* userType, const char* clipboard,
                                  const char* progId) {
  std::vector<uint8_t> out = {0x01, 0x00, 0xFE, 0xFF, 0x03, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  out.insert(out.end(), clsid, clsid + 16);
  for (const char* text : {userType, clipboard, progId}) {
    uint8_t n[4];
    StoreU32(n, static_cast<uint32_t>(std::strlen(text) + 1));
    out.insert(out.end(), n, n + 4);
    out.insert(out.end(), text, text + std::strlen(text) + 1);
  }
  const uint8_t marker[4] = {0xF4, 0x39, 0xB2, 0x71};
  out.insert(out.end(), marker, marker + 4);
  out.insert(out.end(), 12, 0);
  return out;
}

// The CLSID of a package kind (9 word-processing, 10 spreadsheet, 11
// presentation, 0 an OLE1 package).
void KindClsid(uint32_t kind, uint8_t* out) {
  static const uint8_t kWordTail[8] = {0x8A, 0xF4, 0x67, 0x97, 0x32, 0xAC, 0x06, 0x07};
  static const uint8_t kOfficeTail[8] = {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  static const uint8_t kShowTail[8] = {0x80, 0xBB, 0x58, 0x08, 0x16, 0x4B, 0xB3, 0xF8};
  switch (kind) {
    case 9: Guid(out, 0xF4754C9B, 0x64F5, 0x4B40, kWordTail); break;
    case 10: Guid(out, 0x00020830, 0x0000, 0x0000, kOfficeTail); break;
    case 11: Guid(out, 0xCF4F55F4, 0x8F87, 0x4D47, kShowTail); break;
    // Any other kind gets the class of an OLE1 package, not an error; KindCompObj is stricter and
    // returns nothing for an unknown kind.
    default: Guid(out, 0x0003000C, 0x0000, 0x0000, kOfficeTail); break;
  }
}

std::vector<uint8_t> KindCompObj(uint32_t kind) {
  uint8_t clsid[16];
  KindClsid(kind, clsid);
  switch (kind) {
    case 9: return CompObjBytes(clsid, "Microsoft Office Word Document", "MSWordDoc", "Word.Document.12");
    case 10: return CompObjBytes(clsid, "Microsoft Office Excel Worksheet", "ExcelML12", "Excel.Sheet.12");
    case 11:
      return CompObjBytes(clsid, "Microsoft Office PowerPoint Presentation", "MSPresentation", "PowerPoint.Show.12");
    case 0: return CompObjBytes(clsid, "Package", "Package", "Package");
    // An empty result means "no template", which WritePackageObject turns into an error before it
    // appends anything.
    default: return {};
  }
}

// Changes ASCII letters only and does not depend on the locale, so the extension tests give the
// same answer on each system.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

// Looks up an entry of the working copy by number. A number past the end, such as the kNoId of an
// absent link, gives null, so callers can pass links straight from an entry and test the result.
CSSDirectoryEntry* CSSWorker::Working(uint32_t index) {
  return index < newDirectory_.size() ? newDirectory_[index].get() : nullptr;
}

// The name the container offers for the object, or an empty string when there is none. The length
// is bounded, so a buffer without a closing zero is not read past kDecNameSize - 1 characters.
std::string CSSWorker::RenameName() const {
  char* name = nullptr;
  if (container_->GetRenameNamePointer(&name) < 0 || !name) return "";
  return std::string(name, strnlen(name, kDecNameSize - 1));
}

// Turns what happened to one child into a change of the container. Changed and replaced children
// go through ReplaceEmbeddedObject, a deleted one through DeleteEmbeddedObject, both on the
// working directory that PrepareRebuild sets up. The new file itself is not written here but in
// Finish, so several children can add their changes first.
DECRESULT CSSWorker::ApplyChildOutcome(uint16_t outcome, bool childCanDelete, const char* childReplacementName) {
  // Drops embeddedInfo_ on each way out, the early returns included, so the description of one
  // child's object cannot be applied to the next child.
  struct FreeInfo {
    std::unique_ptr<SSEmbeddedInfo>& info;
    ~FreeInfo() { info.reset(); }
  } freeInfo{embeddedInfo_};
  // Once the container is to be deleted, later outcomes change nothing.
  if (*action_ == kDecActionDelete) return 0;
  uint8_t canDelete = 0, canReplace = 0, found = 0;
  uint32_t depth = 0;
  container_->GetCanDelete(&canDelete);
  container_->GetCanReplace(&canReplace);
  container_->GetDeleteScope(&found, &depth);
  const bool embedded = embeddedInfo_ && embeddedInfo_->object;
  // The child asks to be deleted but could not be deleted by itself, so the deletion moves up to
  // the container, provided the container can be deleted or a delete scope was found.
  if (outcome == kDecActionDelete && !childCanDelete && (canDelete || found)) {
    *action_ = kDecActionDelete;
    return 0;
  }
  switch (outcome) {
    case kDecActionNone:
      return 0;
    case kDecActionChanged:
    case kDecActionReplaced: {
      if (!canReplace || !embedded)
        return DecErr(outcome == kDecActionChanged ? DECERR_INVALID_CHANGE : DECERR_INVALID_REPLACE);
      DECRESULT rc = PrepareRebuild();
      if (rc < 0) return rc;
      // A changed child was edited in its own temporary file; a replaced one comes in a separate
      // file whose name the child's processing returned.
      const char* path = outcome == kDecActionChanged ? childTempPath_.c_str() : childReplacementName;
      rc = ReplaceEmbeddedObject(path);
      // The replacement file has been copied to the scratch file by now, or the copy failed;
      // either way it is of no more use. The file of a changed child is left to SubmitChild.
      if (outcome == kDecActionReplaced && path && path[0]) dec_remove(path);
      if (rc < 0) return DecErr(DECERR_CONTAINER_UPDATE);
      *action_ = kDecActionReplaced;
      return 0;
    }
    case kDecActionDelete: {
      // The object cannot be cut out of the container. A delete scope still allows the whole
      // container to go; with canDelete 0 and found 0 the request is refused.
      if (!canDelete || !embedded) {
        if (found) {
          *action_ = kDecActionDelete;
          return 0;
        }
        return DecErr(DECERR_INVALID_DELETE);
      }
      DECRESULT rc = PrepareRebuild();
      if (rc < 0) return rc;
      return DeleteEmbeddedObject() < 0 ? DecErr(DECERR_CONTAINER_UPDATE) : 0;
    }
    default:
      return DecErr(DECERR_GENERIC);
  }
}

// Runs its work once per container: later children find haveDirectory_ set and go on editing the
// same working directory. Each failure removes the temporary files made so far and empties the
// caller's name buffer, so no replacement is announced that does not exist.
DECRESULT CSSWorker::PrepareRebuild() {
  if (haveDirectory_) return 0;
  // The path is written straight into the caller's buffer, which is how the caller learns the name
  // of the rebuilt file.
  if (engine_->CreateTempFile(".rep", replacementName_, decomposer_) < 0) {
    replacementName_[0] = 0;
    return DecErr(DECERR_TEMPFILE_CREATE);
  }
  char scratch[kDecNameSize];
  if (engine_->CreateTempFile(".tmp", scratch, decomposer_) < 0) {
    dec_remove(replacementName_);
    replacementName_[0] = 0;
    return DecErr(DECERR_TEMPFILE_CREATE);
  }
  replacementPath_ = replacementName_;
  scratchPath_ = scratch;
  // The working directory starts as a full copy with the same numbering.
  try {
    newDirectory_.reserve(storage_->EntryCount());
    for (uint32_t i = 0; i < storage_->EntryCount(); ++i) {
      const CSSDirectoryEntry* from = storage_->Entry(i);
      auto e = std::make_unique<CSSDirectoryEntry>(*from);
      // Entry i of the copy is entry i of the container, so link values stay valid unchanged. The
      // source pointer borrows from storage_, which must therefore outlive the working directory.
      e->index = i;
      e->source = from;
      newDirectory_.push_back(std::move(e));
    }
  } catch (const std::bad_alloc&) {
    newDirectory_.clear();
    dec_remove(replacementPath_.c_str());
    dec_remove(scratchPath_.c_str());
    replacementPath_.clear();
    scratchPath_.clear();
    replacementName_[0] = 0;
    return DecErr(DECERR_OUT_OF_MEMORY);
  }
  haveDirectory_ = true;
  return 0;
}

// Removes the object from the working directory in a way that depends on where it was found
// (origin), and sets the container's action. sourceEntries[0] is the object's topmost entry; state
// 3 marks an entry as deleted.
DECRESULT CSSWorker::DeleteEmbeddedObject() {
  EmbeddedOLEObject* object = embeddedInfo_->object;
  CSSDirectoryEntry* top = Working(object->sourceEntries[0]->index);
  if (!top) return DecErr(DECERR_GENERIC);
  auto markDeleted = [&](size_t from) {
    for (size_t k = from; k < object->sourceEntries.size(); ++k)
      if (CSSDirectoryEntry* e = Working(object->sourceEntries[k]->index)) e->state = 3;
  };
  switch (object->origin) {
    case 2:
      // The whole file is the package: the container goes.
      markDeleted(0);
      // With no rebuild wanted, Finish skips the writing and removes the replacement file that
      // PrepareRebuild created.
      changed_ = false;
      *action_ = kDecActionDelete;
      return 0;
    case 1: {
      // The storage stays under its name, emptied, with no class.
      DECRESULT rc = UnlinkEntry(top->index, EntryChild(top->raw));
      if (rc < 0) return rc;
      // Bytes 80 to 95 of a directory entry hold its class id.
      std::memset(top->raw + 80, 0, 16);
      // Starts at 1 because entry 0 of the list is the storage itself, which stays.
      markDeleted(1);
      break;
    }
    case 3: {
      // The object's entry goes too, so its parent storage has to be found first: the parent's
      // child link, or a sibling below it, is what points at the entry.
      uint32_t parent = kNoId;
      if (storage_->FindParent(top->index, &parent, nullptr) != 0) return DecErr(DECERR_GENERIC);
      DECRESULT rc = UnlinkEntry(parent, top->index);
      if (rc < 0) return rc;
      markDeleted(0);
      break;
    }
    default:
      break;
  }
  changed_ = true;
  *action_ = kDecActionReplaced;
  return 0;
}

// Takes entry X out of the binary tree of siblings that hangs from the child link of P. The links
// are at fixed offsets of the raw entry: left at 68, right at 72, child at 76. Each failure
// returns before the first store, so a failed call leaves the working directory as it was; keep
// that order when changing the steps.
DECRESULT CSSWorker::UnlinkEntry(uint32_t parentIndex, uint32_t entryIndex) {
  CSSDirectoryEntry* p = Working(parentIndex);
  CSSDirectoryEntry* x = Working(entryIndex);
  if (!p || !x) return DecErr(DECERR_CONTAINER_UPDATE);
  // 1. The node that holds X: P itself, or a node of the tree below it.
  CSSDirectoryEntry* holder = nullptr;
  bool holderLeft = false;
  const uint32_t top = EntryChild(p->raw);
  // When X is the top of the tree, holder stays null, and step 3 reads that as "the child link of
  // P holds X".
  if (top != entryIndex) {
    // The tree is searched node by node and not by comparing names, so X is found even where the
    // siblings are not in name order.
    std::vector<uint32_t> stack{top};
    uint32_t visits = 0;
    while (!stack.empty() && !holder) {
      if (++visits > kMaxVisits) return static_cast<DECRESULT>(kBadEntry);
      CSSDirectoryEntry* n = Working(stack.back());
      stack.pop_back();
      // A link to a number outside the directory is passed over.
      if (!n) continue;
      if (EntryLeft(n->raw) == entryIndex) {
        holder = n;
        holderLeft = true;
      } else if (EntryRight(n->raw) == entryIndex) {
        holder = n;
      } else {
        for (uint32_t next : {EntryLeft(n->raw), EntryRight(n->raw)}) {
          if (next == kNoId) continue;
          if (stack.size() >= kMaxStack) return static_cast<DECRESULT>(kStackTooDeep);
          stack.push_back(next);
        }
      }
    }
    // X is not below P: unlinking anything would drop P's other entries.
    if (!holder) return DecErr(DECERR_CONTAINER_UPDATE);
  }
  // 2. What takes X's place.
  const uint32_t xl = EntryLeft(x->raw), xr = EntryRight(x->raw);
  uint32_t r;
  // With at most one subtree below X, that subtree moves up whole. If X has neither, r becomes
  // kNoId and the link to X is simply ended.
  if (xl == kNoId) {
    r = xr;
  } else if (xr == kNoId) {
    r = xl;
  } else {
    // The leftmost node of X's right subtree.
    r = xr;
    CSSDirectoryEntry* rEntry = Working(r);
    CSSDirectoryEntry* before = nullptr;
    for (uint32_t steps = 0; rEntry && EntryLeft(rEntry->raw) != kNoId; ++steps) {
      if (steps >= kMaxLeftSteps) return static_cast<DECRESULT>(kTooManySteps);
      before = rEntry;
      r = EntryLeft(rEntry->raw);
      rEntry = Working(r);
    }
    // A left link led out of the directory or back to X itself. Linking such a node in would make
    // a broken or circular tree.
    if (!rEntry || r == entryIndex) return DecErr(DECERR_CONTAINER_UPDATE);
    // If before is null, R is X's own right child and keeps its right subtree; storing xr there
    // would make R point at itself.
    if (before) {
      StoreU32(before->raw + 68, EntryRight(rEntry->raw));
      StoreU32(rEntry->raw + 72, xr);
    }
    StoreU32(rEntry->raw + 68, xl);
  }
  // 3. R where X was.
  if (!holder) {
    StoreU32(p->raw + 76, r);
  } else {
    StoreU32(holder->raw + (holderLeft ? 68 : 72), r);
  }
  // 4. X cleared.
  std::memset(x->raw, 0, 64);
  StoreU32(x->raw + 68, kNoId);
  StoreU32(x->raw + 72, kNoId);
  StoreU32(x->raw + 76, kNoId);
  x->raw[66] = kTypeEmpty;
  return 0;
}

// The closing step, after the last child. The rebuilt file is written while the scratch file is
// still open, since new stream data is read from there; the scratch file is closed and removed
// afterwards, whatever the result.
DECRESULT CSSWorker::Finish() {
  DECRESULT rc = changed_ ? WriteRebuiltContainer() : 0;
  // Without a change, or after a failed write, the replacement must not survive: the file is
  // removed, and the caller's buffer is emptied if it still holds that path.
  if ((!changed_ || rc < 0) && !replacementPath_.empty()) {
    dec_remove(replacementPath_.c_str());
    if (replacementName_ && replacementPath_ == replacementName_) replacementName_[0] = 0;
    replacementPath_.clear();
  }
  if (scratch_) DecCloseStream(scratch_);
  if (!scratchPath_.empty()) dec_remove(scratchPath_.c_str());
  scratchPath_.clear();
  return rc;
}

// Hands the whole working directory to one EmbeddedOLEObject, as if the container were a single
// object, and lets it write the new compound file. The entries are passed as plain pointers and
// stay owned by newDirectory_.
DECRESULT CSSWorker::WriteRebuiltContainer() {
  EmbeddedOLEObject object;
  for (auto& e : newDirectory_) object.Add(e.get());
  object.sourceStorage = storage_;
  DecStream out(dec_fopen(replacementPath_.c_str(), "wb"));
  if (!out) return DecErr(DECERR_TEMPFILE_OPEN);
  SSDecHost outHost(out.get());
  std::unique_ptr<SSDecHost> scratchHost;
  // No scratch file was opened if the children were only deleted; then there is no new data to
  // read.
  if (scratch_) {
    // The file is open for both writing and reading, and C requires a flush or a seek between the
    // two.
    dec_fflush(scratch_.get());
    scratchHost = std::make_unique<SSDecHost>(scratch_.get());
    object.replacementFile = scratchHost.get();
  }
  uint32_t rc = object.WriteRebuilt(&outHost);
  // Buffered bytes may reach the disk only on closing, so a failed close counts as a failed write.
  // An earlier error keeps its own code.
  if (!DecCloseStream(out) && rc == 0) rc = DECERR_TEMPFILE_WRITE;
  return static_cast<DECRESULT>(rc);
}

// Opens the scratch file on the first use. Later calls keep it and its end position, so data from
// several children lies one after another.
DECRESULT CSSWorker::OpenScratch() {
  if (scratch_) return 0;
  scratch_.reset(dec_fopen(scratchPath_.c_str(), "w+b"));
  scratchEnd_ = 0;
  return scratch_ ? 0 : DecErr(DECERR_TEMPFILE_CREATE);
}

// Appends at scratchEnd_, which moves on only after a complete write. The bytes of a failed write
// are thus not counted, and the next write starts over them. OpenScratch has to come first.
DECRESULT CSSWorker::WriteScratch(const void* data, size_t size) {
  if (size == 0) return 0;
  if (dec_fseek64(scratch_.get(), static_cast<int64_t>(scratchEnd_), SEEK_SET) != 0 ||
      dec_fwrite(data, 1, size, scratch_.get()) != size)
    return DecErr(DECERR_TEMPFILE_WRITE);
  scratchEnd_ += size;
  return 0;
}

// Copies exactly size bytes from the file's current position; a file that ends sooner is an error.
// A size of 150000 takes pieces of 65536, 65536 and 18928 bytes.
DECRESULT CSSWorker::CopyFileToScratch(DecFile file, uint64_t size) {
  std::vector<uint8_t> buffer(kStreamPiece);
  for (uint64_t done = 0; done < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kStreamPiece, size - done));
    if (dec_fread(buffer.data(), 1, want, file) != want) return DecErr(DECERR_TEMPFILE_READ);
    DECRESULT rc = WriteScratch(buffer.data(), want);
    if (rc < 0) return rc;
    done += want;
  }
  return 0;
}

// Adds a new stream to the working directory and has the callback write its data to the scratch
// file. nameBytes counts the closing zero: eight characters make 18. The links may name entries
// that are appended later, so callers must append in the order their numbers assume.
DECRESULT CSSWorker::AppendEntry(const char16_t* name, uint16_t nameBytes, uint8_t colour, uint32_t left,
                                 uint32_t right, uint32_t size, const std::function<DECRESULT()>& write) {
  auto e = std::make_unique<CSSDirectoryEntry>();
  for (uint32_t i = 0; i < nameBytes / 2u; ++i) StoreU16(e->raw + 2 * i, static_cast<uint16_t>(name[i]));
  StoreU16(e->raw + 64, nameBytes);
  e->raw[66] = kTypeStream;
  e->raw[67] = colour;
  StoreU32(e->raw + 68, left);
  StoreU32(e->raw + 72, right);
  StoreU32(e->raw + 76, kNoId);
  StoreU32(e->raw + 120, size);
  e->index = static_cast<uint32_t>(newDirectory_.size());
  e->state = 4;
  // Taken before the data is written, so it is where the stream begins in the scratch file.
  e->replacementOffset = scratchEnd_;
  const uint64_t before = scratchEnd_;
  DECRESULT rc = write();
  if (rc < 0) return rc;
  // The size in the entry was fixed beforehand; if the callback wrote a different amount, the
  // entry is dropped and not added.
  if (scratchEnd_ - before != size) return DecErr(DECERR_TEMPFILE_WRITE);
  newDirectory_.push_back(std::move(e));
  return 0;
}

// Puts the content of a file in place of the embedded object. The first bytes, and for a ZIP file
// the name's extension, choose the form: a compound file has its tree copied, an office package
// becomes a "Package" stream, other data is wrapped as an OLE1 package. The object's storage keeps
// its own entry and gets a new child tree and, in most cases, a new class.
DECRESULT CSSWorker::ReplaceEmbeddedObject(const char* path) {
  if (!path || !path[0]) return DecErr(DECERR_TEMPFILE_OPEN);
  DecStream file(dec_fopen(path, "rb"));
  if (!file) return DecErr(DECERR_TEMPFILE_OPEN);
  uint8_t head[8];
  if (dec_fread(head, 1, 8, file.get()) != 8) return DecErr(DECERR_TEMPFILE_READ);
  static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  static const uint8_t kZip[4] = {0x50, 0x4B, 0x03, 0x04};
  const SSEmbeddedInfo& info = *embeddedInfo_;
  uint32_t kind = 1;
  if (std::memcmp(head, kSignature, 8) == 0) {
    kind = 1;
  } else if (head[0] == 0xD0 || std::memcmp(head, kZip, 4) != 0) {
    kind = 5;
  } else {
    std::string name = RenameName();
    char extension[kDecNameSize] = {};
    if (!name.empty()) CDecEngine::GetFileExtension(name.c_str(), 2, extension);
    std::string ext;
    // Five characters are enough to tell the known extensions apart: ".DOCX" becomes ".docx" and
    // gives kind 9.
    for (size_t i = 0; i < 5 && extension[i]; ++i) ext.push_back(Lower(extension[i]));
    if (name.empty() || ext.empty() || ext[0] != '.') {
      // Kind 6 is a ZIP file whose name does not settle the form; the type of the object being
      // replaced decides below.
      kind = 6;
    } else if (ext.size() >= 2 && std::string("dpxz").find(ext[1]) != std::string::npos) {
      if (ext.compare(0, 5, ".docx") == 0) kind = 9;
      else if (ext.compare(0, 5, ".pptx") == 0) kind = 11;
      else if (ext.compare(0, 5, ".xlsx") == 0) kind = 10;
      else if (ext.compare(0, 4, ".zip") == 0) kind = 5;
    } else {
      kind = 6;
    }
  }
  // The eight bytes read for the test belong to the data, so the copy has to start from the
  // beginning again.
  if (dec_fseek64(file.get(), 0, SEEK_SET) != 0) return DecErr(DECERR_TEMPFILE_READ);
  // The number the first appended entry will get. Both writers and CopyStorageTree append the top
  // of the new tree first, so n is the child link stored further down.
  const uint32_t n = static_cast<uint32_t>(newDirectory_.size());
  uint8_t rootClsid[16] = {};
  DECRESULT rc;
  if (kind == 9 || kind == 10 || kind == 11 || (kind == 6 && info.type == 2)) {
    rc = WritePackageObject(path, file.get(), kind);
  } else if (kind == 5 || (kind == 6 && info.type == 1)) {
    rc = WriteOle10NativeObject(path, file.get());
  } else {
    // The replacement reads through host, and being declared after it is destroyed first. Its data
    // is in the scratch file by the end of this block, so nothing needs it later.
    SSDecHost host(file.get());
    std::unique_ptr<CSSStorage> replacement;
    if (CSSStorage::Open(&replacement, &host, 0) != 0 || replacement->LoadDirectory() != kDirEnd)
      return DecErr(DECERR_TEMPFILE_READ);
    std::memcpy(rootClsid, replacement->Entry(0)->raw + 80, 16);
    rc = CopyStorageTree(replacement.get());
  }
  if (rc < 0) return rc;
  CSSDirectoryEntry* top = Working(info.object->sourceEntries[0]->index);
  if (!top) return DecErr(DECERR_GENERIC);
  // Linked in only after the writing succeeded; until then the storage still points at its old
  // content.
  StoreU32(top->raw + 76, n);
  if (kind == 1) {
    std::memcpy(top->raw + 80, rootClsid, 16);
  } else if (kind == 9 || kind == 10 || kind == 11) {
    KindClsid(kind, top->raw + 80);
  } else if (!(kind == 6 && info.type == 2)) {
    const uint32_t d = info.object->documentKind;
    if (d == 1 || d == 9 || d == 10 || d == 11 || !RenameName().empty()) KindClsid(0, top->raw + 80);
  }
  changed_ = true;
  return 0;
}

// Writes the three streams of an office package: CompObj, ObjInfo and the file itself as
// "Package".
DECRESULT CSSWorker::WritePackageObject(const char* path, DecFile file, uint32_t kind) {
  DECRESULT rc = OpenScratch();
  if (rc < 0) return rc;
  const uint32_t templateKind = kind == 6 ? embeddedInfo_->documentKind : kind;
  const std::vector<uint8_t> compObj =
      templateKind >= 9 && templateKind <= 11 ? KindCompObj(templateKind) : std::vector<uint8_t>{};
  // No template: writing nothing counts as a failed write.
  if (compObj.empty()) return DecErr(DECERR_TEMPFILE_WRITE);
  const uint32_t n = static_cast<uint32_t>(newDirectory_.size());
  // Siblings are ordered by name length, then by characters. "Package" has 16 bytes and goes left;
  // ObjInfo has 18 like CompObj but starts with 3 where CompObj starts with 1, so it goes right.
  // The literal is in two parts because a hex escape takes in following hex digits: "\x0001C"
  // would be the single character 0x1C.
  rc = AppendEntry(u"\x0001" u"CompObj", 18, 1, n + 2, n + 1, static_cast<uint32_t>(compObj.size()),
                   [&] { return WriteScratch(compObj.data(), compObj.size()); });
  if (rc < 0) return rc;
  static const uint8_t kObjInfo[6] = {0x40, 0x00, 0x03, 0x00, 0x01, 0x00};
  rc = AppendEntry(u"\x0003" u"ObjInfo", 18, 1, kNoId, kNoId, 6, [&] { return WriteScratch(kObjInfo, 6); });
  if (rc < 0) return rc;
  struct stat st;
  // The entry is given a 32-bit size, so a larger file is refused before its data is copied.
  if (dec_stat(path, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) > UINT32_MAX)
    return DecErr(DECERR_TEMPFILE_READ);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  rc = AppendEntry(u"Package", 16, 0, kNoId, kNoId, static_cast<uint32_t>(size),
                   [&] { return CopyFileToScratch(file, size); });
  if (rc < 0) return rc;
  dec_fflush(scratch_.get());
  return 0;
}

// Writes the four streams of an OLE1 package, with the file's data inside the last one.
DECRESULT CSSWorker::WriteOle10NativeObject(const char* path, DecFile file) {
  DECRESULT rc = OpenScratch();
  if (rc < 0) return rc;
  const uint32_t n = static_cast<uint32_t>(newDirectory_.size());
  const std::vector<uint8_t> compObj = KindCompObj(0);
  // By name length, Ole (10 bytes) goes left of CompObj (18); ObjInfo goes right, and Ole10Native
  // (26) right of ObjInfo.
  rc = AppendEntry(u"\x0001" u"CompObj", 18, 1, n + 1, n + 2, static_cast<uint32_t>(compObj.size()),
                   [&] { return WriteScratch(compObj.data(), compObj.size()); });
  if (rc < 0) return rc;
  // The sixteen bytes not listed are zero.
  uint8_t ole[20] = {0x01, 0x00, 0x00, 0x02};
  rc = AppendEntry(u"\x0001" u"Ole", 10, 1, kNoId, kNoId, 20, [&] { return WriteScratch(ole, 20); });
  if (rc < 0) return rc;
  static const uint8_t kObjInfo[6] = {0x40, 0x00, 0x03, 0x00, 0x01, 0x00};
  rc = AppendEntry(u"\x0003" u"ObjInfo", 18, 1, kNoId, n + 3, 6, [&] { return WriteScratch(kObjInfo, 6); });
  if (rc < 0) return rc;

  // The name comes from the container if it offers one, else from the old object of type 1, else
  // it is a fixed one. It serves as label, file path and temporary path alike.
  std::string name = RenameName();
  if (name.empty() && embeddedInfo_->type == 1) name = embeddedInfo_->name;
  if (name.empty()) name = "korvalis.txt";
  struct stat st;
  if (dec_stat(path, &st) != 0 || st.st_size < 0) return DecErr(DECERR_TEMPFILE_READ);
  const uint64_t dataSize = static_cast<uint64_t>(st.st_size);
  // Counts what follows the leading size field: three names with their zeros, the data, 14 bytes
  // of fixed fields and the 2 closing zeros. For "a.txt" and 100 bytes of data it is 3 * 6 + 100 +
  // 16 = 134, and the stream has 138 bytes.
  const uint64_t total = 3 * (uint64_t{name.size()} + 1) + dataSize + 16;
  if (total + 4 > UINT32_MAX) return DecErr(DECERR_TEMPFILE_READ);
  // The native header: total size, type 2, label, file path, reserved,
  // flag 3, the temporary path with its length, the data size.
  std::vector<uint8_t> header;
  auto u16 = [&](uint16_t v) {
    uint8_t b[2];
    StoreU16(b, v);
    header.insert(header.end(), b, b + 2);
  };
  auto u32 = [&](uint32_t v) {
    uint8_t b[4];
    StoreU32(b, v);
    header.insert(header.end(), b, b + 4);
  };
  auto text = [&] { header.insert(header.end(), name.c_str(), name.c_str() + name.size() + 1); };
  u32(static_cast<uint32_t>(total));
  u16(2);
  text();
  text();
  u16(0);
  u16(3);
  u32(static_cast<uint32_t>(name.size() + 1));
  text();
  u32(static_cast<uint32_t>(dataSize));
  rc = AppendEntry(u"\x0001" u"Ole10Native", 26, 0, kNoId, kNoId, static_cast<uint32_t>(total + 4), [&] {
    DECRESULT r = WriteScratch(header.data(), header.size());
    if (r >= 0) r = CopyFileToScratch(file, dataSize);
    static const uint8_t kTail[2] = {0, 0};
    if (r >= 0) r = WriteScratch(kTail, 2);
    return r;
  });
  if (rc < 0) return rc;
  dec_fflush(scratch_.get());
  return 0;
}

// Copies the tree below the replacement's root, level by level. The end of newDirectory_ serves as
// the queue: a copy still carries the replacement's numbers in its links until head reaches it,
// then each linked entry is copied and the link gets the new number. Example: with 12 entries
// present the first copy is 12, and the next entries linked from it become 13 and 14.
DECRESULT CSSWorker::CopyStorageTree(CSSStorage* replacement) {
  DECRESULT rc = OpenScratch();
  if (rc < 0) return rc;
  const uint32_t count = replacement->EntryCount();
  const uint32_t first = EntryChild(replacement->Entry(0)->raw);
  // A root with nothing below it has nothing to copy.
  if (first == kNoId) return DecErr(DECERR_TEMPFILE_READ);
  std::vector<uint8_t> visited(count, 0);
  // The root is not copied, so a link back to it must fail.
  visited[0] = 1;
  // Copies the entry numbered id of the replacement; its new number.
  auto copy = [&](uint32_t id, uint32_t* number) -> DECRESULT {
    // An entry may be reached once only. This ends loops and keeps two links from sharing one
    // entry.
    if (id >= count || visited[id]) return static_cast<DECRESULT>(kBadEntry);
    visited[id] = 1;
    const CSSDirectoryEntry* from = replacement->Entry(id);
    auto e = std::make_unique<CSSDirectoryEntry>(*from);
    // The replacement is closed after the copy, so the new entry must not point back into it.
    e->source = nullptr;
    e->state = 4;
    e->replacementOffset = scratchEnd_;
    e->index = static_cast<uint32_t>(newDirectory_.size());
    DECRESULT r = CopyStreamData(replacement, from);
    if (r < 0) return r;
    *number = e->index;
    newDirectory_.push_back(std::move(e));
    return 0;
  };
  uint32_t head = 0;
  rc = copy(first, &head);
  if (rc < 0) return rc;
  for (; head < newDirectory_.size(); ++head) {
    // Links are read and rewritten on the copy at head.
    auto relink = [&](size_t offset) -> DECRESULT {
      uint32_t id = LoadU32(newDirectory_[head]->raw + offset), number = 0;
      if (id == kNoId) return 0;
      DECRESULT r = copy(id, &number);
      if (r < 0) return r;
      StoreU32(newDirectory_[head]->raw + offset, number);
      return 0;
    };
    // The child link is followed for storages only; in other entries that field is left as it
    // stands.
    if (EntryTypeOf(newDirectory_[head]->raw) == kTypeStorage && (rc = relink(76)) < 0) return rc;
    if ((rc = relink(72)) < 0) return rc;
    if ((rc = relink(68)) < 0) return rc;
  }
  return 0;
}

// Appends the data of one stream to the scratch file; storages have none and succeed at once. A
// read may bring less than was asked for, so the position moves on by what came.
DECRESULT CSSWorker::CopyStreamData(CSSStorage* replacement, const CSSDirectoryEntry* source) {
  if (EntryTypeOf(source->raw) != kTypeStream) return 0;
  std::unique_ptr<CSSStream> stream;
  if (CSSStream::Create(replacement, &stream, CSSStream::kWithRunMap) != 0) return DecErr(DECERR_OUT_OF_MEMORY);
  stream->Bind(source->index, source->raw);
  const uint32_t size = EntrySize(source->raw);
  std::vector<uint8_t> buffer(kStreamPiece);
  for (uint32_t done = 0; done < size;) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kStreamPiece, size - done)), got = 0;
    // A read that brings nothing before the size is reached ends the copy.
    if (stream->ReadAt(done, buffer.data(), want, &got) != 0 || got == 0) return DecErr(DECERR_CONTAINER_ACCESS);
    DECRESULT rc = WriteScratch(buffer.data(), got);
    if (rc < 0) return rc;
    done += got;
  }
  return 0;
}
