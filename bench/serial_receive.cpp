// Receive throughput of the serial path: a socketpair as the far end, the
// line thread feeding the emulated UART, PALVO's interrupt handler filling
// the ring buffer, and the main flow taking bytes with PortReadChar.
//
// Reports bytes per second (wall clock) and the CPU time of the whole
// process (writer, line thread and reader together) per byte received.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "machine/pc/pc.h"
#include "machine_setup.h"
#include "machine/runtime/runtime.h"
#include "serial/serial.h"

namespace {

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void BM_SocketToPortReadChar(benchmark::State& state) {
  const bool fifo = state.range(0) != 0;
  const size_t block = static_cast<size_t>(state.range(1));
  testkit::RemoveLines();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  testkit::AttachLine(1, machine::MakeFdLine(sv[0]), fifo);

  std::vector<uint8_t> data(block);
  for (size_t i = 0; i < block; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);

  double cpu = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    double cpu_start = ProcessCpuSeconds();
    std::thread writer([&] {
      size_t off = 0;
      while (off < block) {
        ssize_t n = send(sv[1], data.data() + off, std::min<size_t>(65536, block - off), MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    });
    size_t got = 0;
    uint8_t ch;
    while (got < block) {
      if (PortReadChar(1, ch)) {
        ++got;
      } else {
        machine::Idle();
      }
    }
    writer.join();
    benchmark::DoNotOptimize(ch);
    cpu += ProcessCpuSeconds() - cpu_start;
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_ns_per_byte"] = bytes ? cpu * 1e9 / static_cast<double>(bytes) : 0;

  testkit::RemoveLines();
  close(sv[1]);
}

BENCHMARK(BM_SocketToPortReadChar)
    ->ArgNames({"fifo", "bytes"})
    ->Args({1, 1 << 20})
    ->Args({0, 1 << 20})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
