#include "standins/trayctl/traytext.h"

#include <cstdio>
#include <string>

#include "base/service/msglayer.h"

namespace {

// Reads the fields of a payload, refusing to read past its end.
class Reader {
 public:
  Reader(const uint8_t* p, int32_t n) : p_(p), left_(n > 0 ? size_t(n) : 0) {}
  bool Word(uint32_t* out) {
    if (left_ < 4) return false;
    *out = ReadBe32(p_);
    p_ += 4;
    left_ -= 4;
    return true;
  }
  // A u32 length (NUL included) and the text.
  bool Text(std::string* out) {
    uint32_t length;
    if (!Word(&length) || length > left_) return false;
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

std::string Format(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
  char line[160];
  snprintf(line, sizeof line, format, a, b, c, d);
  return line;
}

}  // namespace

std::string DescribeTrayPayload(const uint8_t* payload, int32_t length) {
  Reader r(payload, length);
  uint32_t op, a, b, c, d;
  if (!r.Word(&op)) return "";
  switch (op) {
    case 2:
      if (!r.Word(&a) || !r.Word(&b) || !r.Word(&c) || !r.Word(&d)) return "";
      return Format("status: state %u, constant %u, update allowed %u, show icon %u", a, b, c, d);
    case 3: {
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
      return "versions: product \"" + product + "\", engine \"" + engine + "\", definitions \"" + defs + "\"" +
             Format(", day %u, month %u, year %u, revision %u", a, b, c, d);
    }
    case 7:
      if (!r.Word(&a)) return "";
      return Format("scan status: %u", a);
    case 9:
      if (!r.Word(&a)) return "";
      return "check: " + std::to_string(static_cast<int32_t>(a));
    case 11:
    case 13:
    case 15:
      if (!r.Word(&a) || !r.Word(&b) || !r.Word(&c) || !r.Word(&d)) return "";
      return Format("command %u: ", op) + Format("result %u, scan id %u, status %u, files %u", a, b, c, d);
    default:
      return "";
  }
}
