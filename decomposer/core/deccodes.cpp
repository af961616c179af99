/*
 * Holds the table of result codes, the table of engines and one noted failure cause per thread,
 * and joins code and cause into log text. An engine notes a cause under the code it is about to
 * return; DecResultLogText, called later on the same thread, looks up the code's row and appends
 * the cause if it was noted under that same code. The tables are constant and shared by all
 * threads, while the cause slot is thread-local and is overwritten by each new note.
 */
#include "decomposer/core/deccodes.h"

#include <cstdarg>
#include <cstdio>

namespace decomposer {
namespace {

// Rows are found by a linear search on the code, so their order and the gaps between codes do not
// matter. A row with a null name marks a code that is known but yields no log text, while a row
// with a name and a null text, such as 0x80040232, still yields its name.
const DecResultInfo kResults[] = {
    {0x8004020a, "DECERR_ENGINE_NOT_SUPPORTED",
     "An engine could not operate because the required system DLLs are not available"},
    {0x8004020b, "DECERR_ENGINE_FILE_MISSING",
     "An engine could not operate because one or more of its support files is missing"},
    {0x8004020c, nullptr, nullptr},
    {0x80040214, "DECERR_OBJECT_FILE_INVALID",
     "An attempt was made to create a Decomposer data object to represent an invalid data file"},
    {0x8004021e, "DECERR_CONTAINER_OPEN",
     "An engine could not open a container file or could not understand its contents"},
    {0x8004021f, "DECERR_CONTAINER_ACCESS",
     "An engine could not access a container file's contents due to sharing, lock, or permission violations"},
    {0x80040220, "DECERR_CONTAINER_UPDATE",
     "An engine could not update a container file in order to change or remove a contained file"},
    {0x80040221, "DECERR_CONTAINER_CLOSE", "An engine could not close a container file"},
    {0x80040222, nullptr, nullptr},
    {0x80040223, nullptr, nullptr},
    {0x80040224, nullptr, nullptr},
    {0x80040225, nullptr, nullptr},
    {0x80040228, "DECERR_CHILD_EXTRACT", "An engine could not extract a contained file in order to process it"},
    {0x80040229, "DECERR_CHILD_ACCESS",
     "An engine could not process a contained file due to sharing, lock, or permission violations"},
    {0x8004022a, "DECERR_CHILD_DECRYPT", "An engine could not process a contained file because it is encrypted"},
    {0x8004022b, "DECERR_CHILD_SPLIT",
     "An engine could not process a contained file because it is the first part of a file that is split across "
     "multiple container files"},
    {0x8004022c, "DECERR_CHILD_SPLIT_PART",
     "An engine could not process a contained file because it is a continuation of a file that is split across "
     "multiple container files"},
    {0x8004022d, nullptr, nullptr},
    {0x8004022e, nullptr, nullptr},
    {0x80040230, nullptr, nullptr},
    {0x80040231, "DECERR_WALK_BYTES", "The walk of a file wrote more bytes than its budget allows"},
    {0x80040232, "DECERR_TEMPDIR_INVALID", nullptr},
    {0x80040233, "DECERR_WALK_MEMBERS", "The walk of a file met more members than its budget allows"},
    {0x80040234, "DECERR_WALK_TIME", "The walk of a file ran longer than its budget allows"},
    {0x80040235, "DECERR_WALK_BOMB",
     "The walk of a file wrote more bytes than a file of its size may inflate to (a decompression bomb)"},
    {0x80040236, "DECERR_WALK_DOCUMENT", "The walk of a document read more of it than its read budget allows"},
    {0x8004023d, "DECERR_TEMPFILE_CREATE", "An engine could not create a temporary file"},
    {0x8004023e, "DECERR_TEMPFILE_OPEN", "An engine could not open a temporary file"},
    {0x8004023f, "DECERR_TEMPFILE_READ", "An engine could not read from a temporary file"},
    {0x80040240, "DECERR_TEMPFILE_WRITE", "An engine could not write to a temporary file"},
    {0x80040241, "DECERR_TEMPFILE_CLOSE", "An engine could not close a temporary file"},
    {0x80040242, "DECERR_TEMPFILE_DELETE", "An engine could not delete a temporary file"},
    {0x80040250, "DECERR_OUT_OF_MEMORY", "Decomposer or an engine was unable to allocate memory"},
    {0x8004025a, "DECERR_INVALID_PARAMS", "Decomposer or an engine detected one or more invalid parameters"},
    {0x8004025b, "DECERR_INVALID_CHANGE", "A sink object changed a data file when it did not have permission"},
    {0x8004025c, "DECERR_INVALID_REPLACE",
     "A sink object created a replacement data file when it did not have permission"},
    {0x8004025d, "DECERR_INVALID_DELETE", "A sink object requested an object delete when it did not have permission"},
    {0x80040264, "DECERR_USER_CANCEL", "The user canceled the current operation"},
    {0x8004026e, nullptr, nullptr},
    {0x80040296, nullptr, nullptr},
    {0x80040297, nullptr, nullptr},
    {0x800402c8, "DECERR_GENERIC", "Decomposer encountered an error"},
    // The TAR engine's one failure of its walk, its pending copy and its
    // finish; its cause is noted where it is returned.
    {0x80004005, "DECERR_TAR_WALK", "TAR walk failed"},
};

// Code 0 marks an empty slot, which is also how each thread starts.
struct NotedCause {
  uint32_t code = 0;
  char text[kDecCauseSize] = {};
};
// One slot per thread keeps walks on different threads from mixing their causes, but a cause noted
// on one thread cannot be read from another.
thread_local NotedCause t_cause;

// The id is a key and not an index: CZipEngine has id 24 but stands in the 14th row. Ids have
// gaps, so 2 selects nothing.
const DecEngineInfo kEngines[] = {
    {1, "CAMGEngine", "DecNewAMGEngine", "DecDeleteAMGEngine"},
    {3, "CARJEngine", "DecNewARJEngine", "DecDeleteARJEngine"},
    {4, "CCabEngine", "DecNewCabEngine", "DecDeleteCabEngine"},
    {7, "CGZipEngine", "DecNewGZipEngine", "DecDeleteGZipEngine"},
    {10, "CIDEngine", "DecNewIDEngine", "DecDeleteIDEngine"},
    {12, "CLHAEngine", "DecNewLHAEngine", "DecDeleteLHAEngine"},
    {14, "CLZEngine", "DecNewLZEngine", "DecDeleteLZEngine"},
    {17, "COLE1Engine", "DecNewOLE1Engine", "DecDeleteOLE1Engine"},
    {18, "CSSEngine", "DecNewSSEngine", "DecDeleteSSEngine"},
    {19, "CRAREngine", "DecNewRAREngine", "DecDeleteRAREngine"},
    {20, "CRTFEngine", "DecNewRTFEngine", "DecDeleteRTFEngine"},
    {21, "CTAREngine", "DecNewTAREngine", "DecDeleteTAREngine"},
    {22, "CTNEFEngine", "DecNewTNEFEngine", "DecDeleteTNEFEngine"},
    {24, "CZipEngine", "DecNewZipEngine", "DecDeleteZipEngine"},
    {30, "CACEEngine", "DecNewACEEngine", "DecDeleteACEEngine"},
    {31, "CPDFEngine", "DecNewPDFEngine", "DecDeletePDFEngine"},
    {33, "CTextEngine", "DecNewTextEngine", "DecDeleteTextEngine"},
    {35, "CMB3Engine", "DecNewMB3Engine", "DecDeleteMB3Engine"},
    {36, "CASEngine", "DecNewASEngine", "DecDeleteASEngine"},
    {47, "CBZIP2Engine", "DecNewBZIP2Engine", "DecDeleteBZIP2Engine"},
    {48, "C7zEngine", "DecNew7zEngine", "DecDelete7zEngine"},
    {50, "CMMSEngine", "DecNewMMSEngine", "DecDeleteMMSEngine"},
};

}  // namespace

// Takes the code unsigned, while operations return it signed; the conversion keeps the bits, so
// -2147220950 finds 0x8004022a. Success, 0, has no row and gives null.
const DecResultInfo* DecFindResult(uint32_t code) {
  for (const DecResultInfo& r : kResults)
    if (r.code == code) return &r;
  return nullptr;
}

const char* DecResultLogText(uint32_t code, char* buffer, uint32_t size) {
  const DecResultInfo* r = DecFindResult(code);
  // On these paths the buffer is left untouched, so the caller must use the returned pointer and
  // not the buffer to tell whether there is text.
  if (!r || !r->name || !buffer || size == 0) return nullptr;
  const char* cause = DecCauseOf(code);
  // With the cause "errno 5" noted for 0x8004023f, the result is "DECERR_TEMPFILE_READ: An engine
  // could not read from a temporary file: errno 5". snprintf cuts what does not fit and always
  // terminates: a size of 7 leaves "DECERR".
  if (r->text && cause)
    snprintf(buffer, size, "%s: %s: %s", r->name, r->text, cause);
  else if (r->text)
    snprintf(buffer, size, "%s: %s", r->name, r->text);
  else if (cause)
    snprintf(buffer, size, "%s: %s", r->name, cause);
  else
    snprintf(buffer, size, "%s", r->name);
  return buffer;
}

// Replaces whatever was noted before, even under another code. The arguments must not point into
// the text DecCauseOf returned, because that is the buffer being written. A cause noted under code
// 0 can never be read back.
void DecNoteCause(uint32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(t_cause.text, sizeof t_cause.text, format, args);
  va_end(args);
  t_cause.code = code;
}

const char* DecCauseOf(uint32_t code) {
  // A cause kept for another code is not returned: after a note for 0x8004023f, asking for
  // 0x8004021e gives null. The pointer leads into the thread's slot, so its text changes with the
  // next DecNoteCause or DecForgetCause on this thread.
  return t_cause.code == code && code != 0 && t_cause.text[0] ? t_cause.text : nullptr;
}

// Without this reset, a later failure that returns the same code but notes nothing would be logged
// with the old cause.
void DecForgetCause() {
  t_cause.code = 0;
  t_cause.text[0] = 0;
}

// DecEngineTypes relies on the null result to give no types for an unknown id.
const DecEngineInfo* DecFindEngine(uint32_t id) {
  for (const DecEngineInfo& e : kEngines)
    if (e.id == id) return &e;
  return nullptr;
}

const DecEngineInfo* DecEngineTable(uint32_t* count) {
  // The count comes from the array itself, so it follows when a row is added; callers that need
  // only the rows may pass null.
  if (count) *count = sizeof kEngines / sizeof kEngines[0];
  return kEngines;
}

}  // namespace decomposer
