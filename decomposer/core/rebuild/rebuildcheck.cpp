#include "decomposer/core/rebuild/rebuildcheck.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/eventsink.h"
#include "decomposer/core/rebuild/ziprecords.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

thread_local CDecActionRecord* t_record = nullptr;

// Asked for every object a walk enters: the buffer is not cleared first
// (GetName ends what it writes with a zero byte, or writes an empty name).
std::string ObjectName(IDecContainerObjectEx* object) {
  char name[kDecNameSize];
  name[0] = 0;
  name[sizeof name - 1] = 0;
  uint32_t size = sizeof name;
  if (object->GetName(name, &size, nullptr) < 0) return std::string();
  return std::string(name, strnlen(name, sizeof name));
}

std::string ObjectDataFile(IDecContainerObjectEx* object) {
  char path[kDecNameSize] = {};
  uint32_t size = sizeof path;
  if (object->GetDataFile(path, &size) < 0) return std::string();
  return std::string(path, strnlen(path, sizeof path));
}

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

// --- The record --------------------------------------------------------------

void CDecActionRecord::Clear() {
  frames_.clear();
  actions_.clear();
  failure_.clear();
}

DecNameCounts& CDecActionRecord::Frame::Seen() {
  if (!seen) seen = std::make_unique<DecNameCounts>();
  return *seen;
}

void CDecActionRecord::Enter(IDecContainerObjectEx* object) {
  Frame frame;
  frame.object = object;
  if (!frames_.empty()) {
    frame.step.name = ObjectName(object);
    frame.step.occurrence = frames_.back().Seen().Next(frame.step.name);
  }
  frames_.push_back(std::move(frame));
}

DecNameCounts* CDecActionRecord::NamesOf(IDecContainerObjectEx* container) {
  if (frames_.empty() || !container || frames_.back().object != container) return nullptr;
  return &frames_.back().Seen();
}

void CDecActionRecord::Done(IDecContainerObjectEx* object, uint16_t action, const char* replacement) {
  // The top-level file's own answer is the rebuild itself.
  if (frames_.size() < 2 || action == kDecActionNone) return;
  DecMemberAction noted;
  for (size_t i = 1; i < frames_.size(); ++i) noted.path.push_back(frames_[i].step);
  if (action == kDecActionDelete) {
    noted.fate = DecMemberFate::kRemoved;
  } else if (action == kDecActionChanged || action == kDecActionReplaced) {
    noted.fate = DecMemberFate::kReplaced;
    // Changed in place: the object's own data file holds the new bytes.
    const std::string file = action == kDecActionReplaced && replacement && replacement[0]
                                 ? std::string(replacement)
                                 : ObjectDataFile(object);
    if (!DecDigestFile(file.c_str(), &noted.digest, &noted.size) && failure_.empty()) {
      failure_ = "the new bytes of member " + Quoted(noted.path.back().name) + " could not be read";
    }
    char* rename = nullptr;
    if (object->GetRenameNamePointer(&rename) >= 0 && rename && rename[0]) noted.newName = rename;
  } else {
    if (failure_.empty()) failure_ = "member " + Quoted(noted.path.back().name) + " had an unknown answer";
    return;
  }
  actions_.push_back(std::move(noted));
}

void CDecActionRecord::NoteLeftOut(const std::string& name) {
  if (frames_.empty()) return;
  DecMemberAction noted;
  for (size_t i = 1; i < frames_.size(); ++i) noted.path.push_back(frames_[i].step);
  noted.path.push_back(DecMemberStep{name, frames_.back().Seen().Next(name)});
  noted.fate = DecMemberFate::kRemoved;
  actions_.push_back(std::move(noted));
}

void CDecActionRecord::Leave() {
  if (!frames_.empty()) frames_.pop_back();
}

CDecActionRecord* DecCurrentActionRecord() { return t_record; }

DecActionRecordScope::DecActionRecordScope(CDecActionRecord* record) : previous_(t_record) { t_record = record; }

DecActionRecordScope::~DecActionRecordScope() { t_record = previous_; }

// --- Digests --------------------------------------------------------------------

bool DecDigestFile(const char* path, DecDigest* digest, uint64_t* size) {
  *size = 0;
  digest->fill(0);
  if (!path || !path[0]) return false;
  DecFile in = dec_fopen(path, "rb");
  if (!in) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  std::unique_ptr<uint8_t[]> block(ok ? new (std::nothrow) uint8_t[1 << 16] : nullptr);
  ok = ok && block;
  while (ok) {
    const size_t n = dec_fread(block.get(), 1, 1 << 16, in);
    if (n == 0) break;
    ok = EVP_DigestUpdate(context.get(), block.get(), n) == 1;
    *size += n;
  }
  ok = ok && !dec_ferror(in);
  if (dec_fclose(in) != 0) ok = false;
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest->data(), &length) == 1 && length == digest->size();
  return ok;
}

std::string DecDigestText(const DecDigest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// --- The check --------------------------------------------------------------------

namespace {

// The ZIP engine's container type: its directory is read again apart.
constexpr uint32_t kZipType = 24;

// The record as a tree: one node per member acted on or holding one.
struct ActionNode {
  DecMemberStep step;
  const DecMemberAction* own = nullptr;
  std::vector<std::unique_ptr<ActionNode>> children;

  ActionNode* Child(const DecMemberStep& s) const {
    for (const auto& c : children) {
      if (c->step == s) return c.get();
    }
    return nullptr;
  }
  const std::string& NewName() const { return own && !own->newName.empty() ? own->newName : step.name; }
  // A replaced container whose own members were acted on: walked again.
  bool Descends() const { return own && own->fate == DecMemberFate::kReplaced && !children.empty(); }
};

// Two answers for one member: the record is not consistent.
bool BuildTree(const std::vector<DecMemberAction>& actions, ActionNode* root, std::string* why) {
  for (const DecMemberAction& a : actions) {
    if (a.path.empty()) continue;
    ActionNode* node = root;
    for (const DecMemberStep& s : a.path) {
      ActionNode* next = node->Child(s);
      if (!next) {
        node->children.push_back(std::make_unique<ActionNode>());
        next = node->children.back().get();
        next->step = s;
      }
      node = next;
    }
    if (node->own) {
      *why = "member " + Quoted(a.path.back().name) + " was answered twice";
      return false;
    }
    node->own = &a;
  }
  return true;
}

// One object of a check walk: a member with its bytes' digest or the
// failure that kept them from the walk, and, for the top-level file and
// the containers walked again, what the walk found in it.
struct WalkNode {
  std::string name;
  uint32_t occurrence = 0;
  bool failed = false;  // the member's bytes could not be had
  DecDigest digest{};
  uint64_t size = 0;
  const ActionNode* action = nullptr;  // the record's node it answers to
  bool descended = false;
  bool opened = false;  // an engine walked it as a container
  uint32_t containerType = 0;
  bool notHandled = false;
  DECRESULT result = 0;  // the first failure of its walk
  std::vector<std::unique_ptr<WalkNode>> members;
  DecNameCounts seen;
  // An inner ZIP walked again: its central records read by the check's
  // own reader while its bytes are at hand (zipDirectory: one was found).
  bool zipDirectory = false;
  std::vector<DecZipRecord> zipRecords;
};

// The sink of a check walk. It acts on nothing: every member is taken and
// digested; only the top-level file and the members the record leads into
// are opened in turn.
class CheckSink : public CDecEventSink {
 public:
  CheckSink(const ActionNode* actions, bool rebuilt, const std::vector<std::string>* passwords)
      : actions_(actions), rebuilt_(rebuilt), passwords_(passwords) {}

  WalkNode& Root() { return root_; }
  // The walk's own result, when it failed.
  void Finish(DECRESULT rc) {
    if (rc < 0) Note(&root_, rc);
  }

  DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) override {
    CDecEventSink::OnObjectBegin(object, action, name, process);
    if (stack_.empty()) {
      root_.name = ObjectName(object);
      root_.action = actions_;
      root_.descended = true;
      stack_.push_back({object, &root_});
      return 0;
    }
    WalkNode* parent = stack_.back().node;
    parent->members.push_back(std::make_unique<WalkNode>());
    WalkNode* node = parent->members.back().get();
    node->name = ObjectName(object);
    node->occurrence = parent->seen.Next(node->name);
    node->failed = !DecDigestFile(ObjectDataFile(object).c_str(), &node->digest, &node->size);
    node->descended = !node->failed && Descend(parent, node);
    *process = node->descended ? 1 : 0;
    stack_.push_back({object, node});
    return 0;
  }
  DECRESULT OnObjectEnd(IDecContainerObjectEx* object, DECRESULT result) override {
    if (!stack_.empty() && stack_.back().object == object) {
      if (result < 0) Note(stack_.back().node, result);
      stack_.pop_back();
    }
    return result;
  }
  DECRESULT OnObjectNotHandled(IDecContainerObjectEx* object, uint16_t* action, char* name) override {
    CDecEventSink::OnObjectNotHandled(object, action, name);
    if (WalkNode* node = NodeOf(object)) node->notHandled = true;
    return 0;
  }
  DECRESULT OnContainerBegin(IDecContainerObjectEx* object, uint8_t* extract) override {
    *extract = 1;
    if (WalkNode* node = NodeOf(object)) {
      node->opened = true;
      object->GetContainerType(&node->containerType);
      // The top-level file is read again from its path after the walks.
      if (node != &root_ && node->descended && node->containerType == kZipType)
        node->zipDirectory = DecReadZipRecords(ObjectDataFile(object).c_str(), &node->zipRecords);
    }
    return 0;
  }
  DECRESULT OnChildError(IDecContainerObjectEx* parent, DECRESULT error, const char*name, uint8_t* flag) override {
    return ChildFailed(parent, error, name, flag);
  }
  DECRESULT OnChildErrorEx(IDecContainerObjectEx* parent, DECRESULT error, const char* name, uint32_t,
                           uint8_t* flag) override {
    return ChildFailed(parent, error, name, flag);
  }
  // Each member that is announced gets the passwords from the first.
  DECRESULT OnChildFound(IDecContainerObjectEx* parent, uint32_t type, const char* name, uint32_t charset,
                         uint8_t* extract) override {
    nextPassword_ = 0;
    return CDecEventSink::OnChildFound(parent, type, name, charset, extract);
  }
  DECRESULT OnChildFoundEx(IDecContainerObjectEx* parent, uint32_t type, const char* name, uint32_t nameType,
                           uint32_t charset, uint8_t* extract) override {
    nextPassword_ = 0;
    return CDecEventSink::OnChildFoundEx(parent, type, name, nameType, charset, extract);
  }
  DECRESULT OnPasswordNeeded(IDecContainerObjectEx* object, char* password, uint32_t size, uint32_t* value,
                             uint8_t* given, uint32_t* value2) override {
    if (passwords_ && nextPassword_ < passwords_->size() && password && size > 0) {
      snprintf(password, size, "%s", (*passwords_)[nextPassword_++].c_str());
      if (given) *given = 1;
      return 0;
    }
    return CDecEventSink::OnPasswordNeeded(object, password, size, value, given, value2);
  }
  // As a host that lets the walk go on: the engine's failure is noted (the
  // other walk must fail alike), and it answers nothing.
  DECRESULT OnEngineError(IDecContainerObjectEx* object, DECRESULT error, uint16_t* action, char* name) override {
    CDecEventSink::OnEngineError(object, error, action, name);
    if (WalkNode* node = NodeOf(object)) Note(node, error);
    return 0;
  }

 private:
  struct Open {
    IDecContainerObjectEx* object;
    WalkNode* node;
  };

  WalkNode* NodeOf(IDecContainerObjectEx* object) {
    return !stack_.empty() && stack_.back().object == object ? stack_.back().node : nullptr;
  }
  static void Note(WalkNode* node, DECRESULT error) {
    if (node->result >= 0) node->result = error;
  }

  DECRESULT ChildFailed(IDecContainerObjectEx* parent, DECRESULT error, const char* name, uint8_t* flag) {
    if (flag) *flag = 1;
    WalkNode* container = NodeOf(parent);
    if (!container) return error;
    container->members.push_back(std::make_unique<WalkNode>());
    WalkNode* node = container->members.back().get();
    node->name = name ? name : "";
    node->failed = true;
    return 0;
  }

  // Whether the member is one of the record's containers to walk again: in
  // the original by its place, in the rebuilt copy by its new name and
  // bytes.
  bool Descend(WalkNode* parent, WalkNode* node) {
    const ActionNode* within = parent->action;
    if (!within) return false;
    if (!rebuilt_) {
      const ActionNode* a = within->Child(DecMemberStep{node->name, node->occurrence});
      if (!a || !a->Descends()) return false;
      node->action = a;
      return true;
    }
    for (const auto& a : within->children) {
      if (!a->Descends() || taken_.count(a.get())) continue;
      if (a->NewName() == node->name && a->own->digest == node->digest && a->own->size == node->size) {
        taken_[a.get()] = true;
        node->action = a.get();
        return true;
      }
    }
    return false;
  }

  const ActionNode* actions_;
  bool rebuilt_;
  const std::vector<std::string>* passwords_;
  size_t nextPassword_ = 0;
  WalkNode root_;
  std::vector<Open> stack_;
  std::map<const ActionNode*, bool> taken_;
};

// A member as the comparison counts it.
struct MemberKey {
  bool failed;
  std::string name;
  DecDigest digest;
  uint64_t size;
  bool operator<(const MemberKey& o) const {
    return std::tie(failed, name, digest, size) < std::tie(o.failed, o.name, o.digest, o.size);
  }
};

MemberKey KeyOf(const WalkNode& n) {
  if (n.failed) return MemberKey{true, n.name, DecDigest{}, 0};
  return MemberKey{false, n.name, n.digest, n.size};
}

std::string Where(const std::string& within) { return within.empty() ? std::string() : " of " + Quoted(within); }

std::string CodeText(DECRESULT code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", uint32_t(code));
  return text;
}

// Engines whose rebuild copies every member it keeps as it was, names and
// bytes (gzip, LHA, SZDD, TAR, ZIP): their copies are compared member for
// member. The others write a container anew around a change and derive
// member names from places and other members (mailboxes by offset, forks
// by the file's name, an OLE2 object's streams leave with it, a TNEF body
// is encoded again): of their copies the check asks that the bytes of
// every member acted on are gone, which is what the change was for.
bool KeepsMembersVerbatim(uint32_t containerType) {
  switch (containerType) {
    case 7:
    case 12:
    case 14:
    case 21:
    case 24:
      return true;
    default:
      return false;
  }
}

bool CompareAfterRewrite(const WalkNode& original, const WalkNode& rebuilt, const ActionNode& actions,
                         const std::string& within, std::string* why);
bool CompareInner(const WalkNode& original, const WalkNode& rebuilt, const ActionNode& actions,
                  const std::string& within, std::string* why);

// Compares one container of the original with its rebuilt copy, then the
// containers inside them that the record leads into. `within` names the
// container for the reason ("" for the top-level file).
bool Compare(const WalkNode& original, const WalkNode& rebuilt, const ActionNode& actions, const std::string& within,
             std::string* why) {
  const std::string container = within.empty() ? "the container" : "container " + Quoted(within);
  if (!original.opened) {
    *why = container + " no longer opens as a container";
    return false;
  }

  if (!KeepsMembersVerbatim(original.containerType)) {
    return CompareAfterRewrite(original, rebuilt, actions, within, why);
  }
  // What the copy must hold: the original's members less those removed,
  // with the replaced ones' new bytes and names.
  std::map<MemberKey, uint32_t> expected;
  std::multimap<std::string, const WalkNode*> removed;  // by name
  std::map<const ActionNode*, const WalkNode*> met;
  std::map<std::string, bool> untouched;  // names of members not acted on
  for (const auto& m : original.members) {
    const ActionNode* a = m->failed ? nullptr : actions.Child(DecMemberStep{m->name, m->occurrence});
    if (a) met[a] = m.get();
    if (!a || !a->own) {
      if (a && !a->children.empty()) {
        *why = "the change to a member of " + Quoted(m->name) + Where(within) + " did not reach " +
               Quoted(m->name) + " itself";
        return false;
      }
      ++expected[KeyOf(*m)];
      untouched[m->name] = true;
      continue;
    }
    if (a->own->fate == DecMemberFate::kRemoved) {
      removed.emplace(m->name, m.get());
      continue;
    }
    ++expected[MemberKey{false, a->NewName(), a->own->digest, a->own->size}];
  }
  for (const auto& a : actions.children) {
    if (!met.count(a.get())) {
      *why = "member " + Quoted(a->step.name) + Where(within) + ", which was acted on, is not in the original";
      return false;
    }
  }
  // A container left with no member need not open as one (an archive of
  // end blocks alone is no archive to the engine that wrote it).
  if (!(expected.empty() && rebuilt.members.empty())) {
    if (!rebuilt.opened || rebuilt.notHandled) {
      *why = "the rebuilt copy of " + container + " does not open as a container";
      return false;
    }
    if (rebuilt.containerType != original.containerType) {
      *why = "the rebuilt copy of " + container + " is another kind of container (" +
             std::to_string(rebuilt.containerType) + ", was " + std::to_string(original.containerType) + ")";
      return false;
    }
    if (rebuilt.result != original.result) {
      *why = "the walk of the rebuilt copy of " + container + " ended with " + CodeText(rebuilt.result) +
             (original.result < 0 ? ", the original's with " + CodeText(original.result) : std::string());
      return false;
    }
  }
  std::map<MemberKey, uint32_t> actual;
  for (const auto& m : rebuilt.members) ++actual[KeyOf(*m)];
  // Members whose bytes could not be read match members of their name
  // alone, unread ones first, then read ones no other member needs.
  for (auto& [key, count] : expected) {
    if (!key.failed) continue;
    auto take = [&](const MemberKey& from, uint32_t* wanted) {
      auto there = actual.find(from);
      if (there == actual.end()) return;
      const auto need = expected.find(from);
      const uint32_t spare =
          from.failed ? there->second : there->second - std::min(there->second, need == expected.end() ? 0u : need->second);
      const uint32_t n = std::min(spare, *wanted);
      there->second -= n;
      *wanted -= n;
      if (there->second == 0) actual.erase(there);
    };
    uint32_t wanted = count;
    take(key, &wanted);
    for (const auto& m : rebuilt.members) {
      if (wanted == 0) break;
      if (!m->failed && m->name == key.name) take(KeyOf(*m), &wanted);
    }
    count = wanted;
  }
  for (auto it = expected.begin(); it != expected.end();) {
    it = it->first.failed && it->second == 0 ? expected.erase(it) : std::next(it);
  }
  // A removed member may stay as an empty one where the format cannot drop
  // it (a fork of a fork container): no byte of it is left.
  for (const auto& [name, member] : removed) {
    (void)member;
    for (auto it = actual.begin(); it != actual.end(); ++it) {
      if (it->first.failed || it->first.size != 0 || it->first.name != name) continue;
      const auto need = expected.find(it->first);
      if (need != expected.end() && need->second >= it->second) continue;
      if (--it->second == 0) actual.erase(it);
      break;
    }
  }

  // The first difference, in words.
  for (const auto& [key, count] : expected) {
    auto found = actual.find(key);
    if (found != actual.end() && found->second >= count) continue;
    const bool clean = untouched.count(key.name) != 0;
    std::string what = (clean ? "clean member " : "the new ") + Quoted(key.name) + Where(within);
    bool sameName = false;
    for (const auto& m : rebuilt.members) sameName = sameName || m->name == key.name;
    *why = what + (sameName ? " differs in the rebuilt copy" : " is missing from the rebuilt copy");
    return false;
  }
  for (const auto& [key, count] : actual) {
    auto wanted = expected.find(key);
    if (wanted != expected.end() && wanted->second >= count) continue;
    auto gone = removed.find(key.name);
    if (gone != removed.end() && !key.failed && gone->second->digest == key.digest &&
        gone->second->size == key.size) {
      *why = "removed member " + Quoted(key.name) + Where(within) + " is still in the rebuilt copy";
    } else {
      *why = "the rebuilt copy" + Where(within) + " holds a member " + Quoted(key.name) + " the original " +
             (untouched.count(key.name) ? "had with other bytes" : "did not have");
    }
    return false;
  }

  // The containers inside, whose own members were acted on.
  return CompareInner(original, rebuilt, actions, within, why);
}

// The last member of a walk that the record's action `a` led to (in the
// original, only one whose walk did not fail), or null.
const WalkNode* WalkedFor(const WalkNode& walk, const ActionNode* a, bool walkedWhole) {
  const WalkNode* found = nullptr;
  for (const auto& m : walk.members) {
    if (m->action == a && !(walkedWhole && m->failed)) found = m.get();
  }
  return found;
}

// The inner containers the record leads into, compared in turn.
bool CompareInner(const WalkNode& original, const WalkNode& rebuilt, const ActionNode& actions,
                  const std::string& within, std::string* why) {
  for (const auto& a : actions.children) {
    if (!a->Descends()) continue;
    const WalkNode* from = WalkedFor(original, a.get(), true);
    const WalkNode* to = WalkedFor(rebuilt, a.get(), false);
    const std::string inner = within.empty() ? a->step.name : within + "/" + a->step.name;
    if (!from || !to) {
      *why = "container " + Quoted(inner) + " was not walked again";
      return false;
    }
    if (!Compare(*from, *to, *a, inner, why)) return false;
  }
  return true;
}

// A container its engine wrote anew: the same kind of container, holding
// none of the bytes that members acted on held (bytes an untouched member
// held as well aside), and its inner containers compared in turn.
bool CompareAfterRewrite(const WalkNode& original, const WalkNode& rebuilt, const ActionNode& actions,
                         const std::string& within, std::string* why) {
  const std::string container = within.empty() ? "the container" : "container " + Quoted(within);
  std::map<std::pair<DecDigest, uint64_t>, bool> kept;
  std::vector<const WalkNode*> acted;
  std::map<const ActionNode*, bool> met;
  for (const auto& m : original.members) {
    const ActionNode* a = m->failed ? nullptr : actions.Child(DecMemberStep{m->name, m->occurrence});
    if (a) met[a] = true;
    if (a && !a->own && !a->children.empty()) {
      *why = "the change to a member of " + Quoted(m->name) + Where(within) + " did not reach " + Quoted(m->name) +
             " itself";
      return false;
    }
    if (a && a->own) {
      acted.push_back(m.get());
    } else if (!m->failed) {
      kept[{m->digest, m->size}] = true;
    }
  }
  for (const auto& a : actions.children) {
    if (!met.count(a.get())) {
      *why = "member " + Quoted(a->step.name) + Where(within) + ", which was acted on, is not in the original";
      return false;
    }
  }
  // A container left with no member need not open as one.
  const bool emptied = acted.size() == original.members.size() && rebuilt.members.empty();
  if (!emptied && (!rebuilt.opened || rebuilt.notHandled)) {
    *why = "the rebuilt copy of " + container + " does not open as a container";
    return false;
  }
  if (!emptied && rebuilt.containerType != original.containerType) {
    *why = "the rebuilt copy of " + container + " is another kind of container (" +
           std::to_string(rebuilt.containerType) + ", was " + std::to_string(original.containerType) + ")";
    return false;
  }
  for (const WalkNode* m : acted) {
    if (m->size == 0 || kept.count({m->digest, m->size})) continue;
    for (const auto& r : rebuilt.members) {
      if (!r->failed && r->digest == m->digest && r->size == m->size) {
        *why = "the old bytes of member " + Quoted(m->name) + Where(within) + " are still in the rebuilt copy (as " +
               Quoted(r->name) + ")";
        return false;
      }
    }
  }
  return CompareInner(original, rebuilt, actions, within, why);
}

// The ZIP's directory read again by a reader of the check's own, besides
// the engine's: every central record in the original's directory region
// whose member was not acted on must be in the rebuilt copy with the same
// name and bytes. The members acted on are known by their place (their
// local header), so a record that shares a local header with one acted on
// (its bytes under another name) refuses the copy. `within` names the ZIP
// for the reason ("" for the top-level file).
bool CompareZipRecordLists(const std::vector<DecZipRecord>& before, const std::vector<DecZipRecord>& after,
                           const ActionNode& actions, const std::string& within, std::string* why) {
  DecNameCounts seen;
  std::set<uint64_t> actedPlaces;
  std::vector<bool> acted(before.size(), false);
  for (size_t i = 0; i < before.size(); ++i) {
    const ActionNode* a = actions.Child(DecMemberStep{before[i].name, seen.Next(before[i].name)});
    if (a && a->own) {
      acted[i] = true;
      actedPlaces.insert(before[i].localOffset);
    }
  }
  std::multiset<std::pair<std::string, DecDigest>> kept;
  for (const DecZipRecord& r : after) kept.emplace(r.name, r.digest);
  for (size_t i = 0; i < before.size(); ++i) {
    if (acted[i]) continue;
    const DecZipRecord& r = before[i];
    if (actedPlaces.count(r.localOffset)) {
      *why = "member " + Quoted(r.name) + Where(within) + " shares its local header with a member acted on";
      return false;
    }
    auto there = kept.find({r.name, r.digest});
    if (there == kept.end()) {
      *why = "clean member " + Quoted(r.name) + Where(within) + " (local header at " + std::to_string(r.localOffset) +
             ") is missing from the rebuilt copy or differs there";
      return false;
    }
    kept.erase(there);
  }
  return true;
}

bool CompareZipRecords(const char* original, const char* rebuilt, const ActionNode& actions, std::string* why) {
  std::vector<DecZipRecord> before, after;
  if (!DecReadZipRecords(original, &before)) return true;  // no directory of its own to hold the copy to
  if (!DecReadZipRecords(rebuilt, &after)) {
    *why = "the rebuilt copy has no ZIP directory";
    return false;
  }
  return CompareZipRecordLists(before, after, actions, "", why);
}

// The same for the ZIPs inside that were walked again (their records read
// during the walks), at every level the record leads into.
bool CompareInnerZipRecords(const WalkNode& original, const WalkNode& rebuilt, const ActionNode& actions,
                            const std::string& within, std::string* why) {
  for (const auto& a : actions.children) {
    if (!a->Descends()) continue;
    const WalkNode* from = WalkedFor(original, a.get(), true);
    const WalkNode* to = WalkedFor(rebuilt, a.get(), false);
    // Both were walked again: the walks' comparison saw to that.
    if (!from || !to) continue;
    const std::string inner = within.empty() ? a->step.name : within + "/" + a->step.name;
    if (from->zipDirectory) {
      if (!to->zipDirectory) {
        *why = "the rebuilt copy of " + Quoted(inner) + " has no ZIP directory";
        return false;
      }
      if (!CompareZipRecordLists(from->zipRecords, to->zipRecords, *a, inner, why)) return false;
    }
    if (!CompareInnerZipRecords(*from, *to, *a, inner, why)) return false;
  }
  return true;
}

// One check walk of `path` (named `name`); false with the reason when it
// could not run or did not end.
bool CheckWalk(IDecomposer* decomposer, IDecIO* io, const char* name, const char* path, CheckSink* sink,
               const DecBudgetLimits& limits, const char* which, std::string* why) {
  IDecContainerObjectEx* object = nullptr;
  if (DecNewFileObject(name, 150, path, &object) != 0 || !object) {
    *why = std::string("no object could be made for the ") + which;
    return false;
  }
  CDecWalkBudget budget(limits);
  uint16_t action = 0;
  char replacement[kDecNameSize] = {};
  DECRESULT rc;
  {
    DecBudgetScope scope(&budget);
    rc = decomposer->Process(object, sink, io, &action, replacement);
  }
  DecDeleteFileObject(object);
  if (replacement[0]) {
    CDecIOAccessManager::GetInstance()->PushIO(io);
    dec_remove(replacement);
    CDecIOAccessManager::GetInstance()->PopIO(io);
  }
  if (budget.Hit() != DecLimit::kNone) {
    *why = std::string("the check of the ") + which + " ran out of its " + DecLimitText(budget.Hit());
    return false;
  }
  sink->Finish(rc);
  return true;
}

}  // namespace

DecRebuildVerdict DecCheckRebuild(IDecomposer* decomposer, IDecIO* io, const char* original, const char* rebuilt,
                                  const CDecActionRecord& record, const DecBudgetLimits& limits,
                                  const std::vector<std::string>* passwords) {
  DecRebuildVerdict verdict;
  if (!decomposer || !original || !rebuilt || !original[0] || !rebuilt[0]) {
    verdict.reason = "nothing to check";
    return verdict;
  }
  if (record.Failed()) {
    verdict.reason = record.Failure();
    return verdict;
  }
  ActionNode actions;
  if (!BuildTree(record.Actions(), &actions, &verdict.reason)) return verdict;
  if (actions.children.empty()) {
    verdict.reason = "no member was acted on";
    return verdict;
  }
  // The check's own walks change nothing and note nothing.
  DecActionRecordScope quiet(nullptr);
  CheckSink before(&actions, false, passwords);
  if (!CheckWalk(decomposer, io, original, original, &before, limits, "original", &verdict.reason)) return verdict;
  CheckSink after(&actions, true, passwords);
  if (!CheckWalk(decomposer, io, original, rebuilt, &after, limits, "rebuilt copy", &verdict.reason)) return verdict;
  verdict.ok = Compare(before.Root(), after.Root(), actions, "", &verdict.reason) &&
               CompareInnerZipRecords(before.Root(), after.Root(), actions, "", &verdict.reason);
  if (verdict.ok && before.Root().opened && before.Root().containerType == kZipType) {
    CDecIOAccessManager::GetInstance()->PushIO(io);
    verdict.ok = CompareZipRecords(original, rebuilt, actions, &verdict.reason);
    CDecIOAccessManager::GetInstance()->PopIO(io);
  }
  if (verdict.ok) verdict.reason.clear();
  return verdict;
}
