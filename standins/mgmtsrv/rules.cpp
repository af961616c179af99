/*
 * Turns the rules text into Rule values and picks the answer for a request. ParseRules splits a
 * line into words and hands those before "=>" to ApplyMatch and those after it to ApplyAnswer;
 * either returns false for a word it does not accept, and that drops the whole line.
 * RuleMatcher::Match then tries the parsed rules in order. Because the hit counters are keyed by
 * the text of a line, they carry on when the same text is parsed again for the next request.
 */
#include "standins/mgmtsrv/rules.h"

#include <sstream>

namespace mgmtsrv {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The limit of 19 digits keeps the sum from overflowing: 9999999999999999999 still fits in 64
// bits. After a false return out may hold a partial value, such as 12 for "12x".
bool Number(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// An empty "action=" is accepted and matches requests without an action, since Match then compares
// two empty strings. "hit=0" is refused because counting starts at 1.
bool ApplyMatch(Rule& rule, const std::string& key, const std::string& value) {
  uint64_t n;
  if (key == "method") rule.method = value;
  else if (key == "path") rule.pathPrefix = value;
  else if (key == "action") rule.action = value;
  else if (key == "query" && !value.empty()) rule.querySubstring = value;
  else if (key == "hit" && Number(value, n) && n > 0) rule.hit = n;
  else return false;
  return true;
}

bool ApplyAnswer(Answer& a, const std::string& key, const std::string& value, bool hasValue) {
  uint64_t n = 0, m = 0;
  // Words without "=" are switches; "gzip=" with an empty value is not one and is refused further
  // down.
  if (!hasValue) {
    if (key == "gzip") a.gzip = true;
    else if (key == "close") a.close = true;
    else if (key == "proto") a.proto = true;
    else return false;
    return true;
  }
  if (key == "status" && Number(value, n) && n >= 100 && n <= 999) a.status = static_cast<int>(n);
  else if (key == "reason") a.reason = value;
  else if (key == "header") {
    // Only the first colon splits, so the value may contain more of them.
    size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    a.headers.emplace_back(value.substr(0, colon), value.substr(colon + 1));
  } else if (key == "body") {
    if (!value.empty() && value[0] == '@') a.bodyFile = value.substr(1);
    else a.body = value;
  } else if (key == "bodysize" && Number(value, n)) a.bodySize = n;
  else if (key == "sign" && (value == "good" || value == "bad" || value == "none" || value == "otherkey")) {
    a.sign = value;
    // "none" is also the default of sign, so this flag is what tells an explicit sign=none from no
    // sign word.
    a.signSet = true;
  }
  else if (key == "cut" && Number(value, n)) a.cut = n;
  else if (key == "trickle") {
    // trickle=1/3000 means 1 byte every 3000 ms. Zero bytes is refused because the sending loop
    // would never advance.
    size_t slash = value.find('/');
    if (slash == std::string::npos || !Number(value.substr(0, slash), n) || !Number(value.substr(slash + 1), m) ||
        n == 0)
      return false;
    a.trickle = std::make_pair(n, m);
  } else if (key == "length" && Number(value, n)) a.length = n;
  else if (key == "huge" && Number(value, n)) a.huge = n;
  else if (key == "redirect") a.redirect = value;
  else if (key == "delay" && Number(value, n)) a.delayMs = n;
  else if (key == "doc" && !value.empty()) a.document = value;
  else if (key == "raw" && !value.empty() && value[0] == '@') a.rawFile = value.substr(1);
  else if (key == "ssn") {
    a.ssn = value;
    a.status = 468;
  } else return false;
  return true;
}

}  // namespace

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape such as "%2" or "%zz" is kept as it stands; "%20" becomes 2
    // << 4 | 0 = 32, a space.
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(text[i + 1]) << 4 | Hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<Rule> ParseRules(const std::string& text, std::string* error) {
  std::vector<Rule> rules;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    Rule rule;
    rule.text = line;
    bool answerSide = false, ok = true, sawArrow = false;
    std::istringstream words(line);
    std::string word;
    while (ok && words >> word) {
      if (word == "=>") {
        answerSide = sawArrow = true;
        continue;
      }
      size_t eq = word.find('=');
      std::string key = word.substr(0, eq);
      // Decoding comes after the split into words, so "body=index%20xml" stays one word and still
      // yields a space.
      std::string value = eq == std::string::npos ? "" : PercentDecode(word.substr(eq + 1));
      ok = answerSide ? ApplyAnswer(rule.answer, key, value, eq != std::string::npos)
                      : eq != std::string::npos && ApplyMatch(rule, key, value);
    }
    if (!ok || !sawArrow) {
      if (error) *error += "rules line " + std::to_string(number) + " skipped: " + line + "\n";
      continue;
    }
    if (rule.answer.redirect && rule.answer.status == 200) rule.answer.status = 302;
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::optional<Answer> RuleMatcher::Match(const std::vector<Rule>& rules, const std::string& method,
                                         const std::string& target) {
  const size_t query = target.find('?');
  const std::string path = target.substr(0, query);
  std::string action;
  if (query != std::string::npos) {
    // The added "&" lets one search find the action in first or later place without hitting a name
    // that merely ends in "action". In "hostid=1&action=12" the value starts 8 characters after
    // the match and gives "12".
    std::string rest = "&" + target.substr(query + 1);
    size_t at = rest.find("&action=");
    if (at != std::string::npos) {
      size_t from = at + 8, to = rest.find('&', from);
      action = rest.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
  }
  for (const Rule& rule : rules) {
    if (rule.method && *rule.method != method) continue;
    if (rule.pathPrefix && path.compare(0, rule.pathPrefix->size(), *rule.pathPrefix) != 0) continue;
    if (rule.action && *rule.action != action) continue;
    if (rule.querySubstring &&
        (query == std::string::npos || target.find(*rule.querySubstring, query) == std::string::npos))
      continue;
    // Tested last, so only requests that pass the other conditions are counted. With hit=2 the
    // first such request counts 1 and moves on to later rules. Requests answered by an earlier
    // rule do not count here, and identical lines share one counter.
    if (rule.hit) {
      uint64_t seen = ++hits_[rule.text];
      if (seen != *rule.hit) continue;
    }
    return rule.answer;
  }
  return std::nullopt;
}

}  // namespace mgmtsrv
