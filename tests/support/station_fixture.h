// A settings value and a Station built from it, for tests. The settings start
// all zero (every directory empty, every bound 0) and are edited before
// station() is first called (or rebuild() after an edit); the station runs on
// the real platform services, or on the fakes set below. Wait for the workers
// given a station before the fixture goes.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/station.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/spawner.h"

namespace norrel::testing {

class TestStation {
 public:
  TestStation() { std::memset(&settings, 0, sizeof settings); }
  TestStation(const TestStation&) = delete;
  TestStation& operator=(const TestStation&) = delete;

  // The settings the next station() is built from.
  ServiceConfig settings;
  // Services the next station() runs on in place of the system's (fakes).
  Net* net = nullptr;
  Clock* clock = nullptr;
  Files* files = nullptr;
  Spawner* spawner = nullptr;
  // Where the next station() counts (null: nothing is counted). Must outlive
  // the stations built with it.
  Health* health = nullptr;

  Station& station() {
    if (!station_)
      station_ = std::make_unique<Station>(
          settings,
          StationServices{net ? *net : system_net(), clock ? *clock : system_clock(),
                          files ? *files : system_files(), spawner ? *spawner : system_spawner()},
          health);
    return *station_;
  }
  // A new station from the settings as they are now. The old one is kept
  // until the fixture goes, for threads that may still hold it.
  Station& rebuild() {
    if (station_) retired_.push_back(std::move(station_));
    return station();
  }

 private:
  std::unique_ptr<Station> station_;
  std::vector<std::unique_ptr<Station>> retired_;
};

}  // namespace norrel::testing
