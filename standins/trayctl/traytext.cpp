/*
 * Turns the binary payloads of the tray socket into one-line descriptions and decides whether a
 * reply reports a failure. DescribeTrayPayload reads the opcode, then takes that opcode's fields
 * in wire order through a bounds-checked Reader and puts the text for each code beside its number.
 * A field that does not fit gives an empty string, which callers must treat as unreadable.
 * TrayReplyFailed parses the same bytes on its own, so the two share no state and may be called in
 * any order.
 */
#include "standins/trayctl/traytext.h"

#include <cstdio>
#include <string>

#include "base/files/toolcli.h"
#include "base/service/msglayer.h"

namespace {

// Reads the fields of a payload, refusing to read past its end.
class Reader {
 public:
  // A negative length becomes 0; cast directly to size_t it would turn into a huge count and
  // defeat the bounds checks.
  Reader(const uint8_t* p, int32_t n) : p_(p), left_(n > 0 ? size_t(n) : 0) {}
  bool Word(uint32_t* out) {
    if (left_ < 4) return false;
    *out = ReadBe32(p_);
    // Pointer and remaining count move together, so left_ is always the number of bytes from p_ to
    // the end. A failed read moves neither.
    p_ += 4;
    left_ -= 4;
    return true;
  }
  // A u32 length (NUL included) and the text.
  bool Text(std::string* out) {
    uint32_t length;
    // On an oversized length the four length bytes are already consumed, so a caller has to stop
    // at the first failure.
    if (!Word(&length) || length > left_) return false;
    // Testing length first keeps length - 1 from wrapping at 0. For length 3 and bytes "ab" plus
    // NUL, two characters are kept but all three bytes are skipped; text without the NUL is kept
    // whole.
    const size_t used = length && p_[length - 1] == 0 ? length - 1 : length;
    out->assign(reinterpret_cast<const char*>(p_), used);
    p_ += length;
    left_ -= length;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

// Formats numbers only, and snprintf cuts at 159 characters. Texts from the payload are joined
// with + instead, so they are not cut and a percent sign in them is not taken as a format.
std::string Format(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
  char line[160];
  snprintf(line, sizeof line, format, a, b, c, d);
  return line;
}

const char* YesNo(uint32_t value) { return value ? "yes" : "no"; }

}  // namespace

const char* ProtectionStateText(uint32_t state) {
  switch (state) {
    case 0:
      return "protection off";
    case 1:
      return "protection on";
    case 2:
      return "protection unavailable";
    case 3:
      return "protection not installed";
    case 4:
      return "protection degraded";
    default:
      return "unknown state";
  }
}

const char* ScanStatusText(uint32_t status) {
  switch (status) {
    case 1:
      return "starting";
    case 2:
      return "started";
    case 3:
      return "stop requested";
    case 4:
      return "completed";
    case 5:
      return "preparing";
    case 7:
      return "scanning memory";
    case 8:
      return "scanning files";
    case 9:
      return "no scan";
    case 10:
      return "aborted";
    case 12:
      return "delayed";
    default:
      return "unknown status";
  }
}

std::string DaemonResultText(uint32_t code) {
  const char* text = nullptr;
  switch (code) {
    case 0:
      return "0 (done)";
    case 2:
      text = "the scan's settings key does not exist";
      break;
    case 5:
      text = "access to the scan's settings key denied";
      break;
    case 0x20000002:
      text = "out of memory";
      break;
    case 0x20000003:
      text = "no such scan";
      break;
    case 0x20000006:
      text = "a scan with these settings is running already";
      break;
    case 0x20000027:
      text = "the scan is not running";
      break;
    case 0x2000007C:
      text = "wardend is still starting";
      break;
    case 1016:
      text = "the configuration service korcfgd cannot be reached";
      break;
    default:
      break;
  }
  char hex[16];
  // Small codes print in decimal and larger ones in hexadecimal, so 1016 stays "1016" and
  // 0x20000003 prints as "0x20000003 (no such scan)". The longest form takes 11 of the 16 bytes.
  snprintf(hex, sizeof hex, code < 0x10000 ? "%u" : "0x%08X", code);
  return text ? std::string(hex) + " (" + text + ")" : std::string(hex) + " (an unexpected result)";
}

const char* CheckResultText(int32_t result) {
  switch (result) {
    case 1:
      return "a definitions set was loaded";
    case 0:
      return "nothing changed";
    case -1:
      return "the check failed";
    case 1627:
      return "no memory for the check";
    default:
      return "an unexpected result";
  }
}

bool TrayReplyFailed(const uint8_t* payload, int32_t length) {
  Reader r(payload, length);
  uint32_t op = 0, result = 0;
  if (!r.Word(&op) || !r.Word(&result)) return false;
  // For these command replies any nonzero result is a failure.
  if (op == 11 || op == 13 || op == 15) return result != 0;
  // The word is signed here: 0xFFFFFFFF is -1, a failed check. Both 0 (nothing changed) and 1 (a
  // set was loaded) are successes.
  if (op == 9) return static_cast<int32_t>(result) != 0 && static_cast<int32_t>(result) != 1;
  // Other replies carry a state rather than an outcome, so "protection off" still counts as a
  // successful reply.
  return false;
}

std::string DescribeTrayPayload(const uint8_t* payload, int32_t length) {
  Reader r(payload, length);
  uint32_t op, a, b, c, d;
  if (!r.Word(&op)) return "";
  switch (op) {
    case 2:
      if (!r.Word(&a) || !r.Word(&b) || !r.Word(&c) || !r.Word(&d)) return "";
      return Format("status: state %u (", a) + ProtectionStateText(a) + Format("), constant %u, update allowed %u (", b, c) +
             YesNo(c) + Format("), show icon %u (", d) + YesNo(d) + ")";
    case 3: {
      // The texts carry no tags on the wire, so this order alone gives them their names and must
      // match the sender's.
      static const char* const kNames[] = {"ScanType", "Event", "Threat", "File", "Location",
                                           "Computer", "User", "Action", "ActionDesc", "CustomMsg"};
      if (!r.Word(&a)) return "";
      std::string line = Format("notification: time %u", a);
      for (const char* name : kNames) {
        std::string text;
        if (!r.Text(&text)) return "";
        line += std::string("; ") + name + "=" + text;
      }
      return line;
    }
    case 5: {
      std::string product, engine, defs;
      if (!r.Text(&product) || !r.Text(&engine) || !r.Text(&defs)) return "";
      if (!r.Word(&a) || !r.Word(&b) || !r.Word(&c) || !r.Word(&d)) return "";
      // Day, month, year and revision follow the texts.
      const std::string set = c ? kor::cli::DefinitionsSetText(c, b, a, d) : std::string("none loaded");
      return "versions: product \"" + product + "\", engine \"" + engine + "\", definitions \"" + defs +
             "\", definitions set " + set;
    }
    case 7:
      if (!r.Word(&a)) return "";
      return Format("scan status: %u (", a) + ScanStatusText(a) + ")";
    case 9:
      if (!r.Word(&a)) return "";
      return "check: " + std::to_string(static_cast<int32_t>(a)) + " (" + CheckResultText(static_cast<int32_t>(a)) +
             ")";
    case 11:
    case 13:
    case 15: {
      // All four words must be present even for 11 and 13, which print just the result; 15 also
      // shows the scan id, status and file count.
      if (!r.Word(&a) || !r.Word(&b) || !r.Word(&c) || !r.Word(&d)) return "";
      std::string line = Format("command %u: result ", op) + DaemonResultText(a);
      if (op != 15) return line;
      return line + Format(", scan id %u, status %u (", b, c) + ScanStatusText(c) + Format("), files %u", d);
    }
    default:
      return "";
  }
}
