// Address lists of the settings (TrustedSenders, StatusAllowFrom, AcceptFrom)
// and the share of each bounded resource that is kept for trusted senders.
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
  // Parses "a.b.c.d, e.f.g.h/nn, ..." (blanks around entries and empty
  // entries are ignored). Entries that do not parse are reported in *bad (if
  // given) and skipped; so is a number with a leading zero ("0127.0.0.1",
  // "10.0.0.0/08"), which other tools read as octal.
  static TrustList Parse(std::string_view text, std::vector<std::string>* bad = nullptr);
  bool contains(uint32_t addr_host_order) const;
  bool empty() const { return blocks_.empty(); }

 private:
  std::vector<Ipv4Block> blocks_;
};

// Dotted text of a network-order address.
std::string ipv4_text(uint32_t addr_net_order);

// A bounded resource that trusted and other senders share. Claims of
// untrusted senders may hold at most bound - reserve of it, so the reserve is
// left for the senders in TrustedSenders whatever the others send (and from
// however many addresses); a trusted claim may take any part that is free.
struct TrustShare {
  uint64_t bound = 0;    // of the resource, in its own units
  uint64_t reserve = 0;  // of the bound, for trusted claims only

  // Whether want more units fit for a claim, when in_use are held in all and
  // untrusted_in_use of them by untrusted claims.
  bool admits(uint64_t in_use, uint64_t untrusted_in_use, uint64_t want, bool trusted) const;
  uint64_t untrusted_bound() const { return bound - reserve; }
};

// The share of a bound: an eighth of it (at least one unit where the bound
// is two or more) is kept for trusted claims. Nothing is kept where no
// sender is trusted (with_reserve false): it would only go unused.
TrustShare trust_share(uint64_t bound, bool with_reserve);

}  // namespace norrel
