// Scheduled events of the kit. The loop runs at most one due event per pass,
// so an event must be short; connection time-outs are events.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "platform/clock.h"
#include "web/kit/kit.h"

namespace norrel {
namespace {

struct Event {
  int64_t due_ms;  // on the schedule's clock, monotonic
  KitEventFn fn;
  void* data;
};

struct Schedule {
  Clock* clock = &system_clock();
  int next_id = 1;
  std::map<int, Event> by_id;
  std::set<std::pair<int64_t, int>> by_due;  // ties run in id order
};

Schedule& schedule() {
  static Schedule s;
  return s;
}

}  // namespace

void kit_set_clock(Clock* clock) { schedule().clock = clock ? clock : &system_clock(); }

int kit_sched(int delay_ms, KitEventFn fn, void* data) {
  Schedule& s = schedule();
  if (!fn) return -1;
  int id = s.next_id++;
  if (s.next_id <= 0) s.next_id = 1;  // wrapped after 2^31 events
  int64_t due = s.clock->monotonic_ms() + (delay_ms < 0 ? 0 : delay_ms);
  s.by_id[id] = Event{due, fn, data};
  s.by_due.emplace(due, id);
  return id;
}

void kit_unsched(int id) {
  Schedule& s = schedule();
  auto it = s.by_id.find(id);
  if (it == s.by_id.end()) return;
  s.by_due.erase({it->second.due_ms, id});
  s.by_id.erase(it);
}

size_t kit_sched_count() { return schedule().by_id.size(); }

void kit_sched_process() {
  Schedule& s = schedule();
  if (s.by_due.empty()) return;
  auto first = s.by_due.begin();
  if (first->first > s.clock->monotonic_ms()) return;
  int id = first->second;
  s.by_due.erase(first);
  auto it = s.by_id.find(id);
  Event ev = it->second;
  s.by_id.erase(it);
  ev.fn(ev.data, id);  // may schedule or cancel others
}

}  // namespace norrel
