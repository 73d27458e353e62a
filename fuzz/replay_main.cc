// Runs a fuzz target over files and directories of inputs, for builds
// without libFuzzer: `config_toml_fuzz corpus/toml crash-123`. With
// `-mutate=N` each input is also run N times with random byte edits that
// favour the characters configuration syntax is made of (seed: -seed=S);
// a crashing input is written to ./crash-input first.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Mutated runs per input; 0 replays each input once, as it is.
long mutations = 0;
// Starts from the engine's default seed, so runs without -seed repeat the same mutations for the
// same arguments.
std::mt19937_64 random_bits;

void runOne(const std::string& data) {
  if (mutations > 0) {
    // The temporary stream is closed at the end of this statement, so the input is already in the
    // file when the target runs and a crash can't lose it.
    std::ofstream("crash-input", std::ios::binary | std::ios::trunc) << data;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// Applies one to eight random edits to its own copy of the input.
std::string mutate(std::string data) {
  static const char kSyntax[] = "[]{}()\"'\\.=:,;#!\n\r\t -<>*&|~$u0xeE+/";
  int edits = 1 + static_cast<int>(random_bits() % 8);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size, which is valid for inserting but not for overwriting or
    // erasing; those cases check it first.
    size_t at = data.empty() ? 0 : random_bits() % (data.size() + 1);
    // One byte in four is arbitrary, the others come from kSyntax; the - 1 leaves out its
    // terminating null.
    char c = random_bits() % 4 == 0 ? static_cast<char>(random_bits())
                                    : kSyntax[random_bits() % (sizeof kSyntax - 1)];
    switch (random_bits() % 5) {
      case 0:
        if (at < data.size()) data[at] = c;
        break;
      case 1:
        if (at < data.size()) data.erase(at, 1 + random_bits() % 4);
        break;
      case 2:
        data.insert(at, 1, c);
        break;
      case 3: {  // repeat a slice
        if (data.empty()) break;
        size_t from = random_bits() % data.size();
        size_t len = 1 + random_bits() % std::min<size_t>(16, data.size() - from);
        std::string slice = data.substr(from, len);
        // Counting down to 0 inserts 1 to 64 copies, so a slice of 16 bytes adds at most 1024.
        // Repeating an opening bracket this way builds deep nesting.
        for (int k = static_cast<int>(random_bits() % 64); k >= 0; --k) data.insert(at, slice);
        break;
      }
      default:
        if (at < data.size()) data.resize(at);
        break;
    }
  }
  return data;
}

int runFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  runOne(data);
  std::string current = data;
  for (long i = 0; i < mutations; ++i) {
    // About one round in four starts again from the original; the others pile further edits on the
    // previous result.
    current = random_bits() % 4 == 0 ? mutate(data) : mutate(current);
    // Past 65,536 bytes the input falls back to the original, which keeps repeated slices from
    // growing it without end.
    if (current.size() > 1 << 16) current = data;
    runOne(current);
  }
  // Counts the unmodified run too: 100 mutations make 101.
  return 1 + static_cast<int>(mutations);
}

}  // namespace

// Arguments take effect in order, so an option applies only to the paths that follow it.
int main(int argc, char** argv) {
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("-mutate=")) {
      mutations = std::stol(arg.substr(8));
      continue;
    }
    if (arg.starts_with("-seed=")) {
      random_bits.seed(std::stoull(arg.substr(6)));
      continue;
    }
    std::filesystem::path path = arg;
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) runs += runFile(entry.path());
      }
    } else {
      runs += runFile(path);
    }
  }
  // Reached only if no input crashed; after a crash the file stays behind for replay.
  if (mutations > 0) std::filesystem::remove("crash-input");
  std::printf("ran %d inputs\n", runs);
  // Having run nothing, as with an empty directory, counts as failure, so a missing corpus can't
  // pass for success.
  return runs > 0 ? 0 : 1;
}
