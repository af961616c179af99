// The engine library through its exported loader and object tables, with
// in-memory files behind the file callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "standins/engine/include/umbr/umbr_api.h"
#include "standins/engine/src/sha256.h"
#include "standins/engine/tests/test_util.h"

namespace umbr {
namespace {

using test::MakeSet;
using test::Pattern;

// An in-memory file: the engine reads at most `chunk` bytes per call, so
// patterns straddle reads.
struct MemFile {
  std::string data;
  // The default is larger than the files used here, so without a smaller value one read can return
  // everything.
  size_t chunk = 1 << 20;
  bool failOpen = false, failRead = false, failDelete = false;
  bool deleted = false;
  // Handles opened and not yet closed; tests expect 0 after an engine call, including failed ones.
  std::atomic<int> openHandles{0};
};
// One opening of a file with its own position. It does not own the file, which must outlive it.
struct MemHandle {
  MemFile* file;
  size_t pos;
};

// `ctx` is the MemFile that the test passes to the API as its file. The mode is ignored, so each
// handle can read and write. A refused open returns 0 and leaves both the count and `*out` alone.
int MemOpen(void* ctx, uint32_t, void** out) {
  auto* f = static_cast<MemFile*>(ctx);
  if (f->failOpen) return 0;
  ++f->openHandles;
  *out = new MemHandle{f, 0};
  return 1;
}
int MemClose(void* h) {
  // The count is reached through the handle, so it must drop before the handle is deleted.
  --static_cast<MemHandle*>(h)->file->openHandles;
  delete static_cast<MemHandle*>(h);
  return 1;
}
int32_t MemSeek(void* h, int32_t offset, int32_t origin) {
  auto* m = static_cast<MemHandle*>(h);
  // Any origin other than start or current counts from the end. A target before the start returns
  // -1 and leaves the position as it was; one past the end is accepted.
  int64_t base = origin == DRO_SEEK_SET ? 0 : origin == DRO_SEEK_CUR ? m->pos : m->file->data.size();
  if (base + offset < 0) return -1;
  m->pos = static_cast<size_t>(base + offset);
  return static_cast<int32_t>(m->pos);
}
int32_t MemRead(void* h, void* buf, uint32_t count) {
  auto* m = static_cast<MemHandle*>(h);
  if (m->file->failRead) return -1;
  // The smallest of the request, the chunk and what is left. The inner min stops the unsigned
  // subtraction from wrapping when the position lies past the end. With 33 bytes, position 32 and
  // chunk 3, the result is 1.
  size_t n = std::min<size_t>({count, m->file->chunk, m->file->data.size() - std::min(m->pos, m->file->data.size())});
  std::memcpy(buf, m->file->data.data() + m->pos, n);
  m->pos += n;
  return static_cast<int32_t>(n);
}
int32_t MemWrite(void* h, const void* buf, uint32_t count) {
  auto* m = static_cast<MemHandle*>(h);
  std::string& d = m->file->data;
  // A write of no bytes sets the file's length to the current position, cutting or extending it.
  if (count == 0) {
    d.resize(m->pos);
    return 0;
  }
  // Writing beyond the end grows the file first; a gap between the old end and the position is
  // filled with zero bytes.
  if (d.size() < m->pos + count) d.resize(m->pos + count);
  std::memcpy(d.data() + m->pos, buf, count);
  m->pos += count;
  return static_cast<int32_t>(count);
}
int MemDelete(void* h) {
  auto* f = static_cast<MemHandle*>(h)->file;
  if (f->failDelete) return 0;
  // Only marks the file: its data stays, and the handle must still be closed.
  f->deleted = true;
  return 1;
}
// Both date callbacks return 0, the value that open and delete use for failure, and touch none of
// their arguments.
int MemGetDate(void*, uint32_t, uint16_t*, uint16_t*) { return 0; }
int MemSetDate(void*, uint32_t, uint16_t, uint16_t) { return 0; }
// The initializers are positional, so their order must follow the fields of DroFileCallbacks.
const DroFileCallbacks kMem = {MemOpen, MemClose, MemSeek, MemRead, MemWrite, MemDelete, MemGetDate, MemSetDate};

Signature DigestSig(uint32_t id, const std::string& content) {
  Signature s;
  s.id = id;
  s.name = "Digest." + std::to_string(id);
  s.kind = SigKind::kSha256;
  // Repairable and delete-to-clean are set together, so the repair test can show that the first
  // does not make a digest match repairable.
  s.flags = kFlagFile | kFlagRepairable | kFlagDeleteToClean;
  s.categories = {12};
  Digest d = Sha256Of(content.data(), content.size());
  s.data.assign(d.begin(), d.end());
  return s;
}

// Gives each test its own definitions directory and a running engine, reached by the path a client
// takes: loader, provider, engine interface, engine. The tests call the engine through api_, and
// Scan wraps a whole scan into one string that can be compared.
class EngineApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: findings and table entries are listed as here, so position 2 is id 300.
    test::WriteSet(dir_.path(), MakeSet({
        Pattern(100, "Repairable.A", "MALWARE-A", kFlagFile | kFlagRepairable, {1, 3}),
        Pattern(200, "Macro.B", "macro-b!", kFlagMacro | kFlagBoot, {2}),
        Pattern(300, "Delete.C", "DEL-C", kFlagFile | kFlagRepairable | kFlagDeleteToClean, {1}),
        DigestSig(400, "exact content"),
    }));
    // Widens byte by byte, which is right for a path of ASCII characters.
    std::wstring wide(dir_.path().begin(), dir_.path().end());
    ASSERT_EQ(UMBRInitialize(wide.c_str(), &loader_), UMBR_OK);
    ASSERT_EQ(loader_->vtbl->GetObject(loader_, UMBR_OBJECT_PROVIDER, &provider_), UMBR_OK);
    ASSERT_EQ(provider_->vtbl->GetObject(provider_, UMBR_OBJECT_ENGINE_INTERFACE, &iface_), UMBR_OK);
    api_ = iface_->vtbl;
    uint32_t status = 99;
    engine_ = api_->EngineInit(iface_, dir_.path().c_str(), nullptr, &kMem, 0, DRO_ENGINE_INIT_LEVEL, 0, &status);
    ASSERT_NE(engine_, nullptr);
    EXPECT_EQ(status, DRO_OK);
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT stopped SetUp halfway, so each object is released
    // only if it was obtained. The engine goes first, while the interface whose table closes it is
    // still held.
    if (engine_) {
      EXPECT_EQ(api_->EngineClose(engine_), DRO_OK);
    }
    if (provider_) {
      EXPECT_EQ(provider_->vtbl->Release(provider_), 0);
    }
    if (iface_) {
      EXPECT_EQ(api_->Release(iface_), DRO_OK);
    }
    if (loader_) {
      EXPECT_EQ(loader_->vtbl->Release(loader_), 0);
    }
    // Comes last, when the fixture has given up all its objects.
    EXPECT_EQ(UMBRReleaseUnusedResources(nullptr), UMBR_OK);
  }

  // Names of the threats found in a file, in list order ("" when clean).
  std::string Scan(MemFile& f, uint32_t* status = nullptr) {
    DroThreatList* list = nullptr;
    // The address of `f` comes back as the `ctx` of MemOpen.
    uint32_t st = api_->ScanFile(engine_, &f, "", 1, &list);
    if (status) *status = st;
    // Checked before the early return below, so it covers scans that failed too.
    EXPECT_EQ(f.openHandles, 0);
    std::string names;
    // No list also gives "", the same as a clean file; a caller that must tell a failure apart
    // passes `status`.
    if (!list) return names;
    for (int32_t i = 0; i < list->vtbl->Count(list); ++i) {
      DroVirus* v = nullptr;
      EXPECT_EQ(list->vtbl->GetVirusHandle(list, i, &v), 0);
      char name[DRO_VIRUS_NAME_BUFFER];
      // In: the room in the buffer. It is set anew for each finding because the call writes the
      // text's size into it.
      uint32_t size = sizeof name;
      EXPECT_EQ(api_->GetVirusInfo(v, DRO_INFO_VIRUS_NAME, name, &size), DRO_OK);
      names += (names.empty() ? "" : " ") + std::string(name);
    }
    list->vtbl->Release(list);
    return names;
  }

  test::TempDir dir_;
  UmbrLoader* loader_ = nullptr;
  UmbrProvider* provider_ = nullptr;
  DroEngineInterface* iface_ = nullptr;
  // Borrowed from iface_ and not released itself, so it may be used only while iface_ is held.
  const DroEngineInterfaceVtbl* api_ = nullptr;
  DroEngine* engine_ = nullptr;
};

TEST_F(EngineApi, LoaderObjectsAndVersion) {
  UmbrLoader* l = nullptr;
  EXPECT_LT(UMBRInitialize(nullptr, &l), 0);
  EXPECT_LT(UMBRInitialize(L"/x", nullptr), 0);
  // One character more than UMBR_MAX_PATH.
  std::wstring tooLong(UMBR_MAX_PATH + 1, L'a');
  EXPECT_LT(UMBRInitialize(tooLong.c_str(), &l), 0);
  EXPECT_EQ(l, nullptr);

  UmbrProvider* p = nullptr;
  EXPECT_LT(loader_->vtbl->GetObject(loader_, 2, &p), 0);
  EXPECT_EQ(p, nullptr);
  DroEngineInterface* i = nullptr;
  EXPECT_LT(provider_->vtbl->GetObject(provider_, 1, &i), 0);
  EXPECT_EQ(i, nullptr);
  int32_t v[4] = {};
  EXPECT_EQ(loader_->vtbl->GetVersion(loader_, &v[0], &v[1], &v[2], &v[3]), UMBR_OK);
  EXPECT_EQ(v[0], UMBR_VERSION_1);
  EXPECT_EQ(v[3], UMBR_VERSION_4);
  EXPECT_EQ(api_->Reserved7(iface_), static_cast<uint32_t>(DRO_ERROR_GENERAL));
}

TEST_F(EngineApi, EngineInitRefusesBadArgumentsAndBadDefinitions) {
  uint32_t status = 0;
  // Returns true when the engine was refused. The status is reset first so that an error left by
  // an earlier case cannot pass for this one, and an engine made against expectation is closed
  // rather than leaked.
  auto init = [&](const char* dir, const char* inf, const DroFileCallbacks* cb, uint32_t level) {
    status = 0;
    DroEngine* e = api_->EngineInit(iface_, dir, inf, cb, 0, level, 0, &status);
    if (e) api_->EngineClose(e);
    return e == nullptr;
  };
  // The first three cases each spoil one argument: an information file is given, the callbacks are
  // missing, the level is 2. The last two have good arguments but no usable definitions.
  EXPECT_TRUE(init(dir_.path().c_str(), "info.inf", &kMem, 3));
  EXPECT_EQ(status, static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));
  EXPECT_TRUE(init(dir_.path().c_str(), nullptr, nullptr, 3));
  EXPECT_EQ(status, static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));
  EXPECT_TRUE(init(dir_.path().c_str(), nullptr, &kMem, 2));
  EXPECT_EQ(status, static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));
  EXPECT_TRUE(init((dir_ / "missing").c_str(), nullptr, &kMem, 3));
  EXPECT_EQ(status, static_cast<uint32_t>(DRO_ERROR_DEFINITIONS));
  test::TempDir bad;
  test::WriteBytes(bad / "virscan1.dat", std::vector<uint8_t>(40, 0xEE));
  EXPECT_TRUE(init(bad.path().c_str(), nullptr, &kMem, 3));
  EXPECT_EQ(status, static_cast<uint32_t>(DRO_ERROR_DEFINITIONS));
}

TEST_F(EngineApi, FindingsCarryNameIdCategoriesAndFlags) {
  MemFile clean;
  // Both patterns lack only their last character, so a match on a prefix would show.
  clean.data = "nothing to see here MALWARE- macro-";
  EXPECT_EQ(Scan(clean), "");

  MemFile f;
  f.data = "xx macro-b! yy MALWARE-A zz";
  DroThreatList* list = nullptr;
  ASSERT_EQ(api_->ScanFile(engine_, &f, "exe", 0, &list), DRO_OK);
  ASSERT_NE(list, nullptr);
  const DroThreatListVtbl& l = *list->vtbl;
  // "macro-b!" comes first in the data, but the list follows the definitions: position 0 is id 100
  // and position 1 is id 200.
  ASSERT_EQ(l.Count(list), 2);
  DroVirus* a = nullptr;
  DroVirus* b = nullptr;
  ASSERT_EQ(l.GetVirusHandle(list, 0, &a), 0);
  ASSERT_EQ(l.GetVirusHandle(list, 1, &b), 0);
  EXPECT_LT(l.GetVirusHandle(list, 2, &a), 0);
  EXPECT_LT(l.GetCategoryCount(list, -1), 0);
  ASSERT_EQ(l.GetCategoryCount(list, 0), 2);
  EXPECT_EQ(l.GetCategory(list, 0, 0), 1);
  EXPECT_EQ(l.GetCategory(list, 0, 1), 3);
  EXPECT_LT(l.GetCategory(list, 0, 2), 0);
  // Fetched again because the refused call above was given `&a` as its output.
  ASSERT_EQ(l.GetVirusHandle(list, 0, &a), 0);

  char buf[DRO_VIRUS_NAME_BUFFER];
  uint32_t size = sizeof buf;
  EXPECT_EQ(api_->GetVirusInfo(a, DRO_INFO_VIRUS_ID, buf, &size), DRO_OK);
  EXPECT_STREQ(buf, "100");
  // The size includes the terminating zero: three digits and one more.
  EXPECT_EQ(size, 4u);
  // The call above left 4 in `size`, too little for "Macro.B", which needs 8.
  size = sizeof buf;
  EXPECT_EQ(api_->GetVirusInfo(b, DRO_INFO_VIRUS_INFORMATION, buf, &size), DRO_OK);
  EXPECT_STREQ(buf, "Macro.B");
  size = 3;
  EXPECT_EQ(api_->GetVirusInfo(b, DRO_INFO_VIRUS_NAME, buf, &size), static_cast<uint32_t>(DRO_ERROR_INSUFFICIENT_BUFFER));
  // When the buffer is too small, `size` reports what is needed: seven characters and the zero.
  EXPECT_EQ(size, 8u);
  size = sizeof buf;
  EXPECT_EQ(api_->GetVirusInfo(b, 3, buf, &size), static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));

  // A query number with the answers expected for `a` (file, repairable) and `b` (macro, boot).
  struct Flag {
    uint32_t number;
    uint32_t a, b;
  };
  for (Flag fl : {Flag{33, 1, 0}, Flag{39, 0, 1}, Flag{40, 0, 1}, Flag{50, 0, 1}, Flag{55, 0, 0},
                  Flag{58, 1, 0}, Flag{41, 0, 0}}) {
    SCOPED_TRACE(fl.number);
    // A yes or no query answers through its return value, so buffer and size may be null.
    EXPECT_EQ(api_->GetVirusInfo(a, fl.number, nullptr, nullptr), fl.a);
    EXPECT_EQ(api_->GetVirusInfo(b, fl.number, nullptr, nullptr), fl.b);
  }
  // A null handle gives 0, which a flag query cannot tell from "no".
  EXPECT_EQ(api_->GetVirusInfo(nullptr, DRO_INFO_REPAIRABLE, nullptr, nullptr), 0u);
  EXPECT_EQ(api_->FreeVirusHandle(a), DRO_OK);
  EXPECT_EQ(l.Release(list), 0);
}

TEST_F(EngineApi, PatternsAcrossReadBoundariesAndDigests) {
  for (size_t chunk : {1, 2, 5, 4096}) {
    SCOPED_TRACE(chunk);
    MemFile f;
    // The first pattern covers bytes 10000 to 10008, the second 10012 to 10016. Reads of 5 cut
    // them at 10005 and 10015, reads of 1 and 2 cut them too, while reads of 4096 deliver both
    // whole.
    f.data = std::string(10000, 'q') + "MALWARE-A" + std::string(3, 'q') + "DEL-C";
    f.chunk = chunk;
    EXPECT_EQ(Scan(f), "Repairable.A Delete.C");
    MemFile d;
    d.data = "exact content";
    d.chunk = chunk;
    EXPECT_EQ(Scan(d), "Digest.400");
  }
}

TEST_F(EngineApi, FileAccessFailures) {
  MemFile f;
  f.failOpen = true;
  uint32_t st = 0;
  Scan(f, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(DRO_ERROR_NO_ACCESS));
  f.failOpen = false;
  f.failRead = true;
  // Here the file does open before the read fails, so the handle check in Scan shows that the
  // engine closes it on this path as well.
  Scan(f, &st);
  EXPECT_EQ(st, static_cast<uint32_t>(DRO_ERROR_NO_ACCESS));
  DroThreatList* list = nullptr;
  EXPECT_EQ(api_->ScanFile(engine_, nullptr, "", 1, &list), static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));
  EXPECT_EQ(api_->ScanFile(nullptr, &f, "", 1, &list), static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));
}

TEST_F(EngineApi, RepairOverwritesMatchesAndRefusesWhatItCannotRepair) {
  MemFile f;
  f.data = "head MALWARE-A mid MALWARE-A tail";
  // Shorter than the nine bytes of a match, so each match to be overwritten spans several reads.
  f.chunk = 3;
  EXPECT_EQ(api_->RepairFile(engine_, &f, ""), DRO_OK);
  // Each match becomes as many zero bytes, so the length and the text around it stay the same. The
  // counted constructor is needed because a literal would end at its first zero.
  EXPECT_EQ(f.data, "head " + std::string(9, '\0') + " mid " + std::string(9, '\0') + " tail");
  EXPECT_EQ(Scan(f), "");
  EXPECT_EQ(f.openHandles, 0);

  // Clean files are left alone.
  MemFile clean;
  clean.data = "clean";
  EXPECT_EQ(api_->RepairFile(engine_, &clean, ""), DRO_OK);
  EXPECT_EQ(clean.data, "clean");

  // Not repairable, must be deleted, or a whole-file digest: nothing written.
  for (std::string content : {"a macro-b! here MALWARE-A", "DEL-C", "exact content"}) {
    SCOPED_TRACE(content);
    MemFile g;
    g.data = content;
    EXPECT_EQ(api_->RepairFile(engine_, &g, ""), static_cast<uint32_t>(DRO_ERROR_CANNOT_REPAIR));
    // In the first content "MALWARE-A" alone could be repaired, but one finding that cannot be is
    // enough to refuse the file, and nothing is written for the other. "DEL-C" is flagged
    // repairable too, yet its delete-to-clean flag decides.
    EXPECT_EQ(g.data, content);
  }
}

TEST_F(EngineApi, DeleteGoesThroughTheCallback) {
  MemFile f;
  f.data = "DEL-C";
  EXPECT_EQ(api_->DeleteFile(engine_, &f, ""), DRO_OK);
  EXPECT_TRUE(f.deleted);
  MemFile g;
  g.failDelete = true;
  // A refused delete has an error of its own, and the handle is still closed afterwards.
  EXPECT_EQ(api_->DeleteFile(engine_, &g, ""), static_cast<uint32_t>(DRO_ERROR_CANNOT_DELETE));
  EXPECT_EQ(g.openHandles, 0);
}

TEST_F(EngineApi, DefinitionTablesCountsAndDate) {
  uint32_t count = 0;
  EXPECT_EQ(api_->GetVirusDefCount(engine_, &count), DRO_OK);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(api_->GetVirusDefDetectCount(engine_, &count), DRO_OK);
  EXPECT_EQ(count, 4u);

  DroVirusDefTable* t = api_->LoadVirusDefTable(engine_);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(api_->GetVirusDefTableCount(t, &count), DRO_OK);
  EXPECT_EQ(count, 4u);
  char buf[DRO_VIRUS_NAME_BUFFER];
  uint32_t size = sizeof buf;
  // Entries count from 0, so index 2 is the third definition, and index 4 below is one past the
  // last.
  EXPECT_EQ(api_->GetVirusDefTableInfo(t, 2, DRO_INFO_VIRUS_NAME, buf, &size), DRO_OK);
  EXPECT_STREQ(buf, "Delete.C");
  EXPECT_EQ(api_->GetVirusDefTableInfo(t, 2, DRO_INFO_CLEAN_REQUIRES_DELETE, nullptr, nullptr), 1u);
  size = sizeof buf;
  EXPECT_EQ(api_->GetVirusDefTableInfo(t, 4, DRO_INFO_VIRUS_NAME, buf, &size),
            static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));
  api_->ReleaseVirusDefTable(t);

  // Looks up by signature id, not by table index.
  DroVirusDef* d = api_->OpenVirusDef(engine_, 200);
  ASSERT_NE(d, nullptr);
  size = sizeof buf;
  EXPECT_EQ(api_->QueryVirusDef(d, DRO_INFO_VIRUS_ID, buf, &size), DRO_OK);
  EXPECT_STREQ(buf, "200");
  EXPECT_EQ(api_->QueryVirusDef(d, DRO_INFO_MACRO_VIRUS, nullptr, nullptr), 1u);
  EXPECT_EQ(api_->CloseVirusDef(d), DRO_OK);
  EXPECT_EQ(api_->OpenVirusDef(engine_, 201), nullptr);

  DroVirusDBInfoEx info{};
  // The caller must fill in the structure's size before the call; a zeroed structure is refused.
  EXPECT_EQ(api_->GetVirusDBInfoEx(engine_, &info), static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));
  info.size = DRO_VIRUSDBINFOEX_SIZE;
  ASSERT_EQ(api_->GetVirusDBInfoEx(engine_, &info), DRO_OK);
  EXPECT_EQ(info.year, 2024);
  EXPECT_EQ(info.month, 1);
  EXPECT_EQ(info.day, 31);
  EXPECT_EQ(info.version, 3u);
  // Made up of the date and revision above: 24, 01, 31, 003.
  EXPECT_EQ(info.sequence, 240131003u);
}

TEST_F(EngineApi, BootAndMemoryScansAreCleanForValidDrives) {
  // A non-null marker that is never dereferenced; the null found after the call shows that the
  // engine wrote the output.
  DroVirus* v = reinterpret_cast<DroVirus*>(1);
  EXPECT_EQ(api_->ScanBoot(engine_, 'C', &v), DRO_OK);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(api_->ScanBoot(engine_, '1', &v), static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));
  EXPECT_EQ(api_->ScanMasterBoot(engine_, 0x81, &v), DRO_OK);
  EXPECT_EQ(api_->ScanMasterBoot(engine_, 26, &v), static_cast<uint32_t>(DRO_ERROR_INVALID_ARGUMENT));
  EXPECT_EQ(api_->ScanMemory(engine_, &v), DRO_OK);
  EXPECT_EQ(api_->RepairBoot(engine_, 'a'), DRO_OK);
  EXPECT_EQ(api_->RepairMasterBoot(engine_, 0x80), DRO_OK);
}

TEST_F(EngineApi, ManyThreadsScanAtOnce) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"clean data", ""},
      {"..MALWARE-A..", "Repairable.A"},
      {"exact content", "Digest.400"},
      {"DEL-C macro-b!", "Macro.B Delete.C"},
  };
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      // All 16 threads share one engine, for 3200 scans in total. The thread number is captured by
      // value because the outer loop goes on changing its own.
      for (int i = 0; i < 200; ++i) {
        const auto& [content, want] = files[(t + i) % files.size()];
        MemFile f;
        f.data = content;
        // Four files and five chunk sizes have no common factor, so 20 successive rounds of a
        // thread go through every pairing. With t = 3 and i = 4 it is the last file in pieces of
        // 3.
        f.chunk = 1 + (t + i) % 5;
        if (Scan(f) != want) ++mismatches;
      }
    });
  // The threads use locals by reference, so they must end before the count is read and the test
  // returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace umbr
