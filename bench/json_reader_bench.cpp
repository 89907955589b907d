// The engine's JSON reader against nlohmann-json on the same documents: a
// 1 MiB mixed document (a channel state dump) and a batch of small service
// replies. Prints, after the usual table, the time of the engine's reader
// as a ratio of nlohmann-json's (below 1 means the engine is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/json/reader.h"
#include "engine/json/value.h"

namespace {

// Channels are added whole and the length is tested only before each one, so the text ends at
// least minimumSize long and overshoots by at most one channel and the closing brackets.
std::string mixedDocument(size_t minimumSize) {
  // The fixed seed gives the same document in every run of a build, so times from separate runs
  // stay comparable.
  std::mt19937 generator(42);
  std::string text = "{\"version\":\"0.9.76\",\"environment\":{\"networkType\":1,\"proxy\":\"\",\"ratio\":-1},"
                     "\"channels\":[";
  for (int channel = 0; text.size() < minimumSize; ++channel) {
    if (channel > 0) text += ',';
    text += "{\"id\":\"ch" + std::to_string(channel) + "\",\"url\":\"http://cdn.test:8080/live/" +
            std::to_string(generator()) + ".m3u8?tm=1700000000&key=abcdef0123456789\",";
    text += "\"title\":\"Match \\\"" + std::to_string(channel) + "\\\" \\u00e9t\\u00e9 \\n live\",";
    text += "\"speed\":" + std::to_string(generator() % 100000) + "." + std::to_string(generator() % 1000) + ",";
    text += "\"p2p\":" + std::string(generator() % 2 ? "true" : "false") + ",\"segments\":[";
    // Twenty segments of ten pieces put 200 small objects in each channel, so nested objects and
    // short numbers make up the bulk of the text.
    for (int segment = 0; segment < 20; ++segment) {
      if (segment > 0) text += ',';
      text += "{\"id\":" + std::to_string(170000 + segment) + ",\"duration\":10.01,\"discontinuity\":null,\"pieces\":[";
      for (int piece = 0; piece < 10; ++piece) {
        if (piece > 0) text += ',';
        text += "{\"id\":" + std::to_string(piece) + ",\"size\":192512,\"checksum\":" +
                std::to_string(generator() % 65536) + ",\"wild\":false}";
      }
      text += "]}";
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

// The three reply shapes take turns by index: a count of 2000 gives 667 of the first, 667 of the
// second and 666 of the third.
std::vector<std::string> smallReplies(size_t count) {
  std::mt19937 generator(7);
  std::vector<std::string> replies;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    switch (i % 3) {
      case 0:
        // The remainder keeps the last part of the address between 0 and 249.
        text = "{\"geo\":\"CN.1.1.1\",\"desc\":\"ok\",\"remote\":\"10.0.0." + std::to_string(i % 250) +
               "\",\"nodelist\":[";
        for (int n = 0; n < 5; ++n)
          text += std::string(n ? "," : "") + "{\"name\":\"node" + std::to_string(n) +
                  "\",\"location\":\"http://10.1.1." + std::to_string(n) + ":8080/\"}";
        text += "],\"forcegslb\":7200}";
        break;
      case 1:
        text = "{\"status\":200,\"host\":\"1.2.3.4\",\"peerlist\":[";
        for (int n = 0; n < 8; ++n)
          text += std::string(n ? "," : "") + "{\"peerid\":\"" + std::to_string(generator()) +
                  "\",\"userip\":\"10.2.3." + std::to_string(n) + "\",\"pport\":1443,\"weight\":" +
                  std::to_string(generator() % 100) + ",\"termid\":2}";
        text += "]}";
        break;
      default:
        text = "{\"errorCode\":0,\"serverTime\":" + std::to_string(1700000000 + i) +
               ",\"reportInterval\":5,\"p2pFetchRate\":0.1,\"p2pMaxPeers\":10,\"hosts\":[\"a.test\",\"b.test\"],"
               "\"switches\":{\"rtmfp\":true,\"websocket\":false}}";
        break;
    }
    replies.push_back(std::move(text));
  }
  return replies;
}

struct Corpus {
  std::string name;
  std::vector<std::string> documents;
  // Sum of the documents' sizes, filled in by corpora(); the throughput figures rest on it.
  size_t bytes = 0;
};

std::vector<Corpus> corpora() {
  std::vector<Corpus> all;
  all.push_back({"mixed_1MiB", {mixedDocument(1 << 20)}});
  all.push_back({"small_replies", smallReplies(2000)});
  // The loop takes a non-const reference so that the sums land in the returned elements, not in
  // copies.
  for (Corpus& corpus : all)
    for (const std::string& document : corpus.documents) corpus.bytes += document.size();
  return all;
}

void readWithEngine(benchmark::State& state, const Corpus& corpus) {
  // Built once outside the timed loop, so setting up the reader is not measured.
  json::Reader reader;
  for (auto _ : state) {
    for (const std::string& document : corpus.documents) {
      // A new value for each document puts building and destroying the tree inside the measured
      // time, as in readWithNlohmann.
      json::Value root;
      // A failed parse marks the run as an error; ReportRuns then stores no time for it and
      // printRatios leaves the corpus out.
      if (!reader.parse(document.data(), document.data() + document.size(), root)) state.SkipWithError("parse");
      benchmark::DoNotOptimize(root);
    }
  }
  // One iteration reads the whole corpus, hence iterations times its total size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.bytes));
}

void readWithNlohmann(benchmark::State& state, const Corpus& corpus) {
  for (auto _ : state) {
    for (const std::string& document : corpus.documents) {
      // Malformed text makes this parse throw, so there is no result to test.
      nlohmann::json root = nlohmann::json::parse(document.data(), document.data() + document.size());
      benchmark::DoNotOptimize(root);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.bytes));
}

// Keeps the table and remembers each run's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Aggregates such as means are passed over. With repetitions the runs share a name, so the
    // last one's time is kept.
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void printRatios(const std::vector<Corpus>& all) const {
    std::printf("\nengine reader time / nlohmann-json time (below 1: the engine is faster)\n");
    for (const Corpus& corpus : all) {
      // These keys must match the names main() registers, or the corpus drops out of the ratios.
      const auto engine = times_.find("JsonRead/" + corpus.name + "/engine");
      const auto peer = times_.find("JsonRead/" + corpus.name + "/nlohmann");
      // A benchmark filter can leave either side without a time. With 50 for the engine and 100
      // for the peer, the line shows 0.50.
      if (engine == times_.end() || peer == times_.end() || peer->second <= 0) continue;
      std::printf("  %-16s %.2f\n", corpus.name.c_str(), engine->second / peer->second);
    }
  }

 private:
  // Time per iteration by full benchmark name; both sides are registered in microseconds, so the
  // unit cancels in the ratio.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Corpus> all = corpora();
  for (const Corpus& corpus : all) {
    benchmark::RegisterBenchmark(("JsonRead/" + corpus.name + "/engine").c_str(), readWithEngine, corpus)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("JsonRead/" + corpus.name + "/nlohmann").c_str(), readWithNlohmann, corpus)
        ->Unit(benchmark::kMicrosecond);
  }
  // Takes the library's own flags out of argv; whatever remains is unrecognized and ends the
  // program before anything runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which fills the reporter's times through ReportRuns.
  reporter.printRatios(all);
  benchmark::Shutdown();
  return 0;
}
