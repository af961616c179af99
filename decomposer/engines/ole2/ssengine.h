// The OLE2 engine (engine id 18): every stream of a compound file (Word,
// Excel and PowerPoint 97-2003 documents, embedded-object storages) as a
// child, the extraction chosen by the stream's name: size-prefixed zlib
// streams inflated, OLE1 native packages and the files of Word's "Data"
// pictures taken out, encrypted documents reported as such. With option
// 1038 the embedded objects come first, and the container is rebuilt when
// the host changes, replaces or deletes one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/ole2/cfb/cfb.h"
#include "decomposer/io/decpread.h"

class CSSWorker;

class CSSEngine : public CDecSkeletonEngine {
 public:
  CSSEngine();
  static DecEngineGlobals& SharedGlobals();

 protected:
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
  // Writes the rebuilt container when a change is pending.
  DECRESULT CloseContainer(Context& ctx, DECRESULT result) override;

 private:
  friend class CSSWorker;
};

// The host operations of the compound-file library over a decomposer file.
class SSDecHost : public KorCfb::SSHost {
 public:
  explicit SSDecHost(DecFile file) : file_(file) {}
  // Reads at offsets through a buffered reader of the host's own where the
  // file allows it (a read-only file on disk that nothing watches): the
  // library jumps between the sectors of every stream and of the FAT, and
  // each jump through the stream would cost a seek. Elsewhere, and once
  // something starts to watch the calls, the stream's calls as usual.
  void UsePositionalReads() { reader_.Attach(file_); }
  int Seek(int64_t offset, int whence, uint64_t* newPosition) override;
  int Read(void* buffer, uint32_t count, uint32_t* got) override;
  int Write(const void* buffer, uint32_t count, uint32_t* put) override;
  int ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* got) override;

 private:
  DecFile file_;
  DecPositionalReader reader_;
};

// UTF-16 units to text in the process's locale, one unit at a time; a unit
// that does not convert becomes the replacement's first two bytes (or '_')
// and sets lossy. The length written, 0 when the whole text does not fit
// in capacity (terminator included).
size_t WideNameToText(const uint16_t* text, size_t count, char* out, size_t capacity, const char* replacement,
                      bool* lossy);
