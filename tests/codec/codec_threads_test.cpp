// Many threads encoding, decoding and hashing at once (run under TSan too):
// every call must give what the same call gives alone.
#include <KeltoUtilities/KeltoUtilitiesBase64.h>
#include <KeltoUtilities/KeltoUtilitiesDigest.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KeltoUtilitiesBase64;
using KeltoUtilitiesDigest::keltoUtilities_digestWithAlgorithm;

// Text and digest are worked out before any thread starts and are the answers the threads must
// reproduce; the digest is taken of the text, not of the bytes.
struct Sample {
  std::vector<std::uint8_t> bytes;
  bool newlines;
  std::string text;
  const char* algorithm;
  std::string digest;
};

TEST(CodecThreads, ConcurrentCallsAgreeWithSingleThreadedResults) {
  const char* algorithms[] = {"sha256", "md5", "sha512", "sha1", "sha3-256"};
  std::vector<Sample> samples;
  std::mt19937 rng(99);
  for (int i = 0; i < 16; ++i) {
    Sample s;
    s.bytes.resize(rng() % 3000);
    for (auto& b : s.bytes) b = static_cast<std::uint8_t>(rng());
    s.newlines = (i % 2) == 0;
    s.text = *keltoUtilities_encodeBase64WithNewlines(s.bytes, s.newlines);
    s.algorithm = algorithms[i % 5];
    // An algorithm that this OpenSSL lacks gives "" here and in the threads alike, so such a
    // sample still agrees.
    s.digest = keltoUtilities_digestWithAlgorithm(s.text, s.algorithm).value_or("");
    samples.push_back(std::move(s));
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Holds each thread until all eight have arrived, so that their calls overlap.
  std::latch start(kThreads);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Neighbouring threads are one sample apart, and 40 rounds take each through all 16
        // samples at least twice.
        const Sample& s = samples[(t + round) % samples.size()];
        if (keltoUtilities_encodeBase64WithNewlines(s.bytes, s.newlines) != s.text) ++mismatches;
        if (keltoUtilities_decodeBase64WithNewlines(s.text, s.newlines) != s.bytes) ++mismatches;
        if (keltoUtilities_digestWithAlgorithm(s.text, s.algorithm).value_or("") != s.digest) ++mismatches;
        if (keltoUtilities_digestWithAlgorithm(s.text, "no-such-digest").has_value()) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
