// PPMd variant I, revision 1 (ZIP method 98): the context model with its
// three ways of going on when its memory is full (restart, cut off the
// oldest contexts, freeze) and its carry-less range decoder. It shares the
// unit allocator's classes, its constant tables and the model budget with
// variant H (ppmdshared.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decomposer/codecs/ppmd7/ppmdshared.h"

namespace DecPpmd7 {

// Where the range decoder takes its bytes from, a piece at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next piece of input; false when there is none.
  virtual bool NextPiece(const uint8_t** data, size_t* size) = 0;
};

class ModelI {
 public:
  enum RestoreMethod : uint32_t { kRestart = 0, kCutOff = 1, kFreeze = 2 };
  static constexpr uint32_t kMinOrder = 2;
  static constexpr uint32_t kMaxOrder = 64;
  static constexpr uint32_t kMinSize = 2048;
  static constexpr uint32_t kMaxSize = 0xFFFFFFFFu - 64;
  // DecodeSymbol's answers besides a byte.
  static constexpr int kEndMark = -1;  // escape past the order -1 context
  static constexpr int kCorrupt = -2;  // a count outside its scale, or a broken model

  ModelI() = default;
  ModelI(const ModelI&) = delete;
  ModelI& operator=(const ModelI&) = delete;

  // Makes the memory block `size` bytes (kept when it already is). False
  // when out of range, over the model budget or not allocatable.
  bool Allocate(uint32_t size);
  void Free();
  bool Allocated() const { return base_ != nullptr; }

  // A fresh model of the order (2..64) and restoration method (above 2:
  // frozen from the start).
  void Init(uint32_t maxOrder, uint32_t restoreMethod);
  // Starts the range decoder on its first four bytes.
  void StartDecoder(ByteSource* in);
  int DecodeSymbol();
  // The decoder has asked for bytes past the end of its input.
  bool Overrun() const { return overrun_; }

 private:
  struct State;
  struct Context;
  struct Node;
  struct See {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;
  };

  uint32_t Ref(const void* p) const { return uint32_t(static_cast<const uint8_t*>(p) - base_); }
  Context* Ctx(uint32_t ref) const { return reinterpret_cast<Context*>(base_ + ref); }
  State* Stats(const Context* c) const;
  static State* OneState(Context* c);
  bool InUnits(uint32_t ref) const { return ref >= unitsStart_ && ref <= end_ - kUnitSize; }
  bool ValidContext(uint32_t ref) const { return ref > text_ && ref >= alignOffset_ && ref <= end_ - kUnitSize; }
  bool ValidStats(const Context* c) const;

  // Sub-allocator.
  void InsertNode(uint32_t node, uint32_t index);
  uint32_t RemoveNode(uint32_t index);
  void SplitBlock(uint32_t ptr, uint32_t oldIndex, uint32_t newIndex);
  void GlueFreeBlocks();
  uint32_t AllocUnitsRare(uint32_t index);
  uint32_t AllocUnits(uint32_t index);
  uint32_t ShrinkUnits(uint32_t old, uint32_t oldUnits, uint32_t newUnits);
  void FreeUnits(uint32_t ptr, uint32_t units);
  void SpecialFreeUnit(uint32_t ptr);
  uint32_t MoveUnitsUp(uint32_t old, uint32_t units);
  void ExpandTextArea();
  uint32_t UsedMemory() const;

  // Model.
  void RestartModel();
  void Refresh(Context* c, uint32_t oldUnits, uint32_t scale);
  uint32_t CutOff(Context* c, uint32_t order);
  uint32_t RemoveBinContexts(Context* c, uint32_t order);
  void RestoreModel(Context* c1, uint32_t fSuccessor);
  Context* CreateSuccessors(bool skip, State* s1, Context* c);
  Context* ReduceOrder(State* s1, Context* c);
  void UpdateModel();
  void Rescale();
  void NextContext();
  void Update1();
  void Update1First();
  void Update2();
  void UpdateBin();
  See* MakeEscFreq(uint32_t numMasked, uint32_t* escFreq);
  void PrefetchStats(const Context* c) const;

  // Range decoder.
  uint32_t ReadByte();
  void Normalize();
  uint32_t Threshold(uint32_t total);
  void Decode(uint32_t start, uint32_t size);

  ModelPool pool_;
  uint8_t* base_ = nullptr;
  uint32_t size_ = 0;
  uint32_t alignOffset_ = 0;
  uint32_t end_ = 0;  // alignOffset_ + size_

  Context* minContext_ = nullptr;
  Context* maxContext_ = nullptr;
  State* foundState_ = nullptr;
  uint32_t orderFall_ = 0, initEsc_ = 0, prevSuccess_ = 0, maxOrder_ = 0, restoreMethod_ = 0;
  int32_t runLength_ = 0, initRunLength_ = 0;
  uint32_t glueCount_ = 0;
  uint32_t loUnit_ = 0, hiUnit_ = 0, text_ = 0, unitsStart_ = 0;
  uint32_t freeList_[kUnitClasses] = {};
  uint32_t stamps_[kUnitClasses] = {};
  See dummySee_ = {};
  See see_[24][32] = {};
  uint16_t binSumm_[25][64] = {};
  bool broken_ = false;
  // While one symbol escapes down its contexts: 0 for the symbols already
  // ruled out, 0xFF for the others (a mask on their frequencies).
  uint8_t charMask_[256] = {};

  uint32_t range_ = 0, code_ = 0, low_ = 0;  // code_ is held relative to low_
  ByteSource* in_ = nullptr;
  const uint8_t* cur_ = nullptr;
  const uint8_t* lim_ = nullptr;
  bool overrun_ = false;
};

}  // namespace DecPpmd7
