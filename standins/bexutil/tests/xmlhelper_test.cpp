// The XSLT processor: xsltproc's bytes, the size protocol, string
// parameters that stay strings, and no file or network access.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bexutil/xmlhelper.h"

namespace {

// Gives each test its own directory under /tmp and a way to run the command-line xsltproc on the
// same inputs, as the reference for the expected bytes.
class XsltFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/bexxsltXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set before initxslt is checked, so TearDown removes the directory even when that check
    // fails.
    dir_ = dir;
    ASSERT_TRUE(util::XmlHelper::initxslt());
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
  std::string Put(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    return dir_ + "/" + name;
  }
  // Overwrites s.xsl, d.xml and xsltproc.out on each call. The args text goes into a shell command
  // as it is, so the caller must quote it.
  std::string XsltprocT(const std::string& xsl, const std::string& xml, const std::string& args = "") {
    const std::string out = dir_ + "/xsltproc.out";
    const std::string command = "xsltproc --nonet " + args + " " + Put("s.xsl", xsl) + " " + Put("d.xml", xml) +
                                " > " + out + " 2>/dev/null";
    // The marker differs from any real output, so a failed run shows up as a mismatch in the
    // caller's comparison.
    if (system(command.c_str()) != 0) return "(xsltproc failed)";
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// Uses the parameter as an attribute, inside a predicate and as text. The predicate would match
// every item if the value were pasted in as an expression instead of being compared as a string.
const char kCopyT[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"xml\" indent=\"yes\"/><xsl:param name=\"who\" select=\"''\"/>"
    "<xsl:template match=\"/r\"><out who=\"{$who}\"><xsl:copy-of select=\"item[@n=$who]\"/>"
    "<xsl:value-of select=\"$who\"/></out></xsl:template></xsl:stylesheet>";
const char kDocT[] =
    "<r><item n=\"a\">one &amp; <![CDATA[<two>]]></item><item n=\"x' or '1'='1\">odd</item>"
    "<item n=\"b\"><deep k=\"v\"/></item></r>";

TEST_F(XsltFiles, ResultIsXsltprocsBytesAndFollowsTheSizeProtocol) {
  if (system("command -v xsltproc >/dev/null 2>&1") != 0) GTEST_SKIP() << "xsltproc is not installed";
  // Two plain names, one name full of quotes that reads like an XPath condition, and one that
  // matches no item.
  for (const std::string who : std::initializer_list<const char*>{"a", "b", "x' or '1'='1", "none"}) {
    std::string result;
    ASSERT_TRUE(util::XmlHelper::Transform(kDocT, kCopyT, {{"who", who}}, result)) << who;
    // xsltproc's --stringparam is the same string parameter.
    std::string quoted = "'";
    // A single quote cannot stand inside a single-quoted shell word, so each one closes the word,
    // adds an escaped quote and opens it again: x'y becomes 'x'\''y'.
    for (char c : who) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    EXPECT_EQ(result, XsltprocT(kCopyT, kDocT, "--stringparam who " + quoted)) << who;
    size_t size = 0;
    // A null buffer asks for the size needed, which counts the terminator: a result of 10 bytes
    // gives 11.
    ASSERT_TRUE(util::XmlHelper::applyxslt(kDocT, kCopyT, {{"who", who}}, nullptr, &size));
    EXPECT_EQ(size, result.size() + 1);
    std::string buffer(size, '\0');
    // One byte too few must be refused. A separate variable keeps size intact for the call that
    // should succeed.
    size_t small = size - 1;
    EXPECT_FALSE(util::XmlHelper::applyxslt(kDocT, kCopyT, {{"who", who}}, buffer.data(), &small));
    ASSERT_TRUE(util::XmlHelper::applyxslt(kDocT, kCopyT, {{"who", who}}, buffer.data(), &size));
    EXPECT_EQ(std::string(buffer.c_str()), result);
  }
  // The quoted name selected only its own item, never every item.
  std::string odd;
  ASSERT_TRUE(util::XmlHelper::Transform(kDocT, kCopyT, {{"who", "x' or '1'='1"}}, odd));
  EXPECT_NE(odd.find(">odd<"), std::string::npos);
  // "one" is the text of item a, so finding it would mean the predicate had matched more than the
  // quoted name.
  EXPECT_EQ(odd.find("one"), std::string::npos);
}

TEST_F(XsltFiles, StylesheetsReadNoFileAndBadInputFails) {
  const std::string secret = Put("secret.xml", "<s>SECRET-MARK</s>");
  // Tries document() with both a bare path and a file URL.
  const std::string reader =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
      "<xsl:template match=\"/\"><o><xsl:copy-of select=\"document('" + secret + "')\"/>"
      "<xsl:copy-of select=\"document('file://" + secret + "')\"/></o></xsl:template></xsl:stylesheet>";
  const std::string importer =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
      "<xsl:import href=\"" + Put("other.xsl", kCopyT) + "\"/></xsl:stylesheet>";
  const std::string writer =
      "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
      "xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\">"
      "<xsl:template match=\"/\"><exsl:document href=\"" + dir_ + "/written.xml\"><w/></exsl:document>"
      "</xsl:template></xsl:stylesheet>";
  std::string result = "untouched";
  // The return value is left open: refusing the stylesheet and running it without the file's
  // content both pass.
  util::XmlHelper::Transform("<r/>", reader, {}, result);
  EXPECT_EQ(result.find("SECRET-MARK"), std::string::npos) << result;
  result = "untouched";
  util::XmlHelper::Transform("<r><item n=\"a\">x</item></r>", importer, {}, result);
  // The imported stylesheet would write a who attribute for this document, so its absence shows
  // that the import had no effect.
  EXPECT_EQ(result.find("who="), std::string::npos) << result;
  util::XmlHelper::Transform("<r/>", writer, {}, result);
  EXPECT_NE(access((dir_ + "/written.xml").c_str(), F_OK), 0);

  std::string error;
  const std::string entity = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>";
  // In order: an unclosed document, well-formed XML that is no stylesheet, a malformed stylesheet,
  // and a document whose external entity names a local file.
  for (const auto& [xml, xsl] : std::initializer_list<std::pair<std::string, std::string>>{
           {"<r>", kCopyT}, {kDocT, "<not-a-stylesheet/>"}, {kDocT, "<xsl:oops"}, {entity, kCopyT}}) {
    result = "untouched";
    EXPECT_FALSE(util::XmlHelper::Transform(xml, xsl, {}, result, &error)) << xml << xsl;
    // A failed transform must leave the caller's result as it was and explain itself in error.
    EXPECT_EQ(result, "untouched");
    EXPECT_FALSE(error.empty());
    size_t size = 0;
    EXPECT_FALSE(util::XmlHelper::applyxslt(xml.c_str(), xsl.c_str(), nullptr, &size));
  }
}

}  // namespace
