// The embedded-object pass of the OLE2 engine (option 1038): objects kept
// whole are written out as compound files of their own, the others have
// their streams handed to the stream handlers; every such child records
// where it came from, so that the host may change, replace or delete it.
#include <cstring>
#include <new>

#include "decomposer/core/idecobject.h"
#include "decomposer/engines/ole2/ssengine.h"
#include "decomposer/engines/ole2/ssworker.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;
using namespace KorCfb;

namespace {
constexpr uint32_t kEmbeddedModifiable = 0x1111;
constexpr uint32_t kEmbeddedEngineId = 18;
}  // namespace

// Returns false only when an extraction hands back a nonzero code; an abandoned search still
// returns true. Objects kept whole go first, then the streams of the others. With no parent, value
// stays 0 and the container is searched.
bool CSSWorker::EmbeddedPass(CSSStorage* storage) {
  oleInOle_ = true;
  EmbeddedList whole, streams;
  // An object that was itself taken out of a presentation is not searched.
  uint32_t value = 0;
  IDecObject* parent = nullptr;
  if (container_->GetParent(&parent) >= 0 && parent) parent->GetProperty(DECPROP_OLE_MARKER, &value);
  if (value == 0) {
    uint32_t rc = FindEmbeddedObjects(storage, &whole, &streams);
    if (rc != 0) {
      // A damaged or shared tree: the pass is abandoned, and every entry
      // goes back to the ordinary walk so that nothing stays unscanned.
      for (EmbeddedList* list : {&whole, &streams})
        for (auto& object : *list)
          for (CSSDirectoryEntry* e : object->sourceEntries) e->mark = 0;
      container_->SetMalformed(kEmbeddedEngineId, 3);
      return true;
    }
  }
  if (!whole.empty() && ExtractEmbeddedObjects(whole) != 0) return false;
  // Frees the whole objects before the streams are handled. Nothing in the worker still points at
  // them, because embeddedInfo_ is reset after each submission.
  whole.clear();
  for (auto& object : streams) {
    object->sourceStorage = storage;
    bool quiet = false;
    if (ExtractEmbeddedStreams(object.get(), &quiet) != 0) return false;
  }
  return true;
}

// Only a cancel becomes a nonzero return. Other failures either move on to the next object or end
// the loop with 0, and an error set by ExtractEmbeddedObject stays in result_.
DECRESULT CSSWorker::ExtractEmbeddedObjects(EmbeddedList& list) {
  SSStreamContext c;
  for (auto& object : list) {
    object->sourceStorage = storage_;
    c.haveTempFile = c.limitHit = c.cancelled = c.reported = c.skipped = false;
    c.tempPath.clear();
    bool quiet = false;
    if (ExtractEmbeddedObject(object.get(), &c, &quiet)) {
      // The record holds a bare pointer into the list, so it lives just for the SubmitChild call.
      // If the allocation fails, the child is submitted without it.
      embeddedInfo_.reset(new (std::nothrow) SSEmbeddedInfo());
      if (embeddedInfo_) {
        embeddedInfo_->type = 0;
        embeddedInfo_->object = object.get();
        embeddedInfo_->marker = kEmbeddedModifiable;
      }
      childTempPath_ = c.tempPath;
      SubmitChild();
      embeddedInfo_.reset();
      continue;
    }
    if (c.haveTempFile && !c.tempPath.empty()) dec_remove(c.tempPath.c_str());
    if (quiet) continue;
    if (c.cancelled) return DecErr(DECERR_USER_CANCEL);
    // A size limit was already told through ReportLimit, so it is not reported a second time as a
    // child error.
    if (c.reported && !c.limitHit) ReportChildError();
    if (!c.reported && !c.skipped) break;
    if (stop_) break;
  }
  return 0;
}

// The child takes the name of the object's first entry, so sourceEntries must not be empty. Size
// limit and abort are tested before the file is opened, but after ReportChild, which supplies
// tempPath.
bool CSSWorker::ExtractEmbeddedObject(EmbeddedOLEObject* object, SSStreamContext* c, bool* quiet) {
  const CSSDirectoryEntry* top = object->sourceEntries[0];
  std::memcpy(c->raw, top->raw, kEntrySize);
  c->index = top->index;
  if (!StreamName(c)) return false;
  if (!ReportChild(c->name, nullptr, object->totalSize, 0, &c->tempPath, quiet)) {
    c->reported = true;
    return false;
  }
  c->haveTempFile = !c->tempPath.empty();
  c->reported = true;
  if (DecSizeLimitExceeded(globals_, object->totalSize)) {
    ReportLimit(false);
    c->limitHit = true;
    return false;
  }
  if (Aborted()) {
    ReportLimit(true);
    c->cancelled = true;
    return false;
  }
  DecStream out(dec_fopen(c->tempPath.c_str(), "wb"));
  if (!out) {
    result_ = DecErr(DECERR_TEMPFILE_OPEN);
    return false;
  }
  SSDecHost host(out.get());
  uint32_t rc = object->WriteStandalone(&host);
  // A failed close counts as a write error, but must not hide an earlier error from
  // WriteStandalone.
  if (!DecCloseStream(out) && rc == 0) rc = DECERR_TEMPFILE_WRITE;
  if (rc != 0) {
    result_ = static_cast<DECRESULT>(rc);
    return false;
  }
  return true;
}

// One CSSStream is bound to each stream entry in turn, and Dispatch picks the handler. Failure to
// create that stream is the only nonzero return.
DECRESULT CSSWorker::ExtractEmbeddedStreams(EmbeddedOLEObject* object, bool* quiet) {
  SSStreamContext c;
  std::unique_ptr<CSSStream> stream;
  if (CSSStream::Create(storage_, &stream, 0) != 0) return DecErr(DECERR_OUT_OF_MEMORY);
  for (const CSSDirectoryEntry* e : object->sourceEntries) {
    if (EntryTypeOf(e->raw) != kTypeStream) continue;
    stream->Bind(e->index, e->raw);
    c.index = e->index;
    std::memcpy(c.raw, e->raw, kEntrySize);
    // repeat has to be cleared too: HandlePowerPointStream takes a set repeat to mean that its
    // object range and offsets are already found.
    c.haveTempFile = c.limitHit = c.cancelled = c.reported = c.skipped = c.repeat = false;
    c.packageMarker = 0;
    c.tempPath.clear();
    c.embeddedName.clear();
    *quiet = false;
    if (Dispatch(stream.get(), &c, quiet)) {
      // Only the package handlers set a marker. Other streams are submitted without a record.
      if (c.packageMarker != 0) {
        embeddedInfo_.reset(new (std::nothrow) SSEmbeddedInfo());
        if (embeddedInfo_) {
          embeddedInfo_->object = object;
          embeddedInfo_->marker = c.packageMarker;
          // Kind 10, for example, gives type 2 and keeps the kind; kind 8 gives type 1 and keeps
          // the label that HandleOle10NativeStream read.
          if (object->documentKind >= 9 && object->documentKind <= 11) {
            embeddedInfo_->type = 2;
            embeddedInfo_->documentKind = object->documentKind;
          } else {
            embeddedInfo_->type = 1;
            embeddedInfo_->name = c.embeddedName;
          }
        }
      }
      childTempPath_ = c.tempPath;
      bool submitted = SubmitChild();
      embeddedInfo_.reset();
      if (!submitted) break;
      continue;
    }
    if (c.haveTempFile && !c.tempPath.empty()) dec_remove(c.tempPath.c_str());
    if (*quiet) {
      *quiet = false;
      continue;
    }
    if (c.cancelled) break;
    if (c.reported && !c.limitHit) ReportChildError();
    // HandleDataStream, for instance, clears reported before each record, so a negative result_
    // met there ends the loop here.
    if (!c.reported && !c.skipped) break;
    if (stop_) break;
  }
  embeddedInfo_.reset();
  return 0;
}
