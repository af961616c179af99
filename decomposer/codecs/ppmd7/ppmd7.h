// PPMd variant H: the adaptive context model (orders 2 to 64, information
// inheritance, secondary escape estimation) in one memory pool, kept apart
// from the range decoder that drives it, so that formats with different
// range coders (RAR 2.9, 7z) share one model. Pools draw on the process-wide
// PPMd model budget (modelbudget.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decomposer/codecs/ppmd7/ppmdshared.h"

namespace DecPpmd7 {

// The range decoder the model decodes through. Every Decode normalises.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // The count within [0, scale) the next symbol falls in; a value not below
  // the scale means corrupt input.
  virtual uint32_t GetCount(uint32_t scale) = 0;
  // Consumes the subrange [start, start + size) of the scale last counted.
  virtual void Decode(uint32_t start, uint32_t size) = 0;
  // A binary decision with probability p of 2^14 for the first outcome:
  // true for the first outcome (both consumed).
  virtual bool DecodeBinary(uint32_t p) = 0;
};

class RangeDecoder7z;

class Model {
 public:
  static constexpr uint32_t kMinOrder = 2;
  static constexpr uint32_t kMaxOrder = 64;
  static constexpr uint32_t kMinSize = 2048;
  static constexpr uint32_t kMaxSize = 0xFFFFFFFFu - 12 * 3;

  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Makes the pool `size` bytes (kept when it already is). False when the
  // size is out of range, over the model budget or not allocatable; the
  // old pool is gone then.
  bool Allocate(uint32_t size);
  void Free();
  uint32_t Size() const { return size_; }
  bool Allocated() const { return pool_.Base() != nullptr; }

  // Starts a fresh model of the given order (2..64) in the pool.
  void Init(uint32_t maxOrder);
  // The next byte, or -1 for corrupt input (or the end mark of formats
  // that escape past the order -1 context).
  int DecodeSymbol(RangeSource& rc);
  // The same over 7z's range decoder, called directly (no virtual call per
  // decision).
  int DecodeSymbol(RangeDecoder7z& rc);

  // Glue takes at most this many free blocks through its scratch arrays
  // (9 bytes each); a pool split into more is glued by walking the lists,
  // with the same result. Tests lower it to compare the two.
  static constexpr size_t kGlueScratchEntries = size_t(1) << 19;
  void SetGlueScratchLimit(size_t entries) { glueScratchLimit_ = entries; }

 private:
  struct State;
  struct Context;
  struct See;

  uint8_t* At(uint32_t off) const { return base_ + off; }
  Context* Ctx(uint32_t off) const;
  State* St(uint32_t off) const;
  State* OneState(uint32_t ctx) const;
  uint32_t Ref(const void* p) const { return uint32_t(static_cast<const uint8_t*>(p) - base_); }
  bool ValidContext(uint32_t off) const;
  bool ValidStats(uint32_t off, uint32_t count) const;

  // Allocator.
  void InsertNode(uint32_t p, uint32_t index);
  uint32_t RemoveNode(uint32_t index);
  void SplitBlock(uint32_t p, uint32_t oldIndex, uint32_t newIndex);
  void Glue();
  bool GlueInOrder();
  bool GrowGlueOrder(size_t count, size_t capacity);
  void SplitIntoLists(uint32_t p, uint32_t units);
  uint32_t AllocUnitsRare(uint32_t index);
  uint32_t AllocUnits(uint32_t index);
  uint32_t AllocContext();
  uint32_t ExpandUnits(uint32_t p, uint32_t oldUnits);
  uint32_t ShrinkUnits(uint32_t p, uint32_t oldUnits, uint32_t newUnits);
  void FreeUnits(uint32_t p, uint32_t units);

  // Model.
  void Restart();
  void RestartAfterFailure();
  void Rescale();
  uint32_t CreateSuccessors(bool skip);
  void UpdateModel();
  void NextContext();
  template <class Decoder>
  int DecodeWith(Decoder& rc);

  ModelPool pool_;
  uint8_t* base_ = nullptr;
  uint32_t size_ = 0;
  uint32_t start_ = 0;  // the pool start (offset 0 stays null)
  uint32_t end_ = 0;    // the pool end
  uint32_t text_ = 0, unitsStart_ = 0, fakeUnitsStart_ = 0, loUnit_ = 0, hiUnit_ = 0;
  uint32_t glueCount_ = 0;
  uint32_t freeList_[38] = {};
  // Glue's scratch: the free blocks as the lists are walked, and in the
  // order Glue visits them, so that it works through arrays (their loads
  // fetched ahead) in place of a list whose every link is a miss. Grown as
  // needed up to a share of the pool, past which Glue walks the list.
  ZeroedBlock glueOrder_;
  size_t glueOrderEntries_ = 0;
  size_t glueScratchLimit_ = kGlueScratchEntries;

  uint32_t minContext_ = 0, maxContext_ = 0, foundState_ = 0;
  uint32_t orderFall_ = 0, initEsc_ = 0, prevSuccess_ = 0, maxOrder_ = 0, hiBitsFlag_ = 0;
  int32_t runLength_ = 0, initRunLength_ = 0;
  uint32_t numMasked_ = 0;
  // During one symbol's escapes: 0 for the symbols already ruled out,
  // 0xFF for the others (a mask on their frequencies).
  uint8_t charMask_[256] = {};
  uint16_t binSumm_[128][64] = {};
  struct SeeSlot {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;
  };
  SeeSlot see_[25][16] = {};
  SeeSlot dummySee_ = {};
};

}  // namespace DecPpmd7
