// Reading compound files that tests/mkole.py writes (checked against
// olefile there): every stream's bytes through every accessor shape, the
// header variants, and damaged chains, DIFATs and directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

using namespace KorCfb;

namespace {

const std::string kTests = KOR_OLE2_TESTS;

std::vector<uint8_t> PatternT(uint32_t seed, uint32_t size) {
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return v;
}

struct ManifestLine {
  std::string path;
  uint32_t size;
  uint32_t seed;
};

struct Fixture {
  std::vector<uint8_t> bytes;
  std::vector<ManifestLine> streams;
};

// One generated file per kind, written once for the whole test program.
const Fixture& MakeOleT(const std::string& kind) {
  static std::map<std::string, Fixture> made;
  auto it = made.find(kind);
  if (it != made.end()) return it->second;
  testkit::ScratchDir dir;
  std::string out = dir / "f.ole";
  auto r = testkit::Run({"/usr/bin/python3", kTests + "/mkole.py", kind, out});
  EXPECT_EQ(r.status, 0) << r.err;
  Fixture f;
  std::ifstream in(out, std::ios::binary);
  f.bytes.assign(std::istreambuf_iterator<char>(in), {});
  std::ifstream man(out + ".manifest");
  for (std::string line; std::getline(man, line);) {
    std::istringstream fields(line);
    ManifestLine m;
    std::getline(fields, m.path, '\t');
    fields >> m.size >> m.seed;
    f.streams.push_back(m);
  }
  return made.emplace(kind, std::move(f)).first->second;
}

std::vector<uint16_t> WideT(const std::string& s) {
  std::vector<uint16_t> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

// The entry number of a path such as "Sub/Big", or kNoId.
uint32_t FindPathT(CSSStorage* st, const std::string& path) {
  uint32_t child = EntryChild(st->Entry(0)->raw);
  std::istringstream parts(path);
  std::vector<std::string> names;
  for (std::string p; std::getline(parts, p, '/');) names.push_back(p);
  for (size_t i = 0; i < names.size(); ++i) {
    CSSEntryStack stack;
    stack.Start(child);
    uint32_t found = kNoId;
    auto w = WideT(names[i]);
    st->SearchTree(
        [&](const uint8_t* raw, uint32_t index) {
          std::vector<uint16_t> n = EntryName(raw);
          n.push_back(0);
          if (CompareWideN(n.data(), w.data(), 32) != 0) return 0;
          found = index;
          return 2;
        },
        &stack, nullptr);
    if (found == kNoId) return kNoId;
    if (i + 1 == names.size()) return found;
    child = EntryChild(st->Entry(found)->raw);
  }
  return kNoId;
}

std::unique_ptr<CSSStorage> OpenT(SSMemHost* host, int expectDir = kDirEnd) {
  std::unique_ptr<CSSStorage> st;
  EXPECT_EQ(CSSStorage::Open(&st, host, 0), 0);
  if (st) {
    EXPECT_EQ(st->LoadDirectory(), expectDir);
  }
  return st;
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) { return LoadU32(b.data() + at); }

// Sets the FAT entry of a version 3 file's sector (header DIFAT only).
void PatchFatT(std::vector<uint8_t>* b, uint32_t sector, uint32_t value) {
  uint32_t fatSector = U32At(*b, 76 + 4 * (sector / 128));
  StoreU32(b->data() + (size_t{fatSector} + 1) * 512 + 4 * (sector % 128), value);
}

TEST(CfbRead, EveryStreamOfEveryLayoutReadsBack) {
  for (const char* kind : {"v3", "v4", "gaps", "many", "bigfat", "long"}) {
    SCOPED_TRACE(kind);
    const Fixture& f = MakeOleT(kind);
    ASSERT_FALSE(f.streams.empty());
    SSMemHost host(f.bytes);
    auto st = OpenT(&host);
    ASSERT_TRUE(st);
    for (uint32_t options : {0u, 1u, 2u, 3u}) {
      std::unique_ptr<CSSStream> s;
      ASSERT_EQ(CSSStream::Create(st.get(), &s, options), 0);
      size_t checked = 0;
      for (const auto& m : f.streams) {
        if (options != 3 && std::string(kind) == "many" && ++checked > 300) break;
        uint32_t id = FindPathT(st.get(), m.path);
        ASSERT_NE(id, kNoId) << m.path;
        ASSERT_EQ(s->BindByIndex(id), 0);
        ASSERT_EQ(s->GetSize(), m.size);
        EXPECT_EQ(s->IsMini(), m.size <= 4095);
        std::vector<uint8_t> got(m.size);
        uint32_t n = 0;
        ASSERT_EQ(s->ReadAt(0, got.data(), m.size, &n), 0) << m.path;
        EXPECT_EQ(n, m.size);
        ASSERT_EQ(got, PatternT(m.seed, m.size)) << m.path << " options " << options;
        // Small pieces out of order, through the read buffer when present.
        if (m.size > 1000) {
          std::vector<uint8_t> piece(37);
          for (uint32_t off : {m.size - 37, 1u, m.size / 2, 511u, 4090u % (m.size - 37)}) {
            ASSERT_EQ(s->ReadBuffered(off, piece.data(), 37, &n), 0);
            EXPECT_EQ(0, std::memcmp(piece.data(), got.data() + off, 37)) << m.path << " at " << off;
          }
        }
      }
    }
  }
}

TEST(CfbRead, EndOfStreamAndSizes) {
  const Fixture& f = MakeOleT("v3");
  SSMemHost host(f.bytes);
  auto st = OpenT(&host);
  std::unique_ptr<CSSStream> s;
  ASSERT_EQ(CSSStream::Create(st.get(), &s, CSSStream::kWithReadBuffer), 0);
  ASSERT_EQ(s->BindByIndex(FindPathT(st.get(), "Small")), 0);
  uint8_t b[8];
  uint32_t n = 99;
  EXPECT_EQ(s->ReadAt(100, b, 8, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s->ReadBuffered(100, b, 8, &n), 1);
  // A size beyond the file is lowered to the file size.
  CSSDirectoryEntry* e = st->Entry(FindPathT(st.get(), "Sub/Big"));
  StoreU32(e->raw + 120, 0x7FFFFFFF);
  s->Bind(e->index, e->raw);
  EXPECT_EQ(s->GetSize(), f.bytes.size());
}

TEST(CfbRead, HeaderVariants) {
  const Fixture& f3 = MakeOleT("v3");
  const Fixture& f4 = MakeOleT("v4");
  struct Case {
    const char* what;
    const Fixture* f;
    size_t at;
    std::vector<uint8_t> bytes;
    bool opens;
  } cases[] = {
      {"mini shift 7 in version 3", &f3, 32, {7, 0}, true},
      {"cutoff 0 in version 3", &f3, 56, {0, 0, 0, 0}, true},
      {"cutoff 1048576 in version 4", &f4, 56, {0, 0, 0x10, 0}, true},
      {"cutoff 0 in version 4", &f4, 56, {0, 0, 0, 0}, false},
      {"second signature", &f3, 0, {0xD0, 0xCF, 0x11, 0xE0, 0x0E, 0x11, 0xFC, 0x0D}, true},
      {"third signature", &f3, 0, {0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0xE0}, true},
      {"bad signature", &f3, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE0}, false},
      {"version 5", &f3, 26, {5, 0}, false},
      {"version 3 with 4096-byte sectors", &f3, 30, {12, 0}, false},
      {"directory sector outside the file", &f3, 48, {0, 0, 0, 0x10}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = c.f->bytes;
    std::memcpy(b.data() + c.at, c.bytes.data(), c.bytes.size());
    SSMemHost host(b);
    std::unique_ptr<CSSStorage> st;
    EXPECT_EQ(CSSStorage::Open(&st, &host, 0), c.opens ? 0 : 1);
    EXPECT_EQ(IsCompoundFileHeader(b.data()), c.opens || std::string(c.what) == "directory sector outside the file");
    if (!c.opens) continue;
    ASSERT_EQ(st->LoadDirectory(), kDirEnd);
    std::unique_ptr<CSSStream> s;
    ASSERT_EQ(CSSStream::Create(st.get(), &s, 1), 0);
    for (const auto& m : c.f->streams) {
      ASSERT_EQ(s->BindByIndex(FindPathT(st.get(), m.path)), 0);
      std::vector<uint8_t> got(m.size);
      uint32_t n = 0;
      ASSERT_EQ(s->ReadAt(0, got.data(), m.size, &n), 0);
      EXPECT_EQ(got, PatternT(m.seed, m.size));
    }
  }
  SSMemHost shortHost(std::vector<uint8_t>(f3.bytes.begin(), f3.bytes.begin() + 511));
  std::unique_ptr<CSSStorage> st;
  EXPECT_EQ(CSSStorage::Open(&st, &shortHost, 0), 1);
}

// Damaged chains: the read of the damaged stream fails with the bytes
// before the damage in place; markers and sectors past the end are broken
// chains, never file offsets. The same whether the position was looked up
// before the read or the read meets the damage first, and where the link
// is the last one of its FAT sector.
TEST(CfbRead, DamagedChains) {
  const Fixture& f = MakeOleT("long");  // one regular stream, sectors 0..600
  struct Case {
    const char* what;
    uint32_t sector;
    uint32_t value;
    int sectorAt;  // SectorAt of the position after `sector`
    bool broken;
  } cases[] = {
      {"end of chain early", 9, kEndOfChain, kChainEnds, false},
      {"free entry in the chain", 9, kFreeSector, kChainEnds, false},
      {"FAT sector marker", 9, kFatSector, kChainEnds, true},
      {"DIFAT sector marker", 9, kDifatSector, kChainEnds, true},
      {"reserved marker", 9, 0xFFFFFFFA, kChainEnds, true},
      {"sector past the file end", 9, 0x00FFFFFF, kChainEnds, true},
      {"chain pointing back", 9, 3, 0, false},
      {"end of chain at a FAT sector's last link", 127, kEndOfChain, kChainEnds, false},
      {"sector past the end at a FAT sector's last link", 255, 0x00FFFFFF, kChainEnds, true},
      {"chain pointing back at a FAT sector's last link", 383, 3, 0, false},
  };
  const std::vector<uint8_t> want = PatternT(10, 600 * 512 + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = f.bytes;
    PatchFatT(&b, c.sector, c.value);
    SSMemHost host(b);
    auto st = OpenT(&host);
    const uint32_t damage = c.sector + 1;
    for (uint32_t options : {0u, 1u}) {
      for (bool lookupFirst : {true, false}) {
        SCOPED_TRACE(std::to_string(options) + (lookupFirst ? " lookup first" : " read first"));
        std::unique_ptr<CSSStream> s;
        ASSERT_EQ(CSSStream::Create(st.get(), &s, options), 0);
        ASSERT_EQ(s->BindByIndex(FindPathT(st.get(), "Long")), 0);
        uint32_t sector = 0;
        if (lookupFirst) {
          EXPECT_EQ(s->SectorAt(damage, &sector), c.sectorAt);
          if (c.sectorAt == kChainEnds) {
            EXPECT_EQ(s->ChainBroken(), c.broken);
          }
        }
        std::vector<uint8_t> got(s->GetSize());
        uint32_t n = 0;
        int rc = s->ReadAt(0, got.data(), s->GetSize(), &n);
        EXPECT_EQ(n, s->GetSize());
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), size_t{damage} * 512));
        if (c.sectorAt == kChainEnds) {
          EXPECT_EQ(rc, 1);
          EXPECT_EQ(s->ChainBroken(), c.broken);
        } else {
          // A chain that loops back reads bounded, repeated bytes.
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(0, std::memcmp(got.data() + size_t{damage} * 512, want.data() + 3 * 512, 512));
        }
        // Looked up after the read, the position answers as before it.
        EXPECT_EQ(s->SectorAt(damage, &sector), c.sectorAt);
        if (c.sectorAt == 0) {
          EXPECT_EQ(sector, 3u);
        }
      }
    }
  }
}

// The same damage in a mini stream's chain (through the mini FAT).
TEST(CfbRead, DamagedMiniChains) {
  const Fixture& f = MakeOleT("v3");
  SSMemHost clean(f.bytes);
  auto cleanSt = OpenT(&clean);
  const CSSDirectoryEntry* inner = cleanSt->Entry(FindPathT(cleanSt.get(), "Sub/Inner"));  // 700 bytes
  ASSERT_TRUE(inner);
  const uint32_t index = inner->index;
  // The mini FAT is one sector here; the link of the stream's third mini sector.
  const size_t miniFat = (size_t{U32At(f.bytes, 60)} + 1) * 512;
  uint32_t third = EntryStart(inner->raw);
  for (int i = 0; i < 2; ++i) third = U32At(f.bytes, miniFat + 4 * third);
  ASSERT_LT(third, 128u);
  struct Case {
    const char* what;
    uint32_t value;
    bool broken;
  } cases[] = {
      {"end of chain early", kEndOfChain, false},
      {"FAT sector marker", kFatSector, true},
      {"mini sector past the mini stream", 0x00FFFFFF, true},
  };
  const std::vector<uint8_t> want = PatternT(5, 700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = f.bytes;
    StoreU32(b.data() + miniFat + 4 * third, c.value);
    SSMemHost host(b);
    auto st = OpenT(&host);
    for (uint32_t options : {0u, 1u}) {
      std::unique_ptr<CSSStream> s;
      ASSERT_EQ(CSSStream::Create(st.get(), &s, options), 0);
      ASSERT_EQ(s->BindByIndex(index), 0);
      std::vector<uint8_t> got(700);
      uint32_t n = 0;
      EXPECT_EQ(s->ReadAt(0, got.data(), 700, &n), 1);
      EXPECT_EQ(s->ChainBroken(), c.broken);
      EXPECT_EQ(0, std::memcmp(got.data(), want.data(), 3 * 64));
      uint32_t sector = 0;
      EXPECT_EQ(s->SectorAt(3, &sector), kChainEnds);
      EXPECT_EQ(s->SectorAt(2, &sector), 0);
      EXPECT_EQ(sector, third);
    }
  }
}

TEST(CfbRead, ShortDifatFailsTheLaterFatSectors) {
  std::vector<uint8_t> b = MakeOleT("bigfat").bytes;
  ASSERT_EQ(U32At(b, 72), 1u);
  StoreU32(b.data() + 72, 0);  // the DIFAT count no longer covers FAT sector 109
  SSMemHost host(b);
  // The directory's own second sector is described past FAT sector 109.
  auto st = OpenT(&host, kDirReadError);
  std::unique_ptr<CSSStream> s;
  ASSERT_EQ(CSSStream::Create(st.get(), &s, 1), 0);
  ASSERT_EQ(s->BindByIndex(FindPathT(st.get(), "Huge")), 0);
  std::vector<uint8_t> got(s->GetSize());
  uint32_t n = 0;
  EXPECT_EQ(s->ReadAt(0, got.data(), s->GetSize(), &n), 1);
  std::vector<uint8_t> want = PatternT(11, 109 * 128 * 512);
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() - 512));
}

// FAT sectors are read a run at a time where they follow each other in the
// file: FAT sectors that lie out of order, and a run cut by the file's end,
// still give every stream its own bytes.
TEST(CfbRead, FatSectorsOutOfOrderOrCutShort) {
  const Fixture& f = MakeOleT("bigfat");
  std::vector<uint8_t> swapped = f.bytes;
  // FAT ordinals 3 and 7 change places in the file (and in the header).
  const uint32_t a = U32At(swapped, 76 + 4 * 3), b = U32At(swapped, 76 + 4 * 7);
  std::swap_ranges(swapped.begin() + (size_t{a} + 1) * 512, swapped.begin() + (size_t{a} + 2) * 512,
                   swapped.begin() + (size_t{b} + 1) * 512);
  StoreU32(swapped.data() + 76 + 4 * 3, b);
  StoreU32(swapped.data() + 76 + 4 * 7, a);
  {
    SSMemHost host(swapped);
    auto st = OpenT(&host);
    ASSERT_TRUE(st);
    std::unique_ptr<CSSStream> s;
    ASSERT_EQ(CSSStream::Create(st.get(), &s, 0), 0);
    for (const auto& m : f.streams) {
      ASSERT_EQ(s->BindByIndex(FindPathT(st.get(), m.path)), 0);
      std::vector<uint8_t> got(m.size);
      uint32_t n = 0;
      ASSERT_EQ(s->ReadAt(0, got.data(), m.size, &n), 0) << m.path;
      EXPECT_EQ(got, PatternT(m.seed, m.size)) << m.path;
    }
  }
  // The file ends inside the FAT sector after the first: the run stops
  // before it, and only the reads that need it fail, as they would alone.
  const Fixture& l = MakeOleT("long");
  const uint32_t first = U32At(l.bytes, 76);
  ASSERT_EQ(U32At(l.bytes, 80), first + 1);
  std::vector<uint8_t> cut(l.bytes.begin(), l.bytes.begin() + (size_t{first} + 2) * 512 + 100);
  SSMemHost host(cut);
  std::unique_ptr<CSSStorage> st;
  ASSERT_EQ(CSSStorage::Open(&st, &host, 0), 0);
  st->LoadDirectory();
  std::unique_ptr<CSSStream> s;
  ASSERT_EQ(CSSStream::Create(st.get(), &s, 0), 0);
  ASSERT_EQ(s->BindByIndex(FindPathT(st.get(), "Long")), 0);
  uint32_t sector = 0;
  EXPECT_EQ(s->SectorAt(128, &sector), 0);
  EXPECT_EQ(sector, 128u);
  EXPECT_EQ(s->SectorAt(129, &sector), 1) << "the FAT sector that holds sector 128's entry is cut short";
}

// A directory of entries built by hand: root, then streams or whatever the
// case asks for, packed into a version 3 file whose directory chain the
// case may break.
std::vector<uint8_t> DirectoryFileT(const std::vector<std::array<uint8_t, 128>>& entries, uint32_t breakAt = kNoId) {
  uint32_t dirSectors = static_cast<uint32_t>((entries.size() + 3) / 4);
  uint32_t fatSectors = (dirSectors + 128) / 128 + 1;
  std::vector<uint8_t> b(512 + size_t{dirSectors + fatSectors} * 512, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(b.data(), sig, 8);
  StoreU16(&b[26], 3);
  StoreU16(&b[30], 9);
  StoreU16(&b[32], 6);
  StoreU32(&b[44], fatSectors);
  StoreU32(&b[48], 0);
  StoreU32(&b[56], 4096);
  StoreU32(&b[60], kEndOfChain);
  StoreU32(&b[68], kEndOfChain);
  for (uint32_t i = 0; i < 109; ++i) StoreU32(&b[76 + 4 * i], i < fatSectors ? dirSectors + i : kFreeSector);
  for (size_t i = 0; i < entries.size(); ++i) std::memcpy(&b[512 + 128 * i], entries[i].data(), 128);
  for (uint32_t s = 0; s < fatSectors * 128; ++s) {
    uint32_t v = kFreeSector;
    if (s + 1 < dirSectors) v = s + 1;
    if (s + 1 == dirSectors) v = kEndOfChain;
    if (s >= dirSectors && s < dirSectors + fatSectors) v = kFatSector;
    if (s == breakAt) v = kFatSector;
    StoreU32(&b[512 + size_t{dirSectors} * 512 + 4 * s], v);
  }
  return b;
}

std::array<uint8_t, 128> EntryT(const std::string& name, uint8_t type, uint32_t left = kNoId, uint32_t right = kNoId,
                                 uint32_t child = kNoId) {
  std::array<uint8_t, 128> e{};
  for (size_t i = 0; i < name.size(); ++i) e[2 * i] = static_cast<uint8_t>(name[i]);
  StoreU16(&e[64], static_cast<uint16_t>(2 * name.size() + 2));
  e[66] = type;
  StoreU32(&e[68], left);
  StoreU32(&e[72], right);
  StoreU32(&e[76], child);
  StoreU32(&e[116], kEndOfChain);
  return e;
}

TEST(CfbDirectory, LoadingEndsAndLimits) {
  std::vector<std::array<uint8_t, 128>> four{EntryT("Root Entry", 5, kNoId, kNoId, 1), EntryT("A", 2, kNoId, 2),
                                             EntryT("B", 2), {}};
  auto load = [](const std::vector<uint8_t>& b, int* rc) {
    SSMemHost host(b);
    std::unique_ptr<CSSStorage> st;
    EXPECT_EQ(CSSStorage::Open(&st, &host, 0), 0);
    *rc = st->LoadDirectory();
    return st->EntryCount();
  };
  int rc = 0;
  EXPECT_EQ(load(DirectoryFileT(four), &rc), 3u);
  EXPECT_EQ(rc, kDirEnd);

  // Free entries (siblings 0xFFFFFFFF) are loaded; a second root is refused.
  auto freeOnes = four;
  freeOnes[3] = EntryT("", 0);
  freeOnes.push_back(EntryT("C", 2));
  EXPECT_EQ(load(DirectoryFileT(freeOnes), &rc), 5u);
  EXPECT_EQ(rc, kDirEnd);
  auto twoRoots = freeOnes;
  twoRoots.push_back(EntryT("Root Entry", 5));
  load(DirectoryFileT(twoRoots), &rc);
  EXPECT_EQ(rc, kDirSecondRoot);

  // A chain broken in the middle of the directory is a read error, not an end.
  std::vector<std::array<uint8_t, 128>> eight{EntryT("Root Entry", 5)};
  for (int i = 1; i < 12; ++i) eight.push_back(EntryT("S" + std::to_string(i), 2));
  EXPECT_EQ(load(DirectoryFileT(eight, 1), &rc), 8u);
  EXPECT_EQ(rc, kDirReadError);
  EXPECT_EQ(load(DirectoryFileT(eight), &rc), 12u);
  EXPECT_EQ(rc, kDirEnd);

  std::vector<std::array<uint8_t, 128>> many{EntryT("Root Entry", 5)};
  for (uint32_t i = 1; i < kMaxEntries + 4; ++i) many.push_back(EntryT("S", 2));
  EXPECT_EQ(load(DirectoryFileT(many), &rc), kMaxEntries);
  EXPECT_EQ(rc, kDirTooMany);
}

TEST(CfbDirectory, SearchesAndParents) {
  // Root -> {A, Sub{X, Y}, "Current User"} with a cycle option.
  std::vector<std::array<uint8_t, 128>> e{
      EntryT("Root Entry", 5, kNoId, kNoId, 2), EntryT("A", 2),          EntryT("Sub", 1, 1, 5, 3),
      EntryT("X", 2, kNoId, 4),                 EntryT("Y", 2),          EntryT("Current User", 2)};
  auto b = DirectoryFileT(e);
  SSMemHost host(b);
  auto st = OpenT(&host);
  ASSERT_EQ(st->EntryCount(), 6u);
  uint32_t parent = 0, child = 0;
  ASSERT_EQ(st->FindParent(4, &parent, &child), 0);
  EXPECT_EQ(parent, 2u);
  EXPECT_EQ(child, 3u);
  ASSERT_EQ(st->FindParent(5, &parent, nullptr), 0);
  EXPECT_EQ(parent, 0u);
  EXPECT_EQ(st->FindParent(0, &parent, nullptr), 1);
  uint32_t found = 0;
  EXPECT_EQ(st->FindSiblingByName(3, WideT("Y").data(), &found), 1);
  EXPECT_EQ(found, 4u);
  EXPECT_EQ(st->FindStreamInTree(2, WideT("Current User").data(), &found), 0);
  EXPECT_EQ(found, 5u);
  EXPECT_EQ(st->FindStreamInTree(2, WideT("current user").data(), &found), 1);

  // Names compare for at most 32 units.
  std::vector<uint16_t> a(40, 'n'), c(40, 'n');
  c[35] = 'x';
  EXPECT_EQ(CompareWideN(a.data(), c.data(), 32), 0);

  // A sibling cycle ends the search after 16384 steps.
  StoreU32(st->Entry(4)->raw + 72, 3);
  CSSEntryStack stack;
  stack.Start(3);
  uint32_t visits = 0;
  EXPECT_EQ(st->SearchTree([&](const uint8_t*, uint32_t) { return ++visits, 0; }, &stack, nullptr), 1);
  EXPECT_EQ(visits, kMaxEntries);
  st->InvalidateParents();
  ASSERT_EQ(st->FindParent(4, &parent, nullptr), 0);
  EXPECT_EQ(parent, 2u);
}

TEST(CfbUtilities, Case1252AndOrder) {
  EXPECT_EQ(ToLower1252('Q'), 'q');
  EXPECT_EQ(ToLower1252(0xC9), 0xE9);
  EXPECT_EQ(ToLower1252(0xD7), 0xD7);
  EXPECT_EQ(ToLower1252(0x8A), 0x9A);
  EXPECT_EQ(ToLower1252(0x9F), 0xFF);
  EXPECT_EQ(ToUpper1252(0xFF), 0x9F);
  EXPECT_EQ(ToUpper1252(0x9C), 0x8C);
  const uint8_t p[4] = {1, 2, 3, 4};
  EXPECT_EQ(ReadU32Order(p, true), 0x04030201u);
  EXPECT_EQ(ReadU32Order(p, false), 0x01020304u);
  EXPECT_EQ(ReadU16Order(p, false), 0x0102u);
}

}  // namespace
