// The TrustedSenders setting: which senders may have commands and
// post-commands run on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norrel {

struct Ipv4Block {
  uint32_t addr;  // host byte order
  uint32_t mask;
};

class TrustList {
 public:
  // Parses "a.b.c.d, e.f.g.h/nn, ..."; entries that do not parse are reported
  // in *bad (if given) and skipped.
  static TrustList Parse(std::string_view text, std::vector<std::string>* bad = nullptr);
  bool contains(uint32_t addr_host_order) const;
  bool empty() const { return blocks_.empty(); }

 private:
  std::vector<Ipv4Block> blocks_;
};

// Dotted text of a network-order address.
std::string ipv4_text(uint32_t addr_net_order);

}  // namespace norrel
