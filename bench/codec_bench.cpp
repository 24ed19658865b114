// Throughput of the Base64 codec and cost of the string digest, side by side
// with OpenSSL's own one-shot routines and with a plain memcpy, in one run.
// After the usual table the program prints each comparison as a ratio.
//
// Every contender produces what the library returns, a new string or byte
// buffer per call, so allocating and first touching the result's memory is in
// every figure; "engine, reused buffer" rows show the bare encoder for scale.
//
//   encode: library (filter over a memory sink) | EVP_EncodeBlock, line mode cut
//           into 64-character lines as it goes | memcpy of the text's size
//   decode: library (filter over a memory source, 512-byte reads) |
//           EVP_DecodeUpdate (line mode; the engine under the filter) or
//           EVP_DecodeBlock (single-line mode) | memcpy of the output's size
//   digest: library | EVP_Q_digest | EVP_Digest with one EVP_MD fetched up front
#include <KeltoUtilities/KeltoUtilitiesBase64.h>
#include <KeltoUtilities/KeltoUtilitiesDigest.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using KeltoUtilitiesBase64::keltoUtilities_decodeBase64WithNewlines;
using KeltoUtilitiesBase64::keltoUtilities_encodeBase64WithNewlines;
using KeltoUtilitiesDigest::keltoUtilities_digestWithAlgorithm;

// 64 bytes, 4 KiB, 1 MiB and 64 MiB. Each leaves a remainder of 1 when divided by 3, so each
// encoded text ends in two padding characters. The largest still gives text lengths that fit the
// int parameters of the EVP calls.
constexpr std::size_t kSizes[] = {64, 4 << 10, 1 << 20, 64 << 20};

// The generator is seeded with the size, so contenders of one size get the same bytes, in this run
// and the next. A fresh cache entry is empty, which the size check notices. Callers may keep the
// reference, since a std::map does not move its entries when it grows.
const Bytes& randomBytes(std::size_t n) {
  static std::map<std::size_t, Bytes> cache;
  auto& bytes = cache[n];
  if (bytes.size() != n) {
    std::mt19937_64 rng(n);
    bytes.resize(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  }
  return bytes;
}

// Text for the decoders, made by the library's own encoder and kept per size and mode. An empty
// string marks an entry not yet made. Callers fetch it before their timed loop, so the encoding is
// not part of their figures.
const std::string& encodedText(std::size_t n, bool newlines) {
  static std::map<std::pair<std::size_t, bool>, std::string> cache;
  auto& text = cache[{n, newlines}];
  if (text.empty()) text = *keltoUtilities_encodeBase64WithNewlines(randomBytes(n), newlines);
  return text;
}

// Every started group of 3 bytes gives 4 characters, and every started line of 64 characters one
// newline. 64 bytes: 66 / 3 * 4 = 88 characters, and in line mode 88 + 151 / 64 = 90.
std::size_t encodedLength(std::size_t n, bool newlines) {
  const std::size_t chars = (n + 2) / 3 * 4;
  return newlines ? chars + (chars + 63) / 64 : chars;
}

// EVP_EncodeBlock writing the library's text shape straight into out.
void engineEncode(const Bytes& data, bool newlines, char* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (!newlines) {
    // EVP_EncodeBlock also writes a terminating zero after the text. With a string sized by
    // encodedLength it falls on the string's own terminator.
    EVP_EncodeBlock(o, data.data(), static_cast<int>(data.size()));
    return;
  }
  std::size_t i = 0;
  // 48 bytes make exactly one line of 64 characters without padding, so full lines can be encoded
  // independently of each other. For 64 bytes one such line is written and 16 bytes are left.
  for (; i + 48 <= data.size(); i += 48) {
    EVP_EncodeBlock(o, data.data() + i, 48);
    // Replaces the terminating zero EVP_EncodeBlock has just put there, and the step of 65 passes
    // over it.
    o[64] = '\n';
    o += 65;
  }
  // The short last line: 16 bytes give 24 characters, then the newline. When the size is a
  // multiple of 48 nothing is left, and the loop has already ended the last line.
  if (i < data.size()) {
    o += EVP_EncodeBlock(o, data.data() + i, static_cast<int>(data.size() - i));
    *o = '\n';
  }
}

// The result is created and freed within each iteration, so its memory counts towards the time.
// The rate is given in input bytes, not in characters written, so that contenders of one size
// compare directly.
void encodeLibrary(benchmark::State& state, std::size_t n, bool newlines) {
  const Bytes& data = randomBytes(n);
  for (auto _ : state) {
    auto text = keltoUtilities_encodeBase64WithNewlines(data, newlines);
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void encodeEngine(benchmark::State& state, std::size_t n, bool newlines) {
  const Bytes& data = randomBytes(n);
  for (auto _ : state) {
    // Constructing the string fills it with zeros, so its memory is touched once before the
    // encoder writes to it.
    std::string text(encodedLength(n, newlines), '\0');
    engineEncode(data, newlines, text.data());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void encodeEngineReused(benchmark::State& state, std::size_t n, bool newlines) {
  const Bytes& data = randomBytes(n);
  std::string text(encodedLength(n, newlines), '\0');
  for (auto _ : state) {
    engineEncode(data, newlines, text.data());
    benchmark::DoNotOptimize(text.data());
    // Makes the compiler assume the buffer is read after each round; otherwise it could treat
    // repeated writes to the same memory as redundant.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Copies the whole encoded text but counts n bytes, to stay comparable with the encoders: for 64
// bytes in line mode it moves 90 characters and reports 64.
void encodeMemcpy(benchmark::State& state, std::size_t n, bool newlines) {
  const std::string& source = encodedText(n, newlines);
  for (auto _ : state) {
    std::string text(source.size(), '\0');
    std::memcpy(text.data(), source.data(), source.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void decodeLibrary(benchmark::State& state, std::size_t n, bool newlines) {
  const std::string& text = encodedText(n, newlines);
  for (auto _ : state) {
    auto bytes = keltoUtilities_decodeBase64WithNewlines(text, newlines);
    // A run marked with an error here is also left out of the ratios, because RatioReporter passes
    // over it.
    if (bytes.size() != n) state.SkipWithError("decoded size differs");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The engine for the mode: EVP_DecodeUpdate for line mode, EVP_DecodeBlock
// (which keeps the padding's zero bytes, trimmed here) for one line.
std::size_t engineDecode(const std::string& text, bool newlines, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const int inLength = static_cast<int>(text.size());
  if (newlines) {
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int got = 0;
    int tail = 0;
    // The update decodes the text in one call and steps over the newlines; whatever the final call
    // still delivers goes right behind it, so the size is the sum of both.
    EVP_DecodeUpdate(ctx, out, &got, in, inLength);
    EVP_DecodeFinal(ctx, out + got, &tail);
    EVP_ENCODE_CTX_free(ctx);
    return static_cast<std::size_t>(got + tail);
  }
  int got = EVP_DecodeBlock(out, in, inLength);
  // 88 characters decode to 66 bytes as EVP_DecodeBlock counts them; two trailing '=' take off 2,
  // which gives the original 64. The length check keeps both indexes inside the text.
  if (inLength >= 2 && text[inLength - 1] == '=') got -= (text[inLength - 2] == '=') ? 2 : 1;
  return static_cast<std::size_t>(got);
}

void decodeEngine(benchmark::State& state, std::size_t n, bool newlines) {
  const std::string& text = encodedText(n, newlines);
  for (auto _ : state) {
    // Room for the untrimmed output and 3 bytes more: 88 or 90 characters both give 22 * 3 + 3 =
    // 69. The resize below only shortens the vector, so it does not allocate again.
    Bytes bytes(text.size() / 4 * 3 + 3);
    bytes.resize(engineDecode(text, newlines, bytes.data()));
    if (bytes.size() != n) state.SkipWithError("decoded size differs");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void decodeEngineReused(benchmark::State& state, std::size_t n, bool newlines) {
  const std::string& text = encodedText(n, newlines);
  Bytes bytes(text.size() / 4 * 3 + 3);
  for (auto _ : state) {
    // The returned size is consumed but not compared with n; decodeEngine does that check for the
    // same engine and text.
    benchmark::DoNotOptimize(engineDecode(text, newlines, bytes.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Decoded output is the same n bytes in both modes, so the mode is ignored; the parameter is there
// to match the function type registerAll uses.
void decodeMemcpy(benchmark::State& state, std::size_t n, bool) {
  const Bytes& source = randomBytes(n);
  for (auto _ : state) {
    Bytes bytes(n);
    std::memcpy(bytes.data(), source.data(), n);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Builds the text from the cached random bytes, mapping each to a letter from a to z: 255 % 26 =
// 21 gives 'v'. The three digest contenders therefore hash identical input.
std::string digestInput(std::size_t n) {
  const Bytes& bytes = randomBytes(n);
  std::string text(n, 'a');
  // Letters only: the library digests a text up to its first zero byte.
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + bytes[i] % 26);
  return text;
}

// The library's result object is made anew in each iteration, while the two OpenSSL contenders
// below write into one stack array.
void digestLibrary(benchmark::State& state, std::size_t n) {
  const std::string text = digestInput(n);
  for (auto _ : state) {
    auto hex = keltoUtilities_digestWithAlgorithm(text, "sha256");
    benchmark::DoNotOptimize(hex->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Names the algorithm by string on every call, so looking it up is part of each iteration;
// digestFetchedOnce shows the cost without that.
void digestQuick(benchmark::State& state, std::size_t n) {
  const std::string text = digestInput(n);
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t length = 0;
  for (auto _ : state) {
    EVP_Q_digest(nullptr, "SHA256", nullptr, text.data(), text.size(), md, &length);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void digestFetchedOnce(benchmark::State& state, std::size_t n) {
  const std::string text = digestInput(n);
  // Fetched before the loop so that only hashing is timed. The fetched EVP_MD belongs to this
  // function and is released after the last iteration.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(text.data(), text.size(), md, &length, sha256, nullptr);
    benchmark::DoNotOptimize(md);
  }
  EVP_MD_free(sha256);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

const char* modeName(bool newlines) { return newlines ? "line" : "oneline"; }

// The name is also the key under which RatioReporter stores the time, and printRatios rebuilds it
// to find the case, for example encode/line/library/64. A change of shape has to happen here for
// both sides.
std::string caseName(const char* op, bool newlines, const char* who, std::size_t n) {
  return std::string(op) + "/" + modeName(newlines) + "/" + who + "/" + std::to_string(n);
}

// Registers the cases at run time: 8 codec contenders in 2 modes and 4 sizes make 64, and 3 digest
// contenders in 2 sizes make 6. The lambdas capture by value because they run long after these
// loops have ended.
void registerAll() {
  using Fn = void (*)(benchmark::State&, std::size_t, bool);
  const struct {
    const char* op;
    const char* who;
    Fn fn;
  } codecs[] = {
      {"encode", "library", encodeLibrary}, {"encode", "engine", encodeEngine},
      {"encode", "engine_reused", encodeEngineReused}, {"encode", "memcpy", encodeMemcpy},
      {"decode", "library", decodeLibrary}, {"decode", "engine", decodeEngine},
      {"decode", "engine_reused", decodeEngineReused}, {"decode", "memcpy", decodeMemcpy},
  };
  for (const auto& c : codecs) {
    for (const bool newlines : {true, false}) {
      for (const std::size_t n : kSizes) {
        auto* b = benchmark::RegisterBenchmark(caseName(c.op, newlines, c.who, n).c_str(),
                                               [fn = c.fn, n, newlines](benchmark::State& s) { fn(s, n, newlines); });
        // The unit affects only how the console shows the time; the ratios are computed from
        // seconds.
        b->Unit(n >= (1 << 20) ? benchmark::kMillisecond : benchmark::kNanosecond);
      }
    }
  }
  using DigestFn = void (*)(benchmark::State&, std::size_t);
  const struct {
    const char* who;
    DigestFn fn;
  } digests[] = {{"library", digestLibrary}, {"EVP_Q_digest", digestQuick}, {"fetched_once", digestFetchedOnce}};
  for (const auto& d : digests) {
    for (const std::size_t n : {std::size_t{16}, std::size_t{1} << 20}) {
      const std::string name = std::string("digest/sha256/") + d.who + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(name.c_str(), [fn = d.fn, n](benchmark::State& s) { fn(s, n); })
          ->Unit(n >= (1 << 20) ? benchmark::kMicrosecond : benchmark::kNanosecond);
    }
  }
}

// Console output as usual, and the best time per iteration of every case kept
// for the ratios (the best of repetitions, when there are any).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows such as mean or median are not measurements of their own, failed runs have
      // no usable time, and zero iterations would divide by zero in the next statement.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      // The first run of a name inserts its time; later repetitions find the entry and keep the
      // smaller value, so 2.0 ms followed by 1.8 ms leaves 1.8 ms.
      auto [it, fresh] = seconds_.try_emplace(run.run_name.function_name, seconds);
      if (!fresh) it->second = std::min(it->second, seconds);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool has(const std::string& name) const { return seconds_.count(name) != 0; }

  // a's speed over b's (b's time over a's); negative when either is missing.
  double speedRatio(const std::string& a, const std::string& b) const {
    // With a at 2 ms and b at 3 ms the result is 1.5: a is one and a half times as fast. Times are
    // not negative, so -1 cannot be mistaken for a ratio.
    const auto ia = seconds_.find(a);
    const auto ib = seconds_.find(b);
    if (ia == seconds_.end() || ib == seconds_.end()) return -1;
    return ib->second / ia->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

void printRatios(const RatioReporter& r) {
  auto cell = [](double ratio) {
    char buffer[16];
    // A contender can be missing because a filter on the command line left it out or because it
    // failed; its cell then shows a dash and the row stays.
    if (ratio < 0) return std::string("    -");
    std::snprintf(buffer, sizeof buffer, "%5.2fx", ratio);
    return std::string(buffer);
  };
  std::printf("\nSpeed of the library as a multiple of each contender (1.00x = as fast; higher is faster)\n");
  std::printf("%-8s %-8s %10s  %-10s %-14s %-10s\n", "op", "mode", "bytes", "vs engine", "vs engine_reused",
              "vs memcpy");
  for (const char* op : {"encode", "decode"}) {
    for (const bool newlines : {true, false}) {
      for (const std::size_t n : kSizes) {
        const std::string ours = caseName(op, newlines, "library", n);
        // Without the library's own time there is nothing to compare, so the whole row is dropped.
        if (!r.has(ours)) continue;
        std::printf("%-8s %-8s %10zu  %-10s %-16s %-10s\n", op, modeName(newlines), n,
                    cell(r.speedRatio(ours, caseName(op, newlines, "engine", n))).c_str(),
                    cell(r.speedRatio(ours, caseName(op, newlines, "engine_reused", n))).c_str(),
                    cell(r.speedRatio(ours, caseName(op, newlines, "memcpy", n))).c_str());
      }
    }
  }
  // Here the arguments of speedRatio are swapped, which turns speed into cost: 300 ns for the
  // library against 200 ns for the contender prints 1.50x, meaning dearer.
  std::printf("\nDigest cost of the library as a multiple of each contender (1.00x = same cost; lower is cheaper)\n");
  for (const std::size_t n : {std::size_t{16}, std::size_t{1} << 20}) {
    const std::string ours = "digest/sha256/library/" + std::to_string(n);
    if (!r.has(ours)) continue;
    std::printf("sha256 %8zu bytes: vs EVP_Q_digest %s, vs fetched once %s\n", n,
                cell(r.speedRatio("digest/sha256/EVP_Q_digest/" + std::to_string(n), ours)).c_str(),
                cell(r.speedRatio("digest/sha256/fetched_once/" + std::to_string(n), ours)).c_str());
  }
}

}  // namespace

// Cases must be registered before the run, and the ratios can be printed only after it, when the
// reporter has collected the times. An unknown argument ends the program before anything is
// measured.
int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRatios(reporter);
  return 0;
}
