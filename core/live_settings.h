// The settings that may change while the station runs: SIGHUP reads the
// settings file again (core/reload.h) and replaces them here as one value.
// Everything else in ServiceConfig is fixed at start.
//
// Thread contract: any thread; a reader holds the whole value it got, old or
// new, for as long as it keeps the pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/trust.h"
#include "platform/thread_annotations.h"

namespace norrel {

struct ReloadableSettings {
  std::string TrustedSenders;   // as written
  TrustList trusted;            // TrustedSenders parsed
  std::string StatusAllowFrom;  // as written
  TrustList status_allowed;     // StatusAllowFrom parsed
  int32_t MinFreeMB = 0;
  int32_t TempMaxAgeDays = 0;
  int32_t AlarmSilenceMinutes = 0;

  static ReloadableSettings From(const ServiceConfig& c);
};

class LiveSettings {
 public:
  explicit LiveSettings(const ServiceConfig& start)
      : value_(std::make_shared<const ReloadableSettings>(ReloadableSettings::From(start))) {}
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  std::shared_ptr<const ReloadableSettings> get() const EXCLUDES(mu_) {
    MutexLock hold(mu_);
    return value_;
  }
  void set(ReloadableSettings v) EXCLUDES(mu_) {
    auto fresh = std::make_shared<const ReloadableSettings>(std::move(v));
    MutexLock hold(mu_);
    value_.swap(fresh);
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const ReloadableSettings> value_ GUARDED_BY(mu_);
};

}  // namespace norrel
