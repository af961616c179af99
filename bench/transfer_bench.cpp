// The link engine's transfers against mgmtsrv over verified TLS on
// loopback: log blocks (195) and binary uploads (323, through the binary
// upload manager) of 64 KiB to 16 MiB, each beside its payload codec alone
// (the frame the channel builds: compression and encryption, for binaries
// also the file read and the hexadecimal text); a large content download
// through the engine's capped download sink into a file store; and the
// resume of that download from a partial file of half its size (the
// partial file moved back, the range request, the partial record removed).
//
// bench/transfer_vs_curl.sh prepares the server and runs this program beside
// curl; it needs, in the environment: TRANSFER_BENCH_KOLINK (link settings
// naming the server), TRANSFER_BENCH_DATA (a data directory holding a
// registration), TRANSFER_BENCH_CA (the CA bundle), TRANSFER_BENCH_CONTENT
// (the server path of the download, named as content items are: the
// partial file takes its name from the part from '{') and
// TRANSFER_BENCH_CONTENT_SIZE; TRANSFER_BENCH_CSN (optional) is the number
// of the last request another client sent.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bexutil/util.h"
#include "comm/channel/channelmanager.h"
#include "comm/channel/commchannel.h"
#include "comm/channel/payload.h"
#include "comm/engine/opstate.h"
#include "comm/engine/signaturevalidator.h"
#include "comm/engine/transfers.h"
#include "comm/http/certprovider.h"
#include "comm/http/transport.h"
#include "comm/messages/requests.h"
#include "comm/store/filedatastore.h"
#include "comm/store/settingsstore.h"
#include "comm/tools/linksession.h"
#include "comm/xml/filemanager.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/registrationinfo.h"
#include "comm/xml/regresponse.h"
#include "comm/store/providers.h"
#include "comm/store/pathfinder.h"

namespace {

std::string EnvOf(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// One channel to the server of the link settings, as the engine opens it.
struct TransferLinkB {
  cvetool::LinkSession session;
  std::unique_ptr<cvetool::LinkChannel> link;
  cve::ConfigDataFinder& finder = session.finder;
  boost::shared_ptr<cve::CommChannel> channel;
  std::string key;
  std::string data;

  bool Open() {
    data = EnvOf("TRANSFER_BENCH_DATA");
    if (!session.Open(EnvOf("TRANSFER_BENCH_KOLINK"), data, EnvOf("TRANSFER_BENCH_CA"), data)) return false;
    // Requests of another client (curl, between rounds) numbered on from
    // ours: the first request goes on from theirs instead of being resynced.
    const std::string last = EnvOf("TRANSFER_BENCH_CSN");
    if (!last.empty()) session.csn->SetValue(static_cast<unsigned int>(std::stoul(last)));
    link = std::make_unique<cvetool::LinkChannel>(session);
    channel = link->channel;
    key = session.settings.commConf.agentCommunicationSetting.Kcs.value;
    return true;
  }
  // The numbers the server saw go on after the bench (curl continues them).
  ~TransferLinkB() {
    if (session.state) session.SaveCsn();
  }
};

TransferLinkB* Link(benchmark::State& state) {
  static std::unique_ptr<TransferLinkB> link = [] {
    auto opened = std::make_unique<TransferLinkB>();
    return opened->Open() ? std::move(opened) : nullptr;
  }();
  if (!link) state.SkipWithError("run through bench/transfer_vs_curl.sh (TRANSFER_BENCH_* unset)");
  return link.get();
}

// Packed log text: lines of events, compressible as real logs are.
std::string LogBlockB(size_t size) {
  std::mt19937 random(7);
  std::string text;
  text.reserve(size + 128);
  for (unsigned n = 0; text.size() < size; ++n)
    text += "2026-12-15 07:" + std::to_string(n % 60) + " wardend[" + std::to_string(random() % 4000) +
            "]: event " + std::to_string(random()) + " path=/srv/data/file" + std::to_string(random() % 100000) +
            " verdict=clean\n";
  text.resize(size);
  return text;
}

std::string RandomBytesB(size_t size) {
  std::mt19937 random(11);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void BM_PostLogBlock(benchmark::State& state) {
  TransferLinkB* link = Link(state);
  if (!link) return;
  const cve::LogMessage message(LogBlockB(size_t(state.range(0))));
  for (auto _ : state) link->channel->Send(message, 0, {});
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_LogBlockCodec(benchmark::State& state) {
  TransferLinkB* link = Link(state);
  if (!link) return;
  const cve::LogMessage message(LogBlockB(size_t(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        cve::WrapPayload(message.GetPayloadEx(), link->key, message.IsCompressed(), message.IsEncrypted()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The file is placed where the host places files to upload, then queued
// and sent by the upload pass of the binary upload manager.
void BM_PostBinary(benchmark::State& state) {
  TransferLinkB* link = Link(state);
  if (!link) return;
  const std::string bytes = RandomBytesB(size_t(state.range(0)));
  cve::BinaryUploadManager uploads(link->finder, false);
  const std::string directory = link->data + "/BinUpload";
  static unsigned serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mkdir(directory.c_str(), 0700);
    const std::string path = directory + "/bench-" + std::to_string(++serial) + ".bin";
    std::ofstream(path, std::ios::binary) << bytes;
    if (uploads.Queue(path) != cve::UploadQueued) {
      state.SkipWithError("the file was not queued");
      break;
    }
    state.ResumeTiming();
    uploads.Upload(*link->channel);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_BinaryCodec(benchmark::State& state) {
  TransferLinkB* link = Link(state);
  if (!link) return;
  const std::string path = link->data + "/codec.bin";
  std::ofstream(path, std::ios::binary) << RandomBytesB(size_t(state.range(0)));
  cve::FileDataStore file([path] { return path; });
  for (auto _ : state) {
    std::string hex = util::BinaryToHex(file.LoadRaw(cve::LoadParams(true)));
    const cve::BinaryUploadMessage message("bench", hex);
    benchmark::DoNotOptimize(
        cve::WrapPayload(message.GetPayloadEx(), link->key, message.IsCompressed(), message.IsEncrypted()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

uint64_t ContentSizeB() { return std::strtoull(EnvOf("TRANSFER_BENCH_CONTENT_SIZE").c_str(), nullptr, 10); }

// One download through the engine's sink; false when it did not complete.
bool FetchB(TransferLinkB& link, const boost::shared_ptr<cve::DataStore>& store, uint64_t present) {
  auto context = boost::make_shared<cve::DownloadContext>();
  context->store = store;
  context->cap = ContentSizeB();
  context->present = present;
  link.channel->Fetch(EnvOf("TRANSFER_BENCH_CONTENT"), cve::MakeDownloadSink(context), nullptr, 0,
                      [context] { return context->overflow; }, unsigned(present));
  return (context->statusCode == 200 || context->statusCode == 206) && !context->overflow &&
         cve::StoreSize(store) == ContentSizeB();
}

void BM_Download(benchmark::State& state) {
  TransferLinkB* link = Link(state);
  if (!link) return;
  const std::string path = link->data + "/download.bin";
  auto store = boost::make_shared<cve::FileDataStore>([path] { return path; });
  for (auto _ : state) {
    state.PauseTiming();
    store->DeleteIfExists();
    state.ResumeTiming();
    if (!FetchB(*link, store, 0)) {
      state.SkipWithError("the download did not complete");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ContentSizeB()));
}

// A download cut at half its size: the partial file is made untimed (the
// first half, saved as the engine saves an incomplete item), then resumed.
void BM_ResumeAfterCut(benchmark::State& state) {
  TransferLinkB* link = Link(state);
  if (!link) return;
  const std::string path = link->data + "/resumed.bin";
  const std::string whole = link->data + "/download.bin";
  auto store = boost::make_shared<cve::FileDataStore>([path] { return path; });
  cve::CreateTransferDirectories(link->finder);
  const uint64_t half = ContentSizeB() / 2;
  for (auto _ : state) {
    state.PauseTiming();
    store->DeleteIfExists();
    {
      std::ifstream in(whole, std::ios::binary);
      std::string first(half, '\0');
      in.read(first.data(), std::streamsize(half));
      store->SaveRaw(reinterpret_cast<const unsigned char*>(first.data()), unsigned(half));
    }
    cve::CPartialContentHandler(store, EnvOf("TRANSFER_BENCH_CONTENT"), link->finder, true).SavePartialContent();
    state.ResumeTiming();
    cve::CPartialContentHandler partial(store, EnvOf("TRANSFER_BENCH_CONTENT"), link->finder, true);
    const unsigned int offset = partial.ResumeOffset(partial.LoadPartialContent());
    const bool complete = offset == half && FetchB(*link, store, offset);
    partial.DeletePartialContent();
    if (!complete) {
      state.SkipWithError("the resume did not complete");
      break;
    }
  }
}

constexpr int64_t kKiB = 1024;
#define KOR_TRANSFER_SIZES ->Arg(64 * kKiB)->Arg(1024 * kKiB)->Arg(16 * 1024 * kKiB)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_PostLogBlock) KOR_TRANSFER_SIZES;
BENCHMARK(BM_LogBlockCodec) KOR_TRANSFER_SIZES;
BENCHMARK(BM_PostBinary) KOR_TRANSFER_SIZES;
BENCHMARK(BM_BinaryCodec) KOR_TRANSFER_SIZES;
#undef KOR_TRANSFER_SIZES
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResumeAfterCut)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
