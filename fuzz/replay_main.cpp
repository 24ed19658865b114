// Runs a fuzz target's LLVMFuzzerTestOneInput once on each file named on the
// command line, or on each file of a folder named there (sorted by name), the
// way a libFuzzer binary does when given files. Built with every compiler, so
// the seed corpora and the inputs of past findings are replayed in every
// configuration as ordinary tests.
//
// Exits non-zero when an argument names nothing, when a folder holds no input
// (a corpus that went missing must not pass silently), or when a target
// returns anything but 0; a target that finds a fault aborts by itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

bool runOne(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, as libFuzzer hands it over.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  const int result = LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  if (result != 0) {
    std::fprintf(stderr, "%s: the target returned %d\n", file.c_str(), result);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
    return 2;
  }
  std::size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code error;
    if (fs::is_directory(arg, error)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::recursive_directory_iterator(arg, error))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      if (files.empty()) {
        std::fprintf(stderr, "%s holds no input\n", arg.c_str());
        ok = false;
      }
      for (const auto& file : files) {
        ok = runOne(file) && ok;
        ++replayed;
      }
    } else if (fs::is_regular_file(arg, error)) {
      ok = runOne(arg) && ok;
      ++replayed;
    } else {
      std::fprintf(stderr, "%s: no such file or folder\n", arg.c_str());
      ok = false;
    }
  }
  std::fprintf(stderr, "replayed %zu inputs\n", replayed);
  return ok ? 0 : 1;
}
