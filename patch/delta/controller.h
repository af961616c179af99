// The process controller of a delta object: checks the arguments, opens the
// three files as streams and runs the engine until it completes.
#pragma once

#include <string>

#include "patch/delta/deltaengine.h"
#include "sdk/cx/include/cx_loader"

namespace KorDelta {

namespace utils {
// Opens `path` as a libfoundry file stream: read-only, or read-write,
// created when missing and emptied (a decoded target never keeps bytes of
// an older, longer file).
int32_t CreateFileStream(const wchar_t* path, cx::IStream** stream, bool readOnly);
}  // namespace utils

class CDeltaProcessController {
 public:
  CDeltaProcessController();
  virtual ~CDeltaProcessController();
  CDeltaProcessController(const CDeltaProcessController&) = delete;
  CDeltaProcessController& operator=(const CDeltaProcessController&) = delete;

  int32_t Initialize(bool encode, cx::IKeyValueCollection* options, const wchar_t* source, const wchar_t* target,
                     const wchar_t* delta);
  int32_t Process();

 protected:
  IDeltaEngine* engine_ = nullptr;

 private:
  int32_t ValidateArguments(bool encode, cx::IKeyValueCollection* options, const wchar_t* source,
                            const wchar_t* target, const wchar_t* delta);
  int32_t CreateStreams();
  int32_t InitializeDeltaEngine();
  int32_t Step(bool& complete);

  bool encode_ = true;
  bool ready_ = false;
  cx::CKorPtr<cx::IStream> source_, target_, delta_;
  std::wstring sourcePath_, targetPath_, deltaPath_;
  cx::CKorPtr<cx::IKeyValueCollection> options_;
};

template <class Engine>
class CDeltaProcessConcreteController : public CDeltaProcessController {
 public:
  CDeltaProcessConcreteController() { engine_ = &engineObject_; }
  ~CDeltaProcessConcreteController() override { engine_ = nullptr; }

 private:
  Engine engineObject_;
};

}  // namespace KorDelta
