// The station the reception benchmarks run on: its directories below dir
// (tmp/, home/, root/), nobody trusted, the real platform services; it counts
// into health when one is given (which must outlive it).
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "core/station.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/spawner.h"

namespace norrel {

inline std::unique_ptr<Station> bench_station(const std::string& dir, Health* health = nullptr) {
  ServiceConfig settings{};
  copy_text(settings.TempDir, dir + "tmp/");
  copy_text(settings.HomeDir, dir + "home/");
  copy_text(settings.RootDir, dir + "root/");
  settings.MCLeaveTimeout = 6;
  return std::make_unique<Station>(
      settings, StationServices{system_net(), system_clock(), system_files(), system_spawner()},
      health);
}

}  // namespace norrel
