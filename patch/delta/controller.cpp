/*
 * Runs one decode from three paths: the arguments are checked, the files are opened as streams,
 * the engine is set up on them and then stepped until it reports the end. Initialize has to
 * succeed before Process is called. Streams and options are kept in members, so they are still
 * there while Process runs the engine. Opening the target empties it, which is why the argument
 * checks come before any stream is opened.
 */
#include "patch/delta/controller.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "patch/delta/deltacodes.h"
#include "patch/delta/foundryloader.h"
#include "src/cx_util/debuglog.h"
#include "src/cx_util/stringconvert.h"

namespace KorDelta {

namespace {
constexpr const char* kControllerSource = "patch/delta/controller.cpp";
// A failed open: the system's error is in the log, the caller needs a
// failure code.
constexpr int32_t kE_OPEN = static_cast<int32_t>(0x80070002u);

// stat succeeds on an existing entry whether or not it can be read; a lack of permission shows up
// only when CreateFileStream opens the file.
bool FileExists(const std::string& path) {
  CX_LOG(kControllerSource, 4, "CDeltaProcessController::FileExists(%s)", path.c_str());
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
}  // namespace

int32_t utils::CreateFileStream(const wchar_t* path, cx::IStream** stream, bool readOnly) {
  // Holds the new stream until the end, so that each failing return drops it and leaves *stream as
  // it was.
  cx::CKorPtr<cx::IStream> created;
  created.Attach(libmendkit::CreateFileStreamObject());
  if (!created) {
    CX_LOG(kControllerSource, 2, "Failed file stream creation.");
    return kE_OUTOFMEMORY;
  }
  cx::CKorPtr<cx::IFileStream> file;
  if (created->QueryInterface(cx::IID_FileStream, file.out()) < 0 || !file) return kE_OUTOFMEMORY;
  int mode = readOnly ? O_RDONLY : (O_RDWR | O_CREAT | O_TRUNC);
  if (file->OpenFile(path, mode) != 0) {
    std::string narrow;
    cx::Util::WideToNarrow(path ? path : L"", narrow);
    CX_LOG(kControllerSource, 2, "Failed to open file %s", narrow.c_str());
    return kE_OPEN;
  }
  // The old reference is released only once the new file is open. The caller must therefore pass a
  // pointer that is null or holds a reference it owns.
  if (*stream) (*stream)->Release();
  *stream = created.Detach();
  return 0;
}

CDeltaProcessController::CDeltaProcessController() { cx::Util::DebugLogging::SetModuleName("microdef"); }

CDeltaProcessController::~CDeltaProcessController() = default;

int32_t CDeltaProcessController::ValidateArguments(bool encode, cx::IKeyValueCollection* options,
                                                   const wchar_t* source, const wchar_t* target,
                                                   const wchar_t* delta) {
  if (!source || !target || !delta) return kE_INVALIDARG;
  sourcePath_ = source;
  targetPath_ = target;
  deltaPath_ = delta;
  encode_ = encode;
  ready_ = true;
  // Encoding is refused before any stream is opened, so a target already on disk keeps its bytes.
  if (encode) return kE_INVALIDARG;
  std::string deltaNarrow, sourceNarrow;
  if (!cx::Util::WideToNarrow(deltaPath_, deltaNarrow) || !cx::Util::WideToNarrow(sourcePath_, sourceNarrow))
    return kE_INVALIDARG;
  if (!FileExists(deltaNarrow) || !FileExists(sourceNarrow)) return kE_INVALIDARG;
  if (options) {
    options_ = options;
  } else {
    // A caller may pass null options; the engine is still given a collection.
    options_.Attach(libmendkit::CreateKVCObject());
    if (!options_) return kE_OUTOFMEMORY;
  }
  return 0;
}

int32_t CDeltaProcessController::CreateStreams() {
  int32_t r = utils::CreateFileStream(sourcePath_.c_str(), &source_, true);
  if (r != 0) {
    CX_LOG(kControllerSource, 2, " Failed to create a source stream");
    return r;
  }
  // The last argument is readOnly. For a decode encode_ is false, so the target is opened
  // read-write and emptied, while the delta, with !encode_, is opened read-only.
  r = utils::CreateFileStream(targetPath_.c_str(), &target_, encode_);
  if (r != 0) {
    CX_LOG(kControllerSource, 2, " Failed to create a target stream");
    return r;
  }
  r = utils::CreateFileStream(deltaPath_.c_str(), &delta_, !encode_);
  if (r != 0) {
    CX_LOG(kControllerSource, 2, " Failed to create a target stream.");
    return r;
  }
  return 0;
}

// Needs the streams from CreateStreams, since the source's size is read from its stream and handed
// to the engine.
int32_t CDeltaProcessController::InitializeDeltaEngine() {
  if (!engine_) return kE_FAIL;
  uint64_t size;
  if (!source_->GetSize(size)) return kE_FAIL;
  if (encode_) return engine_->InitializeEncoding(size, options_, source_, target_, delta_);
  return engine_->InitializeDecoding(size, options_, source_, target_, delta_);
}

int32_t CDeltaProcessController::Initialize(bool encode, cx::IKeyValueCollection* options, const wchar_t* source,
                                            const wchar_t* target, const wchar_t* delta) {
  int32_t r = ValidateArguments(encode, options, source, target, delta);
  if (r != 0) {
    CX_LOG(kControllerSource, 2, "Validation failed: 0x%08x", static_cast<unsigned>(r));
    return r;
  }
  // Checked before CreateStreams, so a controller without an engine does not empty the target.
  if (!engine_) {
    CX_LOG(kControllerSource, 2, "Delta Engine is not initialized");
    return kE_FAIL;
  }
  r = CreateStreams();
  if (r != 0) {
    CX_LOG(kControllerSource, 2, "Create Streams failed: 0x%08x", static_cast<unsigned>(r));
    return r;
  }
  r = InitializeDeltaEngine();
  if (r != 0) CX_LOG(kControllerSource, 2, "Delta Engine Initialization failed: 0x%08x", static_cast<unsigned>(r));
  return r;
}

int32_t CDeltaProcessController::Step(bool& complete) {
  if (!engine_) return kE_INVALIDARG;
  // Both flags are true because source and delta are files opened whole, with no more bytes to
  // arrive later.
  int32_t r = engine_->Decode(true, true);
  if (r < 0) return r;
  // An engine that answers 0, 0, 1 is called three times: the first two answers leave `complete`
  // false, the third ends the loop, and Process returns 0.
  if (r == kS_FALSE) complete = true;
  return 0;
}

int32_t CDeltaProcessController::Process() {
  if (!ready_) return kE_INVALIDARG;
  bool complete = false;
  while (!complete) {
    int32_t r = Step(complete);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace KorDelta
