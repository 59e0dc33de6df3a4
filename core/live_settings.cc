#include "core/live_settings.h"

namespace norrel {

ReloadableSettings ReloadableSettings::From(const ServiceConfig& c) {
  ReloadableSettings r;
  r.TrustedSenders = c.TrustedSenders;
  r.trusted = TrustList::Parse(r.TrustedSenders);
  r.StatusAllowFrom = c.StatusAllowFrom;
  r.status_allowed = TrustList::Parse(r.StatusAllowFrom);
  r.MinFreeMB = c.MinFreeMB;
  r.TempMaxAgeDays = c.TempMaxAgeDays;
  r.AlarmSilenceMinutes = c.AlarmSilenceMinutes;
  return r;
}

}  // namespace norrel
