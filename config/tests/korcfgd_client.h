// A raw client of "kor_config_ipc" for the service's tests: builds frames
// by hand and returns the answers byte for byte.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/protocol.h"

namespace korcfgd_test {

// ok turns true once the header and the full payload have arrived. A payload under 8 bytes still
// counts as complete, but leaves op at 0 and data empty.
struct Reply {
  std::vector<uint8_t> header;  // the 20 header bytes
  uint32_t op = 0;
  std::vector<uint8_t> data;    // the answer's data (status first)
  bool ok = false;              // a complete reply arrived

  // Reads the word at a word index, not a byte offset: 16 bytes of data hold indexes 0 to 3. Past
  // the end it returns a marker, so status() of a reply that never arrived cannot be taken for 0,
  // success.
  uint32_t Word(size_t index) const {
    return index * 4 + 4 <= data.size() ? regproto::GetWord(&data[index * 4]) : 0xDEADBEEF;
  }
  uint32_t status() const { return Word(0); }
};

// Builds a 20-byte header and the payload after it. Bytes 2 and 3 hold the low 16 bits of version,
// high byte first (0x0102 gives 1, 2). Words follow for the service id at 4, reserved at 8, the
// tag at 12 and the payload length at 16. Nothing is checked, so a test can also build frames the
// service should refuse.
inline std::vector<uint8_t> FrameBytes(uint32_t serviceId, uint32_t version, uint32_t tag,
                                       const std::vector<uint8_t>& payload, uint32_t reserved = 0) {
  std::vector<uint8_t> f(20 + payload.size(), 0);
  f[2] = static_cast<uint8_t>(version >> 8);
  f[3] = static_cast<uint8_t>(version);
  regproto::PutWord(&f[4], serviceId);
  regproto::PutWord(&f[8], reserved);
  regproto::PutWord(&f[12], tag);
  regproto::PutWord(&f[16], static_cast<uint32_t>(payload.size()));
  // An empty payload leaves f with exactly 20 bytes, so &f[20] would index past its end.
  if (!payload.empty()) memcpy(&f[20], payload.data(), payload.size());
  return f;
}

// Owns one socket, which is why copying is deleted: two copies would close the same descriptor.
// Call Connect first, then GetCookie, because CreateKey and OpenKey send the stored cookie, which
// is 0 until then.
class RawClient {
 public:
  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { Close(); }

  // The service's socket file, or its abstract name.
  bool Connect(bool abstract = false) {
    Close();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string path = std::string("/run/korvalis/") + regproto::kSocketName;
    // An abstract name starts with a zero byte, so it is copied one byte further in. The whole
    // structure's size is passed to connect, and for abstract names the trailing zeros count as
    // part of the name, so the service has to bind with the same length.
    if (abstract)
      memcpy(addr.sun_path + 1, regproto::kSocketName, strlen(regproto::kSocketName));
    else
      memcpy(addr.sun_path, path.data(), path.size());
    // Ten seconds for each send or receive: a service that stays silent makes the call fail
    // instead of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }

  bool SendBytes(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the service into an error return; without it SIGPIPE would end the test process.
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool ReceiveExactly(uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = recv(fd_, p + done, n - done, 0);
      // 0 means that the peer closed the connection, which is a failure here because n bytes were
      // still expected.
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  // Takes the payload length from header byte 16, then splits the payload: the operation word
  // first, four bytes left out, and data from byte 8. A payload of 24 bytes thus gives 16 bytes of
  // data. An early return leaves ok false but keeps the header bytes.
  Reply ReadReply() {
    Reply r;
    r.header.resize(20);
    if (!ReceiveExactly(r.header.data(), 20)) return r;
    uint32_t length = regproto::GetWord(&r.header[16]);
    std::vector<uint8_t> payload(length);
    if (length > 0 && !ReceiveExactly(payload.data(), length)) return r;
    if (length >= 8) {
      r.op = regproto::GetWord(payload.data());
      r.data.assign(payload.begin() + 8, payload.end());
    }
    r.ok = true;
    return r;
  }

  Reply Exchange(const std::vector<uint8_t>& frame) {
    if (!SendBytes(frame)) return Reply{};
    return ReadReply();
  }

  // Sends a well-formed request with service id 1, version 0 and a new tag; the first call uses
  // 0x1001.
  Reply Call(uint32_t op, const regproto::RequestWriter& w) {
    return Exchange(FrameBytes(1, 0, ++tag_, w.Payload(op)));
  }

  // Registry operations; each returns the answer.
  Reply GetCookie() {
    Reply r = Call(regproto::kOpGetSubscriberCookie, regproto::RequestWriter().Word(getpid()));
    // Kept for the later key calls. If no answer came, this stores the 0xDEADBEEF marker, so check
    // the returned reply first.
    cookie_ = r.Word(1);
    return r;
  }
  Reply CreateKey(uint32_t base, const std::string& path) {
    return Call(regproto::kOpRegCreateKey, regproto::RequestWriter().Word(cookie_).Word(base).Name(path));
  }
  Reply OpenKey(uint32_t base, const std::string& path) {
    return Call(regproto::kOpRegOpenKey, regproto::RequestWriter().Word(cookie_).Word(base).Name(path));
  }
  Reply CloseKey(uint32_t key) { return Call(regproto::kOpRegCloseKey, regproto::RequestWriter().Word(key)); }
  Reply SetValue(uint32_t key, const std::string& name, uint32_t type, const std::string& bytes) {
    regproto::RequestWriter w;
    // The data's size goes before the name, and the bytes themselves come last.
    w.Word(key).Word(0).Word(type).Word(static_cast<uint32_t>(bytes.size())).Word(1).Name(name);
    w.Bytes(bytes.data(), bytes.size());
    return Call(regproto::kOpRegSetValueEx, w);
  }
  Reply QueryValue(uint32_t key, const std::string& name, uint32_t bufferSize, bool wantData = true) {
    return Call(regproto::kOpRegQueryValueEx,
                regproto::RequestWriter().Word(key).Word(wantData).Word(1).Word(bufferSize).Name(name));
  }
  // The value's bytes, or "<status N>" when the query failed.
  std::string ValueOf(uint32_t key, const std::string& name) {
    // Word 3 of the answer is the length, and the value's bytes start at 16, after four words. If
    // the connection broke, the marker shows up as "<status 3735928559>".
    Reply r = QueryValue(key, name, 4096);
    if (!r.ok || r.status() != 0) return "<status " + std::to_string(r.status()) + ">";
    uint32_t length = r.Word(3);
    return std::string(reinterpret_cast<const char*>(&r.data[16]), length);
  }
  Reply EnumKey(uint32_t key, uint32_t index, uint32_t bufferSize) {
    return Call(regproto::kOpRegEnumKey, regproto::RequestWriter().Word(key).Word(index).Word(bufferSize));
  }
  Reply EnumValue(uint32_t key, uint32_t index, uint32_t nameSize, uint32_t dataSize) {
    return Call(regproto::kOpRegEnumValue,
                regproto::RequestWriter().Word(key).Word(index).Word(nameSize).Word(1).Word(1).Word(dataSize));
  }
  Reply DeleteKey(uint32_t key, const std::string& name) {
    return Call(regproto::kOpRegDeleteKey, regproto::RequestWriter().Word(key).Name(name));
  }
  Reply DeleteValue(uint32_t key, const std::string& name) {
    return Call(regproto::kOpRegDeleteValue, regproto::RequestWriter().Word(key).Name(name));
  }
  Reply Notify(uint32_t key, bool subtree) {
    return Call(regproto::kOpIpcRegNotifyChangeKeyValue, regproto::RequestWriter().Word(key).Word(subtree).Word(0));
  }

  uint32_t cookie() const { return cookie_; }

 private:
  int fd_ = -1;
  uint32_t tag_ = 0x1000;
  uint32_t cookie_ = 0;
};

}  // namespace korcfgd_test
