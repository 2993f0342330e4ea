// Two transfer engines joined by a simulated serial line, on a fake clock:
// the line's timing and damage each way (hslink::LineTiming, LineNoise), so
// that a run of minutes on a slow, noisy line takes a moment and comes out
// the same every time. For tests and benchmarks.
#pragma once

#include <functional>

#include "hslink/engine.h"
#include "linesim.h"

namespace testkit {

// Runs `a` and `b` (not yet started) until both have finished or `limit`
// seconds of fake time have passed: each side writes what the line takes,
// the line delivers it at its pace with its damage. `hold(dir, now)` may
// keep bytes from arriving for a while (dir 0: a to b; the line keeps their
// order). Returns the fake time the run took.
double RunEnginesOnLine(hslink::Engine& a, hslink::Engine& b, const hslink::LineSimDirection& a_to_b,
                        const hslink::LineSimDirection& b_to_a, double limit,
                        const std::function<bool(int, double)>& hold = nullptr);

}  // namespace testkit
