// How many times this test program has asked for heap memory: a measure of
// work that does not depend on the machine's speed, for tests that a cost
// does not grow with the size of something (a directory, a log).
#pragma once

#include <cstdint>

namespace testsupport {

uint64_t Allocations();

}  // namespace testsupport
