// The scan-log event: field splitting, the copy-out size protocol, session
// IDs.
#include <gtest/gtest.h>

#include <cstring>

#include "scanbroker/logpipe/logevent.h"
#include "scanbroker/logpipe/tests/sblog_testutil.h"

using namespace kor::logpipe;

namespace {

struct EventHolderT {
  explicit EventHolderT(const std::string& line) : e(sblogtest::MakeEvent(line)) {}
  ~EventHolderT() { e->Release(); }
  std::string Field(uint32_t i) {
    char buffer[2048] = {};
    uint32_t size = sizeof buffer;
    EXPECT_EQ(e->GetField(i, buffer, &size), kSbOk);
    return buffer;
  }
  IVelLogEvent* e;
};

}  // namespace

TEST(LogEventTest, FieldSplitting) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  } cases[] = {
      {"a,\"b,c\",d", {"a", "b,c", "d"}},
      {"no comma here", {}},
      {"a,b,", {"a", "b", ""}},
      {"a,\"", {"a", ""}},              // a lone quote as last field
      {"a,x\"y,z", {"a", "x\"y", "z"}},  // a quote inside an unquoted field
      {"\"\",b", {"", "b"}},
      {",", {"", ""}},
      // The path field of a container member's line: container and member
      // (nested ones too) with ">>", quoted when a name holds a comma.
      {"5,EICAR,/opt/d/eicar.zip>>eicar-inside.txt,19", {"5", "EICAR", "/opt/d/eicar.zip>>eicar-inside.txt", "19"}},
      {"5,\"/opt/a,b.tar.gz>>a,b.tar>>b.zip>>eicar.com\",19",
       {"5", "/opt/a,b.tar.gz>>a,b.tar>>b.zip>>eicar.com", "19"}},
  };
  for (const auto& c : cases) {
    EventHolderT h(c.line);
    ASSERT_EQ(h.e->GetFieldCount(), c.fields.size()) << c.line;
    for (uint32_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(h.Field(i), c.fields[i]) << c.line << " #" << i;
  }
  EventHolderT quoted("a,\"b,c\",d");
  EXPECT_TRUE(static_cast<CVelLogEvent*>(quoted.e)->fieldQuoted(1));
  uint32_t size = 8;
  char buffer[8];
  EventHolderT none("nothing");
  EXPECT_EQ(none.e->GetField(0, buffer, &size), kSbFail);
}

TEST(LogEventTest, CopyOutSizeProtocol) {
  EventHolderT h("abc,defgh");
  uint32_t size = 0;
  EXPECT_EQ(h.e->GetField(1, nullptr, &size), kSbOk);
  EXPECT_EQ(size, 6u);
  char buffer[16];
  memset(buffer, 'Z', sizeof buffer);
  size = 5;  // one short: a size error, the buffer untouched
  EXPECT_EQ(h.e->GetField(1, buffer, &size), kSbBadArg);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(buffer[0], 'Z');
  size = 9;
  EXPECT_EQ(h.e->GetLogLine(buffer, &size), kSbBadArg);
  EXPECT_EQ(size, 10u);
  size = 10;
  EXPECT_EQ(h.e->GetLogLine(buffer, &size), kSbOk);
  EXPECT_STREQ(buffer, "abc,defgh");
  EXPECT_EQ(h.e->GetLogLine(buffer, nullptr), kSbBadArg);
}

TEST(LogEventTest, TabFields) {
  EventHolderT h("x,y");
  char buffer[8] = {};
  uint32_t size = sizeof buffer;
  EXPECT_EQ(h.e->GetTabField("one\ttwo\tthree", 1, buffer, &size), kSbOk);
  EXPECT_STREQ(buffer, "two");
  EXPECT_EQ(size, 3u);
  memset(buffer, 'Z', sizeof buffer);
  size = sizeof buffer;
  EXPECT_EQ(h.e->GetTabField("one\ttwo\tthree", 2, buffer, &size), kSbOk);  // after the last TAB: no piece
  EXPECT_EQ(buffer[0], 'Z');
  EXPECT_EQ(size, sizeof buffer);
  size = 3;
  EXPECT_EQ(h.e->GetTabField("one\ttwo\t", 0, buffer, &size), kSbFail);
}

TEST(LogEventTest, DummySessionIdsCountUp) {
  sblogtest::LineFields parts;
  EventHolderT a(sblogtest::MakeLine(parts));
  EventHolderT b(sblogtest::MakeLine(parts));
  std::string first = a.Field(56), second = b.Field(56);
  ASSERT_EQ(first.rfind("DUMMY_LOG_SESSION_GUID_", 0), 0u);
  unsigned long long n1 = std::stoull(first.substr(23)), n2 = std::stoull(second.substr(23));
  EXPECT_EQ(n2, n1 + 1);
  parts.session = "{S1}";
  EventHolderT c(sblogtest::MakeLine(parts));
  EXPECT_EQ(c.Field(56), "{S1}");
  EventHolderT shortLine("a,b,c");
  EXPECT_EQ(static_cast<CVelLogEvent*>(shortLine.e)->sessionId(), "");
}

TEST(LogEventTest, InterfacesAndOverrides) {
  EventHolderT h("a,b,c");
  void* viaBase = nullptr;
  void* viaEvent = nullptr;
  EXPECT_EQ(h.e->QueryInterface(kIidKorBase, &viaBase), kSbOk);
  EXPECT_EQ(h.e->QueryInterface(kIidVelLogEvent, &viaEvent), kSbOk);
  EXPECT_EQ(viaBase, viaEvent);
  EXPECT_EQ(h.e->AddRef(), 4);  // creator + two queries + this one
  h.e->Release();
  h.e->Release();
  h.e->Release();
  KorGuid other = {{1}};
  void* none = &other;
  EXPECT_EQ(h.e->QueryInterface(other, &none), kSbNoInterface);
  EXPECT_EQ(none, nullptr);
  h.e->SetField(1, "B");
  h.e->RebuildLogLine();
  EXPECT_EQ(static_cast<CVelLogEvent*>(h.e)->rebuiltLine(), "a,B,c,");
  EXPECT_EQ(h.e->SetLogLine(nullptr, 0), kSbBadArg);
  EXPECT_EQ(static_cast<CVelLogEvent*>(h.e)->line(), "");
}
