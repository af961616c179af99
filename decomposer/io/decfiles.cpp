// The decomposer file system: path operations, the memory-file table,
// temporary names and files, attached buffers and real-file names.
#include "decomposer/io/decfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "decomposer/io/handedfile.h"

namespace {

constexpr char kPrivateDirTemplate[] = "/tmp/kordec-XXXXXX";

CMemFile1* AsStream(DecFile stream) { return static_cast<CMemFile1*>(stream); }

bool ToWide(const char* narrow, wchar_t* out, uint32_t size) {
  if (!out || size == 0) return false;
  size_t n = mbstowcs(out, narrow, size - 1);
  if (n == size_t(-1)) return false;
  out[n < size ? n : size - 1] = 0;
  return true;
}

}  // namespace

CDecFiles::CDecFiles() = default;

CDecFiles::~CDecFiles() {
  if (privateDir_ && tempDir_) rmdir(tempDir_);  // only when nothing is left in it
  free(tempDir_);
  free(tempDirW_);
  if (table_) {
    for (uint32_t i = 0; i < kMemFileTableSize; ++i) {
      if (table_[i]) DestroyNode(table_[i]);
    }
    free(table_);
  }
  for (MemFileNode* node : spareNodes_) delete node;
  for (const SpareBuffer& spare : spareBuffers_) free(spare.buffer);
  if (companion_) companion_->Release();
}

// The largest buffer kept for the next memory file.
constexpr uint32_t kSpareBufferMax = 65536;

void CDecFiles::DestroyNode(MemFileNode* node) {
  if (!node->Attached()) ReleaseBuffer(node->buffer, node->capacity);
  LoanOver(node);
  if (node->viewFd >= 0) close(node->viewFd);
  {
    MaybeLock guard(tableLock_, locking_);
    for (MemFileNode*& spare : spareNodes_) {
      if (!spare) {
        spare = node;
        return;
      }
    }
  }
  delete node;
}

MemFileNode* CDecFiles::NewNode() {
  MemFileNode* node = nullptr;
  {
    MaybeLock guard(tableLock_, locking_);
    for (MemFileNode*& spare : spareNodes_) {
      if (spare) {
        node = spare;
        spare = nullptr;
        break;
      }
    }
  }
  if (!node) return new (std::nothrow) MemFileNode();
  // A node as new: the paths' first bytes and every other field.
  node->~MemFileNode();
  return new (node) MemFileNode();
}

// The first kept buffer that holds `size` bytes (a buffer's size is the
// capacity its file had; the block may be larger).
uint8_t* CDecFiles::TakeSpareBuffer(uint64_t size, uint32_t alignment, uint32_t* kept) {
  MaybeLock guard(budgetLock_, locking_);
  for (SpareBuffer& spare : spareBuffers_) {
    if (spare.buffer && size <= spare.size && reinterpret_cast<uintptr_t>(spare.buffer) % alignment == 0) {
      uint8_t* const buffer = spare.buffer;
      if (kept) *kept = spare.size;
      spare = SpareBuffer{};
      return buffer;
    }
  }
  return nullptr;
}

// Kept in a free place, else in place of a smaller kept one: the spares
// become the largest buffers below the cap, which the next files' sizes
// (members of one archive differ) fit most often.
void CDecFiles::ReleaseBuffer(uint8_t* buffer, uint32_t size) {
  if (!buffer) return;
  if (size <= kSpareBufferMax) {
    MaybeLock guard(budgetLock_, locking_);
    SpareBuffer* smaller = nullptr;
    for (SpareBuffer& spare : spareBuffers_) {
      if (!spare.buffer) {
        spare = SpareBuffer{buffer, size};
        return;
      }
      if (spare.size < size && (!smaller || spare.size < smaller->size)) smaller = &spare;
    }
    if (smaller) {
      uint8_t* const replaced = smaller->buffer;
      *smaller = SpareBuffer{buffer, size};
      buffer = replaced;
    }
  }
  free(buffer);
}

// --- Temporary directory and names -----------------------------------------------

const char* CDecFiles::TempDirLocked() {
  std::lock_guard<std::recursive_mutex> guard(nameLock_);
  if (!tempDir_) {
    // No directory given: a private one of ours, never a shared directory
    // nor the current one.
    char templ[sizeof kPrivateDirTemplate];
    memcpy(templ, kPrivateDirTemplate, sizeof templ);
    if (!mkdtemp(templ)) return nullptr;
    tempDir_ = strdup(templ);
    if (!tempDir_) {
      rmdir(templ);
      return nullptr;
    }
    privateDir_ = true;
  }
  return tempDir_;
}

const char* CDecFiles::GetTempDir() { return TempDirLocked(); }

const char* CDecFiles::TempDirIfMade() {
  std::lock_guard<std::recursive_mutex> guard(nameLock_);
  return tempDir_;
}

void CDecFiles::SetTempDir(const char* dir) {
  std::lock_guard<std::recursive_mutex> guard(nameLock_);
  if (privateDir_ && tempDir_) rmdir(tempDir_);
  free(tempDir_);
  tempDir_ = nullptr;
  privateDir_ = false;
  wideDir_ = false;
  makeDir_ = false;
  if (dir && *dir) {
    size_t n = strlen(dir);
    tempDir_ = static_cast<char*>(calloc(n + 2, 1));
    if (tempDir_) memcpy(tempDir_, dir, n);
  }
}

void CDecFiles::SetTempDirW(const wchar_t* dir) {
  std::lock_guard<std::recursive_mutex> guard(nameLock_);
  free(tempDirW_);
  const wchar_t* source = dir && *dir ? dir : L"/tmp";
  size_t n = wcslen(source);
  size_t room = n + 2 > kDecPathSize ? n + 2 : kDecPathSize;
  tempDirW_ = static_cast<wchar_t*>(calloc(room, sizeof(wchar_t)));
  if (tempDirW_) wmemcpy(tempDirW_, source, n);
  wideDir_ = true;
}

void CDecFiles::SetTempNameCounterForTest(uint32_t value) {
  std::lock_guard<std::recursive_mutex> guard(nameLock_);
  counter_ = value & 0x0FFFFFFF;
}

bool CDecFiles::NextTempName(char* out, uint32_t size, bool withDirectory) {
  std::lock_guard<std::recursive_mutex> guard(nameLock_);
  const char* dir = "";
  const char* separator = "";
  if (withDirectory) {
    dir = TempDirLocked();
    if (!dir) return false;
    size_t n = strlen(dir);
    const char* last = strrchr(dir, '/');
    if (!last) last = strrchr(dir, '\\');
    if (n != 0 && !(last && last[1] == 0)) separator = "/";
  }
  if (!out || size < strlen(dir) + strlen(separator) + 9) return false;
  snprintf(out, size, "%s%s%08X", dir, separator, counter_);
  counter_ = counter_ >= 0x0FFFFFFF ? 0 : counter_ + 1;
  return true;
}

int CDecFiles::CreateTempFd(char* out, uint32_t size) {
  if (!MakeNamedTempDir()) return -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!NextTempName(out, size, true)) return -1;
    // Exclusive and without following a link: a name planted in advance
    // is skipped, never opened.
    DecNoteDiskFileMade();
    int fd = open(out, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void CDecFiles::SetTempDirToMake(const char* dir) {
  std::lock_guard<std::recursive_mutex> guard(nameLock_);
  SetTempDir(dir);
  makeDir_ = tempDir_ != nullptr;
}

bool CDecFiles::MakeNamedTempDir() {
  std::lock_guard<std::recursive_mutex> guard(nameLock_);
  if (!makeDir_) return true;
  // Only a directory this call makes is ours: a name someone else made
  // since it was chosen is refused (EEXIST), never written into.
  if (mkdir(tempDir_, 0700) != 0) return false;
  makeDir_ = false;
  return true;
}

bool CDecFiles::CreateTempFile(char* out, uint32_t size) {
  int fd = CreateTempFd(out, size);
  if (fd < 0) return false;
  return close(fd) == 0;
}

bool CDecFiles::CreateTempFileW(wchar_t* out, uint32_t size) {
  if (!out || size == 0) return false;
  char narrow[kDecPathSize];
  if (!CreateTempFile(narrow, size < kDecPathSize ? size : kDecPathSize)) return false;
  return ToWide(narrow, out, size);
}

bool CDecFiles::SpillDirectoryIsSafe() {
  const char* dir = GetTempDir();
  if (!dir) return false;
  struct stat st;
  if (lstat(dir, &st) != 0) return errno == ENOENT;  // made 0700 by the spill
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// --- Memory-file table -------------------------------------------------------------

bool CDecFiles::EnsureTable() {
  if (tableReady_.load(std::memory_order_acquire)) return true;
  std::lock_guard<decomposer::CDecRecursiveLock> guard(tableLock_);
  if (tableReady_.load()) return true;
  table_ = static_cast<MemFileNode**>(calloc(kMemFileTableSize, sizeof(MemFileNode*)));
  if (!table_) return false;
  tableReady_.store(true, std::memory_order_release);
  return true;
}

MemFileNode* CDecFiles::FindMemFile(const char* name) {
  if (!name || !tableReady_.load(std::memory_order_acquire)) return nullptr;
  MaybeLock guard(tableLock_, locking_);
  // The file found last is asked for again several times a member (its
  // size, its open, its removal). It is the scan's answer for its name for
  // as long as no file is made, renamed or removed: each of those forgets
  // it.
  if (lastFound_ && strcmp(lastFound_->name, name) == 0) return lastFound_;
  // Past the last file in use only empty slots are left: the scan ends at
  // the first of them once the free-slot hint is set.
  uint32_t seen = 0;
  for (uint32_t i = 0; i < kMemFileTableSize; ++i) {
    MemFileNode* node = table_[i];
    if (!node) {
      if (freeHint_ == 0) freeHint_ = int32_t(i);
      if (seen == used_) break;
      continue;
    }
    if (strcmp(node->name, name) == 0) {
      lastFound_ = node;
      return node;
    }
    ++seen;
  }
  return nullptr;
}

MemFileNode* CDecFiles::CreateMemFileNode(const char* name) {
  if (!name || !tableReady_.load(std::memory_order_acquire)) return nullptr;
  size_t length = strlen(name);
  if (length == 0 || length > kDecPathSize - 1) return nullptr;
  return CreateMeasuredNode(name, length);
}

MemFileNode* CDecFiles::CreateMeasuredNode(const char* name, size_t length) {
  MaybeLock guard(tableLock_, locking_);
  int32_t slot = -1;
  if (freeHint_ != 0 && !table_[freeHint_]) slot = freeHint_;
  freeHint_ = 0;
  for (uint32_t i = 0; slot < 0 && i < kMemFileTableSize; ++i)
    if (!table_[i]) slot = int32_t(i);
  if (slot < 0) return nullptr;
  MemFileNode* node = NewNode();
  if (!node) return nullptr;
  memcpy(node->name, name, length + 1);
  node->tableIndex = slot;
  table_[slot] = node;
  ++used_;
  lastFound_ = nullptr;
  return node;
}

MemFileNode* CDecFiles::FirstMemFile(int32_t** cursor) {
  if (!cursor || !tableReady_.load()) return nullptr;
  *cursor = new (std::nothrow) int32_t(0);
  if (!*cursor) return nullptr;
  return NextMemFile(*cursor);
}

MemFileNode* CDecFiles::NextMemFile(int32_t* cursor) {
  if (!cursor || !tableReady_.load() || *cursor < 0 || *cursor > int32_t(kMemFileTableSize - 1)) return nullptr;
  MaybeLock guard(tableLock_, locking_);
  for (int32_t i = *cursor; i < int32_t(kMemFileTableSize); ++i) {
    if (table_[i]) {
      *cursor = i + 1;
      return table_[i];
    }
  }
  *cursor = kMemFileTableSize;
  return nullptr;
}

void CDecFiles::FreeMemFileCursor(int32_t* cursor) { delete cursor; }

// --- Path operations ---------------------------------------------------------------

int CDecFiles::access(const char* path, int mode) {
  if (!path || (mode != 0 && mode != 2 && mode != 4 && mode != 6)) return -1;
  if (!DecIsMemName(path)) return ::access(path, mode);
  MemFileNode* node = FindMemFile(path);
  if (!node) {
    errno = ENOENT;
    return -1;
  }
  if (node->Spilled()) return ::access(node->tempPath, mode);
  if ((mode == 2 || mode == 6) && (node->attributes & 1)) return -1;
  return 0;
}

int CDecFiles::chmod(const char* path, int mode) {
  if (!path) {
    errno = ENOENT;
    return -1;
  }
  if (!DecIsMemName(path)) return ::chmod(path, mode_t(mode));
  MemFileNode* node = FindMemFile(path);
  if (!node) {
    errno = ENOENT;
    return -1;
  }
  // A view's permissions are a file's: it becomes one first.
  if (node->Viewed() && !SpillToTempFile(nullptr, node)) return -1;
  if (node->Spilled()) return ::chmod(node->tempPath, mode_t(mode));
  if (mode & 0x80)
    node->attributes &= ~1u;
  else if (mode & 0x100)
    node->attributes |= 1u;
  return 0;
}

int CDecFiles::stat64(const char* path, struct stat64* record) {
  if (!path || !record) {
    errno = ENOENT;
    return -1;
  }
  if (!DecIsMemName(path)) return DecHandedFile(path, nullptr, record) ? 0 : ::stat64(path, record);
  MemFileNode* node = FindMemFile(path);
  if (!node) {
    errno = ENOENT;
    return -1;
  }
  return StatNode(node, record);
}

namespace {

// The size of a memory file not spilled: a view's, or its own bytes'.
off64_t InMemorySize(const MemFileNode* node) {
  return node->Viewed() ? off64_t(node->viewSize) : off64_t(node->size);
}

}  // namespace

int CDecFiles::MemFileSize(const char* name, int64_t* size) {
  MemFileNode* node = FindMemFile(name);
  if (!node) {
    errno = ENOENT;
    return -1;
  }
  if (node->Spilled()) {
    struct stat64 record;
    if (StatNode(node, &record) != 0) return -1;
    *size = record.st_size;
    return 0;
  }
  *size = InMemorySize(node);
  return 0;
}

int CDecFiles::StatNode(MemFileNode* node, struct stat64* record) {
  if (node->Spilled()) {
    DecFlushNodeStreams(node);
    return ::stat64(node->tempPath, record);
  }
  memset(record, 0, sizeof *record);
  record->st_mode = 33152;
  record->st_nlink = 1;
  record->st_size = InMemorySize(node);
  record->st_atime = node->accessed;
  record->st_mtime = node->modified;
  record->st_ctime = node->created;
  return 0;
}

int CDecFiles::fstat64(DecFile stream, struct stat64* record) {
  if (!stream || !record) {
    errno = ENOENT;
    return -1;
  }
  CMemFile1* s = AsStream(stream);
  if (s->handedStatus) {
    *record = *s->handedStatus;
    return 0;
  }
  if (s->file) return ::fstat64(fileno(s->file), record);
  if (!s->node) {
    errno = ENOENT;
    return -1;
  }
  // The stream's own file, without a copy of its name and a search of the
  // table for it (every object opened for reading is measured).
  return StatNode(s->node, record);
}

int CDecFiles::utime(const char* path, const struct utimbuf* times) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  if (!DecIsMemName(path)) return ::utime(path, times);
  MemFileNode* node = FindMemFile(path);
  if (!node) {
    errno = ENOENT;
    return -1;
  }
  int result = node->Spilled() ? ::utime(node->tempPath, times) : 0;
  if (times) {
    node->accessed = times->actime;
    node->modified = times->modtime;
  } else {
    node->accessed = node->modified = time(nullptr);
  }
  return result;
}

int CDecFiles::futime(DecFile stream, const struct utimbuf* times) {
  CMemFile1* s = AsStream(stream);
  if (!s || s->file || !s->node || s->node->Spilled() || s->node->Viewed()) {
    errno = ENOENT;
    return -1;
  }
  char name[kDecPathSize];
  memcpy(name, s->node->name, strnlen(s->node->name, sizeof name - 1) + 1);
  name[sizeof name - 1] = 0;
  return utime(name, times);
}

int CDecFiles::rename(const char* from, const char* to) {
  if (!from || !to) return -1;
  if (!DecIsMemName(from)) return ::rename(from, to);
  size_t n = strlen(to);
  if (n == 0 || n > kDecPathSize - 1) return -1;
  MemFileNode* node = FindMemFile(from);
  if (!node) {
    errno = ENOENT;
    return -1;
  }
  // A memory file already under the new name is replaced, as rename(2)
  // replaces its target: kept, two files would answer to one name and the
  // one in the lower table slot would be read. An open one is refused
  // (EBUSY) and the file renamed keeps its name.
  if (DecIsMemName(to)) {
    MemFileNode* target = FindMemFile(to);
    if (target && target != node && remove(to) != 0) return -1;
  }
  {
    MaybeLock guard(tableLock_, locking_);
    memset(node->name, 0, sizeof node->name);
    memcpy(node->name, to, n);
    lastFound_ = nullptr;
  }
  return 0;
}

int CDecFiles::remove(const char* path) {
  if (!path) return -1;
  if (!DecIsMemName(path)) return ::remove(path);
  MemFileNode* node = FindMemFile(path);
  if (!node) {
    errno = ENOENT;
    return -1;
  }
  // An open file is refused before anything is touched: its streams keep
  // reading the content, on disk or in memory.
  if (node->openCount > 0) {
    errno = EBUSY;
    return -1;
  }
  if (node->Spilled() && ::unlink(node->tempPath) != 0) return -1;
  if (!node->Attached() && node->buffer) ShrinkBudget(node->capacity);
  {
    MaybeLock guard(tableLock_, locking_);
    table_[node->tableIndex] = nullptr;
    --used_;
    freeHint_ = node->tableIndex;
    lastFound_ = nullptr;
  }
  DestroyNode(node);
  return 0;
}

// --- Services ------------------------------------------------------------------------------

bool CDecFiles::AttachBuffer(char* name, uint32_t nameSize, void* data, uint32_t size) {
  if (!name || nameSize == 0 || !data || size == 0 || nameSize < 25) return false;
  char digits[16];
  if (!NextTempName(digits, sizeof digits, false)) return false;
  snprintf(name, nameSize, "%s%s", "mem://", digits);
  MemFileNode* node = CreateMemFileNode(name);
  if (!node) return false;
  node->state |= kMemStateAttached;
  node->buffer = static_cast<uint8_t*>(data);
  node->size = node->capacity = size;
  node->created = node->accessed = node->modified = time(nullptr);
  return true;
}

bool CDecFiles::AttachBufferChecked(char* name, uint32_t nameSize, void* data, uint32_t size) {
  if (!name || nameSize == 0 || !data || size == 0) return false;
  if (!EnsureTable()) {
    errno = ENOMEM;
    return false;
  }
  return AttachBuffer(name, nameSize, data, size);
}

bool CDecFiles::GetRealFileName(const char* path, char* out, uint32_t size) {
  if (!out || size == 0) return false;
  DecFile stream = fopen(path, "rb");
  if (!stream) return false;
  CMemFile1* s = AsStream(stream);
  bool ok;
  const char* answer;
  if (s->file) {
    answer = s->node ? s->node->tempPath : path;
    ok = true;
  } else {
    ok = SpillToTempFile(s, s->node);
    answer = s->node->tempPath;
  }
  snprintf(out, size, "%s", answer);
  bool closed = fclose(stream) == 0;
  return ok && closed;
}

bool CDecFiles::GetRealFileNameW(const char* path, wchar_t* out, uint32_t size) {
  char narrow[kDecPathSize];
  if (!GetRealFileName(path, narrow, sizeof narrow)) return false;
  return ToWide(narrow, out, size);
}
