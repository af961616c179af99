/*
 * Turns the words of a control request into a ControlRequest, and packs words into bytes and back.
 * ParseControl picks a branch by the first word and leaves the operands to small parsers that
 * return false on bad input; it then supplies the message. DecodeWords yields the word list that
 * ParseControl takes, and EncodeWords is its inverse for words without a NUL.
 */
#include "standins/koregd/control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/device/devtransport.h"

namespace koregd {
namespace {

using namespace kor::dev;

// Accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. A leading minus is
// refused because strtoull would wrap it: "-18446744073709551615" would come out as 1. On failure
// *out is left alone.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an old value would look like a
  // failure.
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno || *end || v > limit) return false;
  *out = v;
  return true;
}

struct Name {
  const char* name;
  uint32_t value;
};

constexpr Name kErrnos[] = {{"EPERM", EPERM},   {"ENOENT", ENOENT},       {"EIO", EIO},
                            {"EBADF", EBADF},   {"ENOMEM", ENOMEM},       {"EACCES", EACCES},
                            {"EBUSY", EBUSY},   {"ENODEV", ENODEV},       {"EINVAL", EINVAL},
                            {"ENXIO", ENXIO},   {"ESHUTDOWN", ESHUTDOWN}, {"ETIMEDOUT", ETIMEDOUT},
                            {"EAGAIN", EAGAIN}, {"EINTR", EINTR}};
constexpr Name kCommands[] = {{"EXEMPT_PROC", kExemptProc}, {"GETFL", kGetFl},   {"SETFL", kSetFl},
                              {"CACHE_SET", kCacheSet},     {"CACHE_FLUSH", kCacheFlush},
                              {"SETEG", kSetEg},            {"GETACT", kGetAct}, {"SETRSP", kSetRsp}};
constexpr Name kKinds[] = {
    {"read", kAccessRead}, {"close", kAccessClose}, {"exec", kAccessExec}, {"rename", kAccessRename}};

template <size_t N>
bool Lookup(const Name (&table)[N], const std::string& text, uint32_t* out) {
  for (const Name& n : table)
    if (text == n.name) return *out = n.value, true;
  return false;
}

// Zero is refused because an error of 0 in the request means that the fault gives a result
// instead.
bool ParseErrno(const std::string& text, int* out) {
  uint32_t v;
  uint64_t n;
  if (Lookup(kErrnos, text, &v)) return *out = static_cast<int>(v), true;
  if (ParseNumber(text, 4095, &n) && n > 0) return *out = static_cast<int>(n), true;
  return false;
}

// A leading slash decides for a path. Id 0 is refused: it is the field's default, and the device
// skips 0 when it numbers events.
bool ParseTarget(const std::string& text, ControlRequest* out) {
  uint64_t n;
  if (!text.empty() && text[0] == '/') return out->path = text, true;
  if (ParseNumber(text, UINT32_MAX, &n) && n > 0) return out->id = static_cast<uint32_t>(n), true;
  return false;
}

bool ParseWait(const std::string& text, ControlRequest* out) {
  uint64_t n;
  if (!ParseNumber(text, 3600000, &n)) return false;
  out->wait = std::chrono::milliseconds(n);
  return true;
}

}  // namespace

// The request is reset first, so nothing carries over from an earlier call. After a false return
// it may be partly filled and must not be used.
bool ParseControl(const std::vector<std::string>& w, ControlRequest* out, std::string* error) {
  auto bad = [&](const std::string& why) {
    *error = why;
    return false;
  };
  *out = ControlRequest{};
  if (w.empty()) return bad("empty request");
  const std::string& verb = w[0];
  uint64_t n;
  if (verb == "state" && w.size() == 1) return true;
  if (verb == "access") {
    out->kind = ControlRequest::Kind::kAccess;
    // Options come in pairs after three fixed words, so a valid count is odd: 3, 5 or 7. An even
    // count means an option without its value.
    if (w.size() < 3 || w.size() % 2 == 0) return bad("usage: access KIND PATH [pid N] [value N]");
    if (!Lookup(kKinds, w[1], &out->access)) {
      if (!ParseNumber(w[1], UINT32_MAX, &n)) return bad("unknown access kind " + w[1]);
      out->access = static_cast<uint32_t>(n);
    }
    if (w[2].empty() || w[2][0] != '/') return bad("the path must be absolute");
    out->path = w[2];
    for (size_t i = 3; i + 1 < w.size(); i += 2) {
      // Pid 0 is refused because it stands for the requesting koregctl. A value that fails to
      // parse falls through to the "bad option" reply.
      if (w[i] == "pid" && ParseNumber(w[i + 1], INT32_MAX, &n) && n > 0) out->pid = static_cast<pid_t>(n);
      else if (w[i] == "value" && ParseNumber(w[i + 1], UINT16_MAX, &n)) out->value = static_cast<uint16_t>(n);
      else return bad("bad option " + w[i] + " " + w[i + 1]);
    }
    return true;
  }
  if (verb == "wait") {
    out->kind = ControlRequest::Kind::kWait;
    // The size tests must come first: they keep w[1] and w[2] from being read when absent.
    if (w.size() < 2 || w.size() > 3 || !ParseTarget(w[1], out) || (w.size() == 3 && !ParseWait(w[2], out)))
      return bad("usage: wait PATH|ID [MS]");
    return true;
  }
  if (verb == "answer") {
    out->kind = ControlRequest::Kind::kAnswer;
    if (w.size() < 3 || w.size() > 4 || !ParseTarget(w[1], out) || !ParseNumber(w[2], UINT32_MAX, &n) ||
        (w.size() == 4 && !ParseWait(w[3], out)))
      return bad("usage: answer PATH|ID VERDICT [MS]");
    // n still holds the verdict here, because ParseWait reads the time into a variable of its own.
    out->verdict = static_cast<uint32_t>(n);
    return true;
  }
  if (verb == "fault") {
    out->kind = ControlRequest::Kind::kFault;
    if (w.size() == 2 && w[1] == "clear") return out->kind = ControlRequest::Kind::kFaultClear, true;
    // Index of the optional TIMES word: 3 after "open ERRNO", 4 after "COMMAND errno ERRNO" or
    // "COMMAND result N".
    size_t next;
    if (w.size() >= 3 && w[1] == "open") {
      out->command = kWireOpen;
      if (!ParseErrno(w[2], &out->error)) return bad("unknown errno " + w[2]);
      next = 3;
    } else if (w.size() >= 4 && Lookup(kCommands, w[1], &out->command)) {
      if (w[2] == "errno") {
        if (!ParseErrno(w[3], &out->error)) return bad("unknown errno " + w[3]);
      } else if (w[2] == "result") {
        char* end = nullptr;
        errno = 0;
        long v = strtol(w[3].c_str(), &end, 0);
        // strtol takes an empty word as 0 without an error, so that is tested apart. Where long
        // has 64 bits, 2147483648 parses cleanly and only the range test stops it.
        if (errno || *end || w[3].empty() || v < INT32_MIN || v > INT32_MAX) return bad("bad result " + w[3]);
        out->result = static_cast<int32_t>(v);
      } else {
        return bad("usage: fault COMMAND errno ERRNO|result N [TIMES]");
      }
      next = 4;
    } else {
      return bad("usage: fault open ERRNO [TIMES] | fault COMMAND errno ERRNO|result N [TIMES] | fault clear");
    }
    if (w.size() == next + 1) {
      // "fault open EIO 2" has 4 words, next + 1, so times becomes 2. Without the word it stays
      // -1, which the device never counts down; 0 is refused because the device takes it as used
      // up.
      if (!ParseNumber(w[next], INT32_MAX, &n) || n == 0) return bad("bad count " + w[next]);
      out->times = static_cast<int>(n);
    } else if (w.size() > next + 1) {
      return bad("too many words");
    }
    return true;
  }
  return bad("unknown request " + verb);
}

// Ending words with a NUL, rather than separating them, keeps empty ones: "a" and "" become a,
// NUL, NUL, which decodes to two words again.
std::string EncodeWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    out += w;
    out += '\0';
  }
  return out;
}

std::vector<std::string> DecodeWords(const std::string& bytes) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    // A last word without its NUL is still accepted and runs to the end of the bytes.
    if (end == std::string::npos) end = bytes.size();
    words.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace koregd
