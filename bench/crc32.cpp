// CRC-32 of the transfer program's frames: zlib's against libdeflate's (the
// same CRC), over a 4 KiB data block and a 64 KiB frame, and the cost of
// joining two CRCs (once per data block on each side).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> Block(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 12345;
  for (auto& c : b) {
    x = x * 1103515245 + 12345;
    c = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

void BM_Zlib(benchmark::State& state) {
  const auto b = Block(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, b.data(), static_cast<uInt>(b.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Libdeflate(benchmark::State& state) {
  const auto b = Block(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(libdeflate_crc32(0, b.data(), b.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCombine(benchmark::State& state) {
  uint32_t a = 0x12345678, b = 0x9abcdef0;
  for (auto _ : state) {
    a = static_cast<uint32_t>(crc32_combine(a, b, static_cast<z_off_t>(state.range(0))));
    benchmark::DoNotOptimize(a);
  }
}

void BM_ZlibCombineOp(benchmark::State& state) {
  const uLong op = crc32_combine_gen(static_cast<z_off_t>(state.range(0)));
  uint32_t a = 0x12345678, b = 0x9abcdef0;
  for (auto _ : state) {
    a = static_cast<uint32_t>(crc32_combine_op(a, b, op));
    benchmark::DoNotOptimize(a);
  }
}

}  // namespace

BENCHMARK(BM_Zlib)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Libdeflate)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ZlibCombine)->Arg(4096);
BENCHMARK(BM_ZlibCombineOp)->Arg(4096);
BENCHMARK_MAIN();
