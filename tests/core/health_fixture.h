// A Health on the fake clock the test turns, and one filled with a bit of
// everything, for the format, status file and page tests.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/health.h"
#include "platform/fake/fake_services.h"

namespace norrel::testing {

// 2024-03-07 09:05:02 UTC, a Thursday: where the fake clock starts.
inline constexpr int64_t kHealthEpochMs = FakeClock::kStartWallMs;

inline uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

inline HealthGauges sample_gauges() {
  HealthGauges g;
  g.receivers_active = 3;
  g.repairs_active = 1;
  g.temp_held_bytes = 5u << 20;
  g.temp_dir = {"/srv/norreld/tmp/", int64_t(100) << 20};  // below the 512 MB reserve
  g.home_dir = {"/srv/norreld/downloads \"main\"\\\x01\xff/", int64_t(40) << 30};
  g.root_dir = {"", -1};
  g.version = "0.1 \"test\" \\build\nline";
  return g;
}

// Names from the network can hold anything.
inline const std::string kOddNames[] = {
    "plain.txt",
    "quote\"and\\backslash.bin",
    "<script>alert(1)</script>.htm",
    std::string("ctl\x01\x1b[31m\nline\x7f.dat"),
    std::string("bad\xff\xfe utf8 \xc3\xa9t\xc3\xa9.txt"),
    std::string("c1 \xc2\x85 next line.txt"),
};

// Fills h with channels (more than the series bound when `channels` says so),
// open receptions, every outcome and reason, control messages, throughput and
// active alarms. Keeps the handles of the open receptions in *open.
inline void fill_health(Health& h, FakeClock& clock, int channels,
                        std::vector<ReceptionHandle>* open,
                        std::vector<ChannelHandle>* live = nullptr) {
  for (int i = 0; i < channels; ++i) {
    ChannelHandle c =
        h.channel({ipv4(239, 1, uint32_t(i / 250), uint32_t(i % 250 + 1)), uint16_t(5000 + i)});
    c.add({uint32_t(10 + i), uint64_t(14000 + i), 1, uint32_t(i % 3), uint32_t(i % 5 == 0)});
    c.set_receive_buffer(33554432);
    if (live && i < 4) live->push_back(std::move(c));
  }
  const ChannelKey chan{ipv4(239, 1, 0, 1), 5000};
  const uint32_t sender = ipv4(198, 18, 0, 1);
  for (size_t i = 0; i < std::size(kOddNames); ++i) {
    ReceptionHandle r = h.open_reception({kOddNames[i], sender, chan, uint32_t(100 + i), 1u << 20});
    r.set_bytes((i + 1) * 100000);
    open->push_back(std::move(r));
  }
  int n = 0;
  auto pass = [&](FileOutcome o, DeleteReason why, const std::string& name, uint32_t id = 0) {
    PassRecord r;
    r.channel = chan;
    r.sender = sender;
    r.id = id ? id : uint32_t(2 * n);
    r.continued = id != 0;  // the passes of a carousel
    ++n;
    r.name = name;
    r.destination = "/srv/norreld/downloads/news/" + name;
    r.size = 1448u * 100;
    r.outcome = o;
    r.reason = why;
    r.packets_expected = 100;
    r.packets_received = o == FileOutcome::kDelivered ? 100 : 95;
    r.packets_rebuilt = o == FileOutcome::kRepaired ? 5 : 0;
    h.pass_finished(r);
    clock.advance_ms(1000);
  };
  for (size_t i = 0; i < std::size(kOddNames); ++i)
    pass(FileOutcome::kDelivered, DeleteReason::kNone, kOddNames[i]);
  pass(FileOutcome::kRepaired, DeleteReason::kNone, "repaired.bin");
  pass(FileOutcome::kWithErrors, DeleteReason::kNone, "errors.bin");
  for (int k = 0; k < 3; ++k) pass(FileOutcome::kKept, DeleteReason::kNone, "carousel.bin", 900);
  pass(FileOutcome::kDeleted, DeleteReason::kSaveMode, "secure.bin");
  pass(FileOutcome::kDeleted, DeleteReason::kUnsafeDestination, "../../etc/passwd");
  pass(FileOutcome::kDeleted, DeleteReason::kMoveFailed, "movefail.bin");
  pass(FileOutcome::kDeleted, DeleteReason::kRepairFailed, "repairfail.bin");
  pass(FileOutcome::kDeleted, DeleteReason::kOther, "other.bin");

  h.control_message(ControlType::kStart, ControlResult::kAccepted);
  h.control_message(ControlType::kCommand, ControlResult::kUntrusted);
  h.control_message(ControlType::kInfo, ControlResult::kOtherIdentity);
  h.control_message(ControlType::kOther, ControlResult::kMalformed);

  HealthGauges g = sample_gauges();
  ChannelHandle feed = h.channel(chan);
  for (int k = 0; k < 6; ++k) {
    feed.add({uint32_t(1000 * k), uint64_t(1448000) * k * k, 0, 0, 0});
    h.tick(clock.wall_ms(), g);
    clock.advance_ms(Health::kThroughputStepMs);
  }
}

}  // namespace norrel::testing
