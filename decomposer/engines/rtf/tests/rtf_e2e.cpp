// The RTF engine through dectool over documents that tests/mkrtf.py writes:
// the objects found and their bytes, the HTML text, hostile control words,
// and the rebuilt document after a change, a replacement or a deletion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kSource = KOR_DECOMPOSER_SOURCE;
const std::string kCfg = kSource + "/dec3.cfg";
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

void MakeRtf(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", kSource + "/engines/rtf/tests/mkrtf.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testkit::Run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

testkit::RunResult Tool(std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"--cfg", kCfg});
  args.insert(args.begin(), testkit::ProgramPath("dectool"));
  return testkit::Run(args, "", std::chrono::seconds(120));
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The children dectool extracts, by name.
std::vector<std::pair<std::string, std::string>> Extract(const testkit::ScratchDir& dir, const std::string& file,
                                                         std::vector<std::string> options = {}) {
  std::string out = dir / "out";
  testkit::Run({"rm", "-rf", out});
  std::vector<std::string> args{"extract"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-o", out, file});
  auto r = Tool(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r.out;
  std::vector<std::pair<std::string, std::string>> children;
  auto listing = testkit::Run({"find", out, "-type", "f", "-printf", "%f\\n"});
  std::istringstream names(listing.out);
  for (std::string name; std::getline(names, name);) children.emplace_back(name, Read(out + "/" + name));
  std::sort(children.begin(), children.end());
  return children;
}

using Children = std::vector<std::pair<std::string, std::string>>;

TEST(RtfEngineTest, EmbeddedObjectsBecomeChildren) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "payload", kEicar);
  MakeRtf({"package", dir / "p.rtf", "eicar.com", dir / "payload"});
  MakeRtf({"ole", dir / "o.rtf", "Word.Document.8", "first", "second"});
  MakeRtf({"link", dir / "l.rtf", "41"});
  // A Package object yields the file it carries under its label; an OLE1
  // object its native data, a second one chained in the same data too; a
  // linked object the bytes of its data.
  EXPECT_EQ(Extract(dir, dir / "p.rtf"), (Children{{"eicar.com", kEicar}}));
  EXPECT_EQ(Extract(dir, dir / "o.rtf"),
            (Children{{"176.doc.Word.Document.8", "second"}, {"84.doc.Word.Document.8", "first"}}));
  EXPECT_EQ(Extract(dir, dir / "l.rtf"), (Children{{"69.", "A"}}));
}

// An object whose topic and item names are not empty (OLE reads each as a
// length and its bytes): its native data, and the object chained after it,
// are children; the native size was once read from the names' bytes.
TEST(RtfEngineTest, ObjectsWithNamedTopicsGiveTheirData) {
  testkit::ScratchDir dir;
  MakeRtf({"named", dir / "named.rtf", "Word.Document.8", "a topic", "first native data", "second"});
  const Children children = Extract(dir, dir / "named.rtf");
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].first, "216.Word.Document.8");
  EXPECT_EQ(children[0].second, "second");
  EXPECT_EQ(children[1].second, "first native data");
}

// Ignorable destinations inside object data are no part of the object, as
// Word reads them: the packaged file comes out whole.
TEST(RtfEngineTest, IgnorableGroupsInsideObjectDataAreSkipped) {
  testkit::ScratchDir dir;
  {
    std::ofstream(dir / "payload.com") << kEicar << "and more after it";
  }
  MakeRtf({"junk", dir / "junk.rtf", "payload.com", dir / "payload.com"});
  EXPECT_EQ(Extract(dir, dir / "junk.rtf"), (Children{{"payload.com", kEicar + "and more after it"}}));
}

TEST(RtfEngineTest, HtmlTextOnlyWithItsOption) {
  testkit::ScratchDir dir;
  MakeRtf({"html", dir / "h.rtf"});
  EXPECT_EQ(Extract(dir, dir / "h.rtf"), (Children{{"59.html", "<html><body>hello\r\nworld</body></html>"}}));
  EXPECT_TRUE(Extract(dir, dir / "h.rtf", {"--opt", "1002=0"}).empty());
}

TEST(RtfEngineTest, NotRtfIsNotClaimed) {
  testkit::ScratchDir dir;
  for (const char* text : {"{\\rtx1 hello world}", "{\\rtf", "plain text"}) {
    testkit::WriteFile(dir / "n.rtf", text);
    auto r = Tool({"walk", dir / "n.rtf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("engine=- "), std::string::npos) << text << "\n" << r.out;
  }
  testkit::WriteFile(dir / "u.rtf", "{\\RTF1{\\object\\objlink{\\*\\objdata 42}}}");
  EXPECT_EQ(Extract(dir, dir / "u.rtf"), (Children{{"34.", "B"}}));
}

// Control words an attacker controls: each document ends quickly with the
// data bytes the object holds.
TEST(RtfEngineTest, HostileControlWordsEndWithTheirData) {
  testkit::ScratchDir dir;
  struct Row {
    std::string document;
    std::string data;
  } rows[] = {
      // A negative \bin counts as 0 and never moves the read back.
      {"{\\rtf1{\\object\\objlink{\\*\\objdata 41\\bin-20 42}}}", "AB"},
      // A huge one saturates and stops at the end of the data.
      {"{\\rtf1{\\object\\objlink{\\*\\objdata 41\\bin99999999999999999999999 42}}}", "A42}}}"},
      {"{\\rtf1{\\object\\objlink{\\*\\objdata 41\\bin4 ABCD42}}}", "AABCDB"},
      // White space between digits is layout, not a digit 0.
      {"{\\rtf1{\\object\\objlink{\\*\\objdata 4 1 4\r\n2}}}", "AB"},
      // 0xFF is a letter of a control word, not the end of the data.
      {"{\\rtf1{\\object\\objlink{\\*\\objdata 41\\ab\xff" "cd 42}}}", "AB"},
  };
  for (const Row& row : rows) {
    testkit::WriteFile(dir / "h.rtf", row.document);
    auto children = Extract(dir, dir / "h.rtf");
    ASSERT_EQ(children.size(), 1u) << row.document;
    EXPECT_EQ(children[0].second, row.data) << row.document;
  }
  // 100,000 nested groups in the HTML text end at the nesting bound.
  std::string deep = "{\\rtf1{\\*\\htmltag64 <a>}" + std::string(100000, '{') + "x" + std::string(100000, '}') + "}";
  testkit::WriteFile(dir / "deep.rtf", deep);
  EXPECT_EQ(Extract(dir, dir / "deep.rtf"), (Children{{"20.html", "<a>"}}));
  // A truncated OLE1 header is a child that cannot be extracted.
  testkit::WriteFile(dir / "cut.rtf", "{\\rtf1{\\object\\objemb{\\*\\objdata 0105000002000000");
  auto r = Tool({"walk", dir / "cut.rtf"});
  EXPECT_NE(r.out.find("child error 0x80040228"), std::string::npos) << r.out;
}

TEST(RtfEngineTest, RebuiltDocumentCarriesEachEdit) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "payload", kEicar);
  testkit::WriteFile(dir / "clean", "CLEAN-DATA");
  MakeRtf({"package", dir / "p.rtf", "eicar.com", dir / "payload"});
  MakeRtf({"ole", dir / "o.rtf", "Word.Document.8", "first", "second"});
  MakeRtf({"link", dir / "l.rtf", "41"});
  auto rebuild = [&](const std::string& file, std::vector<std::string> answers) {
    std::vector<std::string> args{"rebuild"};
    args.insert(args.end(), answers.begin(), answers.end());
    args.insert(args.end(), {"-o", dir / "new.rtf", file});
    auto r = Tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("result 0 action 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r.out;
    return Read(dir / "new.rtf");
  };

  // The package keeps its label and paths; its record and native sizes
  // follow the new data; the text around the object stays.
  std::string p = rebuild(dir / "p.rtf", {"--replace", "eicar.com=" + dir / "clean"});
  EXPECT_NE(p.find("before {\\object"), std::string::npos);
  EXPECT_NE(p.find("\\par after}"), std::string::npos);
  EXPECT_NE(p.find("45000000\r\n0200"), std::string::npos) << p;
  EXPECT_EQ(Extract(dir, dir / "new.rtf"), (Children{{"eicar.com", "CLEAN-DATA"}}));

  // The first of two chained objects replaced: the second follows intact.
  rebuild(dir / "o.rtf", {"--replace", "84.doc.Word.Document.8=" + dir / "clean"});
  EXPECT_EQ(Extract(dir, dir / "new.rtf"),
            (Children{{"186.doc.Word.Document.8", "second"}, {"84.doc.Word.Document.8", "CLEAN-DATA"}}));

  // Deleting the second leaves the first; deleting a linked object takes
  // its whole group out.
  rebuild(dir / "o.rtf", {"--delete", "176.doc.Word.Document.8"});
  EXPECT_EQ(Extract(dir, dir / "new.rtf"), (Children{{"84.doc.Word.Document.8", "first"}}));
  std::string l = rebuild(dir / "l.rtf", {"--delete", "69."});
  EXPECT_EQ(l.find("object"), std::string::npos) << l;
  EXPECT_NE(l.find("\\par after}"), std::string::npos) << l;
}

}  // namespace
