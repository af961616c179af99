/*
 * Turns an event block into its 64-field log line and back. FormatLogLine first collects the
 * fields as strings, then fits the path of a threat into the space the others leave, and lets
 * LineBuilder write them out in order. Reading rests on GetLogField, which walks the line from its
 * start for each field asked for; ParseLogLine gathers the texts that way, sizes one allocation
 * for them and fills the block. Which fields carry the description depends on the kind of event,
 * so category and event number are read first.
 */
#include "daemon/logs/logline.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <new>
#include <utility>
#include <vector>

#include "base/registry/accountnames.h"
#include "daemon/logs/custominfo.h"
#include "daemon/runtime/vtime.h"

namespace {

constexpr size_t kPathFieldMax = kLogLineSize - 1;  // 1111

bool HasLineText(const char* t) { return t && *t; }

// A text never breaks the line: control bytes other than the tab (which
// separates custom-information fields) become "?", and so does a double
// quote at its start, which readers would take for an opening quote.
std::string PlainText(const char* t, size_t max = SIZE_MAX) {
  if (!t) return {};
  std::string s(t, strnlen(t, max));
  // The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from comparing as negative and
  // being replaced.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
  if (!s.empty() && s[0] == '"') s[0] = '?';
  return s;
}

// Inside a quoted field neither a double quote nor a control byte may
// appear.
std::string QuotableText(const std::string& t) {
  std::string s = t;
  for (char& c : s)
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) c = '?';
  return s;
}

std::string Number(DWORD v) { return std::to_string(v); }

// Field 7: the file path, quoted when it holds a comma and no double quote,
// shortened to `room` characters (quotes included) when it is longer: the
// head of the path, "..." and its last component, or, when even the last
// component does not fit, the head alone. Nothing is left of it when the
// room cannot hold the quotes.
std::string PathField(const char* description, size_t room = kPathFieldMax) {
  std::string path = description ? description : "";
  const bool quoted = path.find(',') != std::string::npos && path.find('"') == std::string::npos;
  const std::string clean = QuotableText(path);
  const size_t quotes = quoted ? 2 : 0;
  if (room < quotes) return {};
  const size_t bodyRoom = room - quotes;
  std::string body;
  if (clean.size() <= bodyRoom) {
    body = clean;
  } else {
    size_t slash = clean.rfind('/');
    size_t last = slash == std::string::npos ? 0 : clean.size() - slash;
    // The test for 3 keeps the unsigned subtraction from wrapping. With room 20 and no quotes,
    // "/var/data/a/report.txt" (22 characters) has a last component of 11, so 20 - 3 - 11 = 6
    // characters of head remain: "/var/d.../report.txt".
    if (slash != std::string::npos && bodyRoom >= 3 && last <= bodyRoom - 3) {
      body = clean.substr(0, bodyRoom - 3 - last) + "..." + clean.substr(slash);
    } else {
      // No "/", or a last component too long to keep: the head of the path.
      body = clean.substr(0, bodyRoom);
    }
  }
  // The quotes go on after shortening, so the closing one is not cut off; GetLogField gives an
  // empty text for a field whose quote stays open.
  return quoted ? "\"" + body + "\"" : body;
}

// What is left for field 7 once fields 0 to 6 and 8 to 63 and every comma
// have their room in the line (may be negative when they alone overflow).
long PathRoom(const std::string (&fields)[kLogLineFields]) {
  // If the other fields hold 200 characters, the path may take 1112 - 64 - 200 = 848.
  long used = kLogLineFields;  // 63 commas and the NUL
  for (int n = 0; n < kLogLineFields; ++n)
    if (n != 7) used += long(fields[n].size());
  return long(kLogLineSize) - used;
}

// Writes the fields one after another into a buffer of kLogLineSize bytes. A comma follows even a
// field that was dropped, so later fields keep their numbers for the reader. Add must be called
// for 0 to 63 in order, then Finish.
class LineBuilder {
 public:
  explicit LineBuilder(char* line) : line_(line) {}

  // Appends field n and its comma when the field and the commas still to
  // come fit; otherwise this and every later field stay empty.
  void Add(int n, const std::string& text) {
    // Counts this field's own comma and those of the fields after it, the last of which becomes
    // the terminator. For field 63 that is 1: with 1100 bytes used, 11 characters still fit, 12 do
    // not.
    const size_t commas = size_t(kLogLineFields - n);
    if (stopped_ || used_ + text.size() + commas > kLogLineSize) stopped_ = true;
    if (!stopped_) {
      std::memcpy(line_ + used_, text.data(), text.size());
      used_ += text.size();
    }
    line_[used_++] = ',';
  }

  // Overwrites the comma after the last field, which is why at least one Add must come first.
  void Finish() { line_[used_ - 1] = '\0'; }

 private:
  char* line_;
  size_t used_ = 0;
  bool stopped_ = false;
};

}  // namespace

char* FormatLogLine(char* line, const EventBlock* b) {
  static const EventBlock kEmpty{};
  if (!b) b = &kEmpty;
  const bool threat = b->category == kCategoryThreat;

  char text[64];
  VTIME vt = GetVTimeLocal(time_t(b->time));
  BYTE vb[sizeof(VTIME)];
  // The first six bytes of the VTIME become twelve hex digits, the form that ParseLogLine hands to
  // HexToVTime.
  std::memcpy(vb, &vt, sizeof vb);
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", vb[0], vb[1], vb[2], vb[3], vb[4], vb[5]);
  std::string fields[kLogLineFields];
  fields[0] = text;

  char user[kSidNameBufferSize] = {}, computer[kSidNameBufferSize] = {}, extra[kSidExtraBufferSize] = {};
  GetUserIdentityNames(b->sid, user, computer, extra);

  std::string eventData;
  // Custom information takes precedence; logText17 is written only when there is none.
  if (b->customInfo)
    eventData = PlainText(ECIX::SerializeCustomInfo(b->customInfo).c_str());
  else
    eventData = PlainText(b->logText17);

  fields[1] = Number(b->event);
  fields[2] = Number(b->category);
  fields[3] = Number(b->source);
  fields[4] = PlainText(computer, 47);
  fields[5] = PlainText(user, 47);
  if (threat) {
    fields[6] = PlainText(b->virusName);
    fields[7] = PathField(b->description);
    fields[8] = Number(b->firstAction);
    fields[9] = Number(b->secondAction);
    fields[10] = Number(b->actionTaken);
    fields[11] = Number(b->virusType);
  }
  fields[12] = Number(b->flags);
  // Quoted even when empty, so a description may contain commas. A threat leaves it empty because
  // its description is the path in field 7.
  fields[13] = (!threat && b->description) ? "\"" + QuotableText(b->description) + "\"" : "\"\"";
  fields[14] = Number(b->logValue14);
  // The limit keeps the read inside the array even if it is filled without a terminator; logText47
  // and logText48 are handled alike.
  if (threat) fields[15] = PlainText(b->logText15, sizeof b->logText15 - 1);
  fields[16] = Number(b->logValue16);
  fields[17] = eventData;
  if (threat) {
    fields[18] = Number(b->logValue18);
    fields[19] = Number(b->logValue19);
    fields[20] = Number(b->logValue20);
  }
  fields[21] = Number(b->logValue21);
  if (threat) {
    fields[22] = Number(b->logValue22);
    // Year 0 means no definitions date, and the field stays empty. 2024, 3, 5 and revision 7 give
    // "20240305.007".
    if (b->defsYear != 0) {
      std::snprintf(text, sizeof text, "%04u%02u%02u.%03u", unsigned(b->defsYear), unsigned(b->defsMonth),
                    unsigned(b->defsDay), unsigned(b->defsRevision));
      fields[26] = text;
    }
    fields[27] = Number(b->logValue27);
    fields[28] = Number(b->logValue28);
    fields[30] = Number(b->logValue30);
  }
  fields[31] = PlainText(b->logText31);
  if (b->event == 25 && HasLineText(b->extraText)) fields[32] = PlainText(b->extraText, 63);
  fields[33] = PlainText(b->logText33);
  fields[35] = PlainText(b->logText35);
  fields[36] = PlainText(b->logText36);
  fields[37] = PlainText(b->logText37);
  fields[38] = PlainText(b->logText38);
  if (threat) {
    fields[39] = PlainText(b->logText39);
    if (b->ipAddress != 0) {
      DWORD a = b->ipAddress;
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(a & 0xff), int((a >> 8) & 0xff), int((a >> 16) & 0xff),
                    int((a >> 24) & 0xff));
      fields[40] = text;
    }
  }
  fields[43] = PlainText(b->logText43);
  fields[44] = PlainText(b->logText44);
  fields[45] = PlainText(b->logText45);
  fields[46] = PlainText(b->logText46);
  fields[47] = PlainText(b->logText47, sizeof b->logText47 - 1);
  fields[48] = PlainText(b->logText48, sizeof b->logText48 - 1);
  if (b->source == 12) {
    fields[49] = Number(b->logValue49);
    fields[50] = Number(b->logValue50);
    fields[51] = Number(b->logValue51);
    fields[52] = Number(b->actionResult);
    fields[53] = Number(b->logValue53);
  }
  // Not passed through Number, which would convert the value to a DWORD first.
  fields[54] = std::to_string(b->logValue54);
  fields[55] = PlainText(b->logText55);
  fields[56] = PlainText(b->logText56);
  if (threat) fields[57] = Number(b->logValue57);
  fields[58] = PlainText(b->logText58);
  fields[59] = PlainText(b->logText59);
  if (threat) fields[63] = Number(b->logByte63);

  // A path too long for the line is shortened to the room the other fields
  // leave it, so that the action taken and the numbers after it survive.
  if (threat) {
    // Must run after all other fields are set, since their lengths decide the room. When it is
    // negative, the path is left alone and LineBuilder drops whatever does not fit.
    const long room = PathRoom(fields);
    if (room >= 0 && size_t(room) < fields[7].size()) fields[7] = PathField(b->description, size_t(room));
  }

  LineBuilder builder(line);
  for (int n = 0; n < kLogLineFields; ++n) builder.Add(n, fields[n]);
  builder.Finish();
  return line;
}

// Fields have no index, so the walk passes over each earlier one. In a quoted field commas do not
// separate, and text between the closing quote and the next comma is ignored. A field counts as
// quoted only if the quote is its first character.
const char* GetLogField(const char* line, int n, char* out, size_t size) {
  if (!out || size == 0) return "";
  out[0] = '\0';
  if (!line || n < 0) return out;
  const char* p = line;
  for (int i = 0;; ++i) {
    const char* start;
    size_t length;
    const char* next;
    if (*p == '"') {
      const char* close = std::strchr(p + 1, '"');
      // An open quote in an earlier field ends the search as well, since the fields after it can
      // no longer be told apart. The caller's buffer is already empty by then.
      if (!close) return "";
      start = p + 1;
      length = size_t(close - start);
      const char* comma = std::strchr(close + 1, ',');
      next = comma ? comma + 1 : nullptr;
    } else {
      const char* comma = std::strchr(p, ',');
      start = p;
      length = comma ? size_t(comma - p) : std::strlen(p);
      next = comma ? comma + 1 : nullptr;
    }
    if (i == n) {
      // With size 8, seven characters fit whole, while "abcdefghij" becomes "abcdef+". With size 1
      // a longer field leaves the buffer empty.
      if (length <= size - 1) {
        std::memcpy(out, start, length);
        out[length] = '\0';
      } else if (size >= 2) {
        std::memcpy(out, start, size - 2);
        out[size - 2] = '+';
        out[size - 1] = '\0';
      }
      return out;
    }
    if (!next) return out;
    p = next;
  }
}

DWORD GetLogFieldInt(const char* line, int n) {
  char text[32];
  const char* field = GetLogField(line, n, text, sizeof text);
  // The 64-bit conversion lets the full DWORD range through, up to 4294967295; the cast then keeps
  // the low 32 bits, so "-1" reads as 0xFFFFFFFF.
  return DWORD(std::strtoll(field, nullptr, 10));
}

namespace {

// A text read from the line: its field number and the longest text kept.
struct ParsedText {
  int field;
  size_t max;
  char* EventBlock::*member;
};

}  // namespace

// A null line is parsed as an empty one and still yields a block. Text members read from fields
// the line lacks are empty strings, not null.
DWORD ParseLogLine(const char* line, EventBlock** out) {
  if (!out) return 0x2000000b;
  *out = nullptr;
  if (!line) line = "";

  const DWORD category = GetLogFieldInt(line, 2);
  const DWORD event = GetLogFieldInt(line, 1);
  const bool virusEvent = category == kCategoryThreat || event > 70;

  std::vector<std::pair<char* EventBlock::*, std::string>> texts;
  std::vector<char> scratch(4096);
  // Reads at most max characters; a longer text ends in "+". A virus name of 40 characters, with
  // max 31, keeps its first 30 and the mark.
  auto read = [&](int field, size_t max) {
    if (scratch.size() < max + 1) scratch.resize(max + 1);
    return std::string(GetLogField(line, field, scratch.data(), max + 1));
  };
  std::string ipText;
  if (virusEvent) {
    texts.emplace_back(&EventBlock::virusName, read(6, 31));
    texts.emplace_back(&EventBlock::description, read(7, 4095));
    texts.emplace_back(&EventBlock::logText39, read(39, 47));
    ipText = read(40, 47);
  } else {
    texts.emplace_back(&EventBlock::description, read(13, 4095));
  }
  static const ParsedText kTexts[] = {
      {32, 47, &EventBlock::extraText},  {17, 511, &EventBlock::logText17}, {31, 4095, &EventBlock::logText31},
      {33, 15, &EventBlock::logText33},  {34, 31, &EventBlock::spareText},  {35, 47, &EventBlock::logText35},
      {36, 4095, &EventBlock::logText36}, {37, 47, &EventBlock::logText37}, {38, 47, &EventBlock::logText38},
      {43, 4095, &EventBlock::logText43}, {44, 4095, &EventBlock::logText44}, {45, 47, &EventBlock::logText45},
      {46, 4095, &EventBlock::logText46}, {55, 47, &EventBlock::logText55}, {56, 47, &EventBlock::logText56},
      {58, 63, &EventBlock::logText58},  {59, 255, &EventBlock::logText59},
  };
  for (const ParsedText& t : kTexts) texts.emplace_back(t.member, read(t.field, t.max));
  const std::string computer = read(4, 47);
  const std::string user = read(5, 47);
  const std::string timeText = read(0, 31);

  // Texts are gathered before anything is allocated because their lengths decide the size. Each
  // adds its terminator, so an empty text still takes a byte, and the copying loop below uses up
  // exactly this sum.
  size_t total = sizeof(EventBlock) + sizeof(Sid);
  for (const auto& t : texts) total += t.second.size() + 1;
  auto* raw = static_cast<char*>(std::calloc(1, total));
  if (!raw) return 0x20000002;
  // Until the block is handed out, an exception (from a custom-information
  // type's own code) must not lose the allocation.
  std::unique_ptr<char, decltype(&std::free)> guard(raw, &std::free);
  auto* b = new (raw) EventBlock{};
  b->size = DWORD(total);
  b->block = b;
  b->sid = reinterpret_cast<Sid*>(raw + sizeof(EventBlock));
  char* cursor = raw + sizeof(EventBlock) + sizeof(Sid);
  for (const auto& t : texts) {
    std::memcpy(cursor, t.second.c_str(), t.second.size() + 1);
    b->*(t.first) = cursor;
    cursor += t.second.size() + 1;
  }

  b->event = event;
  b->category = category;
  b->source = GetLogFieldInt(line, 3);
  b->firstAction = GetLogFieldInt(line, 8);
  b->secondAction = GetLogFieldInt(line, 9);
  b->actionTaken = GetLogFieldInt(line, 10);
  b->virusType = GetLogFieldInt(line, 11);
  b->flags = GetLogFieldInt(line, 12);
  b->logValue14 = GetLogFieldInt(line, 14);
  b->logValue16 = GetLogFieldInt(line, 16);
  b->logValue18 = GetLogFieldInt(line, 18);
  b->logValue19 = GetLogFieldInt(line, 19);
  b->logValue20 = GetLogFieldInt(line, 20);
  b->logValue21 = GetLogFieldInt(line, 21);
  b->logValue22 = GetLogFieldInt(line, 22);
  b->logValue30 = GetLogFieldInt(line, 30);
  b->logValue57 = GetLogFieldInt(line, 57);
  b->logByte63 = BYTE(GetLogFieldInt(line, 63));
  b->logValue28 = virusEvent ? GetLogFieldInt(line, 28) : 0;
  // These three texts are arrays inside the block, so they are read in place and need no share of
  // the allocation.
  GetLogField(line, 15, b->logText15, sizeof b->logText15);
  GetLogField(line, 47, b->logText47, sizeof b->logText47);
  GetLogField(line, 48, b->logText48, sizeof b->logText48);
  b->logValue49 = GetLogFieldInt(line, 49);
  b->logValue50 = GetLogFieldInt(line, 50);
  b->logValue51 = GetLogFieldInt(line, 51);
  b->actionResult = GetLogFieldInt(line, 52);
  b->logValue53 = GetLogFieldInt(line, 53);

  time_t t = VTimeToTime(HexToVTime(timeText.c_str()));
  // The block holds the time in 32 bits; a time that is not positive or does not fit becomes 0.
  b->time = (t > 0 && t <= time_t(UINT32_MAX)) ? DWORD(t) : 0;

  SetUserIdentityNames(b->sid, user.c_str(), computer.c_str());

  // The raw text stays in logText17 beside the object made from it. An object is kept even if the
  // second part of the result reports a problem; without one the text alone remains.
  if (b->logText17 && *b->logText17) {
    auto result = ECIX::DeserializeCustomInfo(event, b->logText17);
    if (result.first) b->customInfo = result.first.release();
  }

  char field[64];
  GetLogField(line, 26, field, sizeof field);
  // Field 27 is read only when field 26 has text. The date is stored only if all four numbers are
  // found; otherwise its members stay 0.
  if (field[0]) {
    unsigned year = 0, month = 0, day = 0, revision = 0;
    if (std::sscanf(field, "%04u%02u%02u.%03u", &year, &month, &day, &revision) == 4) {
      b->defsYear = WORD(year);
      b->defsMonth = WORD(month);
      b->defsDay = WORD(day);
      b->defsRevision = revision;
    }
    b->logValue27 = GetLogFieldInt(line, 27);
  }
  if (!ipText.empty()) {
    unsigned a = 0, c = 0, d = 0, e = 0;
    if (std::sscanf(ipText.c_str(), "%u.%u.%u.%u", &a, &c, &d, &e) == 4)
      b->ipAddress = (a & 0xff) | (c & 0xff) << 8 | (d & 0xff) << 16 | (e & 0xff) << 24;
  }
  // From here the caller owns the block.
  guard.release();
  *out = b;
  return 0;
}
