// The check a host runs before a rebuilt container replaces the file it
// was rebuilt from: nothing replaces a file unchecked.
//
// While a walk runs, the core notes in the calling thread's action record
// what became of every member the host (or an engine below it) changed:
// a member deleted is noted as removed, a member cleaned in place or
// replaced by another file as replaced, with the SHA-256 and size of its new
// bytes and its new name when it was renamed. Containers inside the
// container whose members changed are noted the same way (replaced by their
// own rebuilt bytes), so every change has its path of members from the
// top-level file down.
//
// DecCheckRebuild then walks the original file and its rebuilt copy with
// the same decomposer (so with the engine that opened the original) one
// level at a time and compares them. A container of an engine that keeps
// the members it does not change as they were (gzip, LHA, SZDD, TAR, ZIP)
// is compared member for member: the rebuilt copy must be opened by the
// same kind of engine and hold every member that was not acted on with its
// name and bytes (compared by SHA-256), every replaced member with its new
// bytes (under its new name when renamed), and no member that was removed;
// nothing else. A container that its engine writes anew around a change
// (mail and text, TNEF, RTF, OLE2, AppleSingle and MacBinary: members
// encoded again, names taken from places or from other members, an
// object's streams leaving with it) must be opened by the same kind of
// engine and hold none of the bytes of the members acted on (bytes that an
// untouched member held too aside). In a member-for-member comparison, a
// member whose bytes cannot be read in the original (an encrypted one,
// say) is looked for by its name alone: the copy must hold a member of that
// name, whose bytes may or may not be read (a member sharing its bytes with
// one removed before it is read in the copy). Inner containers whose
// members were acted on are compared the same way, each by its own engine's
// rule, down to the members acted on. Besides the walks, the central
// directory of every ZIP compared (the top-level file and each inner ZIP
// walked again) is read by a reader of the check's own (ziprecords.h),
// not cut at the end record's count: each record not acted on, the
// members acted on known by their local header's place, must be in the
// copy with its name and bytes. The walks run under their own budget (time, bytes,
// members), so that an on-access host can give the check what is left of
// the time its walk had; a check that runs out of it fails.
//
// Use, by a host that walks `path` and gets back a rebuilt copy:
//
//   CDecActionRecord record;
//   {
//     DecBudgetScope budgetScope(&budget);       // the walk's budget
//     DecActionRecordScope recordScope(&record); // the core fills it
//     rc = decomposer->Process(object, sink, io, &action, rebuilt);
//   }
//   if (rc >= 0 && action == kDecActionReplaced) {
//     // The walk's bytes and members, and what is left of its times.
//     DecBudgetLimits limits = budget.LimitsLeft();
//     DecRebuildVerdict verdict = DecCheckRebuild(decomposer, io, path, rebuilt, record, limits);
//     if (!verdict.ok) ...;                      // keep the original;
//                                                // verdict.reason says why
//   }
//
// The record belongs to the thread that installed it and to the one
// top-level walk; DecCheckRebuild may be given a record built by hand
// (DecMemberAction) as well.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/rebuild/namecounts.h"

class IDecomposer;
class IDecIO;
class IDecContainerObjectEx;

// SHA-256 of a member's bytes.
using DecDigest = std::array<uint8_t, 32>;

// A member's place in its container: its name as the engine gave it, and
// how many members of the same name the walk met in that container before
// it (0 for the first).
struct DecMemberStep {
  std::string name;
  uint32_t occurrence = 0;
  bool operator==(const DecMemberStep& other) const {
    return occurrence == other.occurrence && name == other.name;
  }
};
// From the top-level file's member down to the member itself.
using DecMemberPath = std::vector<DecMemberStep>;

enum class DecMemberFate : uint8_t {
  kRemoved,   // left out of the rebuilt container
  kReplaced,  // the bytes below (cleaned in place, replaced, or an inner
              // container rebuilt), under newName when not empty
};

struct DecMemberAction {
  DecMemberPath path;
  DecMemberFate fate = DecMemberFate::kRemoved;
  DecDigest digest{};  // kReplaced: SHA-256 of the new bytes
  uint64_t size = 0;   // kReplaced: their count
  std::string newName;
};

// What became of the members of one top-level walk.
class CDecActionRecord {
 public:
  const std::vector<DecMemberAction>& Actions() const { return actions_; }
  // A changed member's new bytes could not be read: nothing may be checked
  // against this record (DecCheckRebuild refuses), and why.
  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  void Clear();

  // Filled by hand (hosts and tests that know what they did).
  void Add(DecMemberAction action) { actions_.push_back(std::move(action)); }

  // The core's calls, around every object it processes on the thread
  // where the record is installed: Enter when it begins, Done with the
  // object's final answer (action word and, for a replacement, the file),
  // Leave when it is over (also when an exception ends it).
  void Enter(IDecContainerObjectEx* object);
  void Done(IDecContainerObjectEx* object, uint16_t action, const char* replacement);
  void Leave();
  // An engine's call for a member of the container it walks that it leaves
  // out of the rebuilt container on its own, without handing it over (a
  // hard link to a removed member): noted as removed, in its place among
  // the members handed over.
  void NoteLeftOut(const std::string& name);
  // The table of the names of `container`'s members, while the record is
  // at it (an engine's container, during the engine's walk), for an engine
  // that keeps its members' names for its walk (DecNameCounts::Keep): it
  // lives until the container is left. Null when the record is elsewhere.
  DecNameCounts* NamesOf(IDecContainerObjectEx* container);

 private:
  struct Frame {
    DecMemberStep step;
    IDecContainerObjectEx* object = nullptr;
    // The member names met so far, made at the first (a frame's table
    // stays where it is while frames come and go above it).
    std::unique_ptr<DecNameCounts> seen;
    DecNameCounts& Seen();
  };
  std::vector<Frame> frames_;
  std::vector<DecMemberAction> actions_;
  std::string failure_;
};

// The calling thread's record, or null outside a recorded walk.
CDecActionRecord* DecCurrentActionRecord();

// Makes a record the calling thread's for its life, then puts back the one
// before.
class DecActionRecordScope {
 public:
  explicit DecActionRecordScope(CDecActionRecord* record);
  ~DecActionRecordScope();
  DecActionRecordScope(const DecActionRecordScope&) = delete;
  DecActionRecordScope& operator=(const DecActionRecordScope&) = delete;

 private:
  CDecActionRecord* previous_;
};

struct DecRebuildVerdict {
  bool ok = false;
  // Why the rebuilt copy may not replace the original, in words for the
  // log ("clean member 'b.txt' of 'inner.tar' differs in the rebuilt
  // copy"); empty when ok.
  std::string reason;
};

// Walks `original` and `rebuilt` (paths of the decomposer's file calls)
// with `decomposer` over `io` under a budget of `limits`, and compares them
// as the header says. The objects are made with the original's path as
// their name, so that both are identified alike. `passwords`, when given,
// are offered in turn for each encrypted member (a host whose walk gave
// passwords gives the same); without them an encrypted member is one whose
// bytes cannot be read, and one that was acted on fails the check.
DecRebuildVerdict DecCheckRebuild(IDecomposer* decomposer, IDecIO* io, const char* original, const char* rebuilt,
                                  const CDecActionRecord& record, const DecBudgetLimits& limits,
                                  const std::vector<std::string>* passwords = nullptr);

// SHA-256 and size of a file through the decomposer's file calls (the IO
// of the calling thread's walk); false when it cannot be read whole.
bool DecDigestFile(const char* path, DecDigest* digest, uint64_t* size);
// Lower-case hexadecimal, for logs and tests.
std::string DecDigestText(const DecDigest& digest);
