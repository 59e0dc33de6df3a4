// A MIB-II agent serving a table given by the test, with failure switches,
// and a loader that yields it (tests only).
#pragma once

#include <memory>
#include <utility>

#include "platform/mib_agent.h"

namespace norrel {

struct FakeMibOptions {
  bool missing = false;    // the agent cannot be loaded
  bool fail_init = false;  // SnmpExtensionInit returns false
  int queries_ok = -1;     // queries answered before every further one fails; -1 all
};

class FakeMibExtension : public TableMibExtension {
 public:
  FakeMibExtension(MibTables tables, FakeMibOptions options)
      : TableMibExtension(std::move(tables)), options_(options) {}
  bool init(uint32_t uptime_ms) override {
    return !options_.fail_init && TableMibExtension::init(uptime_ms);
  }
  bool query(uint8_t request, VarBind* list, size_t count, int* error_status,
             int* error_index) override {
    if (options_.queries_ok >= 0 && answered_ >= options_.queries_ok) {
      *error_status = kSnmpGenErr;
      *error_index = 1;
      return false;
    }
    ++answered_;
    return TableMibExtension::query(request, list, count, error_status, error_index);
  }

 private:
  FakeMibOptions options_;
  int answered_ = 0;
};

// A loader whose every load yields a fresh fake over `tables` (or none, when
// options.missing).
inline MibExtensionLoader fake_mib_loader(MibTables tables, FakeMibOptions options = {}) {
  return [tables = std::move(tables), options]() -> std::unique_ptr<MibExtension> {
    if (options.missing) return nullptr;
    return std::make_unique<FakeMibExtension>(tables, options);
  };
}

// Row builders.
inline MibInterfaceRow fake_interface(uint32_t index, uint32_t type, std::vector<uint8_t> phys,
                                      std::string descr) {
  MibInterfaceRow r;
  r.index = index;
  r.type = type;
  r.phys = std::move(phys);
  r.descr = std::move(descr);
  return r;
}
inline MibAddressRow fake_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t if_index,
                                  uint8_t mask_bits = 24) {
  MibAddressRow r;
  r.addr[0] = a, r.addr[1] = b, r.addr[2] = c, r.addr[3] = d;
  uint32_t m = mask_bits ? ~uint32_t(0) << (32 - mask_bits) : 0;
  for (int i = 0; i < 4; ++i) r.mask[i] = uint8_t(m >> (24 - 8 * i));
  r.if_index = if_index;
  return r;
}

}  // namespace norrel
