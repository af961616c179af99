/*
 * Turns a scripted Answer, a content file or a ready protocol reply into a Reply, which holds the
 * exact head and body bytes together with the plan for delays, cuts and closes. Nothing is sent
 * here: the faults are only recorded in fields, and the head already carries the headers that go
 * with them. A body is completed before its signature and its length are written, since both
 * describe the bytes as they go out. A HEAD request gets the same head as a GET, with only
 * sendBody turned off.
 */
#include "standins/mgmtsrv/answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>

namespace mgmtsrv {

namespace {

const char* ReasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 468: return "Sequence Reset";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads a file inside the state directory; the name must stay inside it.
std::string ReadStateFile(const std::string& stateDir, const std::string& name) {
  // The test for ".." looks at the whole text, so a name such as "a..b" is refused as well. An
  // empty name would open the directory itself.
  if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos)
    throw std::runtime_error("file name outside the state directory: " + name);
  int fd = open((stateDir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::runtime_error("cannot open " + name);
  std::string out;
  // Content may be whole definitions sets: grown once, not step by step.
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  close(fd);
  // The last read result is 0 at the end of the file and negative on an error, so a partly read
  // file is never returned as if whole.
  if (got < 0) throw std::runtime_error("cannot read " + name);
  return out;
}

// A relative path below content/ whose every component is a plain name
// (no empty, ".", ".." or hidden component): the content may be laid out in
// directories, never reach outside them.
bool PlainContentPath(const std::string& path) {
  // Walks the path one component at a time. "a/b.bin" passes, while "a//b" and "a/" fail on an
  // empty part and "a/.b" on its leading dot, a test that also covers "." and "..".
  if (path.empty() || path.size() > 1024) return false;
  for (size_t at = 0;;) {
    size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? slash : slash - at);
    if (part.empty() || part[0] == '.' || part.size() > 255) return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

std::string StatusLine(int status, const std::string& reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + (reason.empty() ? ReasonOf(status) : reason) + "\r\n";
}

}  // namespace

// Window bits of 31 are zlib's 15 plus 16, which asks for a gzip header and trailer instead of the
// zlib ones.
std::string Gzip(const std::string& in) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the largest size the result can have, so one deflate call with Z_FINISH is
  // enough; the string is then cut to the bytes written.
  std::string out(deflateBound(&stream, in.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// The choices are tried in order: a close beats everything, a raw file beats the built head and
// body, and a literal body beats a body file, which beats a generated one. The delay is set first
// so that it also holds for the early returns.
Reply BuildReply(const Answer& answer, const std::string& method, const std::string& stateDir, const Signer& signer) {
  Reply reply;
  reply.delayMs = answer.delayMs;
  if (answer.close) {
    reply.closeWithoutAnswer = true;
    return reply;
  }
  if (answer.rawFile) {
    reply.raw = ReadStateFile(stateDir, *answer.rawFile);
    return reply;
  }
  if (answer.body) reply.body = *answer.body;
  else if (answer.bodyFile) reply.body = ReadStateFile(stateDir, *answer.bodyFile);
  else if (answer.bodySize) {
    reply.body.resize(*answer.bodySize);
    // Repeats the alphabet, so a body of 28 bytes is "a" to "z" followed by "ab", and a receiver
    // can check any offset.
    for (size_t i = 0; i < reply.body.size(); ++i) reply.body[i] = static_cast<char>('a' + i % 26);
  }
  // Compression comes before signing, so the signature and the length cover the compressed bytes.
  if (answer.gzip) reply.body = Gzip(reply.body);

  std::string head = StatusLine(answer.status, answer.reason);
  if (answer.sign == "good" || answer.sign == "otherkey") {
    head += "Ovr-Signatue: " + signer.Sign(reply.body, answer.sign == "otherkey") + "\r\n";
  } else if (answer.sign == "bad") {
    std::string hex = signer.Sign(reply.body, false);
    // Changes one digit in the middle, so the signature keeps its length and form but no longer
    // matches the body.
    hex[hex.size() / 2] = hex[hex.size() / 2] == '0' ? '1' : '0';
    head += "Ovr-Signatue: " + hex + "\r\n";
  }
  if (answer.redirect) head += "Location: " + *answer.redirect + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  if (answer.huge) {
    head += "Transfer-Encoding: chunked\r\n";
    reply.huge = *answer.huge;
    reply.body.clear();
  } else {
    // A scripted length replaces the real one, even where it disagrees with the body.
    head += "Content-Length: " + std::to_string(answer.length ? *answer.length : reply.body.size()) + "\r\n";
  }
  // After a cut, a false length or a huge body the connection is not used again, as the client
  // could not tell where a next reply starts.
  reply.closeAfter = answer.cut || answer.length || answer.huge;
  if (reply.closeAfter) head += "Connection: close\r\n";
  reply.head = head + "\r\n";
  reply.cut = answer.cut;
  reply.trickle = answer.trickle;
  reply.sendBody = method != "HEAD";
  return reply;
}

Reply ContentReply(const std::string& name, const std::string& range, const std::string& method,
                   const std::string& stateDir) {
  // A refused path and a missing file get the same reply.
  if (!PlainContentPath(name)) return NotFoundReply(method);
  std::string data;
  try {
    data = ReadStateFile(stateDir, "content/" + name);
  } catch (const std::runtime_error&) {
    return NotFoundReply(method);
  }
  Reply reply;
  reply.sendBody = method != "HEAD";
  uint64_t from = 0, to = data.empty() ? 0 : data.size() - 1;
  bool ranged = false;
  if (range.rfind("bytes=", 0) == 0) {
    std::string bytes = range.substr(6);
    size_t dash = bytes.find('-');
    try {
      // A range without a first number ("bytes=-5") is not taken as a range and gets the whole
      // file with 200. For a file of 10 bytes, "bytes=2-100" has its end lowered to 9 and gives 8
      // bytes as "bytes 2-9/10".
      if (dash != std::string::npos && dash > 0) {
        from = std::stoull(bytes.substr(0, dash));
        if (dash + 1 < bytes.size()) to = std::min<uint64_t>(to, std::stoull(bytes.substr(dash + 1)));
        ranged = true;
      }
    } catch (const std::exception&) {
      ranged = false;
    }
  }
  // An empty file ends here for every range it is asked for, as no start lies below its size of 0.
  if (ranged && (from >= data.size() || from > to)) {
    reply.head = StatusLine(416, "") + "Content-Range: bytes */" + std::to_string(data.size()) +
                 "\r\nContent-Length: 0\r\n\r\n";
    return reply;
  }
  if (ranged) {
    reply.body = data.substr(from, to - from + 1);
    reply.head = StatusLine(206, "") + "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                 std::to_string(data.size()) + "\r\n";
  } else {
    reply.body = std::move(data);
    reply.head = StatusLine(200, "");
  }
  reply.head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  return reply;
}

// Uses only the rule's delay, close, signature, headers and cut; the status and body of the given
// reply stay.
Reply Overlay(Reply reply, const Answer& answer, const Signer& signer) {
  reply.delayMs = answer.delayMs;
  if (answer.close) {
    reply.closeWithoutAnswer = true;
    return reply;
  }
  // The head without its closing blank line, one header a line.
  std::string head = reply.head.size() >= 2 ? reply.head.substr(0, reply.head.size() - 2) : reply.head;
  // Without signSet the reply keeps the signature it came with. With it, the old one is removed
  // first, and a value other than the three below leaves the reply unsigned.
  if (answer.signSet) {
    const std::string name = "Ovr-Signatue: ";
    const size_t at = head.find("\r\n" + name);
    // The match begins at the line end before the header. Erasing from at + 2 keeps that line end
    // and takes the header with its own.
    if (at != std::string::npos) head.erase(at + 2, head.find("\r\n", at + 2) - at);
    if (answer.sign == "good" || answer.sign == "otherkey") {
      head += name + signer.Sign(reply.body, answer.sign == "otherkey") + "\r\n";
    } else if (answer.sign == "bad") {
      std::string hex = signer.Sign(reply.body, false);
      hex[hex.size() / 2] = hex[hex.size() / 2] == '0' ? '1' : '0';
      head += name + hex + "\r\n";
    }
  }
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  if (answer.cut) {
    reply.cut = answer.cut;
    reply.closeAfter = true;
    head += "Connection: close\r\n";
  }
  reply.head = head + "\r\n";
  return reply;
}

Reply NotFoundReply(const std::string& method) {
  Reply reply;
  reply.body = "not found\n";
  reply.head = StatusLine(404, "") + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  reply.sendBody = method != "HEAD";
  return reply;
}

}  // namespace mgmtsrv
