// The test server's script: DIR/rules, read again for every request, one
// rule a line, the first matching rule answers.
//
//   <match...> => <answer...>
//
// Match words: method=GET, path=/prefix (prefix of the target's path),
// action=N (the query's "action=" value), query=TEXT (TEXT occurs in the
// query), hit=N (only the N-th request that
// the rule's other words match). An empty match side matches everything.
// Answer words: status=N, reason=TEXT, header=Name:Value (repeatable),
// body=TEXT, body=@FILE (relative to DIR), bodysize=N (N bytes), gzip,
// sign=good|bad|none|otherkey, and the faults cut=N, trickle=B/MS, length=N,
// huge=N, redirect=URL, close, delay=MS, raw=@FILE, and ssn=R (a 468
// whose body is the key's encryption of "Tarvane-SSN=R" and a NUL; needs
// --kcs), and proto: the management protocol answers as without the rule
// (needs --kcs), with the rule's headers added, its sign= replacing the
// signature, and its delay=, cut=N and close applied; doc=FILE (relative
// to DIR) answers in place of docs/ACTION. The match sees the
// decrypted query of an "h=" request. TEXT and values are
// percent-decoded, so "%20" is a space. Lines starting with '#' are comments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mgmtsrv {

struct Answer {
  int status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;      // inline text
  std::optional<std::string> bodyFile;  // relative to the state directory
  std::optional<uint64_t> bodySize;
  bool gzip = false;
  std::string sign = "none";
  bool signSet = false;
  bool proto = false;
  std::string document;  // doc=FILE of a proto rule
  std::optional<uint64_t> cut;
  std::optional<std::pair<uint64_t, uint64_t>> trickle;  // bytes, milliseconds
  std::optional<uint64_t> length;
  std::optional<uint64_t> huge;
  std::optional<std::string> redirect;
  bool close = false;
  uint64_t delayMs = 0;
  std::optional<std::string> rawFile;
  std::optional<std::string> ssn;
};

struct Rule {
  std::string text;  // the whole line, which keys its hit counter
  std::optional<std::string> method;
  std::optional<std::string> pathPrefix;
  std::optional<std::string> action;
  std::optional<std::string> querySubstring;
  std::optional<uint64_t> hit;
  Answer answer;
};

// Parses the rules text; a bad line is reported in *error and skipped.
std::vector<Rule> ParseRules(const std::string& text, std::string* error);

// Hit counters live as long as the server.
class RuleMatcher {
 public:
  // The first rule that matches, or nothing.
  std::optional<Answer> Match(const std::vector<Rule>& rules, const std::string& method, const std::string& target);

 private:
  std::map<std::string, uint64_t> hits_;
};

std::string PercentDecode(const std::string& text);

}  // namespace mgmtsrv
