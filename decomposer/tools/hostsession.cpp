/*
 * Runs the decomposer inside the calling process. HostIO owns the file layer and Host borrows it,
 * so the HostIO must outlive the Host's use of it. Host::Start has to succeed before a file is
 * processed; each ProcessFile then walks one file under a fresh budget and keeps the counts and
 * the record of actions, which CheckRebuild reads afterwards. The directory helpers make or merely
 * name a scratch directory and remove it at the end.
 */
#include "decomposer/tools/hostsession.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef KOR_SOURCE_DEC3_CFG
// The fallback is a relative path, so it is looked up from the working directory.
#define KOR_SOURCE_DEC3_CFG "dec3.cfg"
#endif

const char* DecSourceOptionsFile() { return KOR_SOURCE_DEC3_CFG; }

SpillDirectory::~SpillDirectory() {
  if (path_.empty()) return;
  // A name only chosen may never have been made, and someone else may have
  // made it since: only a directory of ours is removed.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put under the chosen name fails the directory
  // test and is left alone.
  if (chosen_ && (lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())) return;
  // rmdir removes only an empty directory; one that still holds files stays.
  rmdir(path_.c_str());
}

// mkdtemp creates the directory and writes the final name over the X's in templ. path_ is set only
// on success, so after a failure the destructor has nothing to remove.
bool SpillDirectory::Make(const std::string& parent, const char* name) {
  std::string templ = parent + "/" + name + "-XXXXXX";
  if (!mkdtemp(templ.data())) return false;
  path_ = templ;
  return true;
}

// Only picks a free name and creates nothing, so another process can still take it before it is
// used. On failure errno holds the reason.
bool SpillDirectory::Choose(const std::string& parent, const char* name) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  struct stat st {};
  if (stat(parent.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    // The stat succeeded and left no error of its own to report.
    errno = ENOTDIR;
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return false;
    std::string path = parent + "/" + name + "-";
    // The size less one leaves out the terminating NUL, giving 62 letters: byte 200 becomes index
    // 14, the letter O.
    for (uint8_t byte : random) path += kLetters[byte % (sizeof kLetters - 1)];
    // An existing entry means another try. Only ENOENT shows that the name is free; another error,
    // such as a directory that may not be searched, would not go away with a new name.
    if (lstat(path.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return false;
    path_ = std::move(path);
    chosen_ = true;
    return true;
  }
  errno = EEXIST;
  return false;
}

// An empty TMPDIR counts as unset; otherwise paths built on it would start at the root.
std::string TemporaryParent() {
  const char* dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A constructor returns no status, so a failed creation leaves a null pointer, and Start asks ok()
// before it uses the object.
HostIO::HostIO() {
  if (CDecSDKIO::Create(&io_, CDecIOAccessManager::GetInstance()) != 0) io_ = nullptr;
  if (CFilteredIDecFiles::Create(&files_) != 0) files_ = nullptr;
  if (io_ && files_) io_->SetFiles(files_);
}

HostIO::~HostIO() {
  if (files_) CFilteredIDecFiles::Delete(files_);
  if (io_) CDecSDKIO::Delete(io_);
}

uint32_t HostIO::MemoryFilesLeft() {
  CDecFiles* files = base();
  int32_t* cursor = nullptr;
  uint32_t n = 0;
  for (MemFileNode* node = files->FirstMemFile(&cursor); node; node = files->NextMemFile(cursor)) ++n;
  // The cursor is released once, after the loop, since each NextMemFile call needs it.
  if (cursor) files->FreeMemFileCursor(cursor);
  return n;
}

uint32_t HostIO::TempFilesLeft() {
  // Asked without making the private directory: a run that never needed
  // it has none to count, and nothing to create and remove again.
  const char* dir = base()->TempDirIfMade();
  DIR* d = dir ? opendir(dir) : nullptr;
  if (!d) return 0;
  uint32_t n = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

Host::~Host() {
  if (api_) {
    api_->DestroyDecomposer();
    CDAPI::Delete(api_);
  }
  // The toy engine goes last: the decomposer was given a pointer to it by AddEngine and must be
  // gone first.
  delete toy_;
}

// Call it once for each Host, as a second call would overwrite api_ without freeing it. After a
// failure the destructor releases whatever was already made.
bool Host::Start(HostIO& shared, const HostOptions& options, std::string* error) {
  shared_ = &shared;
  deleteOnly_ = options.deleteOnly;
  if (!shared.ok()) {
    *error = "cannot set up the decomposer IO";
    return false;
  }
  if (CDAPI::Create(&api_) != 0) {
    *error = "cannot create the API object";
    return false;
  }
  DecConfig* config = nullptr;
  int r = api_->ReadOptionsFile(options.cfg.c_str(), &config);
  if (r != 0) {
    *error = "cannot read the options file " + options.cfg + " (" + std::to_string(r) + ")";
    return false;
  }
  // When this is off, the caller's own limits on the shared files stand.
  if (options.configureFiles) {
    // Spilled memory files go to the file system's private directory.
    shared.files()->SetMemoryBudget(config->memoryBudget);
    shared.files()->SetMemFileLimit(config->memFileLimit);
  }
  r = api_->CreateDecomposer(config->header, config->engineNames, config->engineIds, config->engineCount,
                             &decomposer_);
  // From here failures go into ok instead of returning at once, so that every path reaches
  // FreeOptions below.
  bool ok = r == 0;
  if (!ok) *error = "cannot create the decomposer (" + std::to_string(r) + ")";
  ok = ok && decomposer_->SetOption(kOptExtractOLE10NativeOnly, 1) == 0;
  ok = ok && decomposer_->SetOption(kOptExtractRTFHTML, 1) == 0;
  ok = ok && decomposer_->SetTempDir("mem://") == 0;
  // The list ends at the first id of 0 or when the table is full. It is applied after the fixed
  // settings above, so the file can override those two options.
  for (uint32_t i = 0; ok && i < kDecOptionCount && config->optionIds[i] != 0; ++i) {
    if (decomposer_->SetOption(config->optionIds[i], uint32_t(config->optionValues[i])) != 0) {
      *error = "option " + std::to_string(config->optionIds[i]) + " refused";
      ok = false;
    }
  }
  api_->FreeOptions(config);
  if (!ok) {
    // The fixed settings set no message of their own. This text appears only if the caller passed
    // in an empty string.
    if (error->empty()) *error = "cannot set the decomposer's options";
    return false;
  }
  if (options.mode >= 0) decomposer_->SetOption(kOptIdentificationMode, uint32_t(options.mode));
  // Applied last, so a value here replaces both the file's and the mode set just above.
  for (const auto& [id, value] : options.options) {
    if (decomposer_->SetOption(id, value) != 0) {
      *error = "option " + std::to_string(id) + " refused";
      return false;
    }
  }
  if (options.toy) {
    toy_ = new ToyEngine();
    if (decomposer_->AddEngine(toy_) != 0) {
      *error = "cannot add the toy engine";
      return false;
    }
    toy_->SetTempDir("mem://");
  }
  if (options.maxExtract > 0) decomposer_->SetMaxExtractSize(options.maxExtract);
  // Read only now, because the budget comes from options that the steps above may have changed. A
  // negative override keeps that budget, while 0 is passed on as a value.
  limits_ = DecBudgetFromOptions(decomposer_, false);
  if (options.budgetBytes >= 0) limits_.bytes = uint64_t(options.budgetBytes);
  if (options.budgetMembers >= 0) limits_.members = uint64_t(options.budgetMembers);
  if (options.depthCeiling) static_cast<CDecomposer*>(decomposer_)->SetDepthCeiling(options.depthCeiling);
  return true;
}

DecBudgetLimits Host::LimitsFor(const char* path) const {
  DecBudgetLimits limits = limits_;
  // The bomb bound is a multiple of the file's own size.
  struct stat st {};
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    limits.fileSize = uint64_t(st.st_size);
  } else {
    limits.bombMultiple = 0;
  }
  return limits;
}

DECRESULT Host::ProcessFile(const char* path, IDecEventSink* sink, uint16_t* action, char* name) {
  IDecContainerObjectEx* object = nullptr;
  // This return comes before the record is cleared, so the record and the last counts are still
  // those of the previous file.
  if (api_->NewFileObject(path, 150, path, &object) != 0) return decomposer::DecErr(decomposer::DECERR_INVALID_PARAMS);
  // Deleting stays allowed; only changing, replacing and renaming are switched off.
  if (deleteOnly_) {
    object->SetCanModify(0);
    object->SetCanReplace(0);
    object->SetCanRename(0);
  }
  CDecWalkBudget budget(LimitsFor(path));
  DECRESULT r;
  record_.Clear();
  {
    // Both scopes end before the budget is read and destroyed, so neither outlives what it points
    // to.
    DecBudgetScope scope(&budget);
    DecActionRecordScope noting(noteActions_ ? &record_ : nullptr);
    r = decomposer_->Process(object, sink, shared_->io(), action, name);
  }
  lastLimit_ = budget.Hit();
  lastBytes_ = budget.Bytes();
  lastMembers_ = budget.Members();
  api_->DeleteFileObject(object);
  return r;
}

// Call it after ProcessFile on the same path and before the next file, since record_ holds the
// actions of the latest walk only, and only if noteActions_ was set during it.
DecRebuildVerdict Host::CheckRebuild(const char* path, const char* rebuilt,
                                     const std::vector<std::string>* passwords) {
  return DecCheckRebuild(decomposer_, shared_->io(), path, rebuilt, record_, LimitsFor(path), passwords);
}
