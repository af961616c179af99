// Source kinds by URL and the built-in source list with its root-only file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/process.h"
#include "testkit/scratchdir.h"
#include "tfman/settings/tfregmgr.h"

namespace {

// Kinds depend on a case-insensitive prefix alone, so "httpx" and a bare "FTP" count. Nothing is
// trimmed: a leading space gives -1. In the C literals "\\\\server" is two backslashes and
// "\\server" one, and one is not enough for a network path.
TEST(TfSources, UrlKinds) {
  struct Kind {
    const char* url;
    int32_t kind;
  } kinds[] = {
      {"https://h/", tfman::kTfHttps}, {"HTTPS://h/", tfman::kTfHttps}, {"http://h/", tfman::kTfHttp},
      {"HtTp://h", tfman::kTfHttp},    {"httpx", tfman::kTfHttp},       {"ftp://h", tfman::kTfFtp},
      {"FTP", tfman::kTfFtp},          {"\\\\server\\share", tfman::kTfNetworkPath},
      {"\\server", -1},                {"gopher://h", -1},              {"", -1},
      {" https://h", -1},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.url);
    EXPECT_EQ(tfman::ClassifyTfSourceUrl(k.url), k.kind);
  }
}

TEST(TfSources, BuiltInListAndItsFile) {
  std::vector<tfman::TfSourceInfo> records = tfman::TfBuiltinSources::Defaults().Records();
  ASSERT_EQ(records.size(), 3u);
  for (const tfman::TfSourceInfo& r : records) {
    // The .invalid top-level domain is reserved and never resolves in public DNS, so the defaults
    // cannot reach a real host.
    EXPECT_NE(r.url.find(".invalid"), std::string::npos) << r.url;
    EXPECT_EQ(r.transportOption, "");
  }
  EXPECT_EQ(records[0].kind, tfman::kTfHttp);
  EXPECT_EQ(records[2].kind, tfman::kTfFtp);
  EXPECT_EQ(records[2].userName.size(), 7u);
  EXPECT_EQ(records[2].password, "Vbnq7Kw4");

  testkit::ScratchDir dir;
  const std::string path = dir / "sources.conf";
  // Four of the five settings are given; HttpHost2 is left out to show that an absent line keeps
  // its default. The FTP url gains port 21 and the path, while the name carries no port.
  testkit::WriteFile(path, "HttpHost1=127.0.0.1:8080\nFtpHost=127.0.0.1\nFtpUser=anon123\nFtpPassword=pw\n", 0600);
  std::string error;
  records = tfman::TfBuiltinSources::Load(path, &error).Records();
  EXPECT_EQ(error, "");
  EXPECT_EQ(records[0].url, "http://127.0.0.1:8080");
  EXPECT_EQ(records[1].url, "http://tf2.korvalis.invalid");
  EXPECT_EQ(records[2].url, "ftp://127.0.0.1:21/opt/content/onramp");
  EXPECT_EQ(records[2].name, "ftp://127.0.0.1/opt/content/onramp");
  EXPECT_EQ(records[2].password, "pw");

  // HttpHost3 is not among the known names, so the load must set an error and still hand back
  // usable defaults.
  testkit::WriteFile(path, "HttpHost3=x\n", 0600);
  EXPECT_EQ(tfman::TfBuiltinSources::Load(path, &error).httpHost1, "tf1.korvalis.invalid");
  EXPECT_NE(error, "");
  // The line is valid, so the refusal can only come from the file's mode; a load that ignored the
  // mode would return "evil".
  testkit::WriteFile(path, "HttpHost1=evil\n", 0600);
  chmod(path.c_str(), 0620);  // writable by its group: refused
  error.clear();
  EXPECT_EQ(tfman::TfBuiltinSources::Load(path, &error).httpHost1, "tf1.korvalis.invalid");
  EXPECT_NE(error.find("refused"), std::string::npos);
}

}  // namespace
