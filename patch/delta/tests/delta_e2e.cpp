// libKorDltCl as the patch library meets it: loaded by name from the product
// library directory, its factories and counts, DoDelta's argument checks,
// and mdtool delta over real xdelta3 and bsdiff deltas and hostile ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "patch/delta/deltacodes.h"
#include "patch/delta/kordelta.h"
#include "patch/delta/tests/memio.h"
#include "patch/delta/tests/vcdiffwriter.h"
#include "sdk/cx/include/cx_loader"
#include "src/cx_util/moduletrust.h"
#include "testkit/scratchdir.h"

namespace {

// Both libraries are needed, since libKorDltCl.so creates its streams through libfoundry.so.
// Overwriting makes a run use the libraries just built, and the modes are set outright so that
// they do not depend on those in the build directory.
void Install() {
  std::string dir = cx::Util::ProductLibraryDirectory();
  testkit::MakeDirs(dir, 0755);
  for (const char* lib : {"libfoundry.so", "libKorDltCl.so"}) {
    std::filesystem::copy_file(std::string(KOR_LIB_DIR) + "/" + lib, dir + "/" + lib,
                               std::filesystem::copy_options::overwrite_existing);
    chmod((dir + "/" + lib).c_str(), 0755);
  }
}

// Declare it before the pointers to objects it creates. Locals are destroyed in reverse order, so
// the objects are then released while their code is still loaded.
struct Library {
  cx::CKorInterfaceModule module;
  bool loaded = false;
  KORCXRESULT Create(const _KORCXGUID& clsid, KorDelta::IKorDelta** out) {
    return cx::CreateObject(module, loaded, "", "libKorDltCl.so", clsid, KorDelta::IID_KorDelta,
                            reinterpret_cast<void**>(out));
  }
};

// Each byte becomes one wide character, which is right for ASCII paths only.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool Have(const char* program) {
  return testkit::Run({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

TEST(DeltaLibrary, FactoriesAndCounts) {
  Install();
  Library lib;
  cx::CKorPtr<KorDelta::IKorDelta> vcdiff;
  ASSERT_EQ(lib.Create(KorDelta::OBJID_KorDeltaEngine, &vcdiff), KORCX_S_OK);
  auto count = lib.module.CountEntry();
  // Only the delta object is alive: the factory used to create it has already been released.
  EXPECT_EQ(count(), 1);
  cx::CKorPtr<cx::IKorFactory> factory;
  ASSERT_EQ(lib.module.FactoryEntry()(KorDelta::OBJID_KorBSDiffEngine, factory.out()), KORCX_S_OK);
  EXPECT_EQ(count(), 2);
  cx::CKorPtr<cx::IKorFactory2> factory2;
  // A second interface on the same factory is not a new object. The count of 3 below is the VCDIFF
  // object, this factory and the bsdiff object.
  EXPECT_EQ(factory->QueryInterface(cx::IID_KorFactory2, factory2.out()), KORCX_S_OK);
  cx::CKorPtr<KorDelta::IKorDelta> bsdiff;
  ASSERT_EQ(factory->CreateInstance(KorDelta::IID_KorDelta, bsdiff.out()), KORCX_S_OK);
  EXPECT_EQ(count(), 3);
  // Starts as a non-null value so that the check below can see QueryInterface clear it.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(bsdiff->QueryInterface(cx::IID_Stream, &none), KORCX_E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(bsdiff->QueryInterface(cx::IID_KorBase, nullptr), KORCX_E_INVALIDARG);
  cx::CKorPtr<cx::IKorFactory> unknown;
  // A well-formed identifier that names an interface, not one of the two classes, is refused like
  // any unknown one.
  EXPECT_EQ(lib.module.FactoryEntry()(cx::IID_Stream, unknown.out()), KORCX_E_INVALIDARG);
  EXPECT_EQ(lib.module.FactoryEntry()(KorDelta::OBJID_KorDeltaEngine, nullptr), KORCX_E_INVALIDARG);
  // Everything is released while the library is still loaded, as `count` points into it.
  factory2.Release();
  factory.Release();
  bsdiff.Release();
  vcdiff.Release();
  EXPECT_EQ(count(), 0);
}

TEST(DeltaLibrary, DoDeltaArgumentChecks) {
  Install();
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "src", "source");
  // One window with a single Add, so the decoded target is just "new" and does not depend on the
  // source.
  testkit::WriteFile(dir / "delta", vcdtest::Write({{0, 0, 0, {{vcdtest::Op::Add, "new"}}}}));
  struct Case {
    const char* name;
    bool encode;
    const char* source;
    const char* delta;
    int32_t code;
  } const cases[] = {
      {"encoding", true, "src", "delta", KorDelta::kE_INVALIDARG},
      {"null source", false, nullptr, "delta", KorDelta::kE_INVALIDARG},
      {"null delta", false, "src", nullptr, KorDelta::kE_INVALIDARG},
      {"missing source", false, "nosrc", "delta", KorDelta::kE_INVALIDARG},
      {"missing delta", false, "src", "nodelta", KorDelta::kE_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    cx::CKorPtr<KorDelta::IKorDelta> delta;
    ASSERT_EQ(lib.Create(KorDelta::OBJID_KorDeltaEngine, &delta), KORCX_S_OK);
    // The wide strings are named locals because their c_str() pointers are used in the call below;
    // for a null argument the string is left empty and unused.
    std::wstring source = c.source ? W(dir / c.source) : L"", deltaPath = c.delta ? W(dir / c.delta) : L"";
    EXPECT_EQ(delta->DoDelta(c.encode, nullptr, c.source ? source.c_str() : nullptr, W(dir / "out").c_str(),
                             c.delta ? deltaPath.c_str() : nullptr),
              c.code);
    // Opening the target would create it, so its absence shows that the refusal came before the
    // streams were opened.
    EXPECT_FALSE(testkit::FileExists(dir / "out"));
  }
  // A longer target already there is replaced whole, not overwritten in
  // front; options are not read.
  testkit::WriteFile(dir / "out", "an older, longer target");
  Library lib;
  cx::CKorPtr<KorDelta::IKorDelta> delta;
  ASSERT_EQ(lib.Create(KorDelta::OBJID_KorDeltaEngine, &delta), KORCX_S_OK);
  EXPECT_EQ(delta->DoDelta(false, nullptr, W(dir / "src").c_str(), W(dir / "out").c_str(), W(dir / "delta").c_str()),
            0);
  EXPECT_EQ(testkit::ReadFile(dir / "out"), "new");
}

TEST(DeltaLibrary, MdtoolRebuildsXdelta3AndBsdiffTargets) {
  // Both tools are required because the loop below needs a delta from each of them.
  if (!Have("xdelta3") || !Have("bsdiff")) GTEST_SKIP() << "xdelta3 or bsdiff is not installed";
  Install();
  testkit::ScratchDir dir;
  std::string source = deltatest::Random(3 << 20, 1);
  std::string target = deltatest::Mutate(source, 2, 4000);
  testkit::WriteFile(dir / "a", source);
  testkit::WriteFile(dir / "b", target);
  // -e encodes, -f allows an existing output to be overwritten and -s names the source.
  ASSERT_EQ(testkit::Run({"xdelta3", "-e", "-f", "-s", dir / "a", dir / "b", dir / "x.vcdiff"}).status, 0);
  ASSERT_EQ(testkit::Run({"bsdiff", dir / "a", dir / "b", dir / "x.bsdiff"}).status, 0);
  for (const char* kind : {"vcdiff", "bsdiff"}) {
    SCOPED_TRACE(kind);
    // mdtool takes source, delta and output in that order, whereas DoDelta takes the target path
    // before the delta.
    auto r = testkit::Run({testkit::ProgramPath("mdtool"), "delta", kind, dir / "a",
                           dir / (std::string("x.") + kind), dir / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testkit::ReadFile(dir / "out") == target);
  }
}

TEST(DeltaLibrary, MdtoolRefusesHostileDeltas) {
  Install();
  testkit::ScratchDir dir;
  std::string source = deltatest::Random(100000, 3);
  testkit::WriteFile(dir / "a", source);
  // Copies 50000 bytes from source offset 10 and adds "tail", which makes a target of 50004 bytes;
  // adlerOver below must be exactly these bytes.
  vcdtest::Window good{1, 100000, 0, {{vcdtest::Op::Copy, "", 50000, 10, 0}, {vcdtest::Op::Add, "tail"}}};
  // With a checksum in the window, changed content is refused even if the instructions still
  // decode.
  good.adler = true;
  good.adlerOver = source.substr(10, 50000) + "tail";
  std::string delta = vcdtest::Write({good});
  std::string flipped = delta;
  flipped[flipped.size() - 8] ^= 0x20;
  vcdtest::Window huge{0, 0, 0, {}};
  // The 64-bit type is needed, as 3 << 30 is 3221225472 and does not fit an int. It is far above
  // the 16 MiB window limit.
  huge.targetLengthOverride = int64_t{3} << 30;
  // The codes are text because they are looked up in mdtool's error output: 0x8004013a is
  // kE_XD3_DECODE and 0x80070057 is kE_INVALIDARG. The bsdiff delta is a bare header with two zero
  // block lengths and a declared size above 1 GiB.
  struct Case {
    const char* name;
    const char* kind;
    std::string delta;
    const char* code;
  } const cases[] = {
      {"flipped byte", "vcdiff", flipped, "0x8004013a"},
      {"cut mid-window", "vcdiff", delta.substr(0, delta.size() / 2), "0x8004013a"},
      {"3 GiB window", "vcdiff", vcdtest::Write({huge}), "0x8004013a"},
      {"bsdiff newSize 0x7FFFFFFF", "bsdiff",
       std::string("BSDIFF40") + std::string(16, '\0') + std::string("\xFF\xFF\xFF\x7F\0\0\0\0", 8), "0x80070057"},
  };
  // The good delta has to decode first, so that the refusals below come from the damage and not
  // from the setup. The lambda writes the file while the argument list is being built.
  ASSERT_EQ(testkit::Run({testkit::ProgramPath("mdtool"), "delta", "vcdiff", dir / "a", [&] {
                            testkit::WriteFile(dir / "good", delta);
                            return dir / "good";
                          }(), dir / "out"})
                .status,
            0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(dir / "d", c.delta);
    // GNU time passes on mdtool's exit status and adds its peak resident memory in kilobytes to
    // the error output.
    auto r = testkit::Run({"/usr/bin/time", "-f", "rss %M", testkit::ProgramPath("mdtool"), "delta", c.kind,
                           dir / "a", dir / "d", dir / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("DoDelta failed: ") + c.code), std::string::npos) << r.err;
    // Nothing was allocated for the declared size.
    size_t at = r.err.find("rss ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // 100 * 1024 KB is 100 MiB, far less than the 3 GiB or almost 2 GiB that two of the deltas
    // declare, so memory filled to such a size would fail here.
    EXPECT_LT(std::stol(r.err.substr(at + 4)), 100 * 1024) << r.err;
  }
}

}  // namespace
