// Two threads, each with its own decomposer over one shared file system as
// the daemon's slots have, walk PDF documents (attachments, scripts, and a
// hostile one that once made the parser re-read itself for ever): each
// thread sees what one thread alone sees, nothing is left behind, and the
// parser's process-wide parameters are shared without a race.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"
#include "decomposer/tools/walktext.h"
#include "testkit/scratchdir.h"

namespace {

// A one-page document with one attachment and one open-action script.
std::string PdfWithAttachmentT(const std::string& name, const std::string& data, const std::string& script) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(" + name +
          ") 4 0 R] >> >> /OpenAction 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
      "<< /Type /Filespec /F (" + name + ") /EF << /F 5 0 R >> >>",
      "<< /Type /EmbeddedFile /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream",
      "<< /S /JavaScript /JS (" + script + ") >>",
  };
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Unclosed dictionaries, a stream, and a startxref past the end.
std::string PdfFarXrefT() {
  std::string out =
      "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [9 0 R] >\x02\x04> /AA << /WC 10 0 R >> "
      "/Names << /JavaScript << /Names [(k)\n10 0 obj\n<< /Length 4 >>\nstream\nabcd\nendstream\nendobj\n";
  out += "startxref\n" + std::to_string(out.size() + 1000) + "\n%%EOF\n";
  return out;
}

TEST(PdfThreadsTest, TwoThreadsSeeWhatOneSees) {
  testkit::ScratchDir dir;
  std::vector<std::pair<std::string, std::string>> documents = {
      {"one.pdf", PdfWithAttachmentT("a.txt", std::string(70000, 'a'), "app.alert(1)")},
      {"two.pdf", PdfWithAttachmentT("b.txt", "bee", "app.alert(2)")},
      {"far.pdf", PdfFarXrefT()},
  };
  std::vector<std::string> files = WriteNamedFiles(dir.path(), documents);
  ASSERT_EQ(files.size(), documents.size());
  HostIO shared;
  ASSERT_TRUE(shared.ok());
  HostOptions options;
  options.cfg = DecSourceOptionsFile();
  options.options.emplace_back(1028, 127);

  std::string alone;
  {
    Host host;
    std::string error;
    ASSERT_TRUE(host.Start(shared, options, &error)) << error;
    alone = WalkFilesToText(host, files);
  }
  ASSERT_NE(alone.find("depth=1 name=a.txt engine=-"), std::string::npos) << alone;
  ASSERT_NE(alone.find("depth=1 name=b.txt"), std::string::npos) << alone;
  ASSERT_NE(alone.find("name=javaScriptFile.js"), std::string::npos) << alone;
  // The first host configured the shared file system; the slots only use it.
  options.configureFiles = false;

  std::vector<std::string> seen =
      WalkOnThreads(2, 4, shared, options, files, nullptr, [&](int, const std::string& walked) { return walked == alone; });
  for (int t = 0; t < 2; ++t) EXPECT_EQ(seen[t], "") << "thread " << t;
  EXPECT_EQ(shared.MemoryFilesLeft(), 0u);
  EXPECT_EQ(shared.TempFilesLeft(), 0u);
}

}  // namespace
