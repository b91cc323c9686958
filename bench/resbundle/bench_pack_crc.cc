// myCRC32 in each of its forms this processor can run (the one-table byte
// form, the sixteen-table slicing form, folding with carry-less
// multiplication on 16-byte lanes and on 64-byte registers), and myCRC32
// itself, which picks one: over 256 MiB, where memory bounds the rate,
// and over 256 KiB, a piece the restore reads and checks while it is
// still in the processor's cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "resbundle/KXPack/store/mycrc32.h"

namespace {

const std::vector<unsigned char>& buffer() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(256u << 20);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < d.size(); i += 8) {
      const uint64_t v = rng();
      for (int k = 0; k < 8; ++k)
        d[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return d;
  }();
  return data;
}

void checksum(benchmark::State& state, MyCRC32Form form, bool chosen,
              size_t size) {
  const auto& data = buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(chosen
                                 ? myCRC32(0, data.data(), size)
                                 : myCRC32WithForm(form, 0, data.data(), size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}

void registerAll() {
  const struct {
    const char* name;
    size_t size;
  } kSizes[] = {{"256MiB", size_t{256} << 20}, {"256KiB", size_t{256} << 10}};
  for (const auto& size : kSizes) {
    for (const MyCRC32Form form :
         {MyCRC32Form::kBytewise, MyCRC32Form::kSlicing16,
          MyCRC32Form::kFolded128, MyCRC32Form::kFolded512}) {
      if (!myCRC32FormAvailable(form)) continue;
      benchmark::RegisterBenchmark(
          (std::string("myCRC32/") + myCRC32FormName(form) + "/" + size.name)
              .c_str(),
          checksum, form, false, size.size)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
    }
    benchmark::RegisterBenchmark(
        (std::string("myCRC32/chosen:") + myCRC32FormName(myCRC32ChosenForm()) +
         "/" + size.name)
            .c_str(),
        checksum, myCRC32ChosenForm(), true, size.size)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
