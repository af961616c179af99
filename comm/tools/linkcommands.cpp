/*
 * Drives the management link, either with one exchange or with a whole engine. RunLinkCommand
 * parses the words into an Args, calls one command and turns its exceptions into an exit status.
 * The register, send and fetch commands open a Link from the settings file and data directory, and
 * send through a Channel built on it, except for a direct registration. The heartbeat and run
 * commands instead fill a PathSetting and build an Engine, whose communicator reports through
 * listeners. Those listeners print with Say, whose lock keeps lines from different threads whole.
 */
#include "comm/tools/linkcommands.h"

#include "comm/tools/filecommands.h"
#include "comm/tools/linksession.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>

#include "bexutil/util.h"
#include "comm/channel/channelmanager.h"
#include "comm/communicator/communicator.h"
#include "comm/engine/signaturevalidator.h"
#include "comm/http/transport.h"
#include "comm/messages/requests.h"
#include "comm/registration/register.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/memstores.h"
#include "comm/store/settingsstore.h"
#include "comm/xml/filemanager.h"
#include "comm/tools/testproviders.h"
#include "comm/tools/transferproviders.h"
#include "comm/tools/uploadproviders.h"

namespace cvetool {

namespace {

// The parsed command line, shared by all the commands here. A repeated option in values keeps the
// last value, while each --opstate is kept, in the order given.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  bool direct = false;
  bool stats = false;
  bool async = false;
  std::vector<std::string> opstates;  // --opstate NAME=FILE, repeatable
};

// Accepts any option known to any link command and does not check whether it fits the one being
// run. Returns false for an unknown "--" word, for a missing value and for an --opstate without
// "=".
bool Parse(const std::vector<std::string>& args, Args& out) {
  static const char* const kValued[] = {"--kolink", "--data-dir", "--config-dir", "--payload", "--out",
                                        "--range",  "--ca",       "--repeat",     "--timeout",  "--root",
                                        "--tf",     "--gup",      "--upgrade",    "--upgrade-dir", "--logs"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--async") {
      out.async = true;
      continue;
    }
    if (arg == "--direct" || arg == "--stats") {
      (arg == "--direct" ? out.direct : out.stats) = true;
      continue;
    }
    if (arg == "--opstate") {
      // The "=" is demanded here because the Engine constructor later splits the text at it
      // without testing that it was found.
      if (i + 1 >= args.size() || args[i + 1].find('=') == std::string::npos) return false;
      out.opstates.push_back(args[++i]);
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      out.positional.push_back(arg);
      continue;
    }
    bool known = false;
    for (const char* name : kValued)
      if (arg == name) {
        if (i + 1 >= args.size()) return false;
        out.values[name] = args[++i];
        known = true;
      }
    if (!known) return false;
  }
  return true;
}

// An option that is absent and one given as an empty word look the same to the callers, since both
// yield an empty string.
std::string Value(const Args& a, const char* name) {
  auto it = a.values.find(name);
  return it == a.values.end() ? std::string() : it->second;
}

// Throws where ReadFileText returns false, so callers can use the result at once and
// RunLinkCommand reports the failure.
std::string ReadWhole(const std::string& path) {
  std::string text;
  if (!ReadFileText(path, text)) throw util::FileNotFoundException();
  return text;
}

// Writes all bytes or returns false. An empty vector still creates or empties the file and counts
// as success. The file may be left partly written when a write fails.
bool WriteWhole(const std::string& path, const std::vector<unsigned char>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // One write may take only part of the data, so each pass continues at done.
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  close(fd);
  return done == bytes.size();
}

// The link of the command's --kolink, --data-dir and --ca.
struct Link : LinkSession {
  bool Open(const Args& a) { return LinkSession::Open(Value(a, "--kolink"), Value(a, "--data-dir"), Value(a, "--ca")); }
};
using Channel = LinkChannel;

// Registers this host and prints its agent id. The direct form passes link.certificates and
// *link.server to cve::Register; the other form passes it a Channel together with that channel's
// request and response objects.
int RegisterCommand(const Args& a) {
  Link link;
  if (!a.positional.empty() || !link.Open(a)) return 2;
  // Host data from a host tree below DIR (tests), as "hostinfo --root".
  if (!Value(a, "--root").empty()) util::HardwareInfo::SetRoot(Value(a, "--root"));
  std::string agentId;
  try {
    if (a.direct) {
      agentId = cve::Register(link.finder, link.settings, {}, link.certificates, *link.server, link.csn, {}, "", "",
                              "", "", "");
    } else {
      // The channel lives only inside this block, so it is gone before SaveCsn runs, on the good
      // path and after an exception alike.
      Channel channel(link);
      agentId = cve::Register(link.finder, link.settings, {}, {}, {}, {}, *channel.channel, link.csn, {}, "", "", "",
                              "", "", "", "", "", false, channel.request, channel.response);
    }
  } catch (...) {
    // SaveCsn runs on the failing path as well, and the rethrow leaves the choice of exit status
    // to RunLinkCommand.
    link.SaveCsn();
    throw;
  }
  link.SaveCsn();
  // Nothing sent when already registered: show the stored identity.
  if (agentId.empty())
    agentId = link.Load<cve::registrationResponseInfo::RegistrationResponseInfo>(cve::registrationResponseFileName)
                  .regResult.AgentId.value;
  printf("%s\n", agentId.c_str());
  return 0;
}

// Builds the message for an action number. The listed numbers have a message class of their own,
// some with fixed sample arguments; any other number becomes a plain KLMessage. The payload is
// used only by the cases that name it, so for action 3, for example, a --payload file is read and
// then ignored.
std::unique_ptr<cve::KLMessage> MessageFor(int action, const std::string& payload, bool hasPayload) {
  using namespace cve;
  switch (action) {
    case 3: return std::make_unique<GetProfileMessage>();
    case 4: return std::make_unique<GetConfigMessage>();
    case 5: return std::make_unique<GetIDSFileMessage>();
    case 6: return std::make_unique<GetKoLinkMessage>();
    case 8: return std::make_unique<SetHostIDMessage>("new-id", "new name", "new.domain");
    case 9: return std::make_unique<GetProfileLSMessage>();
    case 12: return std::make_unique<GetIndexMessage>(300, false);
    case 52: return std::make_unique<GetContentFileInfoMessage>("file.dat", "7", "6");
    case 66: return std::make_unique<GetOMTInfoMessage>();
    case 192: return std::make_unique<OpstateMessage>(payload);
    case 195: return std::make_unique<LogMessage>(payload);
    case 196: return std::make_unique<ApplicationMessage>(payload);
    case 310: return std::make_unique<GetGlobalIndexMessage>();
    case 320: return std::make_unique<GetGupListMessage>();
    case 322: return std::make_unique<ChecksumFileUploadMessage>("cvetool", payload);
    case 323: return std::make_unique<BinaryUploadMessage>("cvetool", payload);
    default:
      // hasPayload says whether --payload was given, which the text alone cannot tell: an empty
      // file is still a payload, though payload is then empty.
      if (hasPayload) return std::make_unique<KLMessage>("[cvetool        ]", action, payload);
      return std::make_unique<KLMessage>("[cvetool        ]", action);
  }
}

int SendCommand(const Args& a) {
  Link link;
  if (a.positional.size() != 1 || !link.Open(a)) return 2;
  // Text that does not start with a number makes stoi throw std::invalid_argument, which
  // RunLinkCommand turns into status 2.
  const int action = std::stoi(a.positional[0]);
  const std::string payloadFile = Value(a, "--payload");
  std::string payload;
  if (!payloadFile.empty()) {
    payload = ReadWhole(payloadFile);
    // A binary upload carries the file's bytes as hexadecimal text.
    if (action == cve::BinaryUploadMessage::ACTION_ID)
      payload = util::BinaryToHex(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  }
  auto message = MessageFor(action, payload, !payloadFile.empty());
  // Values below 1 are raised to 1, so at least one message is sent and latencies is not empty.
  const long repeat = Value(a, "--repeat").empty() ? 1 : std::max(1L, std::stol(Value(a, "--repeat")));
  Channel channel(link);
  std::vector<double> latencies;
  try {
    for (long n = 0; n < repeat; ++n) {
      auto started = std::chrono::steady_clock::now();
      // The same message object goes through the same channel on each pass; only the response is
      // new.
      cve::KLResponse response = channel.channel->Send(*message, 0, {});
      latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      // Until the last pass only the time is kept. The status, the additional data and the body
      // come from the final response.
      if (n + 1 < repeat) continue;
      printf("status: %d\n", response.status);
      for (const auto& [name, value] : response.GetAdditionalData()) printf("%s: %s\n", name.c_str(), value.c_str());
      const std::string out = Value(a, "--out");
      if (!out.empty()) {
        if (!WriteWhole(out, response.GetBody())) throw util::IOException();
      } else if (!response.GetBody().empty()) {
        // An empty body's data() may be null, which fwrite must not get.
        fwrite(response.GetBody().data(), 1, response.GetBody().size(), stdout);
      }
    }
  } catch (...) {
    // The messages before a failure may already have gone out, so the link's state is saved here
    // too before the exception goes on.
    link.SaveCsn();
    throw;
  }
  link.SaveCsn();
  if (repeat > 1) {
    std::sort(latencies.begin(), latencies.end());
    double total = 0;
    for (double ms : latencies) total += ms;
    // The timings go to standard error, which keeps them out of a body written to standard output.
    // With 200 sends the percentiles are elements 100 and 198 of the sorted list.
    fprintf(stderr, "requests: %zu seconds: %.3f p50-ms: %.3f p99-ms: %.3f\n", latencies.size(), total / 1000,
            latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
  }
  return 0;
}

// The callback of FetchCommand's data sink. It adds each piece it is given to the store in the
// request context, and drops the piece when there is no context or store.
void AppendToStore(unsigned char* data, unsigned int length, http::REQUEST_CONTEXT* context) {
  if (context && context->store) context->store->AppendRaw(data, length);
}

// Fetches one path through the channel. The body does not come back in the response but arrives
// piece by piece through AppendToStore in a memory store, from which it is read after Fetch
// returns. The whole body is therefore held in memory before it is written.
int FetchCommand(const Args& a) {
  Link link;
  if (a.positional.size() != 1 || !link.Open(a)) return 2;
  const unsigned int range = Value(a, "--range").empty() ? 0 : static_cast<unsigned>(std::stoul(Value(a, "--range")));
  Channel channel(link);
  auto context = boost::make_shared<http::REQUEST_CONTEXT>();
  auto store = boost::make_shared<cve::MemDataStore>();
  // The context and this function share the store: the sink fills it through the context, and the
  // local pointer reads it afterwards.
  context->store = store;
  auto sink = boost::make_shared<http::DataSink>(&AppendToStore, context);
  cve::KLResponse response = channel.channel->Fetch(a.positional[0], sink, nullptr, 0, {}, range);
  printf("status: %s\n", response.GetAdditionalData()["StatusCode"].c_str());
  std::vector<unsigned char> body = store->LoadRaw(cve::LoadParams(false));
  const std::string out = Value(a, "--out");
  if (!out.empty()) {
    if (!WriteWhole(out, body)) throw util::IOException();
  } else if (!body.empty()) {
    fwrite(body.data(), 1, body.size(), stdout);
  }
  return 0;
}

// The engine's directories from --config-dir and --data-dir, and --ca as
// the transport's certificate bundle; false when the arguments are wrong.
bool EngineSetup(const Args& a, cve::PathSetting* paths) {
  // The paths are filled in before the check, so they are of use only when true is returned. Both
  // directories are required and positional words are refused.
  paths->configDir = Value(a, "--config-dir");
  paths->dataDir = Value(a, "--data-dir");
  paths->upgradeDir = Value(a, "--upgrade-dir");
  paths->tempDir = paths->dataDir;  // the binary upload directory
  if (!a.positional.empty() || paths->configDir.empty() || paths->dataDir.empty()) return false;
  if (!Value(a, "--ca").empty()) {
    // Only the bundle changes; the other transport settings keep their current values. Both
    // callers do this before they create the Engine, so the bundle is in place when its first
    // connection is made.
    http::TransportSettings transport = http::TransportSettings::Get();
    transport.caBundleFile = Value(a, "--ca");
    http::TransportSettings::Set(transport);
  }
  return true;
}

// One line on standard output, whole (listeners run on the engine's threads).
void Say(const std::string& line) {
  // The lock is static and so common to all callers. The flush sends each line out at once, which
  // matters to a program that reads the output through a pipe while the engine is running.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

// Without --tf the pointer is empty and the engine gets no such provider. --gup is passed on only
// together with --tf.
boost::shared_ptr<cve::TFProvider> TFProviderOf(const Args& a) {
  if (Value(a, "--tf").empty()) return {};
  return boost::make_shared<DirTFProvider>(Value(a, "--tf"), Value(a, "--gup"), &Say);
}

boost::shared_ptr<cve::UpgradeProvider> UpgradeProviderOf(const Args& a) {
  if (Value(a, "--upgrade").empty()) return {};
  return boost::make_shared<DirUpgradeProvider>(Value(a, "--upgrade"), &Say);
}

// The engine with cvetool's providers, every listener call printed as one
// line; `connected` is set when a heartbeat reported state 3.
struct Engine {
  boost::shared_ptr<FileCommandProvider> commands;
  std::unique_ptr<cve::Communicator> communicator;
  // Set from a listener and read by HeartbeatCommand, hence atomic. Nothing sets it back, so one
  // report of state 3 is enough even if another state follows.
  std::atomic<bool> connected{false};

  // Creates the providers, then the communicator, and then adds the listeners and opstate sources.
  // All this is done before the constructor returns, so no caller can start the engine or trigger
  // a heartbeat with listeners missing.
  explicit Engine(const cve::PathSetting& paths, const Args& a) {
    commands = boost::make_shared<FileCommandProvider>(paths.dataDir, &Say);
    cve::AgentInfo agent(0, {}, "", "", "", "", "", "", "");
    auto profile = boost::make_shared<cve::FileDataStore>(
        cve::CreateResolver(cve::ConfigDataFinder(paths), cve::ConfigDataFinder::Data, "profile.xml", ""));
    // The empty pointers stand for the providers that cvetool does not supply. The arguments go by
    // position, so their order must follow the Communicator constructor.
    communicator = std::make_unique<cve::Communicator>(
        agent, profile, commands, TFProviderOf(a), UpgradeProviderOf(a), LogsOf(a),
        boost::make_shared<PrintingOmtProvider>(&Say),
        boost::shared_ptr<cve::UserInfoProvider>(), boost::shared_ptr<cve::NetworkInfoProvider>(),
        boost::make_shared<FileIDSHandler>(paths.dataDir, &Say), boost::shared_ptr<cve::HardwareIDProvider>(),
        boost::shared_ptr<cve::LockdownFilesHandler>(), boost::make_shared<PrintingSettingsProvider>(&Say),
        boost::shared_ptr<http::OSCertProvider>(), paths);
    cve::CommListeners listeners;
    // The lambda holds this, so the Engine must stay where it is for as long as the communicator
    // can call it. Both commands keep it as a local variable and do not move it.
    listeners.statusListener = [this](bool isConnected, cve::CommState state, const std::string& server,
                                      const std::string& time, int port, const std::string& protocol,
                                      unsigned received, unsigned sent) {
      if (int(state) == 3) connected = true;
      Say("status connected=" + std::to_string(isConnected) + " state=" + std::to_string(int(state)) +
          " server=" + server + " time=" + time + " port=" + std::to_string(port) + " protocol=" + protocol +
          " received=" + std::to_string(received) + " sent=" + std::to_string(sent));
    };
    listeners.registrationListener = [](bool ok) { Say("registered " + std::to_string(ok)); };
    listeners.heartbeatListener = [](bool a1, bool a2) {
      Say("heartbeat " + std::to_string(a1) + " " + std::to_string(a2));
    };
    listeners.profileDownloadListener = [](bool ok, const std::vector<unsigned char>& bytes) {
      Say("profile " + std::to_string(ok) + " " + std::to_string(bytes.size()));
      // The listener's result repeats the success flag it was given; the profile's content is not
      // examined, only its size printed.
      return ok;
    };
    listeners.contentStatusListener = [](cve::TFContentItem* item, bool perItem, bool success,
                                         unsigned long long bytes, cve::TFFailedItem* failed) {
      PrintContentStatus(&Say, item, perItem, success, bytes, failed);
    };
    listeners.opstateUploadStatusListener = [](bool done, bool ok) {
      Say("opstate-upload " + std::to_string(done) + " " + std::to_string(ok));
    };
    listeners.logUploadStatusListener = [](bool ok, bool application) {
      Say("log-upload " + std::to_string(ok) + " " + std::to_string(application));
    };
    communicator->AddCommunicatorListener(listeners);
    communicator->SetAsync(a.async);
    for (const std::string& given : a.opstates) {
      // Split at the first "=", so "a=b=c" names the source "a" and reads the file "b=c".
      const size_t eq = given.find('=');
      communicator->AddOpstateProvider(given.substr(0, eq), FileOpstateSource(given.substr(eq + 1)));
    }
  }
  static boost::shared_ptr<cve::LogProvider> LogsOf(const Args& a) {
    if (Value(a, "--logs").empty()) return {};
    return boost::make_shared<DirLogProvider>(Value(a, "--logs"), &Say);
  }
};

// One full heartbeat on this thread; 0 when a server completed it.
int HeartbeatCommand(const Args& a) {
  // Sets up the engine, triggers one heartbeat without calling Start, and prints the agent id, the
  // CSN and the communication status whether or not the heartbeat succeeded. The exit status comes
  // from the connected flag that the status listener sets during the trigger.
  cve::PathSetting paths;
  if (!EngineSetup(a, &paths)) return 2;
  Engine engine(paths, a);
  engine.communicator->TriggerHeartbeat(false);
  printf("agent: %s\ncsn: %u\ncomm: %d\n", engine.communicator->GetEngine().GetAgentId().c_str(),
         engine.communicator->GetCSN(), engine.communicator->GetEngine().GetCommStatus());
  return engine.connected ? 0 : 1;
}

std::vector<unsigned char> FileBytes(const std::string& path) {
  const std::string text = ReadWhole(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

// The engine kept running: every listener call printed as one line, and
// commands read from standard input, one a line, until "quit" or its end.
int RunCommand(const Args& a) {
  // Starts the engine and then reads commands until "quit" or the end of input. The answers and
  // the listeners' lines share standard output, so a line from the engine may come between a
  // command and its answer.
  cve::PathSetting paths;
  if (!EngineSetup(a, &paths)) return 2;
  Engine engine(paths, a);
  cve::Communicator& communicator = *engine.communicator;
  if (!communicator.Start()) return 1;
  Say("running");
  std::string line;
  char buffer[4096];
  // fgets returns null at the end of the input, which leaves the loop in the same way as "quit"
  // does, so Stop runs in both cases.
  while (fgets(buffer, sizeof buffer, stdin)) {
    line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::istringstream in(line);
    std::vector<std::string> words;
    // Words are split at white space and quotes have no special meaning, so a file path given here
    // must not contain spaces.
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    const std::string& command = words[0];
    try {
      // Leaves the while loop and not just the try block, so the next statement to run is Stop.
      if (command == "quit") break;
      if (command == "heartbeat") {
        communicator.TriggerHeartbeat(words.size() > 1 && words[1] == "abort");
        Say("heartbeat asked");
      } else if (command == "trigger" && words.size() >= 4) {
        // The words from the fifth on are the GUIDs: "trigger 1 2 3 a b" passes 1, 2 and 3 and the
        // list a, b. With exactly four words the range is empty, which the size test above keeps
        // valid.
        const std::list<std::string> guids(words.begin() + 4, words.end());
        communicator.TriggerHeartbeat(static_cast<unsigned>(std::stoul(words[1])),
                                      static_cast<unsigned>(std::stoul(words[2])),
                                      static_cast<unsigned>(std::stoul(words[3])), guids);
        Say("triggered");
      } else if (command == "import" && (words.size() == 2 || words.size() == 3)) {
        const auto bytes = FileBytes(words[1]);
        // The file comes first and the group second on the command line, but ImportKolink takes
        // the group first.
        if (words.size() == 3) communicator.ImportKolink(words[2], bytes.data(), unsigned(bytes.size()));
        else communicator.ImportKolink(bytes.data(), unsigned(bytes.size()));
        Say("imported");
      } else if (command == "location" && words.size() == 2) {
        const auto bytes = FileBytes(words[1]);
        communicator.UseLocationCommunicationSettings(bytes.data(), unsigned(bytes.size()));
        Say("location");
      } else if (command == "group") {
        communicator.UseGroupCommunicationSettings();
        Say("group");
      } else if (command == "settings") {
        std::string text;
        communicator.GetCurrentCommunicationSettings(text);
        // Line ends inside the settings become spaces, since each answer has to stay on one line.
        for (char& c : text)
          if (c == '\n' || c == '\r') c = ' ';
        Say("settings " + text);
      } else if (command == "context") {
        const cve::CVEContext c = communicator.GetContext();
        Say("context managed=" + std::to_string(c.managed) + " domain=" + c.domainId + " site=" + c.siteId +
            " server=" + c.serverId + " group=" + c.groupId + " computer=" + c.computerId + " agent=" + c.agentId +
            " version=" + c.serverVersion + " name=" + c.computerName);
      } else if (command == "status") {
        // Both values start at 0, so they print as 0 if a call leaves its argument untouched.
        int interval = 0, backOff = 0;
        communicator.GetHBInterval(interval);
        communicator.GetHeartbeatBackOffTime(backOff);
        const cve::HeartbeatStatus last = communicator.StatusOfLastHeartbeat();
        Say("interval=" + std::to_string(interval) + " backoff=" + std::to_string(backOff) +
            " next=" + std::to_string(communicator.GetEngine().Timing().NextWaitSeconds()) +
            " managed=" + std::to_string(communicator.IsManaged()) + " connected=" + std::to_string(last.connected) +
            " server=" + last.serverAddress + " comm=" + std::to_string(communicator.GetEngine().GetCommStatus()));
      } else if (command == "opstate") {
        // The number printed is the call's own result. A status from the opstate-upload listener
        // is a separate line.
        Say("opstate " + std::to_string(communicator.TriggerOpstateUpload()));
      } else if (command == "immediate") {
        communicator.TriggerImmediateUpload();
        Say("immediate asked");
      } else if (command == "upload" && words.size() == 2) {
        Say("upload " + std::to_string(int(communicator.UploadBinary(words[1]))));
      } else if (command == "upload-status" && words.size() == 2) {
        Say("upload-status " + std::to_string(int(communicator.GetUploadStatus(words[1]))));
      } else {
        // A known command with the wrong number of words also ends here, such as "upload" without
        // a path.
        Say("unsupported: " + command);
      }
    } catch (const std::exception& e) {
      // A failed command is reported and the loop goes on, so a missing file or a number that
      // cannot be parsed does not stop the engine.
      Say(command + " failed: " + e.what());
    }
  }
  // The engine is stopped before the local Engine is destroyed, and "stopped" is printed only
  // after Stop has returned.
  communicator.Stop();
  Say("stopped");
  return 0;
}

}  // namespace

// These names must match the tests in RunLinkCommand: main uses this function to choose the
// command family, and a name known only here would end as a usage error.
bool IsLinkCommand(const std::string& name) {
  return name == "register" || name == "send" || name == "fetch" || name == "heartbeat" || name == "run";
}

const char* LinkCommandsUsage() {
  return
      "       cvetool register --kolink K --data-dir D [--direct] [--ca FILE] [--root DIR]\n"
      "       cvetool send ACTION [--payload F] [--out F] [--repeat N] [--stats] --kolink K --data-dir D [--ca FILE]\n"
      "       cvetool fetch PATH [--range N] [--out F] --kolink K --data-dir D [--ca FILE]\n"
      "       cvetool heartbeat --config-dir C --data-dir D [--ca FILE]\n"
      "       cvetool run --config-dir C --data-dir D [--ca FILE] [--tf DIR [--gup URL]] [--upgrade DIR\n"
      "               [--upgrade-dir U]] [--async] [--opstate NAME=FILE]... [--logs DIR]\n"
      "               (stdin: heartbeat [abort], trigger HINT KIND DELAY GUID..., import FILE [GROUP],\n"
      "               location FILE, group, settings, status, context, opstate, immediate, upload PATH,\n"
      "               upload-status NAME, quit)\n";
}

// Linux gives ru_maxrss in KiB, the unit named in the printed line.
static int LinkPeakRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int>(usage.ru_maxrss);
}

int RunLinkCommand(const std::vector<std::string>& args) {
  Args a;
  if (!Parse(std::vector<std::string>(args.begin() + 1, args.end()), a)) return 2;
  // Prints the peak memory from its destructor, and so on every return below, including those in
  // the handlers. It is declared outside the try block, so its line comes after the message of a
  // failed command.
  struct Stats {
    bool on;
    ~Stats() {
      if (on) printf("peak-rss-kib: %d\n", LinkPeakRssKiB());
    }
  } stats{a.stats};
  try {
    const std::string& name = args[0];
    if (name == "register") return RegisterCommand(a);
    if (name == "send") return SendCommand(a);
    if (name == "fetch") return FetchCommand(a);
    if (name == "heartbeat") return HeartbeatCommand(a);
    if (name == "run") return RunCommand(a);
  } catch (const http::ServerException& e) {
    // The handlers are tried in order, so the one for std::exception has to stay last; placed
    // earlier it would also catch std::invalid_argument and change its status from 2 to 1.
    printf("%s %d\n", e.what(), e.status);
    return 1;
  } catch (const util::NetException& e) {
    printf("%s %d\n", e.what(), e.code);
    return 1;
  } catch (const std::invalid_argument&) {
    // Thrown by std::stoi, std::stol and std::stoul for text without a number, such as "send abc"
    // or "--repeat x". That is a mistake on the command line, so it gives 2 and main adds its
    // usage message.
    return 2;
  } catch (const std::exception& e) {
    printf("%s\n", e.what());
    return 1;
  }
  return 2;
}

}  // namespace cvetool
