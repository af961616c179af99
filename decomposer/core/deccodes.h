// Result codes of the decomposer, its objects, IO layer and engines, and the
// engine identifiers, with the one name and text table that the host's log
// and dectool print.
#pragma once

#include <cstdint>

namespace decomposer {

using DECRESULT = int32_t;

inline bool DecSucceeded(DECRESULT r) { return r >= 0; }
// A code of the table below as the signed result the operations return.
constexpr DECRESULT DecErr(uint32_t code) { return static_cast<DECRESULT>(code); }
inline bool DecFailed(DECRESULT r) { return r < 0; }

enum : uint32_t {
  DECERR_ENGINE_NOT_SUPPORTED = 0x8004020a,
  DECERR_ENGINE_FILE_MISSING = 0x8004020b,
  DECERR_BAD_OPTION_1016 = 0x8004020c,
  DECERR_OBJECT_FILE_INVALID = 0x80040214,
  DECERR_CONTAINER_OPEN = 0x8004021e,
  DECERR_CONTAINER_ACCESS = 0x8004021f,
  DECERR_CONTAINER_UPDATE = 0x80040220,
  DECERR_CONTAINER_CLOSE = 0x80040221,
  DECERR_UNSUPPORTED_METHOD = 0x80040222,
  DECERR_MALFORMED = 0x80040223,
  DECERR_OBJECT_TOO_LARGE_TYPE = 0x80040224,
  DECERR_DATA_FILE_TOO_LARGE = 0x80040225,
  DECERR_CHILD_EXTRACT = 0x80040228,
  DECERR_CHILD_ACCESS = 0x80040229,
  DECERR_CHILD_DECRYPT = 0x8004022a,
  DECERR_CHILD_SPLIT = 0x8004022b,
  DECERR_CHILD_SPLIT_PART = 0x8004022c,
  DECERR_SIZE_UNKNOWN = 0x8004022d,
  DECERR_CHILD_SIZE_LIMIT = 0x8004022e,
  DECERR_CHILD_RATIO_LIMIT = 0x80040230,
  // A walk ran out of its budget (bytes of all members, members, time).
  DECERR_WALK_BYTES = 0x80040231,
  DECERR_TEMPDIR_INVALID = 0x80040232,
  DECERR_WALK_MEMBERS = 0x80040233,
  DECERR_WALK_TIME = 0x80040234,
  // A walk wrote more than a file of its size may inflate to.
  DECERR_WALK_BOMB = 0x80040235,
  // A document's engine read more of it than its read budget allows.
  DECERR_WALK_DOCUMENT = 0x80040236,
  DECERR_TEMPFILE_CREATE = 0x8004023d,
  DECERR_TEMPFILE_OPEN = 0x8004023e,
  DECERR_TEMPFILE_READ = 0x8004023f,
  DECERR_TEMPFILE_WRITE = 0x80040240,
  DECERR_TEMPFILE_CLOSE = 0x80040241,
  DECERR_TEMPFILE_DELETE = 0x80040242,
  DECERR_OUT_OF_MEMORY = 0x80040250,
  DECERR_INVALID_PARAMS = 0x8004025a,
  DECERR_INVALID_CHANGE = 0x8004025b,
  DECERR_INVALID_REPLACE = 0x8004025c,
  DECERR_INVALID_DELETE = 0x8004025d,
  DECERR_USER_CANCEL = 0x80040264,
  DECERR_MEMFS_UNAVAILABLE = 0x8004026e,
  DECERR_TREE_TOO_DEEP = 0x80040296,
  DECERR_EXCEPTION = 0x80040297,
  DECERR_GENERIC = 0x800402c8,
};

struct DecResultInfo {
  uint32_t code;
  const char* name;  // null where the code has no name
  const char* text;  // null where the host's table has no text
};

// The table row of a code, or null for a code the table does not hold.
const DecResultInfo* DecFindResult(uint32_t code);
// The host's log text of a code: name, ": ", text; the name alone when the
// code has no text; null when the code has no name. When an engine noted
// the cause of this code on this thread (DecNoteCause), ": " and the cause
// follow.
const char* DecResultLogText(uint32_t code, char* buffer, uint32_t size);

// What a code alone does not say of a failure: where a read failed and
// with which errno, which record of a header did not hold together. An
// engine notes it where it returns the code; the last one noted on the
// walking thread is kept (at most kDecCauseSize - 1 characters) until the
// next top-level walk starts on that thread.
inline constexpr uint32_t kDecCauseSize = 256;
void DecNoteCause(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The cause noted on this thread for `code`, or null.
const char* DecCauseOf(uint32_t code);
void DecForgetCause();

struct DecEngineInfo {
  uint32_t id;
  const char* className;
  const char* createName;
  const char* destroyName;
};

// The engine with this id, or null: any id outside the table selects none.
const DecEngineInfo* DecFindEngine(uint32_t id);
const DecEngineInfo* DecEngineTable(uint32_t* count);

}  // namespace decomposer

// The result type outside the namespace, as the interfaces spell it.
using DECRESULT = decomposer::DECRESULT;
