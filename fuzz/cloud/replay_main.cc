// Runs a fuzz target without libFuzzer: over the files named on the command
// line, or, with none, over the seed directory given at build time plus
// deterministic mutations of each seed. For compilers without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string input, std::mt19937& random) {
  static const char* kTokens[] = {"{", "}", "[", "]", "\"", ",", ":", "null", "1e999", "\\u0000",
                                  "\\ud800", "\xff", "\"items\"", "\"instances\"", "-0"};
  int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    size_t at = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 4) {
      case 0:  // drop a run
        if (!input.empty()) input.erase(at, random() % 16);
        break;
      case 1:  // insert a token
        input.insert(at, kTokens[random() % std::size(kTokens)]);
        break;
      case 2:  // flip a byte
        if (at < input.size()) input[at] = static_cast<char>(random());
        break;
      default:  // truncate
        input.resize(at);
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) run(readFile(argv[i]));
    return 0;
  }
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(ZEMBRANT_FUZZ_SEEDS)) {
    seeds.push_back(readFile(entry.path()));
  }
  std::mt19937 random(12345);
  size_t runs = 0;
  for (const auto& seed : seeds) {
    run(seed);
    for (int i = 0; i < 3000; ++i, ++runs) run(mutate(seed, random));
  }
  std::printf("%zu seeds, %zu mutations, no crash\n", seeds.size(), runs);
  return 0;
}
