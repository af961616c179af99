/*
 * Collects op-state items, posts those that changed and remembers what has been sent.
 * OpstateManager::GatherAndPost drives a run: each collector refreshes its current copy, its file
 * manager loads that copy, and an item that differs from the sent copy goes into the poster.
 * OpstateData builds the single XML document, which the poster sends over the channel. Sent copies
 * are written only after that, so after a failed post the items still differ and are found again
 * by the next run. SimpleOpstate compares rendered documents, not stored bytes.
 */
#include "comm/engine/opstate.h"

#include <errno.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <chrono>

#include "comm/channel/commchannel.h"
#include "comm/messages/requests.h"

#include "comm/store/envvalidator.h"
#include "comm/store/exceptions.h"
#include "comm/store/filedatastore.h"
#include "comm/store/log.h"

namespace cve {

namespace {
log4cpp::Category& OpStateLog() {
  static log4cpp::Category& category = logline::Category("cve.opstatemanager");
  return category;
}
}  // namespace

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// GetDoc returns a reference, so items without a document share this one object, which lives until
// the program ends.
const util::XMLNewDoc& EmptyDocument() {
  static const util::XMLNewDoc empty;
  return empty;
}

log4cpp::Category& FileLog() {
  static log4cpp::Category& category = logline::Category("cve.opstatefilemanager");
  return category;
}

// "sent" is private to the engine: created 0700 where missing.
void EnsureSentDirectory(const std::string& sentFile) {
  const boost::filesystem::path directory = boost::filesystem::path(sentFile).parent_path();
  if (directory.empty()) return;
  // mkdir makes one level only. EEXIST is the normal case once the directory has been made, and
  // its mode is then left alone; other failures are logged, not thrown.
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    KOR_LINK_LOG(FileLog(), WARN, "Unable to create " + directory.string());
}

}  // namespace

void CreateSentDirectory(const ConfigDataFinder& finder) {
  // The name "x" is a placeholder: only the parent directory of the resulting path is used.
  EnsureSentDirectory(finder.GetPath(ConfigDataFinder::Data, "x", sentOpstatePath));
}

boost::shared_ptr<util::XMLStream> DataToXmlStream(const unsigned char* data, uint32_t length) {
  if (length == 0 || !data) return {};
  const std::string text(reinterpret_cast<const char*>(data), length);
  // A bare declaration has no root element and would not parse as XML, so it counts as no
  // document, just as zero bytes do.
  if (text == kDeclaration || text == kDeclaration + "\n") return {};
  return boost::make_shared<util::XMLStream>(text.data(), text.size(), util::GetDefaultXMLErrorHandler());
}

SimpleOpstate::SimpleOpstate(const std::string& name, const unsigned char* data, uint32_t length)
    : name_(name), document_(DataToXmlStream(data, length)) {}

const util::XMLDoc& SimpleOpstate::GetDoc() const {
  if (document_) return document_->GetDoc();
  return EmptyDocument();
}

bool SimpleOpstate::operator==(const Opstate& other) const {
  if (GetName() != other.GetName()) return false;
  // Two items without a document both render the shared empty one, so under the same name they are
  // equal.
  return GetDoc().ToStream() == other.GetDoc().ToStream();
}

void AddCDataText(util::XMLNode& parent, const std::string& text) {
  xmlNode* node = parent.raw();
  if (!node) throw util::IllegalStateException();
  // "a]]>b" becomes "a]]" and ">b": no section holds the terminator.
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("]]>", start);
    // Cutting two characters into the terminator leaves its '>' to open the next section. For
    // "a]]>b", end is 1 and stop is 3; the search goes on from 3 and finds no further terminator.
    // Empty text gives one empty section.
    const size_t stop = end == std::string::npos ? text.size() : end + 2;
    xmlNode* section = xmlNewCDataBlock(node->doc, reinterpret_cast<const xmlChar*>(text.data() + start),
                                        static_cast<int>(stop - start));
    if (!section || !xmlAddChild(node, section)) {
      // xmlAddChild takes over the section only on success; after a failure it still belongs to
      // this function and must be freed here.
      if (section) xmlFreeNode(section);
      throw std::bad_alloc();
    }
    if (end == std::string::npos) return;
    start = stop;
  }
}

class OpstateDataImpl : public util::XMLNewDoc {
 public:
  OpstateDataImpl() {
    // The attributes start empty and get their values in Format, because the timestamp is known
    // only at posting time.
    util::XMLNode root = SetRoot("HALAgentOpState");
    root.SetAttribute("AgentID", "");
    root.SetAttribute("Timestamp", "");
    root.SetAttribute("ComputerID", "");
  }
  void Add(const std::string& name, const util::XMLDoc& doc) {
    // The document goes in as text, not as child nodes: an XML declaration inside it would not be
    // allowed in the middle of another document.
    const std::string text = doc.ToStream();
    util::XMLNode item = GetRoot().AddChild("TechID");
    item.SetAttribute("Name", name);
    util::XMLNode data = item.AddChild("Data");
    AddCDataText(data, text);
  }
  void AddCommandStatus(const std::string& hardwareKey, const std::string& text) {
    util::XMLNode status = GetRoot().AddChild("CommandStatus");
    status.SetAttribute("Version", "1.0");
    status.SetAttribute("HardwareKey", hardwareKey);
    util::XMLNode data = status.AddChild("Data");
    AddCDataText(data, text);
  }
  std::string Format(const std::string& agentId, const std::string& computerId, const std::string& timestamp) {
    // Renders what has been added so far; an item added after this call is missing from the
    // returned text.
    util::XMLNode root = GetRoot();
    root.SetAttribute("AgentID", agentId);
    root.SetAttribute("Timestamp", timestamp);
    root.SetAttribute("ComputerID", computerId);
    return ToStream();
  }
};

OpstateData::OpstateData() : impl_(std::make_unique<OpstateDataImpl>()) {}
// Defined here, where OpstateDataImpl is complete: unique_ptr cannot delete the type that the
// header only declares.
OpstateData::~OpstateData() = default;
void OpstateData::Add(const std::string& name, const util::XMLDoc& doc) { impl_->Add(name, doc); }
void OpstateData::AddCommandStatus(const std::string& hardwareKey, const std::string& text) {
  impl_->AddCommandStatus(hardwareKey, text);
}
std::string OpstateData::Format(const std::string& agentId, const std::string& computerId,
                                const std::string& timestamp) {
  return impl_->Format(agentId, computerId, timestamp);
}

class SimpleOpstatePosterImpl {
 public:
  SimpleOpstatePosterImpl(const std::string& agentId, const std::string& computerId)
      : agentId_(agentId), computerId_(computerId) {}
  OpstateData data_;
  std::string agentId_;
  std::string computerId_;
};

SimpleOpstatePoster::SimpleOpstatePoster(const std::string& agentId, const std::string& computerId)
    : impl_(std::make_unique<SimpleOpstatePosterImpl>(agentId, computerId)) {}
SimpleOpstatePoster::~SimpleOpstatePoster() = default;
void SimpleOpstatePoster::Add(const std::string& name, const util::XMLDoc& doc) { impl_->data_.Add(name, doc); }
void SimpleOpstatePoster::AddCommandStatus(const std::string& hardwareKey, const std::string& text) {
  impl_->data_.AddCommandStatus(hardwareKey, text);
}
// Stamps the document with the time of posting in milliseconds since 1970, so 1700000000 seconds
// become "1700000000000". The items stay in data_, so a poster serves one run; a second Post would
// send them again.
void SimpleOpstatePoster::Post(CommChannel& channel) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string text = impl_->data_.Format(impl_->agentId_, impl_->computerId_, std::to_string(millis));
  OpstateMessage message(text);
  channel.Send(message, 0, {});
}

OpstateFileManagerImplementation::OpstateFileManagerImplementation(const ConfigDataFinder& finder,
                                                                   const std::string& providerName,
                                                                   const std::string& fileName)
    : finder_(finder), providerName_(providerName), fileName_(fileName) {}

std::string OpstateFileManagerImplementation::GetSentPath() const {
  return finder_.GetPath(ConfigDataFinder::Data, fileName_, sentOpstatePath);
}

// Loads either copy as a SimpleOpstate named after the provider. The params argument applies only
// to the current copy in memory; the sent file is read with LoadParams(true) whatever the caller
// passes. A type other than these two throws.
boost::shared_ptr<Opstate> OpstateFileManagerImplementation::Load(int type, LoadParams params) {
  std::vector<unsigned char> bytes;
  if (type == CurrentOpstate) {
    bytes = current_.LoadRaw(params);
  } else if (type == SentOpstate) {
    const std::string path = GetSentPath();
    FileDataStore sent([path] { return path; });
    bytes = sent.LoadRaw(LoadParams(true));
  } else {
    throw util::Exception();
  }
  KOR_LINK_LOG(FileLog(), DEBUG, "Loaded data of " + std::to_string(bytes.size()) + " bytes.");
  // Zero bytes or a bare declaration still give an item, one whose HasDocument is false, so the
  // result is not null.
  return boost::make_shared<SimpleOpstate>(providerName_, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void OpstateFileManagerImplementation::Save(int type, const Opstate& item) {
  // The string must stay alive until SaveRaw returns, because bytes points into it.
  const std::string text = item.GetDoc().ToStream();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto length = static_cast<unsigned int>(text.size());
  if (type == CurrentOpstate) {
    current_.SaveRaw(bytes, length);
  } else if (type == SentOpstate) {
    const std::string path = GetSentPath();
    // The first save may come before the directory exists.
    EnsureSentDirectory(path);
    FileDataStore sent([path] { return path; });
    sent.SaveRaw(bytes, length);
  } else {
    throw util::Exception();
  }
}

void OpstateFileManagerImplementation::Delete(int type) {
  if (type == CurrentOpstate) {
    current_.Delete();
  } else if (type == SentOpstate) {
    const std::string path = GetSentPath();
    FileDataStore sent([path] { return path; });
    sent.Delete();
  } else {
    throw util::Exception();
  }
}

boost::shared_ptr<OpstateFileManager::Lock> OpstateFileManagerImplementation::GetLock() {
  return boost::make_shared<ConcreteLock>();
}

boost::shared_ptr<OpstatePoster> BaseOpstatePosterFactory::operator()(const std::string& agentId,
                                                                      const std::string& computerId) const {
  return boost::make_shared<SimpleOpstatePoster>(agentId, computerId);
}

// Runs in four steps: collect, compare with the sent copy, post, record. An exception from the
// post skips the recording step.
void OpstateManager::GatherAndPost(CommChannel& channel, const CVEContext& context,
                                   const boost::function<std::string()>& status) {
  const std::string computerId = context.computerId;
  const std::string agentId = context.agentId;
  if (factory_.empty()) throw boost::bad_function_call();
  boost::shared_ptr<OpstatePoster> poster = factory_(agentId, computerId);
  // Keeps the very items that were posted, since a manager's current copy may change while the
  // post is under way.
  std::vector<std::pair<boost::shared_ptr<OpstateFileManager>, boost::shared_ptr<Opstate>>> posted;
  for (const auto& collector : collectors_) {
    bool collected = true;
    try {
      collector->Collect(context);
    } catch (const std::exception& e) {
      // Collect also throws when there is merely nothing new, so this is logged as INFO and the
      // copy already held is still looked at.
      KOR_LINK_LOG(OpStateLog(), INFO, std::string("Opstate not updated - not sending. ") + e.what());
      collected = false;
    }
    // A failure in here costs only this collector's item; it is logged below and the loop goes on
    // with the next collector.
    try {
      boost::shared_ptr<OpstateFileManager> files = collector->GetFileManager();
      if (!files) continue;
      boost::shared_ptr<Opstate> current = files->Load(OpstateFileManager::CurrentOpstate, LoadParams(true));
      if (!current) continue;
      // Nothing new from the collector: a copy still held (its post
      // failed) is compared all the same, so it is sent again.
      if (!collected) {
        // Only a SimpleOpstate can tell that it is empty; an item of another type goes on to the
        // comparison.
        const auto* simple = dynamic_cast<const SimpleOpstate*>(current.get());
        if (simple && !simple->HasDocument()) continue;
      }
      try {
        boost::shared_ptr<Opstate> sent = files->Load(OpstateFileManager::SentOpstate, LoadParams(true));
        // An equal sent copy means that this state was posted before. If the sent file does not
        // exist, the exception is swallowed on purpose and the item is added as one not sent yet.
        if (sent && *current == *sent) continue;
      } catch (const util::FileNotFoundException&) {
      }
      // The item enters the posted list only after Add has returned, so one whose Add throws is
      // not recorded as sent.
      poster->Add(current->GetName(), current->GetDoc());
      posted.emplace_back(files, current);
    } catch (const std::exception& e) {
      KOR_LINK_LOG(OpStateLog(), WARN, std::string("Opstate not found - continuing. ") + e.what());
    }
  }
  bool statusAdded = false;
  if (!status.empty()) {
    // Called once a run, after the collectors. Empty text counts as no status, and with no changed
    // item either, no request is made.
    const std::string text = status();
    if (!text.empty()) {
      poster->AddCommandStatus(context.hardwareKey, text);
      statusAdded = true;
    }
  }
  if (posted.empty() && !statusAdded) return;
  poster->Post(channel);
  for (const auto& [files, item] : posted) {
    // The sent copy is written before the current one is dropped, so a save that throws leaves the
    // current copy for the next run.
    files->Save(OpstateFileManager::SentOpstate, *item);
    boost::shared_ptr<OpstateFileManager::Lock> lock = files->GetLock();
    boost::shared_ptr<Opstate> now = files->Load(OpstateFileManager::CurrentOpstate, LoadParams(true));
    // Deletes only the state that was posted: if A was sent and B has been saved meanwhile, B
    // stays and is compared in the next run.
    if (now && *now == *item) files->Delete(OpstateFileManager::CurrentOpstate);
  }
}

}  // namespace cve
