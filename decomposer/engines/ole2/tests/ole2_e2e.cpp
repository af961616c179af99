// The OLE2 engine through dectool over compound files that tests/mkole.py
// writes: every stream a child equal to what gsf reads, the stream
// handlers (inflated streams, OLE1 packages, Word picture files, encrypted
// documents), and hostile files that end with a clear code, quickly and
// without leftovers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decomposer/engines/ole2/ssengine.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kSource = KOR_DECOMPOSER_SOURCE;
const std::string kCfg = kSource + "/dec3.cfg";
const std::string kMkole = kSource + "/engines/ole2/tests/mkole.py";

std::string MakeOleE(const testkit::ScratchDir& dir, const std::string& kind) {
  std::string out = dir / (kind + ".ole");
  auto r = testkit::Run({"/usr/bin/python3", kMkole, kind, out}, "", std::chrono::seconds(300));
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

std::string ReadE(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Extracted {
  testkit::RunResult run;
  std::map<std::string, std::string> children;
  double seconds = 0;
};

Extracted ExtractE(const testkit::ScratchDir& dir, const std::string& file, std::vector<std::string> options = {}) {
  std::string out = dir / "out";
  testkit::Run({"rm", "-rf", out});
  std::vector<std::string> args{testkit::ProgramPath("dectool"), "extract", "--cfg", kCfg};
  // The product takes every stream out; these tests take only OLE1 packages
  // unless they say otherwise.
  if (std::none_of(options.begin(), options.end(), [](const std::string& o) { return o.rfind("1003=", 0) == 0; }))
    args.insert(args.end(), {"--opt", "1003=1"});
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-o", out, file});
  Extracted e;
  auto start = std::chrono::steady_clock::now();
  e.run = testkit::Run(args, "", std::chrono::seconds(120));
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(e.run.out.find("memory files left 0, temporary files left 0"), std::string::npos) << e.run.out;
  auto listing = testkit::Run({"find", out, "-type", "f", "-printf", "%f\\n"});
  std::istringstream names(listing.out);
  for (std::string name; std::getline(names, name);) e.children[name] = ReadE(out + "/" + name);
  return e;
}

const std::vector<std::string> kAllStreams{"--opt", "1003=0"};

std::string GsfCatE(const std::string& file, const std::string& path) {
  auto r = testkit::Run({"gsf", "cat", file, path}, "", std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

bool HaveGsfE() { return testkit::Run({"sh", "-c", "command -v gsf"}).status == 0; }

// Stream names take ASCII units as themselves and leave the others to the
// C library: each unit below 0x80, and names that mix them with others,
// give what a conversion of every unit by the library gives, in the C
// locale and in a UTF-8 one (a replacement and the lossy mark included).
TEST(Ole2Engine, StreamNamesConvertAsTheLibraryDoes) {
  auto reference = [](const std::vector<uint16_t>& units, const char* replacement, bool* lossy) {
    std::string out;
    for (uint16_t u : units) {
      if (u == 0) break;
      char piece[MB_LEN_MAX];
      std::mbstate_t state{};
      size_t n = std::wcrtomb(piece, static_cast<wchar_t>(u), &state);
      if (n == static_cast<size_t>(-1) || n == 0) {
        *lossy = true;
        n = replacement && replacement[0] ? (replacement[1] ? 2 : 1) : 1;
        if (replacement && replacement[0]) {
          std::copy(replacement, replacement + n, piece);
        } else {
          piece[0] = '_';
        }
      }
      out.append(piece, n);
    }
    return out;
  };
  std::vector<std::vector<uint16_t>> names;
  for (uint16_t u = 1; u < 0x80; ++u) names.push_back({u, uint16_t('A'), u});
  names.push_back({0x01, 'C', 'o', 'm', 'p', 'O', 'b', 'j'});
  names.push_back({'a', 0xE9, 'b', 0x7F, 0x80, 0x3A9, 0x4E2D, 'z'});
  names.push_back({0x05, 'S', 'u', 'm', 0, 'x'});
  names.push_back({0xD800, 'q', 0xFFFF, 0x7E});
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    if (!std::setlocale(LC_ALL, locale)) continue;
    for (const char* replacement : {static_cast<const char*>(nullptr), "?", "%%"}) {
      for (const auto& name : names) {
        bool lossy = false, expectedLossy = false;
        char out[256];
        const size_t n = WideNameToText(name.data(), name.size(), out, sizeof out, replacement, &lossy);
        const std::string expected = reference(name, replacement, &expectedLossy);
        EXPECT_EQ(std::string(out, n), expected) << locale << " unit " << name[0];
        EXPECT_EQ(lossy, expectedLossy) << locale << " unit " << name[0];
      }
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(Ole2Engine, EveryStreamIsAChildEqualToGsf) {
  if (!HaveGsfE()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
  testkit::ScratchDir dir;
  for (const char* kind : {"v3", "v4", "gaps", "long", "bigfat", "many"}) {
    SCOPED_TRACE(kind);
    std::string file = MakeOleE(dir, kind);
    Extracted e = ExtractE(dir, file, kAllStreams);
    ASSERT_EQ(e.run.status, 0) << e.run.out << e.run.err;
    std::ifstream manifest(file + ".manifest");
    size_t streams = 0;
    for (std::string line; std::getline(manifest, line); ++streams) {
      std::string path = line.substr(0, line.find('\t'));
      std::string base = path.substr(path.find_last_of('/') + 1);
      ASSERT_TRUE(e.children.count(base)) << path;
      // Every stream of the small layouts, a sample of the 5,000.
      if (std::string(kind) != "many" || streams % 500 == 0) {
        EXPECT_EQ(e.children[base], GsfCatE(file, path)) << path;
      }
    }
    EXPECT_EQ(e.children.size(), streams);
  }
}

TEST(Ole2Engine, StreamHandlers) {
  testkit::ScratchDir dir;
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  struct Case {
    const char* kind;
    std::map<std::string, std::string> children;  // name -> content ("*" any)
    const char* error;                             // a child error the output names, or ""
  } cases[] = {
      {"zlib5", {{"Zipped", "hello"}}, ""},
      {"zlibeicar", {{"Zipped", eicar}}, ""},
      {"native", {{"dropped.com", eicar}}, ""},
      {"native4096", {{"_Ole10Native", "*"}}, ""},
      {"data", {{"one.bin", "first payload"}, {"two.bin", "second payload!"}, {"Data", "*"}}, ""},
      {"datawrap", {{"one.bin", "first payload"}, {"Data", "*"}}, ""},
      {"word11", {{"WordDocument", std::string(10, '\0') + "\x01"}}, ""},
      {"word-enc", {}, "WordDocument child error 0x8004022a"},
      {"workbook-enc", {}, "Workbook child error 0x8004022a"},
      {"curuser-enc", {}, "Current User child error 0x8004022a"},
      {"encpkg", {}, "EncryptedPackage child error 0x8004022a"},
      {"nativeup", {{"x", "up"}}, ""},
      {"nativeabs", {{"etc_x", "abs"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string file = MakeOleE(dir, c.kind);
    Extracted e = ExtractE(dir, file, kAllStreams);
    EXPECT_EQ(e.children.size(), c.children.size()) << e.run.out;
    for (const auto& [name, content] : c.children) {
      ASSERT_TRUE(e.children.count(name)) << name << "\n" << e.run.out;
      if (content != "*") {
        EXPECT_EQ(e.children[name], content) << name;
      }
    }
    if (c.error[0]) {
      EXPECT_NE(e.run.out.find(c.error), std::string::npos) << e.run.out;
    }
  }
  // A size-prefixed stream that is not zlib after all is copied as it is;
  // so is one whose fourth byte is not 0.
  for (const char* kind : {"zlibbad", "zlibbyte3"}) {
    std::string file = MakeOleE(dir, kind);
    Extracted e = ExtractE(dir, file, kAllStreams);
    ASSERT_TRUE(e.children.count("Zipped")) << e.run.out;
    EXPECT_EQ(e.children["Zipped"], GsfCatE(file, "Zipped"));
  }
}

TEST(Ole2Engine, OptionsAndLimits) {
  testkit::ScratchDir dir;
  // Option 1003 takes only OLE1 packages out of compound files.
  Extracted plain = ExtractE(dir, MakeOleE(dir, "v3"));
  EXPECT_TRUE(plain.children.empty()) << plain.run.out;
  Extracted native = ExtractE(dir, MakeOleE(dir, "native"));
  EXPECT_EQ(native.children.size(), 1u) << native.run.out;

  // Inflated bytes count against the size limit.
  Extracted bomb = ExtractE(dir, MakeOleE(dir, "zlibbomb"), {"--opt", "1003=0", "--max-extract", "1000000"});
  EXPECT_TRUE(bomb.children.empty());
  EXPECT_NE(bomb.run.out.find("Zipped child error 0x8004022e"), std::string::npos) << bomb.run.out;

  // A stream of exactly the limit passes, one byte more does not.
  std::string v3 = MakeOleE(dir, "v3");
  Extracted at = ExtractE(dir, v3, {"--opt", "1003=0", "--max-extract", "70000"});
  EXPECT_TRUE(at.children.count("Big"));
  Extracted below = ExtractE(dir, v3, {"--opt", "1003=0", "--max-extract", "69999"});
  EXPECT_FALSE(below.children.count("Big"));
  EXPECT_NE(below.run.out.find("Big child error 0x8004022e"), std::string::npos) << below.run.out;
}

// Embedded objects of a presentation: one child per object, in list order,
// each a compound file of its own (inflated when it was compressed).
TEST(Ole2Engine, PowerPointObjects) {
  if (!HaveGsfE()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
  testkit::ScratchDir dir;
  Extracted three = ExtractE(dir, MakeOleE(dir, "ppt3"));
  ASSERT_EQ(three.children.size(), 3u) << three.run.out;
  for (const auto& [name, content] : three.children) {
    EXPECT_EQ(name.rfind("PowerPoint Document", 0), 0u);
    std::string path = dir / "object.ole";
    testkit::WriteFile(path, content);
    EXPECT_EQ(GsfCatE(path, "Contents").size(), 300u) << name;
  }
  Extracted linked = ExtractE(dir, MakeOleE(dir, "pptlinked"));
  EXPECT_EQ(linked.children.size(), 1u) << linked.run.out;

  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  Extracted infected = ExtractE(dir, MakeOleE(dir, "ppteicar"));
  ASSERT_EQ(infected.children.size(), 1u) << infected.run.out;
  std::string path = dir / "infected.ole";
  testkit::WriteFile(path, infected.children.begin()->second);
  EXPECT_EQ(GsfCatE(path, "Payload"), eicar);

  // A small object that inflates far beyond the limit stops at the limit.
  Extracted bomb = ExtractE(dir, MakeOleE(dir, "pptbomb"), {"--max-extract", "1000000"});
  EXPECT_TRUE(bomb.children.empty());
  EXPECT_NE(bomb.run.out.find("PowerPoint Document child error 0x8004022e"), std::string::npos) << bomb.run.out;
  EXPECT_LT(bomb.seconds, 2.0);
}

// Hostile files: each ends with the code given (0: the walk succeeds with
// what could be read) within two seconds, leaving nothing behind.
TEST(Ole2Engine, HostileFilesEndCleanly) {
  testkit::ScratchDir dir;
  struct Case {
    const char* kind;
    const char* result;
  } cases[] = {
      {"h-fatself", "result 0 "},          {"h-fatback", "result 0 "},
      {"h-fatspecial", "result 0 "},       {"h-fatpastend", "result 0 "},
      {"h-shortdifat", "result 0 "},       {"h-dirloop", "result 0x8004021e"},
      {"h-siblingcycle", "result 0 "},     {"h-secondroot", "result 0x8004021e"},
      {"h-entries", "result 0x8004021e"},  {"pptloop", "result 0 "},
      {"pptoverrun", "result 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Extracted e = ExtractE(dir, MakeOleE(dir, c.kind), kAllStreams);
    EXPECT_NE(e.run.out.find(c.result), std::string::npos) << e.run.out;
    EXPECT_LT(e.seconds, 2.0);
  }
}

// A long stream whose chain breaks keeps the 8 KiB chunks before the break,
// wherever the break falls: before the first chunk's end, inside the first
// run of chunks the copy reads at once (which its head test reads too), or
// inside a later run.
TEST(Ole2Engine, BrokenLongStreamKeepsTheChunksBeforeTheBreak) {
  testkit::ScratchDir dir;
  std::string whole(600 * 512 + 1, '\0');
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>((10 * 31 + i * 7 + (i >> 8)) & 0xFF);
  struct Case {
    const char* kind;  // the "Long" stream's chain broken after sector 7, 100 or 300
    size_t kept;
  } cases[] = {{"h-fatspecial", 0}, {"h-fatlate", 6 * 8192}, {"h-fatrun2", 18 * 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Extracted e = ExtractE(dir, MakeOleE(dir, c.kind), kAllStreams);
    ASSERT_TRUE(e.children.count("Long")) << e.run.out;
    EXPECT_EQ(e.children["Long"], whole.substr(0, c.kept));
  }
}

const std::vector<std::string> kEmbedded{"--opt", "1038=1", "--opt", "1003=0"};

bool HaveOlefileE() { return testkit::Run({"/usr/bin/python3", "-c", "import olefile"}).status == 0; }

// olefile opens the file strictly; one "path<TAB>size" line per stream.
std::string OlefileListE(const std::string& file) {
  auto r = testkit::Run({"/usr/bin/python3", "-c",
                         "import sys, olefile\n"
                         "o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n"
                         "for p in sorted(o.listdir()):\n"
                         "    print('/'.join(x.replace('\\x01', '_').replace('\\x03', '_') for x in p), "
                         "o.get_size('/'.join(p)), sep='\\t')\n",
                         file});
  EXPECT_EQ(r.status, 0) << file << "\n" << r.err;
  return r.out;
}

// Option 1038: objects kept whole become compound files of their own;
// packages and OLE1 packages come out of their object's streams; a slide
// is dropped (its streams are walked as usual); a shared entry abandons the
// pass, so every stream is still walked.
TEST(Ole2Engine, EmbeddedObjects) {
  if (!HaveGsfE()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
  testkit::ScratchDir dir;
  std::string pool = MakeOleE(dir, "objpool");
  Extracted e = ExtractE(dir, pool, kEmbedded);
  ASSERT_EQ(e.run.status, 0) << e.run.out;
  for (const char* name : {"_1000000001", "Package", "pkg.txt", "Slide", "WordDocument", "1Table"})
    EXPECT_TRUE(e.children.count(name)) << name << "\n" << e.run.out;
  EXPECT_FALSE(e.children.count("Workbook~1")) << e.run.out;
  EXPECT_EQ(e.children["pkg.txt"], "package text");
  // The whole object opens in gsf, olefile and dectool with the source's streams.
  std::string object = dir / "object.ole";
  testkit::WriteFile(object, e.children["_1000000001"]);
  EXPECT_EQ(GsfCatE(object, "Workbook"), GsfCatE(pool, "ObjectPool/_1000000001/Workbook"));
  EXPECT_EQ(GsfCatE(object, "\x01" "CompObj"), GsfCatE(pool, "ObjectPool/_1000000001/\x01" "CompObj"));
  if (HaveOlefileE()) {
    EXPECT_EQ(OlefileListE(object), "_CompObj\t102\n_ObjInfo\t6\nWorkbook\t280\n");
  }
  Extracted inner = ExtractE(dir, object, kAllStreams);
  EXPECT_EQ(inner.children["Workbook"], GsfCatE(pool, "ObjectPool/_1000000001/Workbook"));

  // An "MBD" storage of a workbook.
  std::string book = MakeOleE(dir, "mbd");
  Extracted mbd = ExtractE(dir, book, kEmbedded);
  ASSERT_TRUE(mbd.children.count("MBD0001A2B3")) << mbd.run.out;
  // Its streams come out of the object's own file, one level down.
  EXPECT_EQ(mbd.run.out.find("depth=1 name=Notes"), std::string::npos) << mbd.run.out;
  EXPECT_NE(mbd.run.out.find("depth=2 name=Notes"), std::string::npos) << mbd.run.out;
  testkit::WriteFile(object, mbd.children["MBD0001A2B3"]);
  EXPECT_EQ(GsfCatE(object, "Notes"), GsfCatE(book, "MBD0001A2B3/Notes"));

  // Without the option the same files are walked stream by stream.
  Extracted plain = ExtractE(dir, pool, kAllStreams);
  EXPECT_FALSE(plain.children.count("_1000000001"));
  EXPECT_TRUE(plain.children.count("Workbook"));

  Extracted shared = ExtractE(dir, MakeOleE(dir, "objshared"), kEmbedded);
  EXPECT_EQ(shared.run.status, 0) << shared.run.out;
  EXPECT_FALSE(shared.children.count("_1000000001")) << shared.run.out;
  EXPECT_TRUE(shared.children.count("Workbook")) << shared.run.out;
  EXPECT_TRUE(shared.children.count("pkg.txt")) << shared.run.out;
}

struct RebuiltE {
  testkit::RunResult run;
  std::string out;
  bool exists = false;
};

RebuiltE RebuildE(const testkit::ScratchDir& dir, const std::string& file, std::vector<std::string> script) {
  RebuiltE r;
  r.out = dir / "rebuilt.ole";
  testkit::Run({"rm", "-f", r.out});
  std::vector<std::string> args{testkit::ProgramPath("dectool"), "rebuild", "--cfg", kCfg};
  args.insert(args.end(), kEmbedded.begin(), kEmbedded.end());
  args.insert(args.end(), script.begin(), script.end());
  args.insert(args.end(), {"-o", r.out, file});
  r.run = testkit::Run(args, "", std::chrono::seconds(120));
  EXPECT_NE(r.run.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r.run.out;
  r.exists = testkit::Run({"test", "-e", r.out}).status == 0;
  return r;
}

// Deleting and replacing embedded objects: one rebuilt file that gsf and
// olefile open, with the objects' new streams and every other stream as
// it was.
TEST(Ole2Engine, RebuildAfterChangesToEmbeddedObjects) {
  if (!HaveGsfE()) GTEST_SKIP() << "gsf (libgsf-bin) is not installed";
  testkit::ScratchDir dir;
  std::string pool = MakeOleE(dir, "objpool");
  std::string text = dir / "new.txt";
  testkit::WriteFile(text, "replacement text\n");
  std::string zip = dir / "new.zip";
  testkit::WriteFile(zip, std::string("PK\x03\x04", 4) + std::string(300, 'z'));
  std::string tree = MakeOleE(dir, "tiny");

  RebuiltE r = RebuildE(dir, pool,
                        {"--delete", "_1000000001", "--replace", "Package=" + zip, "--rename", "Package=NEW.DOCX",
                         "--replace", "pkg.txt=" + text});
  ASSERT_NE(r.run.out.find("result 0 action 2"), std::string::npos) << r.run.out;
  auto listing = testkit::Run({"gsf", "list", r.out});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out.find("_1000000001"), std::string::npos) << listing.out;  // unlinked
  // The package: the word-processing template and its class.
  std::string compObj = GsfCatE(r.out, "ObjectPool/_1000000002/\x01" "CompObj");
  EXPECT_EQ(compObj.size(), 114u);
  EXPECT_NE(compObj.find("Word.Document.12"), std::string::npos);
  EXPECT_EQ(GsfCatE(r.out, "ObjectPool/_1000000002/Package"), testkit::ReadFile(zip));
  EXPECT_EQ(GsfCatE(r.out, "ObjectPool/_1000000002/\x03" "ObjInfo"), std::string("\x40\x00\x03\x00\x01\x00", 6));
  // The OLE1 package keeps its label and carries the text.
  std::string native = GsfCatE(r.out, "ObjectPool/_1000000004/\x01" "Ole10Native");
  EXPECT_NE(native.find(std::string("pkg.txt\0pkg.txt\0", 16)), std::string::npos);
  EXPECT_NE(native.find("replacement text\n"), std::string::npos);
  EXPECT_EQ(GsfCatE(r.out, "ObjectPool/_1000000004/\x01" "Ole").size(), 20u);
  for (const char* path : {"WordDocument", "1Table", "ObjectPool/_1000000003/Slide",
                           "ObjectPool/_1000000003/\x01" "CompObj"})
    EXPECT_EQ(GsfCatE(r.out, path), GsfCatE(pool, path)) << path;
  if (HaveOlefileE()) {
    std::string list = OlefileListE(r.out);
    EXPECT_NE(list.find("ObjectPool/_1000000002/Package\t304"), std::string::npos) << list;
  }
  auto clsid = testkit::Run({"/usr/bin/python3", "-c",
                             "import sys, olefile\n"
                             "o = olefile.OleFileIO(sys.argv[1])\n"
                             "print(o.getclsid('ObjectPool/_1000000002'))\n",
                             r.out});
  if (HaveOlefileE()) {
    EXPECT_EQ(clsid.out, "F4754C9B-64F5-4B40-8AF4-679732AC0607\n");
  }

  // A compound file in place of the workbook object: its tree below the
  // object's storage, the storage taking the root's class.
  r = RebuildE(dir, pool, {"--replace", "_1000000001=" + tree});
  ASSERT_NE(r.run.out.find("result 0 action 2"), std::string::npos) << r.run.out;
  EXPECT_EQ(GsfCatE(r.out, "ObjectPool/_1000000001/Sub/Two"), GsfCatE(tree, "Sub/Two"));
  EXPECT_EQ(GsfCatE(r.out, "ObjectPool/_1000000001/Three"), GsfCatE(tree, "Three"));
  EXPECT_EQ(GsfCatE(r.out, "ObjectPool/_1000000002/Package"), GsfCatE(pool, "ObjectPool/_1000000002/Package"));

  // An "MBD" object deleted: the storage stays, empty and without class.
  std::string book = MakeOleE(dir, "mbd");
  r = RebuildE(dir, book, {"--delete", "MBD0001A2B3"});
  ASSERT_NE(r.run.out.find("result 0 action 2"), std::string::npos) << r.run.out;
  listing = testkit::Run({"gsf", "list", r.out});
  EXPECT_NE(listing.out.find("MBD0001A2B3"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("Notes"), std::string::npos) << listing.out;
  EXPECT_EQ(GsfCatE(r.out, "Workbook"), GsfCatE(book, "Workbook"));

  // A spreadsheet package's members may not be deleted one by one: asking
  // for it deletes the package's whole object.
  std::string zipped = MakeOleE(dir, "objpool-zip");
  r = RebuildE(dir, zipped, {"--delete", "sheet.xml"});
  ASSERT_NE(r.run.out.find("result 0 action 2"), std::string::npos) << r.run.out;
  listing = testkit::Run({"gsf", "list", r.out});
  EXPECT_EQ(listing.out.find("_1000000002"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("_1000000001"), std::string::npos) << listing.out;

  // The bare OLE1 package deleted: the whole container goes, no rebuild.
  r = RebuildE(dir, MakeOleE(dir, "olebare"), {"--delete", "bare.txt"});
  EXPECT_NE(r.run.out.find("action 3"), std::string::npos) << r.run.out;
  EXPECT_FALSE(r.exists);

  // A replacement of 7 bytes cannot be read: the update fails, nothing is left.
  std::string seven = dir / "seven.bin";
  testkit::WriteFile(seven, "1234567");
  r = RebuildE(dir, pool, {"--replace", "_1000000001=" + seven});
  EXPECT_NE(r.run.out.find("0x80040220"), std::string::npos) << r.run.out;
  // So does a compound file whose tree loops, or whose root holds nothing.
  for (const char* kind : {"h-siblingcycle", "rootonly"}) {
    r = RebuildE(dir, pool, {"--replace", "_1000000001=" + MakeOleE(dir, kind)});
    EXPECT_NE(r.run.out.find("0x80040220"), std::string::npos) << kind << "\n" << r.run.out;
  }
}


// The public corpus (KOR_CORPUS, else ../shared/corpus beside the project).
std::string CorpusE() {
  if (const char* env = getenv("KOR_CORPUS")) return std::string(env) + "/ole2/poi";
  for (const char* up : {"/../../shared/corpus", "/../../../shared/corpus"}) {
    std::string path = kSource + up + "/ole2/poi";
    if (testkit::Run({"test", "-d", path}).status == 0) return path;
  }
  return "";
}

testkit::RunResult WalkE(const std::string& file, std::vector<std::string> options, bool trace = false) {
  std::vector<std::string> args{testkit::ProgramPath("dectool"), trace ? "trace" : "walk", "--cfg", kCfg};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(file);
  return testkit::Run(args, "", std::chrono::seconds(60));
}

// POI's files: encrypted documents asked for a key and reported as such,
// damaged and unusual layouts, embedded objects, fuzzer findings.
TEST(Ole2Engine, PublicCorpusFiles) {
  const std::string corpus = CorpusE();
  if (corpus.empty()) GTEST_SKIP() << "no public corpus (set KOR_CORPUS)";
  struct Encrypted {
    const char* file;
    const char* stream;
  } encrypted[] = {
      {"document/password_password_cryptoapi.doc", "WordDocument"},
      {"slideshow/Password_Protected-hello.ppt", "Current User"},
      {"spreadsheet/password.xls", "Workbook"},
      {"spreadsheet/xor-encryption-abc.xls", "Workbook"},
      {"poifs/protected_agile.docx", "EncryptedPackage"},
  };
  for (const auto& c : encrypted) {
    SCOPED_TRACE(c.file);
    auto r = WalkE(corpus + "/" + c.file, kAllStreams, true);
    EXPECT_NE(r.out.find("OnPasswordNeeded"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(c.stream) + " error=0x8004022a"), std::string::npos) << r.out;
  }
  struct Layout {
    const char* file;
    const char* result;
    std::vector<std::string> children;
  } layouts[] = {
      // Version 3 with 4096-byte sectors is not a layout of the format.
      {"poifs/BlockSize4096.zvi", "result 0x8004021e", {}},
      {"poifs/ReferencesInvalidSectors.mpp", "result 0 ", {"Props"}},
      {"poifs/ShortLastBlock.wps", "result 0 ", {"MM", "MN0"}},
      {"poifs/only-zero-byte-streams.ole2", "result 0 ", {"test-zero-1", "test-zero-2", "test-zero-3"}},
      {"poifs/Notes.ole2", "result 0 ", {"plaintext.txt"}},
  };
  for (const auto& c : layouts) {
    SCOPED_TRACE(c.file);
    auto r = WalkE(corpus + "/" + c.file, kAllStreams);
    EXPECT_NE(r.out.find(c.result), std::string::npos) << r.out;
    for (const std::string& child : c.children)
      EXPECT_NE(r.out.find("depth=1 name=" + child + " "), std::string::npos) << child << "\n" << r.out;
  }
  struct Embedded {
    const char* file;
    std::vector<std::string> children;
  } embedded[] = {
      {"document/word_with_embeded.doc", {"_1269427460", "_1269427326", "_1269427300", "_1269427461"}},
      {"spreadsheet/ole2-embedding.xls", {"MBD06CAB431"}},
      {"slideshow/ole2-embedding-2003.ppt", {"PowerPoint Document"}},
  };
  for (const auto& c : embedded) {
    SCOPED_TRACE(c.file);
    auto r = WalkE(corpus + "/" + c.file, {"--opt", "1038=1", "--opt", "1003=1", "--max-depth", "1"});
    EXPECT_NE(r.out.find("result 0 "), std::string::npos) << r.out;
    for (const std::string& child : c.children)
      EXPECT_NE(r.out.find("depth=1 name=" + child + " engine=CSSEngine"), std::string::npos) << child << r.out;
  }
  // Deleting one object of the document: gsf opens the rebuilt file, the
  // other objects and the text stream as they were.
  if (HaveGsfE()) {
    testkit::ScratchDir dir;
    std::string doc = corpus + "/document/word_with_embeded.doc";
    RebuiltE r = RebuildE(dir, doc, {"--delete", "_1269427460"});
    ASSERT_NE(r.run.out.find("result 0 action 2"), std::string::npos) << r.run.out;
    auto listing = testkit::Run({"gsf", "list", r.out});
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out.find("_1269427460"), std::string::npos);
    EXPECT_NE(listing.out.find("ObjectPool/_1269427326"), std::string::npos) << listing.out;
    EXPECT_EQ(GsfCatE(r.out, "WordDocument"), GsfCatE(doc, "WordDocument"));
    if (HaveOlefileE()) OlefileListE(r.out);
  }
  // Fuzzer findings end with a clear answer, quickly.
  auto found = testkit::Run({"sh", "-c", "ls " + corpus + "/*/clusterfuzz-testcase-minimized-*"});
  std::istringstream files(found.out);
  for (std::string file; std::getline(files, file);) {
    SCOPED_TRACE(file);
    auto start = std::chrono::steady_clock::now();
    auto r = WalkE(file, {"--opt", "1003=0", "--opt", "1038=1"});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    EXPECT_NE(r.out.find("result "), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r.out;
  }
}

}  // namespace
