#include "decomposer/core/decengine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/decfiles.h"

using decomposer::DecErr;
using namespace decomposer;

namespace {

const char kSafeCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~_.";

bool IsAlnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The last "." of a path, or null when there is none or a separator
// follows it.
const char* LastDot(const char* path) {
  const char* dot = strrchr(path, '.');
  if (!dot || strpbrk(dot, "/\\")) return nullptr;
  return dot;
}

// snprintf(out, size, "%s", text) without the format machinery: these
// copies run several times for every member of an archive.
void CopyText(char* out, size_t size, const char* text) {
  const size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = 0;
}

}  // namespace

DECRESULT CDecEngine::SetTempDir(const char* dir) {
  // No directory means the file system's private directory, never a shared
  // one (see MakeTempFileName).
  snprintf(tempDir_, sizeof tempDir_, "%s", dir ? dir : "");
  return 0;
}

DECRESULT CDecEngine::SetIOAccess(IDecIOAccessManager* manager) {
  CDecIOAccessManager::GetInstance()->SetDelegate(manager);
  return 0;
}

DECRESULT CDecEngine::IsObjectOfType(IDecContainerObjectEx* object, const uint32_t* types, uint8_t* flag) {
  return DecIsObjectOfType(object, types, flag);
}

DECRESULT CDecEngine::GetFileExtension(const char* path, uint32_t mode, char* out) {
  if (!path || !out) return DecErr(DECERR_INVALID_PARAMS);
  out[0] = 0;
  const char* dot = LastDot(path);
  if (!dot) return 0;
  if (mode != 2) {
    CopyText(out, kDecNameSize, dot);
    return 0;
  }
  // Letters and digits stay; every other character, however many bytes it
  // takes in the current locale, becomes one "_". Every member's name comes
  // here: a byte below 0x80 where a character starts is one character of
  // its own in every locale the C library offers (their character sets
  // keep ASCII and carry no shift state), so the locale is asked only
  // about the others.
  char cleaned[kDecNameSize];
  size_t n = 0;
  cleaned[n++] = '.';
  const char* p = dot + 1;
  bool reset = false;
  while (*p && n < kDecNameSize - 1) {
    const unsigned char c = static_cast<unsigned char>(*p);
    int step = 1;
    if (c >= 0x80) {
      if (!reset) {
        mblen(nullptr, 0);
        reset = true;
      }
      step = mblen(p, MB_CUR_MAX);
      if (step <= 0) step = 1;
    }
    cleaned[n++] = step == 1 && IsAlnum(c) ? char(c) : '_';
    p += step;
  }
  cleaned[n] = 0;
  memcpy(out, cleaned, n + 1);
  return 0;
}

bool CDecEngine::BuildTempName(const char* suffix, char* out, IDecomposerEx* decomposer) {
  const char* dir = tempDir_;
  if (!dir[0]) {
    IDecIO* io = CDecIOAccessManager::GetInstance()->GetCurrentIO();
    IDecFiles* files = io ? io->GetFiles() : nullptr;
    dir = files ? files->GetTempDir() : nullptr;
    if (!dir || !*dir) return false;
  }
  size_t n = strlen(dir);
  const char* separator = "/";
  if (dir[n - 1] == '/' || (!strchr(dir, '/') && dir[n - 1] == '\\')) separator = "";
  uint32_t id = decomposer->NewObjectId();
  // "%s%s%08x" of dir, separator and id.
  const size_t separatorLength = strlen(separator);
  const size_t written = n + separatorLength + 8;
  if (written >= kDecNameSize) return false;
  memcpy(out, dir, n);
  memcpy(out + n, separator, separatorLength);
  // The id's eight hex digits (lower case, most significant first), all
  // at once: each nibble spread to a byte of its own (nibble k in byte k),
  // made a digit or a letter, and the bytes put in the name's order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t x = id;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  x = __builtin_bswap64(x + 0x3030303030303030ull + letters * ('a' - '0' - 10));
  memcpy(out + n + separatorLength, &x, 8);
#else
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) out[n + separatorLength + size_t(i)] = kHex[(id >> (28 - 4 * i)) & 0xF];
#endif
  out[written] = 0;
  if (suffix && *suffix) {
    char cleaned[13];
    CopyText(cleaned, sizeof cleaned, suffix);
    SanitizeName(cleaned);
    size_t have = size_t(written);
    size_t add = strlen(cleaned);
    if (have + add >= kDecNameSize) add = kDecNameSize - 1 - have;
    memcpy(out + have, cleaned, add);
    out[have + add] = 0;
  }
  return true;
}

DECRESULT CDecEngine::MakeTempFileName(const char* suffix, char* out, IDecomposerEx* decomposer) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  if (!decomposer) return DecErr(DECERR_INVALID_PARAMS);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!BuildTempName(suffix, out, decomposer)) break;
    if (dec_access(out, F_OK) != 0) return 0;
  }
  out[0] = 0;
  return DecErr(DECERR_TEMPFILE_CREATE);
}

DECRESULT CDecEngine::CreateTempFile(const char* suffix, char* out, IDecomposerEx* decomposer) {
  return MakeTempFile(suffix, out, decomposer, false);
}

DECRESULT CDecEngine::CreateTempFileForWriter(const char* suffix, char* out, IDecomposerEx* decomposer) {
  return MakeTempFile(suffix, out, decomposer, true);
}

DECRESULT CDecEngine::MakeTempFile(const char* suffix, char* out, IDecomposerEx* decomposer, bool memoryByWriter) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (MakeTempFileName(suffix, out, decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
    // A real path is created exclusively: a name that appeared since the
    // check, or a link planted there, is never opened.
    bool memory = DecIsMemName(out);
    // A memory name MakeTempFileName found free is the writer's to create:
    // ids are never handed out twice, and a memory file is no path a link
    // could be planted at.
    if (memory && memoryByWriter) return 0;
    DecFile f = dec_fopen(out, memory ? "w+b" : "w+bx");
    if (!f) {
      if (!memory && errno == EEXIST) continue;
      break;
    }
    if (dec_fclose(f) != 0) {
      dec_remove(out);
      break;
    }
    return 0;
  }
  out[0] = 0;
  return DecErr(DECERR_TEMPFILE_CREATE);
}

DECRESULT CDecEngine::GetTempDir(char* out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  memcpy(out, tempDir_, strlen(tempDir_) + 1);
  return 0;
}

DECRESULT CDecEngine::SanitizeName(char* text) {
  if (!text) return DecErr(DECERR_INVALID_PARAMS);
  for (char* p = text; *p; ++p) {
    if (!strchr(kSafeCharacters, *p)) *p = '_';
  }
  return 0;
}

DECRESULT CDecEngine::CreateEmptyFile(const char* path) {
  if (!path) return DecErr(DECERR_INVALID_PARAMS);
  DecFile f = dec_fopen(path, "w+b");
  if (!f) return DecErr(DECERR_TEMPFILE_CREATE);
  if (dec_fclose(f) != 0) return DecErr(DECERR_TEMPFILE_CLOSE);
  return 0;
}

DECRESULT CDecEngine::GetExtensionPointer(const char* path, const char** out) {
  if (!path || !out) return DecErr(DECERR_INVALID_PARAMS);
  *out = LastDot(path);
  return *out ? 0 : DecErr(DECERR_GENERIC);
}

CDecTempFileGuard::CDecTempFileGuard(const char* path) { Arm(path); }

CDecTempFileGuard::~CDecTempFileGuard() { Remove(); }

void CDecTempFileGuard::Arm(const char* path) { CopyText(path_, sizeof path_, path ? path : ""); }

void CDecTempFileGuard::MakeIfNeverWritten() {
  if (path_[0] && DecIsMemName(path_) && dec_access(path_, F_OK) != 0) CDecEngine::CreateEmptyFile(path_);
}

int CDecTempFileGuard::Remove() {
  if (!path_[0]) return 0;
  int r = dec_remove(path_);
  path_[0] = 0;
  return r;
}

DECRESULT CPlaceholderEngine::Decompose(IDecomposerEx*, IDecContainerObjectEx*, IDecEventSink*, uint16_t* action,
                                        char* name, uint8_t* handled, uint8_t* resume) {
  if (action) *action = 0;
  if (name) name[0] = 0;
  if (handled) *handled = 0;
  if (resume) *resume = 1;
  return 0;
}

DECRESULT CPlaceholderEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  uint32_t types[kDecMaxEngineTypes];
  uint32_t n = DecEngineTypes(id_, types);
  *count = list ? n : 0;
  if (list) memcpy(list, types, n * sizeof(uint32_t));
  return 0;
}

uint32_t DecEngineTypes(uint32_t id, uint32_t* list) {
  if (id == 1 || id == 10 || !DecFindEngine(id)) return 0;
  if (id == 33) {
    static const uint32_t kText[] = {15, 23, 8, 40, 33};
    memcpy(list, kText, sizeof kText);
    return 5;
  }
  list[0] = id;
  return 1;
}
