// The XML layer: hardened parsing, strict numbers, literal text, attribute
// order and the deterministic serialisation that digests rely on.
#include <gtest/gtest.h>

#include <string>

#include "bexutil/xml.h"
#include "comm/store/exceptions.h"

namespace {

// Keeps the reasons passed to the handler, one per line, so a test can check why a document was
// refused and not just that it was.
struct Recorder : util::XMLErrorHandler {
  std::string reasons;
  void OnError(const std::string& reason) override { reasons += reason + "\n"; }
};

TEST(Xml, HostileDocumentsAreRefused) {
  // Expanded, this would be only 10 * 10 = 100 copies of "lol", so the refusal has to come from
  // the DOCTYPE and not from the size limit.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><settings>&lol3;</settings>";
  std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><settings>&x;</settings>";
  // Without a DOCTYPE this gets past that check and must fail on the entity reference itself.
  std::string undeclared = "<settings>&x;</settings>";
  std::string deep;
  // The tags balance, so only the depth of 100000 levels can cause the refusal.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  // The text alone fills the limit, and the 7 bytes of tags push the document just over it.
  std::string huge = "<a>" + std::string(util::MaxDocumentBytes(), 'x') + "</a>";
  struct {
    const char* name;
    const std::string& text;
    const char* reason;
  } table[] = {{"billion laughs", laughs, "DOCTYPE"},
               {"external entity", external, "DOCTYPE"},
               {"undeclared entity", undeclared, "malformed"},
               {"deep nesting", deep, "malformed"},
               {"too large", huge, "larger than"}};
  for (auto& row : table) {
    Recorder recorder;
    EXPECT_THROW(util::XMLStream(row.text.data(), row.text.size(), &recorder), util::XMLCannotCreateDocException)
        << row.name;
    EXPECT_NE(recorder.reasons.find(row.reason), std::string::npos) << row.name << ": " << recorder.reasons;
    // A "root:" in the messages would mean that the content of the password file had been read and
    // passed on.
    EXPECT_EQ(recorder.reasons.find("root:"), std::string::npos);
  }
  // Without a handler the failure must still arrive as an exception.
  for (const char* bad : {"", "<a>", "text", "<a></b>", "<a/><b/>"})
    EXPECT_THROW(util::XMLStream(bad, nullptr), util::XMLCannotCreateDocException) << bad;
}

TEST(Xml, IntegerAttributesAreStrictDecimal) {
  util::XMLStream doc("<a ok=\"-2147483648\" big=\"2147483648\" sp=\" 1\" plus=\"+1\" hex=\"0x1\" e=\"\" "
                      "tail=\"1x\" l=\"-9223372036854775808\" lbig=\"9223372036854775808\"/>",
                      nullptr);
  util::XMLNode root = doc.GetRoot();
  // The lowest 32-bit value is accepted, while "big" is one above the highest and fits only the
  // 64-bit getter.
  EXPECT_EQ(root.GetIntegerAttribute("ok"), -2147483648);
  EXPECT_EQ(root.GetInt64Attribute("big"), 2147483648LL);
  // Written as a subtraction because C++ has no negative literals and 9223372036854775808 does not
  // fit a long long.
  EXPECT_EQ(root.GetInt64Attribute("l"), -9223372036854775807LL - 1);
  for (const char* name : {"big", "sp", "plus", "hex", "e", "tail", "missing"})
    EXPECT_THROW(root.GetIntegerAttribute(name), util::XMLAttributeWrongTypeException) << name;
  EXPECT_THROW(root.GetInt64Attribute("lbig"), util::XMLAttributeWrongTypeException);
}

TEST(Xml, WritingIsLiteralOrderedAndDeterministic) {
  util::XMLNewDoc doc;
  util::XMLNode root = doc.SetRoot("r");
  root.SetAttribute("z", "1");
  root.SetAttribute("a", 2);
  root.SetAttribute("m", 3LL);
  root.SetAttribute("z", "changed");  // keeps its place
  util::XMLNode child = root.AddChild("c");
  // The text is taken literally, so its "&amp;" is five characters and is written as "&amp;amp;".
  // The carriage return becomes "&#13;", since a parser would otherwise turn the line ending into
  // a plain newline.
  child.SetTextContent("&amp; <x> \r\n");
  root.AddChild("d").SetAttribute("q", "\"'<&>");
  std::string text = doc.ToStream();
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<r z=\"changed\" a=\"2\" m=\"3\">\n"
            "  <c>&amp;amp; &lt;x&gt; &#13;\n</c>\n"
            "  <d q=\"&quot;'&lt;&amp;&gt;\"/>\n"
            "</r>\n");
  util::XMLStream again(text.c_str(), nullptr);
  EXPECT_EQ(again.GetRoot().GetChild("c").GetTextContent(), "&amp; <x> \r\n");
  // Writing the parsed document again must give the same bytes, so the indentation must not pile
  // up on each pass.
  EXPECT_EQ(again.ToStream(), text);
  // Handles: empty ones answer nothing; Delete drops a subtree.
  util::XMLNode none;
  EXPECT_FALSE(none.GetChild("c"));
  EXPECT_FALSE(none.AttributeExists("a"));
  util::XMLNode d = again.GetRoot().GetChild("d");
  d.Delete();
  EXPECT_FALSE(again.GetRoot().GetChild("d"));
  // There is no second "c", so GetNext gives an empty handle, whose name is an empty string.
  EXPECT_EQ(again.GetRoot().GetChild("c").GetNext("c").GetName(), "");
  // SetRoot replaces the root.
  again.SetRoot("n");
  EXPECT_EQ(again.GetRoot().GetName(), "n");
}

}  // namespace
