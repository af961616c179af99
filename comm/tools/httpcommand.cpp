/*
 * Sends an HTTP request once or several times and prints the answer to the last one.
 * RunHttpCommand splits the URL with ParseUrl and gathers the options in local variables and in a
 * copy of the process's TransportSettings, which it sets back before it creates the sender. One
 * sender serves all the repeats and gets the --cert texts through a CertProvider. A command line
 * that cannot be used ends with 2 before anything is sent, and an exception from a send ends with
 * 1.
 */
#include "comm/tools/httpcommand.h"

#include "comm/tools/filecommands.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "comm/http/sender.h"
#include "comm/http/transport.h"
#include "comm/store/exceptions.h"

namespace cvetool {

namespace {

struct Url {
  bool https = false;
  std::string host;
  int port = 0;
  std::string path;
};

bool ParseUrl(const std::string& text, Url& url) {
  std::string rest;
  if (text.rfind("https://", 0) == 0) {
    url.https = true;
    rest = text.substr(8);
  } else if (text.rfind("http://", 0) == 0) {
    rest = text.substr(7);
  } else {
    return false;
  }
  size_t slash = rest.find('/');
  // Without a slash the position is npos, which as a length takes the whole rest as authority; the
  // path is then left empty.
  std::string authority = rest.substr(0, slash);
  url.path = slash == std::string::npos ? "" : rest.substr(slash);
  size_t colon;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    url.host = authority.substr(1, close - 1);
    // After the closing bracket only a colon or the end may follow. The colons inside the brackets
    // belong to the address and must not be taken for the port's.
    if (close + 1 < authority.size() && authority[close + 1] != ':') return false;
    colon = close + 1 < authority.size() ? close + 1 : std::string::npos;
  } else {
    colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
  }
  url.port = url.https ? 443 : 80;
  if (colon != std::string::npos) {
    try {
      size_t used = 0;
      url.port = std::stoi(authority.substr(colon + 1), &used);
      // stoi stops at the first character that is no digit, so the count of used characters is
      // compared with the text's length: "h:80x" uses 2 of 3 and is refused. An empty port makes
      // stoi throw, which also gives false.
      if (used != authority.size() - colon - 1 || url.port <= 0 || url.port > 65535) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return !url.host.empty();
}

long HttpPeakRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int RunHttpCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const std::string method = args[0];
  if (method != "get" && method != "head" && method != "post") return 2;
  Url url;
  if (!ParseUrl(args[1], url)) {
    fprintf(stderr, "cvetool: not an http or https URL: %s\n", args[1].c_str());
    return 2;
  }
  // Starting from the current settings keeps the values that no option changes.
  http::TransportSettings settings = http::TransportSettings::Get();
  std::vector<std::string> certificates, headers;
  bool verify = true, acceptPartial = false, stats = false;
  unsigned int range = 0;
  uint64_t rate = 0;
  int timeout = 60;
  long repeat = 1;
  std::string data, outPath;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Takes the next word as the option's value and moves i past it. When there is none it returns
    // false, the && in the chain below fails, and the option ends in the last else as a bad
    // option.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string text;
    try {
      if (option == "--verify") verify = true;
      else if (option == "--no-verify") verify = false;
      else if (option == "--insecure") settings.allowUnverifiedTls = true;
      else if (option == "--accept-partial") acceptPartial = true;
      else if (option == "--stats") stats = true;
      else if (option == "--ca" && value(text)) settings.caBundleFile = text;
      else if (option == "--cert" && value(text)) {
        std::string pem;
        if (!ReadFileText(text, pem)) {
          fprintf(stderr, "cvetool: cannot read %s\n", text.c_str());
          return 2;
        }
        certificates.push_back(pem);
      } else if (option == "--range" && value(text)) range = static_cast<unsigned>(std::stoul(text));
      else if (option == "--rate" && value(text)) rate = std::stoull(text);
      else if (option == "--timeout" && value(text)) timeout = std::stoi(text);
      else if (option == "--stall" && value(text)) settings.stallSeconds = std::stol(text);
      else if (option == "--repeat" && value(text)) repeat = std::max(1L, std::stol(text));
      else if (option == "--header" && value(text)) headers.push_back(text);
      else if (option == "--out" && value(text)) outPath = text;
      else if (option == "--data" && value(text)) {
        if (!text.empty() && text[0] == '@') {
          if (!ReadFileText(text.substr(1), data)) {
            fprintf(stderr, "cvetool: cannot read %s\n", text.c_str() + 1);
            return 2;
          }
        } else {
          data = text;
        }
      } else {
        fprintf(stderr, "cvetool: bad option %s\n", option.c_str());
        return 2;
      }
    } catch (const std::exception&) {
      fprintf(stderr, "cvetool: bad value for %s\n", option.c_str());
      return 2;
    }
  }
  // The settings are shared by the process, so they are set before the sender is created and
  // before the first send.
  http::TransportSettings::Set(settings);
  http::OpenSSLHelper::Initialize();
  auto provider = boost::make_shared<http::CertProvider>();
  provider->UpdateAdditionalCertificates(certificates);
  // The verify choice counts only for https. For https it starts as true, so leaving verification
  // out takes an explicit --no-verify.
  const http::ConnectionType type =
      !url.https ? http::CONNECTION_HTTP : verify ? http::CONNECTION_HTTPS_VERIFY : http::CONNECTION_HTTPS_NO_VERIFY;
  http::HttpSender sender(type, url.host, url.port, provider, {}, http::HttpSender::DEFAULT_USER_AGENT);
  try {
    std::vector<double> latencies;
    for (long n = 0; n < repeat; ++n) {
      auto started = std::chrono::steady_clock::now();
      http::ResponseMessage response =
          method == "post" ? sender.Post(url.path, reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<unsigned>(data.size()), timeout, headers, nullptr)
          : method == "head" ? sender.Head(url.path, timeout, headers, acceptPartial, nullptr)
                             : sender.Get(url.path, timeout, headers, acceptPartial, nullptr, range, rate);
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      // Earlier answers count only for their latency; the last one is printed and written to
      // --out.
      if (n + 1 < repeat) continue;
      printf("%s\n", response.GetStartLine().c_str());
      for (const std::string& line : response.GetHeaderLines()) printf("%s\n", line.c_str());
      printf("body-length: %zu\n", response.GetBody().size());
      if (!outPath.empty()) {
        // A new file is readable and writable by its owner only, an existing one is emptied, and
        // O_NOFOLLOW makes open fail if the last part of the path is a symbolic link.
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        const auto& body = response.GetBody();
        size_t done = 0;
        while (fd >= 0 && done < body.size()) {
          // write may take fewer bytes than it was given, so the loop goes on from done until the
          // whole body is out or a call makes no progress.
          ssize_t wrote = write(fd, body.data() + done, body.size() - done);
          if (wrote <= 0) break;
          done += static_cast<size_t>(wrote);
        }
        if (fd >= 0) close(fd);
        if (done != body.size()) {
          fprintf(stderr, "cvetool: cannot write %s\n", outPath.c_str());
          return 1;
        }
      }
    }
    if (repeat > 1) {
      std::sort(latencies.begin(), latencies.end());
      double total = 0;
      for (double ms : latencies) total += ms;
      // "seconds" is the sum of the send times. With 100 sends the two percentiles are elements 50
      // and 99 of the sorted list; with 4 they are elements 2 and 3, so the index stays below the
      // size.
      printf("requests: %zu seconds: %.3f p50-ms: %.3f p99-ms: %.3f\n", latencies.size(), total / 1000,
             latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
    }
  } catch (const util::NetException& e) {
    printf("%s %d\n", e.what(), e.code);
    if (stats) printf("peak-rss-kib: %ld\n", HttpPeakRssKiB());
    return 1;
  } catch (const util::Exception& e) {
    printf("%s\n", e.what());
    return 1;
  }
  if (stats) printf("peak-rss-kib: %ld\n", HttpPeakRssKiB());
  return 0;
}

}  // namespace cvetool
