#include "decomposer/io/sdkio.h"

#include <cstdarg>
#include <cstdlib>
#include <new>

// One file call: straight to the file system while no filter is installed,
// else through a dispatcher built for this call alone (its destructor
// leaves the dispatch also when the call ends by an exception). The
// dispatcher's path is a function of its own: in line, its large frame and
// saved registers were set up on every call, also on the direct path that
// nearly every call takes (a jump to the file system and nothing more).
namespace {

template <typename Files, typename Manager, typename Direct, typename Call>
__attribute__((noinline)) auto Dispatch(Files* files, Manager* manager, Direct direct, Call call) {
  if (manager->GetFilterCount() == 0) return direct(files);
  CFileSystemDispatcher dispatcher(files, manager);
  return call(dispatcher);
}

}  // namespace

#define DEC_DEFINE_ROUTED(klass, files, ret, name, args, ...)                                    \
  ret klass::name(__VA_ARGS__) {                                                                 \
    if (Unfiltered(manager_)) return files->name args;                                           \
    return Dispatch(                                                                             \
        files, manager_, [=](auto* f) -> ret { return f->name args; },                           \
        [=](CFileSystemDispatcher& d) -> ret { return d.name args; });                           \
  }

namespace {
// The singleton is asked in line; another manager through its interface.
inline bool Unfiltered(CDecIOAccessManager* manager) { return manager->SurelyUnfiltered(); }
inline bool Unfiltered(IDecIOAccessManager*) { return false; }
}  // namespace

#define DEC_DEFINE_SDKIO(ret, name, kind, args, ...) DEC_DEFINE_ROUTED(CDecSDKIO, files_, ret, name, args, __VA_ARGS__)
DEC_FILE_CALLS(DEC_DEFINE_SDKIO)
#undef DEC_DEFINE_SDKIO

#define DEC_DEFINE_FILTERED(ret, name, kind, args, ...) \
  DEC_DEFINE_ROUTED(CFilteredIDecFiles, inner_, ret, name, args, __VA_ARGS__)
DEC_FILE_CALLS(DEC_DEFINE_FILTERED)
#undef DEC_DEFINE_FILTERED

int CDecSDKIO::Create(IDecIO** out, IDecIOAccessManager* manager) {
  if (!out) return -1;
  IDecIOAccessManager* singleton = DecGetIOAccessManager();
  if (manager && manager != singleton) manager->SetDelegate(singleton);
  CDecSDKIO* io = new (std::nothrow) CDecSDKIO();
  if (!io) {
    *out = nullptr;
    return -1;
  }
  io->manager_ = CDecIOAccessManager::GetInstance();
  *out = io;
  return 0;
}

int CDecSDKIO::Delete(IDecIO* io) {
  delete io;
  return 0;
}

IDecFiles* CDecSDKIO::SetFiles(IDecFiles* files) {
  files_ = files ? files->GetBaseFiles() : nullptr;
  return files_;
}

int CDecSDKIO::fprintf(DecFile stream, const char* format, ...) {
  if (!format || !files_) return -1;
  size_t capacity = 1024;
  char* text = static_cast<char*>(malloc(capacity));
  if (!text) return -1;
  for (int attempt = 0;; ++attempt) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, capacity, format, args);
    va_end(args);
    if (n >= 0 && size_t(n) < capacity) {
      size_t written = files_->fwrite(text, 1, size_t(n), stream);
      free(text);
      return int(written);
    }
    if (attempt >= 10) break;
    capacity = n < 0 ? capacity + 1024 : size_t(n) + 1;
    char* grown = static_cast<char*>(realloc(text, capacity));
    if (!grown) break;
    text = grown;
  }
  free(text);
  return -1;
}

int CFilteredIDecFiles::Create(IDecFiles** out) {
  if (!out) return -1;
  CDecFiles* inner = new (std::nothrow) CDecFiles();
  CFilteredIDecFiles* files = inner ? new (std::nothrow) CFilteredIDecFiles(CDecIOAccessManager::GetInstance(), inner)
                                    : nullptr;
  if (!files) {
    delete inner;
    *out = nullptr;
    return -1;
  }
  *out = files;
  return 0;
}

int CFilteredIDecFiles::Delete(IDecFiles* files) {
  delete files;
  return 0;
}

CFilteredIDecFiles::~CFilteredIDecFiles() { delete inner_; }
