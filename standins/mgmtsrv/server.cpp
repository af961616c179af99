/*
 * Accepts connections and answers their HTTP requests. RunServer prepares the shared State, the
 * log, TLS and the listening socket, then starts Accept, which spawns one Serve coroutine per
 * connection. Serve reads requests in turn, logs each, chooses a Reply from rules, protocol or
 * content, and passes it to Send, whose result decides whether the connection goes on. State needs
 * no lock because one thread runs all coroutines. The port file is written only after listen, so a
 * client that waits for it can connect at once.
 */
#include "standins/mgmtsrv/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <memory>

#include "standins/mgmtsrv/answer.h"
#include "standins/mgmtsrv/protocol.h"
#include "standins/mgmtsrv/rules.h"
#include "standins/mgmtsrv/signer.h"

namespace mgmtsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// Shared by every connection; all run on the one thread of the io_context.
struct State {
  ServerConfig config;
  Signer signer;
  RuleMatcher matcher;
  Protocol protocol;
  uint64_t requests = 0;
  int logFd = -1;

  // The Signer throws when its key file cannot be read, so RunServer builds the State inside a try
  // block.
  explicit State(const ServerConfig& c) : config(c), signer(c.signKeyFile), protocol(c.kcs, c.stateDir) {}
  ~State() {
    if (logFd >= 0) close(logFd);
  }
};

// write may take only part of the text, so the loop continues from the first unwritten byte. An
// error or a zero count gives up with part of the text possibly written.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// A file that cannot be opened counts as empty rules, which leaves the request to the protocol,
// the content directory or the 404. A symbolic link in place of the file is not followed.
std::string ReadRules(const std::string& stateDir) {
  int fd = open((stateDir + "/rules").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text;
  char buffer[8192];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return text;
}

// Header values are logged on one line: line breaks become spaces.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return text;
}

// The request number links the two records: the body of the log line starting with 11 is in
// bodies/11. Serve calls this before it chooses a reply, so a client that has its answer can
// already look up both. Failed writes do not stop the request.
template <typename Request>
void LogRequest(State& state, uint64_t number, const Request& request) {
  std::string line = std::to_string(number) + "\t" + std::string(request.method_string()) + "\t" +
                     OneLine(std::string(request.target()));
  for (const auto& field : request) line += "\t" + OneLine(std::string(field.name_string()) + ": " + std::string(field.value()));
  WriteAll(state.logFd, line + "\n");
  const std::string bodyPath = state.config.stateDir + "/bodies/" + std::to_string(number);
  int fd = open(bodyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    WriteAll(fd, request.body());
    close(fd);
  }
}

awaitable<void> Sleep(uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(use_awaitable);
}

// Ends a connection: TLS sends its close alert first, so that a cut body
// reads as a clean early end rather than a transport error.
void Finish(std::shared_ptr<tcp::socket>) {}
void Finish(std::shared_ptr<TlsStream> stream) {
  // Bounds the wait for the peer's side of the TLS shutdown: after 500 ms the socket is closed
  // anyway. Both handlers hold the stream and the timer, which keeps them alive after Serve has
  // returned.
  auto timer = std::make_shared<asio::steady_timer>(stream->get_executor());
  timer->expires_after(std::chrono::milliseconds(500));
  timer->async_wait([stream, timer](const boost::system::error_code&) {
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
  });
  stream->async_shutdown([stream, timer](const boost::system::error_code&) {
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
    // Cancelling runs the timer's handler early; its second close does nothing of note, as errors
    // are ignored there.
    timer->cancel();
  });
}

// Completes when all bytes are written and throws on error, which ends the connection in Serve.
// The data must stay valid until then, so callers await it directly.
template <typename Stream>
awaitable<void> WriteText(Stream& stream, const char* data, size_t size) {
  co_await asio::async_write(stream, asio::buffer(data, size), use_awaitable);
}

// Sends one reply; returns false when the connection must end.
template <typename Stream>
awaitable<bool> Send(Stream& stream, const Reply& reply) {
  // The delay comes first so that it also holds back a raw answer or a close without an answer.
  if (reply.delayMs) co_await Sleep(reply.delayMs);
  if (reply.closeWithoutAnswer) co_return false;
  if (reply.raw) {
    // Raw bytes may not be well-formed HTTP, so the connection cannot be reused after them.
    co_await WriteText(stream, reply.raw->data(), reply.raw->size());
    co_return false;
  }
  co_await WriteText(stream, reply.head.data(), reply.head.size());
  if (!reply.sendBody) co_return !reply.closeAfter;
  if (reply.huge) {
    // Generated chunk by chunk: the server never holds the whole body.
    std::string chunk(65536, 'h');
    // Each round writes one HTTP chunk: size in hex, data, line break. For 300000 bytes that is
    // four chunks of 65536 and one of 37856, and the zero chunk below ends the body.
    uint64_t left = *reply.huge;
    while (left > 0) {
      size_t size = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      char sizeLine[32];
      int n = snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
      co_await WriteText(stream, sizeLine, static_cast<size_t>(n));
      co_await WriteText(stream, chunk.data(), size);
      co_await WriteText(stream, "\r\n", 2);
      left -= size;
    }
    co_await WriteText(stream, "0\r\n\r\n", 5);
    co_return false;
  }
  size_t total = reply.body.size();
  // Only the body is shortened; the head has already gone out as built. A cut beyond the end sends
  // the whole body.
  if (reply.cut) total = static_cast<size_t>(std::min<uint64_t>(total, *reply.cut));
  if (reply.trickle) {
    const auto [bytes, ms] = *reply.trickle;
    for (size_t at = 0; at < total; at += bytes) {
      co_await WriteText(stream, reply.body.data() + at, static_cast<size_t>(std::min<uint64_t>(bytes, total - at)));
      // Pauses only between pieces: 10 bytes sent one at a time sleep nine times, not ten.
      if (at + bytes < total) co_await Sleep(ms);
    }
  } else if (total) {
    co_await WriteText(stream, reply.body.data(), total);
  }
  co_return !reply.closeAfter;
}

// Holds the state and the stream by shared pointer, as the coroutine is detached and nothing else
// waits for it.
template <typename Stream>
awaitable<void> Serve(std::shared_ptr<State> state, std::shared_ptr<Stream> stream) {
  try {
    if constexpr (std::is_same_v<Stream, TlsStream>) co_await stream->async_handshake(asio::ssl::stream_base::server, use_awaitable);
    // Lives outside the loop because a read may take in the start of the next request, which must
    // be there for the next round. The parser is made anew each time since it handles a single
    // message.
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      // Bodies over 64 MiB or headers over 256 KiB make the read throw, which ends the connection
      // without an answer.
      parser.body_limit(64u << 20);
      parser.header_limit(256u << 10);
      co_await beast::http::async_read(*stream, buffer, parser, use_awaitable);
      const auto& request = parser.get();
      const uint64_t number = ++state->requests;
      LogRequest(*state, number, request);
      const std::string method(request.method_string());
      // The log already holds the target as received; rules, protocol and content all work on the
      // decoded one.
      const std::string target = state->protocol.DecodeTarget(std::string(request.target()), number);
      Reply reply;
      // This inner try turns a failure while building the reply into a 500, so the client gets an
      // answer and the server goes on. Errors in reading or sending go to the outer handler
      // instead.
      try {
        auto rules = ParseRules(ReadRules(state->config.stateDir), nullptr);
        auto answer = state->matcher.Match(rules, method, target);
        // The order below sets precedence: a matching rule wins over the protocol, and the
        // protocol over content. A proto rule hands the request to the protocol and lays its own
        // settings over the result, or gives 404 when the protocol does not serve the path.
        std::optional<Reply> spoken;
        if (answer && answer->ssn) {
          reply = state->protocol.ResyncReply(*answer->ssn);
        } else if (answer && answer->proto) {
          spoken = state->protocol.Handle(method, target, request.body(), number, state->signer, answer->document);
          reply = spoken ? Overlay(std::move(*spoken), *answer, state->signer) : NotFoundReply(method);
        } else if (answer) {
          reply = BuildReply(*answer, method, state->config.stateDir, state->signer);
        } else if ((spoken = state->protocol.Handle(method, target, request.body(), number, state->signer))) {
          reply = std::move(*spoken);
        } else if (target.rfind("/content/", 0) == 0) {
          auto range = request.find(beast::http::field::range);
          // 9 is the length of "/content/", and a query is left off: in "/content/a?x=1" the "?"
          // is at 10, so one character, "a", remains.
          reply = ContentReply(target.substr(9, target.find('?') == std::string::npos ? std::string::npos
                                                                                      : target.find('?') - 9),
                               range == request.end() ? "" : std::string(range->value()), method,
                               state->config.stateDir);
        } else {
          reply = NotFoundReply(method);
        }
      } catch (const std::exception& e) {
        fprintf(stderr, "mgmtsrv: request %llu: %s\n", static_cast<unsigned long long>(number), e.what());
        reply = NotFoundReply(method);
        // Replaces the complete head of the 404, so the body has to go as well to agree with the
        // zero length.
        reply.head = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
        reply.body.clear();
      }
      if (!co_await Send(*stream, reply) || !request.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // The peer went away or sent something unreadable: end this connection.
  }
  // Reached on every way out of the loop, a failed handshake included.
  Finish(stream);
}

awaitable<void> Accept(std::shared_ptr<State> state, tcp::acceptor& acceptor, asio::ssl::context* tls) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(use_awaitable);
    // Head and body go out in separate writes: without this, delayed
    // acknowledgements hold every answer back.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto executor = socket.get_executor();
    if (tls) {
      auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
      asio::co_spawn(executor, Serve(state, stream), asio::detached);
    } else {
      auto stream = std::make_shared<tcp::socket>(std::move(socket));
      asio::co_spawn(executor, Serve(state, stream), asio::detached);
    }
  }
}

// Writes a temporary file and renames it, so a reader polling for the port never sees a
// half-written number.
bool WritePortFile(const std::string& stateDir, unsigned short port) {
  const std::string temp = stateDir + "/port.tmp", final = stateDir + "/port";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, std::to_string(port) + "\n");
  close(fd);
  return ok && rename(temp.c_str(), final.c_str()) == 0;
}

}  // namespace

int RunServer(const ServerConfig& config) {
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>(config);
  } catch (const std::exception& e) {
    fprintf(stderr, "mgmtsrv: %s\n", e.what());
    return 1;
  }
  // The result is ignored because the directory may already exist.
  mkdir((config.stateDir + "/bodies").c_str(), 0755);
  state->logFd = open((config.stateDir + "/requests.log").c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (state->logFd < 0) {
    fprintf(stderr, "mgmtsrv: cannot open %s/requests.log\n", config.stateDir.c_str());
    return 1;
  }
  asio::io_context io(1);
  std::unique_ptr<asio::ssl::context> tls;
  try {
    if (config.https) {
      tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3);
      tls->use_certificate_chain_file(config.certFile);
      tls->use_private_key_file(config.keyFile, asio::ssl::context::pem);
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "mgmtsrv: certificate or key: %s\n", e.what());
    return 1;
  }
  tcp::acceptor acceptor(io);
  try {
    acceptor.open(config.endpoint.protocol());
    fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Options must be set between open and bind. This one keeps an IPv6 socket from taking IPv4
    // connections too.
    if (config.endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(config.endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    fprintf(stderr, "mgmtsrv: cannot listen: %s\n", e.what());
    return 1;
  }
  // With port 0 configured the system picks a free one, so the number is asked from the bound
  // socket rather than taken from the configuration.
  if (!WritePortFile(config.stateDir, acceptor.local_endpoint().port())) {
    fprintf(stderr, "mgmtsrv: cannot write %s/port\n", config.stateDir.c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // Stopping makes run return without waiting for open connections or replies still being sent.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, Accept(state, acceptor, tls.get()), asio::detached);
  io.run();
  return 0;
}

}  // namespace mgmtsrv
