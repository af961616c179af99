// The text engine through dectool over messages that tests/mkmail.py,
// mpack, OpenSSL and gpg write: every part of every structure and
// encoding byte for byte with its name and charset, mailboxes, S/MIME and
// PGP protection kinds, SMTP transcripts, rebuilt messages after a
// replacement, a rename or a deletion, and hostile inputs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/sanitizers.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kSource = KOR_DECOMPOSER_SOURCE;
const std::string kCfg = kSource + "/dec3.cfg";
const std::string kMkMail = kSource + "/engines/text/tests/mkmail.py";
const std::string kEicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

void Sh(const std::string& line) {
  auto r = testkit::Run({"sh", "-c", line}, "", std::chrono::seconds(300));
  ASSERT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
}

// Runs a Python `script` in `dir` with the test file's path and `dir` as
// its arguments, to write the messages it makes there.
void MakeWithScript(const testkit::ScratchDir& dir, const std::string& script) {
  {
    std::ofstream(dir / "eicar.com") << kEicar;
    std::ofstream(dir / "mk.py") << script;
  }
  Sh("python3 " + dir / "mk.py" + " " + dir / "eicar.com" + " " + dir.path());
}

void MkMail(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", kMkMail};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testkit::Run(argv, "", std::chrono::seconds(300));
  ASSERT_EQ(r.status, 0) << r.err;
}

bool HaveTool(const std::string& program) {
  return testkit::Run({"sh", "-c", "command -v " + program}).status == 0;
}

testkit::RunResult Tool(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  args.insert(args.begin() + 1, {"--cfg", kCfg});
  args.insert(args.begin(), testkit::ProgramPath("dectool"));
  return testkit::Run(args, "", timeout);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Files = std::map<std::string, std::string>;

Files Extract(const testkit::ScratchDir& dir, const std::string& file) {
  std::string out = dir / "out";
  testkit::Run({"rm", "-rf", out});
  auto r = Tool({"extract", "-o", out, file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("memory files left 0, temporary files left 0"), std::string::npos) << r.out;
  Files files;
  auto listing = testkit::Run({"find", out, "-type", "f", "-printf", "%f\\n"});
  std::istringstream names(listing.out);
  for (std::string name; std::getline(names, name);) files[name] = ReadAll(out + "/" + name);
  return files;
}

// Files of a directory by name (munpack's and ripmime's outputs).
Files ReadDir(const std::string& dir) {
  Files files;
  auto listing = testkit::Run({"find", dir, "-maxdepth", "1", "-type", "f", "-printf", "%f\\n"});
  std::istringstream names(listing.out);
  for (std::string name; std::getline(names, name);) files[name] = ReadAll(dir + "/" + name);
  return files;
}

TEST(TextEngineTest, EveryPartByteIdenticalWithItsNameAndCharset) {
  for (std::string eol : {"lf", "crlf", "cr"}) {
    SCOPED_TRACE(eol);
    testkit::ScratchDir dir;
    std::string expect = dir / "expect";
    MkMail({"full", dir / "m.eml", expect, eol});
    Files got = Extract(dir, dir / "m.eml");
    std::map<std::string, int> charsets;
    std::istringstream lines(ReadAll(expect + "/charsets"));
    for (std::string line; std::getline(lines, line);) {
      size_t tab = line.find('\t');
      std::string name = line.substr(0, tab);
      charsets[name] = std::stoi(line.substr(tab + 1));
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_EQ(got[name], ReadAll(expect + "/" + name)) << name;
      got.erase(name);
    }
    // What is left, both named by their delimiter's offset: the part whose
    // delimiter follows its headers, empty, and the message/rfc822 part,
    // a message of its own whose attachment came out above.
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::string> rest;
    for (const auto& [name, data] : got) {
      EXPECT_EQ(name.substr(0, 7), "Unknown");
      rest.push_back(data);
    }
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest[0], "");
    EXPECT_EQ(rest[1].rfind("From: inner@example.com", 0), 0u) << rest[1];

    auto trace = Tool({"trace", dir / "m.eml"});
    for (const auto& [name, charset] : charsets) {
      EXPECT_NE(trace.out.find("name=" + name + " item="), std::string::npos) << name;
      if (name.find('\xe9') != std::string::npos && name.size() == 4) {
        EXPECT_NE(trace.out.find("charset=34"), std::string::npos);
      }
    }
    EXPECT_NE(trace.out.find("charset=10"), std::string::npos);
  }
}

// The walk's lines below a text, its own first, with depths counted from
// it and its own name left out.
std::vector<std::string> Subtree(const std::string& walk, int depth) {
  std::vector<std::string> lines;
  std::istringstream in(walk);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("depth=", 0) != 0) continue;
    const size_t space = line.find(' ');
    const int d = std::stoi(line.substr(6, space - 6));
    if (d < depth) continue;
    std::string rest = line.substr(space);
    if (d == depth) rest = rest.substr(rest.find(' ', 1));
    lines.push_back(std::to_string(d - depth) + rest);
  }
  return lines;
}

// A member of an archive is scanned where it lies in memory when it fits
// one read, a file on disk through the copying read: every kind of text,
// also at exactly one read's length and one byte past it, is identified
// and taken apart alike both ways.
TEST(TextEngineTest, MembersInMemoryAnswerAsFilesOnDisk) {
  testkit::ScratchDir dir;
  const std::string mail =
      "From: a@example.com\nTo: b@example.com\nSubject: hi\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nhello\n";
  const std::string tail =
      "--XX\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"a.bin\"\n"
      "Content-Transfer-Encoding: base64\n\naGVsbG8gd29ybGQK\n--XX--\n";
  auto padded = [&](size_t size) {
    std::string body;
    while (mail.size() + body.size() + tail.size() + 40 <= size) body += std::string(39, 'x') + "\n";
    body += std::string(size - mail.size() - body.size() - tail.size() - 1, 'y') + "\n";
    return mail + body + tail;
  };
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"mail.eml", mail + tail},
      {"whole.eml", padded(65536)},
      {"longer.eml", padded(65537)},
      {"uu.txt", "some text\nbegin 644 u.txt\n+:&5L;&\\@=V]R;&0*\n`\nend\n"},
      {"box.mbox", "From a@example.com Mon Jan  1 00:00:00 2024\nSubject: one\n\nfirst\n\n"
                   "From b@example.com Mon Jan  1 00:00:01 2024\nSubject: two\n\nsecond\n"},
      {"plain.txt", "just some words\nand a second line\n"},
  };
  ASSERT_EQ(texts[1].second.size(), 65536u);
  ASSERT_EQ(texts[2].second.size(), 65537u);
  std::string names;
  for (const auto& [name, data] : texts) {
    std::ofstream(dir / name, std::ios::binary) << data;
    names += " " + name;
  }
  Sh("cd " + std::string(dir.path()) + " && tar -cf all.tar" + names);
  auto archive = Tool({"walk", dir / "all.tar"});
  ASSERT_EQ(archive.status, 0) << archive.out << archive.err;
  // The archive's members one after the other, each with its subtree.
  std::vector<std::string> members;
  std::istringstream in(archive.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("depth=1 ", 0) == 0) members.emplace_back();
    if (!members.empty() && line.rfind("depth=", 0) == 0) members.back() += line + "\n";
  }
  ASSERT_EQ(members.size(), texts.size()) << archive.out;
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].first);
    auto alone = Tool({"walk", dir / texts[i].first});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const std::vector<std::string> want = Subtree(alone.out, 0);
    EXPECT_EQ(Subtree(members[i], 1), want) << alone.out << members[i];
    EXPECT_GT(want.size(), texts[i].first == "plain.txt" ? 0u : 1u) << "a text of parts shows them";
  }
}

TEST(TextEngineTest, MpackMessagesAgreeWithMunpackAndRipmime) {
  if (!HaveTool("mpack") || !HaveTool("munpack") || !HaveTool("ripmime")) GTEST_SKIP() << "mpack or ripmime missing";
  testkit::ScratchDir dir;
  std::string payload;
  for (int i = 0; i < 70000; ++i) payload += char((i * 7919) >> 3);
  testkit::WriteFile(dir / "data.bin", payload);
  Sh("cd " + dir.path() + " && mpack -s t -o m.eml data.bin");
  Files got = Extract(dir, dir / "m.eml");
  ASSERT_TRUE(got.count("data.bin"));
  EXPECT_EQ(got["data.bin"], payload);
  Sh("mkdir " + (dir / "mun") + " && cd " + (dir / "mun") + " && munpack -q ../m.eml >/dev/null");
  EXPECT_EQ(ReadDir(dir / "mun")["data.bin"], got["data.bin"]);

  // LF and CR LF copies of a python message: ripmime's attachments match.
  testkit::WriteFile(dir / "eicar.com", kEicar);
  for (std::string eol : {"lf", "crlf"}) {
    MkMail({"attach", dir / "a.eml", "attached.bin", dir / "data.bin", "base64"});
    if (eol == "lf") Sh("sed -i 's/\\r$//' " + (dir / "a.eml"));
    Files ours = Extract(dir, dir / "a.eml");
    std::string rip = dir / ("rip-" + eol);
    Sh("mkdir " + rip + " && ripmime -i " + (dir / "a.eml") + " -d " + rip);
    EXPECT_EQ(ReadDir(rip)["attached.bin"], ours["attached.bin"]) << eol;
    EXPECT_EQ(ours["attached.bin"], payload) << eol;
  }
}

TEST(TextEngineTest, MailboxMessagesComeWithCrLf) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "eicar.com", kEicar);
  MkMail({"mbox", dir / "box.mbox", dir / "eicar.com", "3", "2"});
  auto walk = Tool({"walk", dir / "box.mbox"});
  EXPECT_EQ(walk.status, 0) << walk.out;
  // Three messages, the second carrying the attachment.
  size_t messages = 0;
  for (size_t at = 0; (at = walk.out.find("depth=1 name=Unknown", at)) != std::string::npos; ++at) ++messages;
  EXPECT_EQ(messages, 3u) << walk.out;
  EXPECT_NE(walk.out.find("depth=2 name=eicar.com"), std::string::npos) << walk.out;
  Files got = Extract(dir, dir / "box.mbox");
  size_t texts = 0;
  for (const auto& [name, data] : got) {
    if (name == "eicar.com") {
      EXPECT_EQ(data, kEicar);
      continue;
    }
    if (data.find("Subject: message") != std::string::npos) {
      // A message child: every line ends with CR LF.
      for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n') {
          ASSERT_TRUE(i > 0 && data[i - 1] == '\r') << name;
        }
      }
      ++texts;
    }
  }
  EXPECT_EQ(texts, 3u);

  // Deleting message 2 removes exactly its bytes.
  std::string second;
  for (std::string line : {std::string("depth=1 name=")}) {
    size_t first = walk.out.find(line);
    size_t next = walk.out.find(line, first + 1);
    size_t end = walk.out.find(' ', next + line.size());
    second = walk.out.substr(next + line.size(), end - next - line.size());
  }
  auto rebuilt = Tool({"rebuild", "--delete", second, "-o", dir / "out.mbox", dir / "box.mbox"});
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  std::string before = ReadAll(dir / "box.mbox");
  std::string after = ReadAll(dir / "out.mbox");
  size_t from2 = before.find("From user2@");
  size_t from3 = before.find("From user3@");
  size_t body2 = before.find('\n', from2) + 1;
  // The message is the bytes after its separator line up to the line break
  // before the next separator.
  EXPECT_EQ(after, before.substr(0, body2) + before.substr(from3 - 1));
}

// A mailbox of LF lines keeps them through a rebuild: the messages are
// read with CR LF, and the one rebuilt goes back with LF lines, every byte
// its rebuild kept as it was (its headers, its text part) and the lines it
// wrote (a new base64 body, its header) with LF too. Every other message
// is untouched. A message file of LF lines gets LF base64 lines.
TEST(TextEngineTest, AnLfMailboxKeepsItsLineEnds) {
  testkit::ScratchDir dir;
  MakeWithScript(dir, R"(
import email.message, sys
eicar = open(sys.argv[1], 'rb').read()
with open(sys.argv[2] + '/box.mbox', 'wb') as out:
    for n in range(201):
        m = email.message.EmailMessage()
        m['From'] = 'a%d@example.com' % n
        m['To'] = 'b@example.com'
        m['Subject'] = 'message %d' % n
        m.set_content('Hello number %d\nsecond line\n' % n)
        if n == 100:
            m.add_attachment(eicar, maintype='application', subtype='octet-stream', filename='eicar.com')
        out.write(b'From a%d@example.com Thu Jan  1 00:00:00 2026\n' % n)
        out.write(m.as_bytes(policy=m.policy.clone(linesep='\n')) + b'\n')
        if n == 100:
            open(sys.argv[2] + '/lf.eml', 'wb').write(m.as_bytes(policy=m.policy.clone(linesep='\n')))
    )");
  testkit::WriteFile(dir / "new.txt", "new bytes\n");
  auto r = Tool({"rebuild", "--delete", "eicar.com", "-o", dir / "deleted.mbox", dir / "box.mbox"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("check ok"), std::string::npos) << r.out;
  r = Tool({"rebuild", "--replace", "eicar.com=" + (dir / "new.txt"), "-o", dir / "replaced.mbox", dir / "box.mbox"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A message file of its own likewise.
  r = Tool({"rebuild", "--replace", "eicar.com=" + (dir / "new.txt"), "-o", dir / "replaced.eml", dir / "lf.eml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(dir / "replaced.eml").find('\r'), std::string::npos) << ReadAll(dir / "replaced.eml");
  // Split at the separator lines: the deleted copy is the original less
  // the attachment's part (its delimiter line to the closing one); in the
  // replaced copy the part's header and base64 lines end with LF.
  MakeWithScript(dir, R"(
import mailbox, re, sys
d = sys.argv[2] + '/'
def messages(p):
    return re.split(rb'(?m)^(?=From a\d+@example.com )', open(d + p, 'rb').read())
before, deleted, replaced = messages('box.mbox'), messages('deleted.mbox'), messages('replaced.mbox')
assert len(before) == len(deleted) == len(replaced) == 202
for i in range(202):
    if i != 101:
        assert deleted[i] == before[i] == replaced[i], i
m = before[101]
start = m.index(b'\n--', m.index(b'second line')) + 1
end = m.rindex(b'--\n\n') - len(m.split(b'boundary="')[1].split(b'"')[0]) - 2
assert deleted[101] == m[:start] + m[end:], deleted[101]
for copy in deleted, replaced:
    assert b'\r' not in b''.join(copy)
assert replaced[101].startswith(m[:start])
part = list(mailbox.mbox(d + 'replaced.mbox'))[100].get_payload()[1]
assert part.get_payload(decode=True) == b'new bytes\n'
open(d + 'message-before', 'wb').write(m[:start])
open(d + 'message-after', 'wb').write(deleted[101][:start])
)");
  // The rebuilt message's untouched parts, compared byte for byte.
  Sh("cmp " + (dir / "message-before") + " " + (dir / "message-after"));
}

TEST(TextEngineTest, SmtpTranscriptsWithHeloParseAndEhloNot) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "eicar.com", kEicar);
  MkMail({"smtp", dir / "helo.txt", "HELO", dir / "eicar.com"});
  MkMail({"smtp", dir / "ehlo.txt", "EHLO", dir / "eicar.com"});
  EXPECT_EQ(Extract(dir, dir / "helo.txt")["eicar.com"], kEicar);
  EXPECT_EQ(Extract(dir, dir / "ehlo.txt").size(), 0u);
}

// The protection kind dectool prints for a file; 0 when none.
int Protection(const std::string& file) {
  auto walk = Tool({"walk", file});
  size_t at = walk.out.find("protection=");
  return at == std::string::npos ? 0 : std::atoi(walk.out.c_str() + at + 11);
}

TEST(TextEngineTest, SecureMessageKinds) {
  if (!HaveTool("openssl") || !HaveTool("gpg")) GTEST_SKIP() << "openssl or gpg missing";
  testkit::ScratchDir dir;
  std::string d = dir.path();
  testkit::WriteFile(dir / "eicar.com", kEicar);
  MkMail({"attach", dir / "inner.eml", "eicar.com", dir / "eicar.com", "base64"});
  Sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -keyout k.pem -out c.pem -days 2 2>/dev/null");
  Sh("cd " + d + " && openssl smime -sign -nodetach -in inner.eml -signer c.pem -inkey k.pem -out signed.eml");
  Sh("cd " + d + " && openssl smime -encrypt -in inner.eml -out enveloped.eml c.pem");
  MkMail({"settype", dir / "signed.eml", dir / "xsigned.eml", "application/x-pkcs7-mime"});
  MkMail({"settype", dir / "enveloped.eml", dir / "xenveloped.eml", "application/x-pkcs7-mime"});
  EXPECT_EQ(Protection(dir / "xsigned.eml"), 3);
  EXPECT_EQ(Protection(dir / "xenveloped.eml"), 2);
  auto enveloped = Tool({"walk", dir / "xenveloped.eml"});
  EXPECT_NE(enveloped.out.find("child error 0x8004022a"), std::string::npos) << enveloped.out;
  // The opaque signed message's part is its DER data, which holds the
  // message with the attachment.
  Files inner = Extract(dir, dir / "xsigned.eml");
  EXPECT_EQ(inner["eicar.com"], kEicar);

  const std::string head = "From: a@example.com\r\nTo: b@example.com\r\nMIME-Version: 1.0\r\n";
  const std::string body = "\r\nMIIB\r\n";
  struct Case {
    std::string contentType;
    int kind;
  } cases[] = {
      {"application/x-pkcs7-mime; name=smime.p7m", 4},
      {"application/octet-stream; name=smime.p7s", 5},
      {"application/x-pkcs7-mime; smime-type=certs-only", 6},
      {"application/x-pkcs7-mime; smime-type=compressed-data", 7},
      {"application/pkcs7-mime", 0},
      {"application/x-pkcs7-mime", 0},  // a subtype that ends its line decides nothing
  };
  for (const Case& c : cases) {
    testkit::WriteFile(dir / "k.eml", head + "Content-Type: " + c.contentType + "\r\nContent-Transfer-Encoding: base64\r\n" + body);
    EXPECT_EQ(Protection(dir / "k.eml"), c.kind) << c.contentType;
  }

  // PGP/MIME: the parts are reported encrypted.
  Sh("cd " + d + " && GNUPGHOME=" + d + " gpg --batch --quiet --passphrase pw --pinentry-mode loopback "
     "--symmetric --armor -o enc.asc inner.eml");
  std::string pgp = head + "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"b\"\r\n\r\n"
                    "--b\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
                    "--b\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" +
                    ReadAll(dir / "enc.asc") + "\r\n--b--\r\n";
  testkit::WriteFile(dir / "pgp.eml", pgp);
  auto walk = Tool({"walk", dir / "pgp.eml"});
  EXPECT_NE(walk.out.find("protection=8"), std::string::npos) << walk.out;
  EXPECT_NE(walk.out.find("encrypted.asc child error 0x8004022a"), std::string::npos) << walk.out;
}

TEST(TextEngineTest, RebuildReplacesRenamesAndDeletesParts) {
  if (!HaveTool("munpack")) GTEST_SKIP() << "munpack missing";
  testkit::ScratchDir dir;
  std::string d = dir.path();
  testkit::WriteFile(dir / "one.bin", "first attachment\n");
  testkit::WriteFile(dir / "two.bin", "second attachment\n");
  testkit::WriteFile(dir / "new.bin", std::string("cleaned \x01\x02 bytes"));
  MkMail({"attach", dir / "a.eml", "one.bin", dir / "one.bin", "base64"});
  // A second attachment, without a transfer encoding field: the rewrite
  // inserts one.
  std::string message = ReadAll(dir / "a.eml");
  size_t b = message.find("boundary=\"") + 10;
  std::string marker = "--" + message.substr(b, message.find('"', b) - b);
  size_t last = message.rfind(marker + "--");
  ASSERT_NE(last, std::string::npos) << message;
  message.insert(last, marker + "\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
                       "filename=\"two.bin\"\n\nplain second\n");
  testkit::WriteFile(dir / "b.eml", message);

  auto r = Tool({"rebuild", "--replace", "two.bin=" + (dir / "new.bin"), "--rename", "two.bin=renamed.bin",
                 "--delete", "one.bin", "-o", dir / "out.eml", dir / "b.eml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("action 2"), std::string::npos) << r.out;
  std::string out = ReadAll(dir / "out.eml");
  // The missing field is inserted right before the empty line.
  EXPECT_NE(out.find("filename=\"renamed.bin\"\nContent-Transfer-Encoding: base64\r\n\n"), std::string::npos)
      << out;
  Sh("mkdir " + d + "/mun && cd " + d + "/mun && munpack -q ../out.eml >/dev/null");
  Files unpacked = ReadDir(d + "/mun");
  EXPECT_EQ(unpacked["renamed.bin"], ReadAll(dir / "new.bin"));
  EXPECT_EQ(unpacked.count("one.bin"), 0u);
  // Bytes outside the edited parts stay as they were.
  EXPECT_EQ(out.substr(0, 100), message.substr(0, 100));

  // A rename with a quote and a line break adds no header line.
  r = Tool({"rebuild", "--replace", "one.bin=" + (dir / "new.bin"), "--rename", "one.bin=x\"\r\nEvil: 1", "-o",
            dir / "out2.eml", dir / "a.eml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string out2 = ReadAll(dir / "out2.eml");
  EXPECT_EQ(out2.find("\nEvil"), std::string::npos) << out2;
  EXPECT_NE(out2.find("filename=\"x\\\"Evil: 1\""), std::string::npos) << out2;

  // A 7bit part is replaced as it is.
  MkMail({"attach", dir / "s.eml", "seven.txt", dir / "one.bin", "7bit"});
  r = Tool({"rebuild", "--replace", "seven.txt=" + (dir / "two.bin"), "-o", dir / "out3.eml", dir / "s.eml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string s = ReadAll(dir / "s.eml");
  std::string expected = s;
  size_t at = expected.find("first attachment\r\n");
  ASSERT_NE(at, std::string::npos) << s;
  expected.replace(at, std::string("first attachment\r\n").size(), "second attachment\n");
  EXPECT_EQ(ReadAll(dir / "out3.eml"), expected);
}

// Rebuilt messages Python's parser reads whole: a forwarded message
// (message/rfc822, 8bit or 7bit) whose attachment was removed stays a
// message there, not base64; a multipart whose every part was removed (one
// part alone, or two one after the other), in a file and in a mailbox,
// keeps a short text part in place of the last one. A part removed beside
// one that stays leaves no note.
TEST(TextEngineTest, RebuiltMessagesStayWhole) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "eicar", kEicar);
  Sh("cd " + dir.path() + " && python3 -c \"\n"
     "from email.message import EmailMessage\n"
     "from email import policy\n"
     "e = open('eicar', 'rb').read()\n"
     "def attach(m, name):\n"
     "    m.add_attachment(e, maintype='application', subtype='octet-stream', filename=name)\n"
     "for cte in ('8bit', '7bit'):\n"
     "    inner = EmailMessage(); inner['Subject'] = 'inner'; inner.set_content('clean inside\\\\n'); attach(inner, 'eicar.com')\n"
     "    outer = EmailMessage(); outer['Subject'] = 'outer'; outer.set_content('outer text\\\\n'); outer.add_attachment(inner)\n"
     "    outer.get_payload()[1].replace_header('Content-Transfer-Encoding', cte)\n"
     "    open('fwd-' + cte + '.eml', 'wb').write(outer.as_bytes(policy=policy.SMTP))\n"
     "def only(names):\n"
     "    m = EmailMessage(); m['From'] = 'x@y'; m['Subject'] = 'only'; m.set_content('x'); m.make_mixed()\n"
     "    m.set_payload([])\n"
     "    for n in names:\n"
     "        a = EmailMessage(); a.set_content(e, maintype='application', subtype='octet-stream', filename=n); m.attach(a)\n"
     "    return m.as_bytes()\n"
     "open('one.eml', 'wb').write(only(['eicar.com']))\n"
     "open('two.eml', 'wb').write(only(['eicar.com', 'eicar.dup']))\n"
     "n = EmailMessage(); n['From'] = 'x@y'; n['Subject'] = 'second'; n.set_content('second message\\\\n')\n"
     "f = b'From x@y Sat Jan  1 00:00:00 2000\\\\n'\n"
     "open('box.mbox', 'wb').write(f + only(['eicar.com']) + b'\\\\n' + f + n.as_bytes() + b'\\\\n')\n"
     "m = EmailMessage(); m['Subject'] = 'kept'; m.set_content('kept text\\\\n'); attach(m, 'eicar.com')\n"
     "open('kept.eml', 'wb').write(m.as_bytes())\n"
     "\"");
  // Each message's parts as Python's parser finds them, and its defects.
  const std::string parse =
      "import email, mailbox, sys\n"
      "from email import policy\n"
      "p = sys.argv[1]\n"
      "ms = list(mailbox.mbox(p)) if p.endswith('.mbox') else [email.message_from_bytes(open(p, 'rb').read(), policy=policy.default)]\n"
      "for m in ms:\n"
      "    for part in m.walk():\n"
      "        body = '' if part.is_multipart() or part.get_content_type() == 'message/rfc822' else part.get_payload(decode=True).decode().strip()\n"
      "        print(part.get_content_type(), body, [type(d).__name__ for d in part.defects])\n";
  testkit::WriteFile(dir / "parse.py", parse);
  struct Case {
    const char* file;
    std::vector<std::string> deletes;
    const char* parts;
  } cases[] = {
      {"fwd-8bit.eml", {"eicar.com"},
       "multipart/mixed  []\ntext/plain outer text []\nmessage/rfc822  []\nmultipart/mixed  []\ntext/plain clean inside []\n"},
      {"fwd-7bit.eml", {"eicar.com"},
       "multipart/mixed  []\ntext/plain outer text []\nmessage/rfc822  []\nmultipart/mixed  []\ntext/plain clean inside []\n"},
      {"one.eml", {"eicar.com"}, "multipart/mixed  []\ntext/plain This part was removed. []\n"},
      {"two.eml", {"eicar.com", "eicar.dup"}, "multipart/mixed  []\ntext/plain This part was removed. []\n"},
      {"box.mbox", {"eicar.com"},
       "multipart/mixed  []\ntext/plain This part was removed. []\ntext/plain second message []\n"},
      {"kept.eml", {"eicar.com"}, "multipart/mixed  []\ntext/plain kept text []\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"rebuild"};
    for (const std::string& d : c.deletes) args.insert(args.end(), {"--delete", d});
    const std::string out = dir / (std::string("r-") + c.file);
    args.insert(args.end(), {"-o", out, dir / c.file});
    auto r = Tool(args);
    ASSERT_EQ(r.status, 0) << c.file << r.out << r.err;
    EXPECT_NE(r.out.find("check ok"), std::string::npos) << c.file << r.out;
    auto parsed = testkit::Run({"python3", dir / "parse.py", out});
    EXPECT_EQ(parsed.out, c.parts) << c.file << parsed.err << ReadAll(out);
    EXPECT_EQ(ReadAll(out).find("Content-Transfer-Encoding: base64"), std::string::npos) << c.file << ReadAll(out);
  }
}

TEST(TextEngineTest, ChangesWithoutPermission) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "one.bin", "first\n");
  MkMail({"attach", dir / "a.eml", "one.bin", dir / "one.bin", "base64"});
  // A RAR archive is never rewritten: its members cannot be replaced, but
  // they may be deleted.
  auto packed = testkit::Run({testkit::ProgramPath("rarwrite"), dir / "a.rar", "a.eml=" + (dir / "a.eml")});
  ASSERT_EQ(packed.status, 0) << packed.err;
  auto r = Tool({"rebuild", "--replace", "one.bin=" + (dir / "one.bin"), "-o", dir / "out", dir / "a.rar"});
  EXPECT_NE(r.out.find("0x8004025c"), std::string::npos) << r.out;
  // The message goes as a whole: the archive is asked to delete it.
  r = Tool({"rebuild", "--delete", "one.bin", "-o", dir / "out", dir / "a.rar"});
  EXPECT_NE(r.out.find("result 0 action 3"), std::string::npos) << r.out;
}

// Runs dectool walk on a file with a limit on the CPU time it may use (wall
// time depends on how busy the machine is) and measures its peak RSS.
void Hostile(const testkit::ScratchDir& dir, const std::string& kind, const std::string& n, int seconds,
             std::vector<std::string> extra = {}, bool ceiling = false) {
  std::string file = dir / (kind + ".eml");
  MkMail({"hostile", file, kind, n});
  std::vector<std::string> args{"/usr/bin/time", "-f", "maxrss %M cpu %U %S", testkit::ProgramPath("dectool"),
                                "walk", "--cfg", kCfg};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(file);
  auto r = testkit::Run(args, "", std::chrono::seconds(120));
  const bool budget = std::find(extra.begin(), extra.end(), "--max-members") != extra.end();
  if (ceiling) {
    // Each level is a child of its own: the walk stops at the depth ceiling.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << kind << r.err;
    EXPECT_NE(r.out.find("depth=63 "), std::string::npos) << kind;
  } else if (budget) {
    // The walk ends at its budget of members.
    EXPECT_EQ(r.status, 1) << kind << r.err;
    EXPECT_NE(r.out.find("limit budget of members reached"), std::string::npos) << kind;
  } else {
    EXPECT_EQ(r.status, 0) << kind << r.out.substr(0, 2000) << r.err;
  }
  size_t at = r.err.find("maxrss ");
  ASSERT_NE(at, std::string::npos) << r.err;
  long maxrss = 0;
  double user = 0, system = 0;
  ASSERT_EQ(sscanf(r.err.c_str() + at, "maxrss %ld cpu %lf %lf", &maxrss, &user, &system), 3) << r.err;
  EXPECT_LT(user + system, seconds * testkit::kSlowdownFactor) << kind;
  if (!testkit::kUnderSanitizer) {
    EXPECT_LT(maxrss, 128 * 1024) << kind;
  }
  EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << kind;
  testkit::Run({"rm", "-f", file});
}

TEST(TextEngineTest, HostileInputsEndQuicklyInLittleMemory) {
  testkit::ScratchDir dir;
  Hostile(dir, "boundaries", "100000", 2);
  Hostile(dir, "emptyparts", "1000000", 10, {"--max-members", "1000"});
  Hostile(dir, "nested", "1000", 2);
  Hostile(dir, "nested822", "1000", 2, {}, true);
  Hostile(dir, "headername", "10000000", 10);
  Hostile(dir, "namevalue", "10000000", 10);
  Hostile(dir, "delimiter", "10000000", 10);
  Hostile(dir, "sections", "1000000", 10);
  Hostile(dir, "mboxmany", "5000000", 10, {"--max-members", "1000"});
  Hostile(dir, "b64junk", "0", 2);
  Hostile(dir, "qpjunk", "0", 2);
  Hostile(dir, "headerlines", "2048", 10);  // 1 GiB of "X-A: b" lines
  Hostile(dir, "logtext", "1170", 10);      // 1 GiB of log text
}

TEST(TextEngineTest, DamagedEncodingsDecodeWhatTheyCan) {
  testkit::ScratchDir dir;
  MkMail({"hostile", dir / "b.eml", "b64junk", "0"});
  MkMail({"hostile", dir / "q.eml", "qpjunk", "0"});
  std::vector<std::string> b64;
  for (const auto& [name, data] : Extract(dir, dir / "b.eml")) b64.push_back(data);
  std::sort(b64.begin(), b64.end());
  // Stray bytes skipped, data after "=" ignored, a group without padding
  // still gives its bytes.
  // A group with "=" in its third place gives two bytes, and ends the data.
  EXPECT_EQ(b64, (std::vector<std::string>{"A@", "ABCD", "ABCDEFGHI"}));
  std::vector<std::string> qp;
  for (const auto& [name, data] : Extract(dir, dir / "q.eml")) qp.push_back(data);
  std::sort(qp.begin(), qp.end());
  ASSERT_EQ(qp.size(), 3u);
  EXPECT_EQ(qp[0], "=ZZ x\r\n");
  EXPECT_EQ(qp[1], std::string(8191, 'a') + "\r\n" + std::string(10, 'b'));
  EXPECT_EQ(qp[2], "tail =");
}

// A part of a multipart/digest without a Content-Type is a message (RFC
// 2046, as Python's email package reads it): the attachment inside it is
// walked, while a text part that looks like mail and a part without a type
// inside a multipart/mixed of the digest stay text.
TEST(TextEngineTest, DigestPartsWithoutATypeAreMessages) {
  testkit::ScratchDir dir;
  const std::string script =
      "import base64,sys\n"
      "eicar=open(sys.argv[1],'rb').read()\n"
      "inner=(b'From: a@example.com\\nSubject: inner\\nMIME-Version: 1.0\\n'\n"
      "  b'Content-Type: application/octet-stream; name=\"inner.com\"\\n'\n"
      "  b'Content-Transfer-Encoding: base64\\n\\n'+base64.encodebytes(eicar))\n"
      "looks=b'From: b@example.com\\nSubject: text\\n\\nplain words\\n'\n"
      "for name,ct in (('d1.eml',b'multipart/digest; boundary=\"d\"'),('d2.eml',b'multipart/digest;\\n\\tboundary=d')):\n"
      "  m=(b'From: c@example.com\\nSubject: digest\\nMIME-Version: 1.0\\nContent-Type: '+ct+b'\\n\\n'\n"
      "     b'--d\\n\\n'+inner+b'\\n--d\\nContent-Type: text/plain\\n\\n'+looks+\n"
      "     b'\\n--d\\nContent-Type: multipart/mixed; boundary=m\\n\\n--m\\n\\n'+looks+b'\\n--m--\\n--d--\\n')\n"
      "  open(sys.argv[2]+'/'+name,'wb').write(m.replace(b'\\n',b'\\r\\n'))\n";
  MakeWithScript(dir, script);
  for (const char* file : {"d1.eml", "d2.eml"}) {
    auto r = Tool({"walk", dir / file});
    ASSERT_EQ(r.status, 0) << file << r.out << r.err;
    EXPECT_NE(r.out.find("depth=2 name=inner.com "), std::string::npos) << file << r.out;
    // The text that looks like mail is one member, read as no message.
    EXPECT_EQ(r.out.find("depth=3"), std::string::npos) << file << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 7) << file << r.out;
    const Files files = Extract(dir, dir / file);
    ASSERT_TRUE(files.count("inner.com")) << file;
    EXPECT_EQ(files.at("inner.com"), kEicar);
  }
}

// A quoted boundary holding a quoted quote or backslash: the delimiter
// lines carry the character itself, as Python's email package reads them.
TEST(TextEngineTest, QuotedPairsInABoundaryStandForTheirCharacter) {
  testkit::ScratchDir dir;
  const std::string script =
      "import base64,sys\n"
      "eicar=open(sys.argv[1],'rb').read()\n"
      "for name,decl,bnd in (('quote.eml',b'\"a\\\\\"b\"',b'a\"b'),('backslash.eml',b'\"a\\\\\\\\b\"',b'a\\\\b')):\n"
      "  m=(b'From: c@example.com\\nSubject: q\\nMIME-Version: 1.0\\nContent-Type: multipart/mixed; boundary='+decl+\n"
      "     b'\\n\\n--'+bnd+b'\\nContent-Type: text/plain\\n\\nhello\\n--'+bnd+\n"
      "     b'\\nContent-Type: application/octet-stream; name=\"m.com\"\\nContent-Transfer-Encoding: base64\\n\\n'+\n"
      "     base64.encodebytes(eicar)+b'--'+bnd+b'--\\n')\n"
      "  open(sys.argv[2]+'/'+name,'wb').write(m.replace(b'\\n',b'\\r\\n'))\n";
  MakeWithScript(dir, script);
  for (const char* file : {"quote.eml", "backslash.eml"}) {
    const Files files = Extract(dir, dir / file);
    ASSERT_TRUE(files.count("m.com")) << file << " " << ReadAll(dir / file);
    EXPECT_EQ(files.at("m.com"), kEicar) << file;
  }
}

// With LogWarnings on, a message full of format faults is read as before
// and its warnings work file goes with the container.
TEST(TextEngineTest, WarningsFileLeavesNothingBehind) {
  testkit::ScratchDir dir;
  Sh("cp " + kCfg + " " + dir / "dec3.cfg" + " && echo LogWarnings=1 >> " + dir / "dec3.cfg");
  std::string message =
      "From: a@b\nSubject: s\r\nbroken line\nContent-Type: multipart/mixed; boundary=o\n\n"
      "--o\nContent-Type: multipart/alternative; boundary=i\n\n--i\nno colon here\n\none\n"
      "--o--\n";
  std::ofstream(dir / "w.eml", std::ios::binary) << message;
  std::string out = dir / "out";
  auto r = testkit::Run({testkit::ProgramPath("dectool"), "extract", "--cfg", dir / "dec3.cfg", "-o", out, dir / "w.eml"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(out + "/Unknown00000082.data"), "one") << testkit::Run({"ls", out}).out;
}

// Messages nested 1,000 deep on a stack the size of a daemon thread's:
// each quoted-printable message part is a child of its own, down to the
// decomposer's depth ceiling, without running out of stack.
TEST(TextEngineTest, DeepNestingFitsADaemonThreadStack) {
  testkit::ScratchDir dir;
  // AddressSanitizer's red zones around every local array make a frame up
  // to about three times larger: its stack is three times the daemon's.
  const std::string stackKb = testkit::kUnderAddressSanitizer ? "1500" : "500";
  for (const std::string kind : {"nested", "nested822", "nested822qp"}) {
    MkMail({"hostile", dir / (kind + ".eml"), kind, "1000"});
    std::string out = dir / ("out-" + kind);
    auto r = testkit::Run({"sh", "-c",
                           "ulimit -s " + stackKb + " && exec " + testkit::ProgramPath("dectool") + " extract --cfg " +
                               kCfg + " -o " + out + " " + dir / (kind + ".eml")},
                          "", std::chrono::seconds(60));
    EXPECT_TRUE(r.status == 0 || r.status == 1) << kind << " status " << r.status << "\n" << r.err;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << kind << r.out;
  }
  // The quoted-printable nest stops at the ceiling, one child per level.
  EXPECT_NE(testkit::Run({"sh", "-c", "ls " + dir / "out-nested822qp" + " | wc -l"}).out.find("63"), std::string::npos);
}

}  // namespace
