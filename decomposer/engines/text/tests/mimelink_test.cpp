// Through the whole decomposer: each part of a message names, in its own
// attributes, the collection of its header block on the message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "decomposer/core/decattr.h"
#include "decomposer/core/idecobject.h"
#include "decomposer/engines/text/mimeattr.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"

namespace {

// Notes, for each part, the Content-Type of the header block its link names.
class LinkSinkT : public ScriptedSink {
 public:
  LinkSinkT() : ScriptedSink(SinkSettings()) {}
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
          if (c->GetType() != 1 || std::to_string(reinterpret_cast<uintptr_t>(c->Self())) != id) continue;
          IDecAttribute* type = c->FindByKey(DecFindAttributeKey("content-type"), 0);
          links[part] = "<no type>";
          if (type) {
            const char* value = type->GetValue(&n);
            links[part] = std::string(value, n);
          }
        }
      }
    }
    return ScriptedSink::OnObjectBegin(object, action, name, process);
  }
  static std::string ObjectNameT(IDecObject* object) {
    char buffer[4096];
    uint32_t size = sizeof buffer, charset = 0;
    if (object->GetName(buffer, &size, &charset) < 0) return "";
    return buffer;
  }
  std::map<std::string, std::string> links;
};

TEST(MimeLinkTest, EachPartNamesItsHeaderBlock) {
  HostIO io;
  Host host;
  HostOptions options;
  options.cfg = DecSourceOptionsFile();
  std::string error;
  ASSERT_TRUE(host.Start(io, options, &error)) << error;
  char pattern[] = "/tmp/mimelink-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string path = std::string(pattern) + "/m.eml";
  const std::string message =
      "From: a@b\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n"
      "--q\r\nContent-Type: text/plain; name=a.txt\r\n\r\nhello\r\n"
      "--q\r\nContent-Type: application/x-thing; name=b.bin\r\n\r\nworld\r\n--q--\r\n";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(message.data(), 1, message.size(), f);
  fclose(f);
  LinkSinkT sink;
  uint16_t action = 0;
  char name[4096] = {};
  EXPECT_GE(host.ProcessFile(path.c_str(), &sink, &action, name), 0);
  EXPECT_EQ(sink.links["a.txt"], "text/plain; name=a.txt");
  EXPECT_EQ(sink.links["b.bin"], "application/x-thing; name=b.bin");
  std::string cmd = std::string("rm -rf ") + pattern;
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
