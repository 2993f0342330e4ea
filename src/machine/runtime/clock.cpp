// The machine clock: the real time of day, or a fake one that tests advance.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "machine/runtime/runtime.h"

namespace machine {
namespace {

// Days from 1970-01-01 for a civil date, and back (proleptic Gregorian).
long DaysFromCivil(int y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, so a leap day is the last
  // day of its counted year. 2000-03-01 gives era 5 with yoe, doy and doe all 0, and 5 * 146097 -
  // 719468 = 11017.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(long z, int& y, int& m, int& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  // The corrections keep the extra leap day in its own year: doe 1460 gives (1460 - 1) / 365 = 3,
  // not 4.
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

class RealClock : public Clock {
 public:
  DateTime Now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    DateTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    // A leap second can arrive as 60 and is held at 59.
    t.second = std::min(local.tm_sec, 59);
    t.hundredths = static_cast<int>(ts.tv_nsec / 10000000);
    return t;
  }
  void Idle(double seconds) override;
};

// `mu` guards the descriptor list, the hooks and the id counter; `wake_fd` is set once on creation
// and read without it.
struct IdleState {
  std::mutex mu;
  int wake_fd = -1;
  std::vector<int> wait_fds;
  std::map<int, std::function<void()>> hooks;
  int next_hook = 1;
};

IdleState& Idler() {
  static IdleState* state = [] {
    auto* s = new IdleState;
    s->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return s;
  }();
  return *state;
}

void RealClock::Idle(double seconds) {
  IdleState& st = Idler();
  // The list is copied under the lock and polled without it, so other threads can change it during
  // the wait; a change counts from the next call.
  std::vector<pollfd> fds;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    fds.push_back({st.wake_fd, POLLIN, 0});
    for (int fd : st.wait_fds) fds.push_back({fd, POLLIN, 0});
  }
  // Rounded up, so a short wait does not become a zero time-out that spins: 0.0004 s gives 1 ms.
  int ms = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000.0));
  poll(fds.data(), fds.size(), ms);
  uint64_t drained;
  // One read takes the event's whole count and the next fails, ending the loop. A count left in
  // place would make the next poll return at once.
  while (read(st.wake_fd, &drained, sizeof drained) == sizeof drained) {
  }
}

RealClock& TheRealClock() {
  static RealClock* clock = new RealClock;
  return *clock;
}

std::atomic<Clock*> g_clock{nullptr};
const auto g_start = std::chrono::steady_clock::now();

}  // namespace

FakeClock::FakeClock(DateTime start) : start_(start) {}

DateTime FakeClock::Now() {
  long start_day = DaysFromCivil(start_.year, start_.month, start_.day);
  double start_sec = start_.hour * 3600.0 + start_.minute * 60.0 + start_.second + start_.hundredths / 100.0;
  // Rounding happens once, on the total, so carries reach the date: 23:59:59.50 plus 0.75 s is
  // 8640025 hundredths, which is the next day at 00:00:00.25.
  long total_hund = std::lround((start_sec + elapsed_) * 100.0);
  long day = start_day + total_hund / 8640000;
  long in_day = total_hund % 8640000;
  DateTime t;
  CivilFromDays(day, t.year, t.month, t.day);
  t.hour = static_cast<int>(in_day / 360000);
  t.minute = static_cast<int>(in_day / 6000 % 60);
  t.second = static_cast<int>(in_day / 100 % 60);
  t.hundredths = static_cast<int>(in_day % 100);
  return t;
}

void FakeClock::Idle(double seconds) { Advance(seconds); }

void FakeClock::Set(DateTime t) {
  start_ = t;
  elapsed_ = 0;
}

void FakeClock::Advance(double seconds) {
  // Zero and negative steps are ignored, so idling never turns the time back.
  if (seconds > 0) elapsed_ += seconds;
}

double FakeClock::SecondsOfDay() const {
  double start_sec = start_.hour * 3600.0 + start_.minute * 60.0 + start_.second + start_.hundredths / 100.0;
  return std::fmod(start_sec + elapsed_, 86400.0);
}

DateTime Now() { return CurrentClock().Now(); }

double Uptime() {
  Clock* c = g_clock.load();
  // With no clock set the pointer is null, the cast gives null, and the steady clock answers.
  if (auto* fake = dynamic_cast<FakeClock*>(c)) return fake->Elapsed();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SetClock(Clock* clock) { g_clock.store(clock); }

Clock& CurrentClock() {
  Clock* c = g_clock.load();
  return c ? *c : TheRealClock();
}

void Idle(double max_seconds) {
  // Console lines held back while the program worked are out before it waits.
  std::fflush(stdout);
  CurrentClock().Idle(max_seconds);
  // Hooks run from a copy with the lock released, so a hook may add or remove hooks. One removed
  // after the copy was made still runs this once.
  std::vector<std::function<void()>> hooks;
  {
    IdleState& st = Idler();
    std::lock_guard<std::mutex> lock(st.mu);
    for (auto& [id, hook] : st.hooks) hooks.push_back(hook);
  }
  for (auto& hook : hooks) hook();
}

void Wake() {
  uint64_t one = 1;
  // The event keeps its count, so a wake that comes before the poll still ends that wait.
  ssize_t r = write(Idler().wake_fd, &one, sizeof one);
  (void)r;
}

void AddWaitFd(int fd) {
  IdleState& st = Idler();
  std::lock_guard<std::mutex> lock(st.mu);
  // A descriptor is listed once however often it is added, so a single removal takes it out.
  if (std::find(st.wait_fds.begin(), st.wait_fds.end(), fd) == st.wait_fds.end()) st.wait_fds.push_back(fd);
}

void RemoveWaitFd(int fd) {
  IdleState& st = Idler();
  std::lock_guard<std::mutex> lock(st.mu);
  st.wait_fds.erase(std::remove(st.wait_fds.begin(), st.wait_fds.end(), fd), st.wait_fds.end());
}

int AddIdleHook(std::function<void()> hook) {
  IdleState& st = Idler();
  std::lock_guard<std::mutex> lock(st.mu);
  int id = st.next_hook++;
  st.hooks[id] = std::move(hook);
  return id;
}

void RemoveIdleHook(int id) {
  IdleState& st = Idler();
  std::lock_guard<std::mutex> lock(st.mu);
  st.hooks.erase(id);
}

}  // namespace machine
