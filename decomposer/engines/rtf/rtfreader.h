// The RTF document reader of the RTF engine: finds the objects a document
// embeds ("objdata" groups, and with ExtractRTFHTML the HTML text that
// "htmltag" groups carry), names them, decodes them into files, and writes
// a rebuilt document when objects are changed, replaced or deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/datasource/dataaccessor.h"

class CDecEngine;
class IDecomposerEx;
class IDecContainerObjectEx;

namespace rtfengine {

// The object found last by FirstObject/NextObject.
struct RTFObjectInfo {
  int64_t dataStart = 0;     // first data byte (first hex digit, or the byte after "htmltag")
  int32_t dataDepth = 0;     // group depth at the data start
  int64_t namePosition = 0;  // text after "objname"; 0 when none
  bool ole = false;          // an embedded OLE1 object
  bool html = false;         // the HTML text object
  int64_t scanPosition = 0;  // where the next search goes on
  int64_t objectPosition = 0;  // right after "object"; 0 when none was seen
  int32_t objectDepth = 0;
  int64_t previousScan = 0;
  int64_t htmlGroupStart = -1;  // the '{' of the group holding "htmltag", when known
};

// What an extraction may write: the engine-wide limit and abort flag.
struct ExtractLimits {
  uint64_t maxSize = 0;  // 0: no limit
  const std::atomic<uint8_t>* abort = nullptr;
};

class RTFDocumentReader {
 public:
  // The rebuilt document's path is read only once BeginRebuild wrote it:
  // a reader made for every text file the engine is offered sets its first
  // byte alone.
  RTFDocumentReader() { rebuiltPath_[0] = 0; }
  RTFDocumentReader(const RTFDocumentReader&) = delete;
  RTFDocumentReader& operator=(const RTFDocumentReader&) = delete;
  ~RTFDocumentReader();

  // 0 (RTF), 1 (not RTF) or a result code.
  DECRESULT Open(const char* path);
  // The first eight bytes of a file open an RTF document ("{\rtf", any case).
  static bool StartsDocument(const uint8_t* head);
  void SetHtmlOption(bool on) { htmlOption_ = on; }

  // 0, or DECERR_CHILD_ACCESS when no further object is found.
  DECRESULT FirstObject(RTFObjectInfo* info);
  DECRESULT NextObject(RTFObjectInfo* info);
  DECRESULT GetObjectName(const RTFObjectInfo* info, char* buffer, uint32_t size);
  DECRESULT ExtractObject(RTFObjectInfo* info, const char* path, bool raw, const ExtractLimits& limits);

  // The rebuilt document (rtfrebuild.cpp). `action` is the call's result
  // word: a rebuild starts only while it is 0.
  DECRESULT BeginRebuild(CDecEngine* engine, IDecomposerEx* decomposer, IDecContainerObjectEx* container,
                         uint16_t action, char* pathOut);
  DECRESULT CopyOriginalTo(int64_t offset);
  DECRESULT ReplaceObject(RTFObjectInfo* info, const char* newFile);
  DECRESULT DeleteObject(RTFObjectInfo* info);
  DECRESULT FinishRebuild();
  // Removes a started rebuilt document (a failed or abandoned call).
  void DiscardRebuild();
  bool Rebuilding() const { return rebuilding_; }

  // Reading primitives, public for the tests of the hostile cases.
  enum ControlWordKind { kFailed = 0, kBin = 1, kObject = 2, kObjData = 3, kRtf = 4, kObjName = 5, kNotOle = 6,
                         kHtmlTag = 7, kOther = 8 };
  int ReadControlWord(int64_t* parameter);
  // Data bytes of the group at `depth` or deeper; buffer may be null (skip).
  uint64_t ReadData(uint8_t* buffer, uint64_t count, int32_t depth);
  int ReadDataByte(int32_t depth);
  int64_t Position() const { return position_; }
  int32_t Depth() const { return depth_; }

 private:
  bool ReadSourceByte(uint8_t* byte);
  // After the '{' of a group in object data: when it is an ignorable
  // destination ("{\*"), reads past its closing brace and answers true.
  bool SkipIgnorableGroup();
  bool ReadSourceAt(int64_t offset, uint8_t* byte);
  // Header (12), class name, the next 12 bytes: false on a short read.
  bool ReadOleHeader(int32_t depth, char* className, uint32_t classSize, uint32_t* nativeSize, uint8_t* sizes12);
  // After the class name: the topic and item names (each a length and that
  // many bytes) and the native data size. sizes12 gets the three numbers;
  // false on a short read.
  bool ReadOleSizes(int32_t depth, uint32_t* nativeSize, uint8_t* sizes12);
  DECRESULT CopyData(uint64_t count, int32_t depth, void* out, const ExtractLimits& limits, uint64_t* written);
  DECRESULT AppendHex(void* out, const uint8_t* data, uint32_t count);
  void NoteBrace(int64_t offset);

  std::unique_ptr<dataSource::DataAccessor> accessor_;
  bool rebuilding_ = false;
  int32_t depth_ = 0;
  char rebuiltPath_[4096];
  int64_t copyPosition_ = 0;
  bool htmlExtracted_ = false;
  int32_t stepBack_ = 0;
  uint64_t rawLeft_ = 0;
  bool htmlOption_ = true;
  int64_t position_ = 0;
  // Offsets of the open groups' braces while scanning, up to a bound: the
  // start of the group that holds "htmltag".
  std::vector<int64_t> braces_;
};

}  // namespace rtfengine
