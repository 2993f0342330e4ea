// Replaces the global operator new of the test program that uses
// Allocations(), counting each request; the memory still comes from malloc
// (so the sanitizers see it as before).
#include "support/allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

namespace testsupport {

uint64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace testsupport

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
