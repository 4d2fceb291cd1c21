// Reading the control messages the engine receives most: ours (parse to our tree and bind to the records) against
// nlohmann-json parsing the same text to its DOM (no binding at all). Run: build/bench/json/bench-json
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/messages.h"

namespace {

// Built on the first call and then shared by reference, so the loops do not copy the texts.
// Adjacent raw literals join into one string and only the comma after a literal ends a message:
// the sixteen pieces make four messages, and a dropped comma would silently merge two.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> messages = {
      R"({"type":"configure","config":{"source":{"type":"window","id":"42"},"codec":"h265","resolution":1440,)"
      R"("fps":60,"bitrateKbps":12000,"bitrateFromTable":true,"microphone":true,"exclusions":["com.hnc.Discord",)"
      R"("com.spotify.client"],"transport":"direct","advanced":{"preset":"p4","tune":"ll","spatialAq":true,)"
      R"("multipass":"qres","keyframeSec":2}}})",
      R"({"type":"count","watching":3,"cannotDecode":["viewer-1"],"failed":[],"unreachable":["viewer-2"],)"
      R"("bestCommon":"h264","blocked":[{"codec":"av1","names":["viewer-3"]}],"ingestMbps":12.5,)"
      R"("server":{"cpu":0.25,"discarded":7},"upstream":{"rtt":[12,15,11],"loss":0.01}})",
      R"({"type":"announce_state","available":true,"mode":"chat","status":"sent","paused":false,)"
      R"("chat":{"channel":"general","in":"text"},"error":null,"configured":true,"login":true,)"
      R"("link":{"status":"linked","username":"ann","error":null},"call":{"status":"in","channel":"Lounge",)"
      R"("guild":"Friends","guildId":"1234567890","channels":[{"id":"1","name":"Lounge"},{"id":"2","name":"Games"}],)"
      R"("chosen":"1"}})",
      R"({"type":"audience","codecs":["h264","h265"]})",
  };
  return messages;
}

// One iteration reads the whole corpus, so the benchmarks multiply this sum by their iteration
// count to get bytes per second. They call it after the timed loop, which keeps the summing out of
// the figure.
std::int64_t corpus_bytes() {
  std::int64_t n = 0;
  for (const auto& m : corpus()) n += static_cast<std::int64_t>(m.size());
  return n;
}

void BM_Cindral_ParseAndBind(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& m : corpus()) {
      auto msg = protocol::Incoming::deserialize(m);
      // Keeps the otherwise unused result alive for the optimiser; destroying it at the end of
      // each pass is timed too.
      benchmark::DoNotOptimize(msg);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_Cindral_ParseAndBind);

void BM_Cindral_ParseAndBindReusingDocument(benchmark::State& state) {
  // Declared outside the loop so that one document serves every message and iteration; moved
  // inside, it would no longer differ in kind from the benchmark above.
  json::Document scratch;
  for (auto _ : state) {
    for (const auto& m : corpus()) {
      auto msg = protocol::Incoming::deserialize(m, scratch);
      benchmark::DoNotOptimize(msg);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_Cindral_ParseAndBindReusingDocument);

// Also reuses one document, so the gap to the previous benchmark approximates the cost of binding
// alone.
void BM_Cindral_ParseOnly(benchmark::State& state) {
  json::Document doc;
  for (auto _ : state) {
    for (const auto& m : corpus()) {
      auto ok = json::parse(m, doc);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_Cindral_ParseOnly);

void BM_Nlohmann_ParseToDom(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& m : corpus()) {
      // Builds and destroys a fresh DOM for each message, unlike the reused document above.
      // Malformed text throws here, so corpus entries must stay valid JSON.
      auto dom = nlohmann::json::parse(m);
      benchmark::DoNotOptimize(dom);
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}
BENCHMARK(BM_Nlohmann_ParseToDom);

}  // namespace

BENCHMARK_MAIN();
