// The peer-exchange packet codec on a piece answer as peers send it: 20
// responses of 192,512 bytes each. Encoding and decoding should cost about
// what copying the same bytes once costs; prints the time ratios against
// memcpy of the 20 pieces at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "engine/protocol/websocket/packet.h"

namespace {

// Together 3,850,240 bytes of piece data, the amount each benchmark reports per iteration.
constexpr size_t kPieces = 20;
constexpr size_t kPieceBytes = 192512;

// Built on the first call and shared afterwards, so encoding, decoding and the plain copy all work
// on the same bytes. Pieces run from id 1000 filled with 'a' to id 1019 filled with 't'.
const protocol::base::Message& answer() {
  static const protocol::base::Message message = [] {
    protocol::base::Message built;
    for (size_t i = 0; i < kPieces; ++i) {
      protocol::base::PieceResponse response;
      response.pieceId = static_cast<int64_t>(1000 + i);
      response.data.assign(kPieceBytes, static_cast<char>('a' + i));
      built.responses.push_back(std::move(response));
    }
    return built;
  }();
  return message;
}

const std::vector<std::string> kNoAddresses;

void encodeAnswer(benchmark::State& state) {
  // Declared outside the loop, so each call gets the same string and memory it already holds can
  // be used again.
  std::string out;
  for (auto _ : state) {
    protocol::websocket::encodePacket(0, answer(), kNoAddresses, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieces * kPieceBytes));
}

void decodeAnswer(benchmark::State& state) {
  std::string frame;
  // Encoded once before the loop, so that only decoding is timed.
  protocol::websocket::encodePacket(0, answer(), kNoAddresses, frame);
  protocol::websocket::Packet packet;
  for (auto _ : state) {
    protocol::websocket::decodePacket(frame.data(), frame.size(), packet);
    benchmark::DoNotOptimize(packet.message.responses.data());
  }
  // Counts the piece data rather than the frame's length, which keeps the rate comparable with the
  // other two benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieces * kPieceBytes));
}

// The baseline: the same 20 pieces copied once into one buffer.
void copyPieces(benchmark::State& state) {
  // Allocated and filled before the loop, leaving only the copying in the timing. Its size is
  // exactly the sum of the pieces, so the last memcpy ends at the end of the buffer.
  std::string out(kPieces * kPieceBytes, '\0');
  for (auto _ : state) {
    char* at = out.data();
    for (const protocol::base::PieceResponse& response : answer().responses) {
      std::memcpy(at, response.data.data(), response.data.size());
      at += response.data.size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieces * kPieceBytes));
}

// The names serve twice: main registers the benchmarks under them and the reporter is given them
// for the ratios. Both pairs share one baseline, which is therefore registered once. The order
// matters, as main takes encoding from entry 0 and decoding from entry 1.
const bench::RatioPair kPairs[] = {
    {"encode 20 x 192,512 bytes", "Packet/encode_20_pieces", "Packet/memcpy_20_pieces"},
    {"decode 20 x 192,512 bytes", "Packet/decode_20_pieces", "Packet/memcpy_20_pieces"},
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark(kPairs[0].measured, encodeAnswer)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kPairs[1].measured, decodeAnswer)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(kPairs[0].baseline, copyPieces)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Comes after the run because the ratios need the times this reporter was given during it.
  reporter.printRatios("codec time / memcpy time (above 1: the codec is slower)", kPairs);
  benchmark::Shutdown();
  return 0;
}
