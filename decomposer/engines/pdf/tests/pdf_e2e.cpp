// Engine 31 through dectool on documents written by qpdf and mkpdf.py:
// attachments equal pdfdetach's, tree entries before annotations; the
// script child holds every script in walk order with its framing and
// conversions; encrypted documents, ExtractPDF values, text files and
// object streams; hostile documents end quickly and leave nothing behind.
#include <gtest/gtest.h>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

const std::string kMkpdf = kSource + "/engines/pdf/tests/mkpdf.py";

class Pdf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("qpdf") || !HaveProgram("pdfdetach")) GTEST_SKIP() << "qpdf and poppler-utils are needed";
    ASSERT_EQ(Shell("head -c 300000 /dev/urandom > big.bin; seq 1 20000 > numbers.txt; printf 'x' > one.dat; "
                    "python3 " + kMkpdf + " base base.pdf",
                    dir.path())
                  .status,
              0);
  }
  void Sh(const std::string& script) { ASSERT_EQ(Shell(script, dir.path()).status, 0) << script; }
  void Make(const std::string& args) { Sh("python3 " + kMkpdf + " " + args); }
  std::string Run(std::vector<std::string> args) {
    auto r = Dectool(args);
    return r.out + r.err;
  }
  std::string Script(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"extract"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-o", dir / ("js-" + file), dir / file});
    Run(args);
    return ReadAll(dir / ("js-" + file + "/javaScriptFile.js"));
  }
  testkit::ScratchDir dir;
};

TEST_F(Pdf, AttachmentsEqualPdfdetachTreeFirst) {
  Sh("python3 " + kMkpdf + " annot annot.pdf one.dat note.dat && "
     "qpdf annot.pdf --add-attachment big.bin -- --add-attachment numbers.txt -- both.pdf && "
     "qpdf both.pdf --object-streams=generate both-os.pdf");
  const std::string walk = Run({"walk", dir / "both.pdf"});
  const size_t big = walk.find("depth=1 name=big.bin"), numbers = walk.find("depth=1 name=numbers.txt"),
               note = walk.find("depth=1 name=note.dat");
  ASSERT_NE(note, std::string::npos) << walk;
  EXPECT_LT(big, numbers) << walk;
  EXPECT_LT(numbers, note) << walk;
  for (const std::string f : {"both.pdf", "both-os.pdf"}) {
    Run({"extract", "-o", dir / ("out-" + f), dir / f});
    Sh("mkdir -p det-" + f + " && pdfdetach -saveall -o det-" + f + " " + f + " && "
       "for n in $(ls det-" + f + "); do cmp det-" + f + "/$n out-" + f + "/$n; done && cmp one.dat out-" + f +
       "/note.dat");
  }
}

// Files in the places poppler also reads, which a strict reading of the
// page tree, the name tree and file dictionaries passed over without a
// word: each is extracted as pdfdetach extracts it. An annotation whose
// file dictionary names no file is a child too, with an empty name.
TEST_F(Pdf, AttachmentsInLooseStructuresEqualPdfdetach) {
  Make("oddplaces odd.pdf");
  Make("oddplaces oddn.pdf noname");
  const std::string walk = Run({"walk", dir / "odd.pdf"});
  for (const char* name : {"kid.dat", "treeuf.dat", "uf.dat", "untyped.dat", "branch.dat"})
    EXPECT_NE(walk.find(std::string("depth=1 name=") + name + " "), std::string::npos) << name << walk;
  Run({"extract", "-o", dir / "out-odd", dir / "odd.pdf"});
  Sh("mkdir det && pdfdetach -saveall -o det odd.pdf && [ $(ls det | wc -l) = 5 ] && "
     "for n in $(ls det); do cmp det/$n out-odd/$n; done");
  const std::string named = Run({"walk", dir / "oddn.pdf"});
  EXPECT_NE(named.find("depth=1 name= engine="), std::string::npos) << named;
  EXPECT_NE(named.find("result 0 action 0"), std::string::npos) << named;
}

// An embedded file's /Params give its length as /Size; a well-packed
// attachment far larger than the document is no object count.
TEST_F(Pdf, AttachmentLargerThanTheDocumentIsExtracted) {
  Sh("head -c 4194304 /dev/zero > zeros.bin && qpdf base.pdf --add-attachment zeros.bin -- zeros.pdf");
  const std::string out = Run({"extract", "-o", dir / "out-zeros", dir / "zeros.pdf"});
  EXPECT_NE(out.find("depth=0 name=" + dir / "zeros.pdf" + " engine=CPDFEngine"), std::string::npos)
      << out;
  Sh("cmp zeros.bin out-zeros/zeros.bin");
}

// The document is read through a few cached blocks shared by its streams:
// attachments spanning many more blocks than are kept, read after and
// between each other, come out whole.
TEST_F(Pdf, AttachmentsPastTheReadCacheAreExact) {
  Sh("head -c 2500000 /dev/urandom > r1.bin && head -c 1500000 /dev/urandom > r2.bin && "
     "qpdf base.pdf --add-attachment r1.bin -- --add-attachment r2.bin -- --add-attachment numbers.txt -- "
     "--object-streams=generate r.pdf");
  Run({"extract", "-o", dir / "out-r", dir / "r.pdf"});
  Sh("cmp r1.bin out-r/r1.bin && cmp r2.bin out-r/r2.bin && cmp numbers.txt out-r/numbers.txt");
}

TEST_F(Pdf, ScriptsInWalkOrderAndFraming) {
  for (const char* k : {"order", "strings", "fields", "next"}) Make(std::string(k) + " " + k + ".pdf");
  std::string want;
  for (int i = 1; i <= 8; ++i) want += "JavaScript\np" + std::to_string(i) + "\n";
  EXPECT_EQ(Script("order.pdf"), want);
  // Every script pdfinfo prints is in the child.
  Sh("pdfinfo -js order.pdf 2>/dev/null | grep -x 'p[0-9]' > info.txt && [ $(wc -l < info.txt) -ge 3 ] && "
     "while read -r s; do grep -qx \"$s\" js-order.pdf/javaScriptFile.js; done < info.txt");
  EXPECT_EQ(Script("strings.pdf"), std::string("JavaScript\nAB\nJavaScript\n\xe2\x80\xa2\nJavaScript\n") +
                                       std::string(1, '\0') +
                                       "\nJavaScript\n\xed\xa0\xbd\xed\xb8\x80\nJavaScript\n\xc3\xbe" "A\n"
                                       "JavaScript\n(x)\n");
  EXPECT_EQ(Script("fields.pdf"), "JavaScript\na\nJavaScript\nb\n");
  EXPECT_EQ(Script("next.pdf"), "JavaScript\na\nJavaScript\nn0\nJavaScript\nn0next\nJavaScript\nn1\n");
  // 11 + 17 + 1 bytes fit a limit of 30; 11 + 19 + 1 do not.
  Make("jslen j17.pdf 17");
  Make("jslen j19.pdf 19");
  EXPECT_NE(Run({"walk", "--max-extract", "30", dir / "j17.pdf"}).find("depth=1 name=javaScriptFile.js engine="),
            std::string::npos);
  EXPECT_NE(Run({"walk", "--max-extract", "30", dir / "j19.pdf"}).find("result 0x8004022e"), std::string::npos);
  // A document without scripts reports no script child.
  EXPECT_EQ(Run({"trace", dir / "base.pdf"}).find("javaScriptFile.js"), std::string::npos);
}

TEST_F(Pdf, EncryptionOptionsTextAndObjectStreams) {
  Sh("qpdf base.pdf --add-attachment one.dat -- --encrypt user owner 256 -- aes.pdf && "
     "qpdf base.pdf --add-attachment one.dat -- --allow-weak-crypto --encrypt user owner 128 -- rc4.pdf && "
     "qpdf base.pdf --add-attachment one.dat -- --allow-weak-crypto --encrypt user owner 40 -- rc40.pdf");
  for (const std::string f : {"aes.pdf", "rc4.pdf", "rc40.pdf"}) {
    EXPECT_NE(Run({"walk", dir / f}).find("result 0x8004022a"), std::string::npos) << f;
    EXPECT_NE(Run({"walk", "--password", "wrong", "--password", "user", dir / f}).find("depth=1 name=one.dat"),
              std::string::npos)
        << f;
  }
  // Three wrong answers end the asking; so does a password given twice.
  std::string trace = Run({"trace", "--password", "a", "--password", "b", "--password", "c", "--password", "user",
                           dir / "aes.pdf"});
  size_t asks = 0;
  for (size_t at = trace.find("OnPasswordNeeded"); at != std::string::npos; at = trace.find("OnPasswordNeeded", at + 1))
    ++asks;
  EXPECT_EQ(asks, 3u) << trace;
  EXPECT_NE(trace.find("result 0x8004022a"), std::string::npos);
  trace = Run({"trace", "--password", "a", "--password", "a", "--password", "user", dir / "aes.pdf"});
  EXPECT_NE(trace.find("result 0x8004022a"), std::string::npos) << trace;

  Sh("python3 " + kMkpdf + " openjs js.pdf numbers.txt && qpdf js.pdf --add-attachment one.dat -- mixed.pdf");
  struct Row {
    std::string value;
    bool attachment, script;
  } rows[] = {{"0", false, false}, {"4", true, false}, {"32", false, true}, {"36", true, true}};
  for (const Row& row : rows) {
    const std::string out = Run({"walk", "--opt", "1028=" + row.value, dir / "mixed.pdf"});
    EXPECT_EQ(out.find("name=one.dat") != std::string::npos, row.attachment) << row.value << out;
    EXPECT_EQ(out.find("name=javaScriptFile.js") != std::string::npos, row.script) << row.value << out;
    EXPECT_NE(out.find("result 0 action 0"), std::string::npos) << row.value << out;
  }
  EXPECT_NE(Run({"walk", "--opt", "1028=128", dir / "mixed.pdf"}).find("result 0x8004025a"), std::string::npos);

  // A text file typed as PDF: passed on, or claimed malformed with 1027.
  Sh("printf '%%PDF-1.4 but nothing else\\n' > text.pdf");
  EXPECT_NE(Run({"walk", dir / "text.pdf"}).find("result 0 action 0"), std::string::npos);
  EXPECT_NE(Run({"walk", "--opt", "1027=1", dir / "text.pdf"}).find("result 0x80040223"), std::string::npos);

  // Object and cross-reference streams give their plain twin's children.
  Sh("qpdf mixed.pdf --object-streams=generate os.pdf && qpdf mixed.pdf --object-streams=disable plain.pdf");
  EXPECT_EQ(Script("os.pdf"), Script("plain.pdf"));
  EXPECT_EQ(Script("os.pdf").size(), 11 + ReadAll(dir / "numbers.txt").size() + 1);
  Run({"extract", "-o", dir / "x-os", dir / "os.pdf"});
  EXPECT_EQ(ReadAll(dir / "x-os/one.dat"), "x");
}

TEST_F(Pdf, HostileDocumentsEndQuicklyAndCleanly) {
  struct Row {
    std::string kind, expect;
  } rows[] = {
      {"pageloop", "result 0 action 0"},     {"nameloop", "name=x.txt"},
      {"deepkids", "result 0 action 0"},     {"deepoutline", "name=javaScriptFile.js"},
      {"deepnames", "result 0 action 0"},    {"nextloop", "name=javaScriptFile.js"},
      {"lengthcycle", "result 0 action 0"},  {"biglength", "result 0 action 0"},
      {"objstmself", "result 0 action 0"},   {"bomb h.pdf 1024", "child error 0x80040235"},
  };
  for (const Row& row : rows) {
    const std::string file = row.kind.find(' ') == std::string::npos ? row.kind + ".pdf" : "h.pdf";
    Make(row.kind.find(' ') == std::string::npos ? row.kind + " " + file : row.kind);
    const std::string out = Run({"walk", dir / file});
    EXPECT_NE(out.find(row.expect), std::string::npos) << row.kind << out;
    EXPECT_NE(out.find("temporary files left 0"), std::string::npos) << row.kind << out;
  }
  EXPECT_NE(Run({"walk", "--max-extract", "1000000", dir / "h.pdf"}).find("child error 0x8004022e"),
            std::string::npos);
  // The looping Next chain gives each script once per chain.
  EXPECT_EQ(Script("nextloop.pdf"), "JavaScript\na\nJavaScript\nb\n");
}

// Structures that once sent the parser into re-reading the document from
// its start for ever, ones past the per-document read budget, and object
// counts the parser would fill a GB-sized table for: each ends at once, in
// CPU time, with a clear result and nothing left behind.
// An incremental update as editors append it: the original's startxref,
// "%%EOF", then at once the update's first object. Read from the "xref" of
// "startxref" (where only a bad offset sends the parser) that is a section
// of the original's offset and the object's number: documents past 512 KiB
// were refused whole for it. Each reads, its attachment added by the
// update (an EmbeddedFiles tree) found as pdfdetach finds it; a count past
// the limit after "%%EOF", or an offset past the end, is still refused.
TEST_F(Pdf, AnIncrementalUpdateOfALargeDocumentIsRead) {
  testkit::WriteFile(dir / "eicar.com", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
  for (const char* kib : {"600", "2600"}) {
    const std::string plain = std::string("u") + kib + ".pdf", attached = std::string("a") + kib + ".pdf";
    Make("update " + plain + " " + kib);
    Make("update " + attached + " " + kib + " " + (dir / "eicar.com"));
    Sh("qpdf --check " + plain + " >/dev/null && qpdf --check " + attached + " >/dev/null && mkdir d" + kib +
       " && pdfdetach -saveall -o d" + kib + " " + attached + " && cmp d" + kib + "/eicar.com eicar.com");
    auto r = Dectool({"walk", dir / plain});
    EXPECT_EQ(r.status, 0) << kib << r.out << r.err;
    EXPECT_NE(r.out.find("result 0 action 0"), std::string::npos) << kib << r.out;
    r = Dectool({"extract", "-o", dir / ("x" + std::string(kib)), dir / attached});
    EXPECT_EQ(r.status, 0) << kib << r.out << r.err;
    EXPECT_NE(r.out.find("depth=1 name=eicar.com "), std::string::npos) << kib << r.out;
    EXPECT_EQ(ReadAll(dir / ("x" + std::string(kib) + "/eicar.com")), ReadAll(dir / "eicar.com")) << kib;
  }
  Sh("{ cat u600.pdf; printf 'startxref\\n1000\\n%%%%EOF\\n9000000 0 obj\\nnull\\nendobj\\n'; } > count.pdf; "
     "{ cat u600.pdf; printf 'startxref\\n99999999\\n%%%%EOF\\n1 0 obj\\nnull\\nendobj\\n'; } > far.pdf");
  for (const char* file : {"count.pdf", "far.pdf"}) {
    auto r = Dectool({"walk", dir / file});
    EXPECT_NE(r.out.find("result 0x80040223"), std::string::npos) << file << r.out;
  }
}

TEST_F(Pdf, ParserWorkIsBoundedPerDocument) {
  struct Row {
    std::string args, file, expect;
  } rows[] = {
      {"farxref far.pdf", "far.pdf", "result 0 action 0"},
      {"filterchain fc8.pdf 8", "fc8.pdf", "depth=1 name=chain.txt engine=- type=0 action=0 result=0"},
      {"filterchain fc9.pdf 9", "fc9.pdf", "result 0x80040236(DECERR_WALK_DOCUMENT)"},
      {"manystreams ms.pdf 600", "ms.pdf", "result 0x80040236(DECERR_WALK_DOCUMENT)"},
      {"manystreams ms2.pdf 10", "ms2.pdf", "name=javaScriptFile.js"},
      {"bigcount bc1.pdf table", "bc1.pdf", "result 0x80040223"},
      {"bigcount bc2.pdf size", "bc2.pdf", "result 0x80040223"},
      {"bigcount bc3.pdf header", "bc3.pdf", "result 0x80040223"},
      {"bigcount bc4.pdf index", "bc4.pdf", "result 0x80040223"},
  };
  for (const Row& row : rows) {
    Make(row.args);
    const testkit::RunResult r = Dectool({"walk", "--opt", "1028=127", dir / row.file});
    EXPECT_NE((r.out + r.err).find(row.expect), std::string::npos) << row.args << r.out << r.err;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << row.args << r.out;
    EXPECT_LT(r.cpuSeconds, 2.0) << row.args;
  }
  Run({"extract", "-o", dir / "x-fc8", dir / "fc8.pdf"});
  EXPECT_EQ(ReadAll(dir / "x-fc8/chain.txt"), "chained");
}

}  // namespace
