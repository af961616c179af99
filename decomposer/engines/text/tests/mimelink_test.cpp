// Through the whole decomposer: each part of a message names, in its own
// attributes, the collection of its header block on the message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decomposer/core/decattr.h"
#include "decomposer/core/idecobject.h"
#include "decomposer/engines/text/mime/mimeattr.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"

namespace {

// Notes, for each part, the Content-Type of the header block its link names.
class LinkSinkT : public ScriptedSink {
 public:
  explicit LinkSinkT(const SinkSettings& settings) : ScriptedSink(settings) {}
  // Resolves the link the way a host would have to: it reads the id from the part's own first
  // collection, then looks through the parent's collections for the one with that id. The result
  // goes into links under the part's name, and the call is then passed on to ScriptedSink.
  DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) override {
    IDecObject* parent = nullptr;
    object->GetParent(&parent);
    IDecAttributeCollection* own = object->GetAttributeCollection(0);
    if (parent && own) {
      IDecAttribute* link = own->FindByKey(DecFindAttributeKey("parentattributecollectionid"), 0);
      std::string part = ObjectNameT(object);
      links[part] = "<none>";
      if (link) {
        uint32_t n = 0;
        const char* text = link->GetValue(&n);
        std::string id(text, n);
        for (uint32_t i = 0; i < parent->GetAttributeCollectionCount(); ++i) {
          IDecAttributeCollection* c = parent->GetAttributeCollection(i);
          // The id is the collection's Self() address written in decimal, so an address of 0x1000
          // would read 4096. It has meaning only while the parent and its collections are alive,
          // which is why it is resolved inside the callback.
          if (c->GetType() != 1 || std::to_string(reinterpret_cast<uintptr_t>(c->Self())) != id) continue;
          IDecAttribute* type = c->FindByKey(DecFindAttributeKey("content-type"), 0);
          links[part] = "<no type>";
          if (type) {
            // n is reused here; the id was already copied into its own string.
            const char* value = type->GetValue(&n);
            links[part] = std::string(value, n);
          }
        }
      }
    }
    return ScriptedSink::OnObjectBegin(object, action, name, process);
  }
  // A failed GetName gives an empty name, so such a part would be noted under the empty key.
  static std::string ObjectNameT(IDecObject* object) {
    char buffer[4096];
    uint32_t size = sizeof buffer, charset = 0;
    if (object->GetName(buffer, &size, &charset) < 0) return "";
    return buffer;
  }
  std::map<std::string, std::string> links;
};

// The declined names are the parts the sink refuses, and expected lists only parts whose block has
// a Content-Type.
struct LinkCaseT {
  const char* what;
  std::string message;
  std::set<std::string> declined;
  std::map<std::string, std::string> expected;  // part name: its header block's Content-Type
};

// The link follows the part's own header block, whatever parts before it
// were skipped and whatever multipart headers lie between.
TEST(MimeLinkTest, EachPartNamesItsHeaderBlock) {
  const std::string head = "From: a@b\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
  const std::string two =
      head + "Content-Type: multipart/mixed; boundary=q\r\n\r\n"
      "--q\r\nContent-Type: text/plain; name=a.txt\r\n\r\nhello\r\n"
      "--q\r\nContent-Type: application/x-thing; name=b.bin\r\n\r\nworld\r\n--q--\r\n";
  // The second --r section starts with an empty line and so has no fields, and the
  // multipart/alternative block belongs to no leaf part. Counting parts to pick a header block
  // would therefore go wrong for h.htm and c.bin.
  const std::string nested =
      head + "Content-Type: multipart/mixed; boundary=q\r\n\r\npreamble\r\n"
      "--q\r\nContent-Type: multipart/alternative; boundary=r\r\n\r\n"
      "--r\r\nContent-Type: text/plain; name=p.txt\r\n\r\nplain\r\n"
      "--r\r\n\r\nno header of its own\r\n"
      "--r\r\nContent-Type: text/html; name=h.htm\r\n\r\n<p>x</p>\r\n--r--\r\n"
      "--q\r\nContent-Type: application/x-thing; name=c.bin\r\n\r\nbytes\r\n--q--\r\n";
  const std::vector<LinkCaseT> cases = {
      {"two parts", two, {}, {{"a.txt", "text/plain; name=a.txt"}, {"b.bin", "application/x-thing; name=b.bin"}}},
      {"first part skipped", two, {"a.txt"}, {{"b.bin", "application/x-thing; name=b.bin"}}},
      {"nested multipart", nested, {},
       {{"p.txt", "text/plain; name=p.txt"}, {"h.htm", "text/html; name=h.htm"},
        {"c.bin", "application/x-thing; name=c.bin"}}},
      {"nested, one skipped", nested, {"p.txt"},
       {{"h.htm", "text/html; name=h.htm"}, {"c.bin", "application/x-thing; name=c.bin"}}},
  };
  // Declared before host, which is started with it, so it is destroyed after host.
  HostIO io;
  Host host;
  HostOptions options;
  options.cfg = DecSourceOptionsFile();
  std::string error;
  ASSERT_TRUE(host.Start(io, options, &error)) << error;
  char pattern[] = "/tmp/mimelink-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/m.eml";
  // One host serves every case; the file is overwritten and a new sink starts with empty links
  // each time.
  for (const LinkCaseT& c : cases) {
    SCOPED_TRACE(c.what);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(c.message.data(), 1, c.message.size(), f);
    fclose(f);
    SinkSettings settings;
    settings.decline = c.declined;
    LinkSinkT sink(settings);
    uint16_t action = 0;
    char name[4096] = {};
    EXPECT_GE(host.ProcessFile(path.c_str(), &sink, &action, name), 0);
    for (const auto& [part, type] : c.expected) EXPECT_EQ(sink.links[part], type) << part;
    // Uses count because operator[] would insert an empty entry, which the loop below would then
    // report as a wrong link.
    for (const std::string& part : c.declined) EXPECT_EQ(sink.links.count(part), 0u) << part;
    // The part without a header block links to none (not to a neighbour's).
    for (const auto& [part, type] : sink.links) {
      // Parts outside expected, such as the section without fields in the nested message, must not
      // have picked up another part's block.
      if (!c.expected.count(part)) {
        EXPECT_EQ(type, "<none>") << part;
      }
    }
  }
  std::string cmd = std::string("rm -rf ") + pattern;
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
