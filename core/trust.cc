#include "core/trust.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

namespace norrel {
namespace {

bool parse_dotted(std::string_view s, uint32_t* out) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    uint32_t octet = 0;
    size_t digits = 0;
    const size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
      octet = octet * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
      ++digits;
    }
    // "010" is 8 to inet_aton and to some firewalls: refused, not guessed.
    if (octet > 255 || (digits > 1 && s[first] == '0')) return false;
    v = v << 8 | octet;
    if (++parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  *out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

TrustList TrustList::Parse(std::string_view text, std::vector<std::string>* bad) {
  TrustList list;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    std::string_view addr = item;
    int prefix = 32;
    size_t slash = item.find('/');
    bool ok = true;
    if (slash != std::string_view::npos) {
      addr = item.substr(0, slash);
      std::string_view p = item.substr(slash + 1);
      ok = !p.empty() && p.size() <= 2 && !(p.size() == 2 && p[0] == '0');
      prefix = 0;
      for (char ch : p) {
        if (ch < '0' || ch > '9') ok = false;
        prefix = prefix * 10 + (ch - '0');
      }
      ok = ok && prefix <= 32;
    }
    uint32_t a = 0;
    if (ok && parse_dotted(addr, &a)) {
      uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
      list.blocks_.push_back({a & mask, mask});
    } else if (bad) {
      bad->emplace_back(item);
    }
  }
  return list;
}

bool TrustList::contains(uint32_t addr) const {
  for (const Ipv4Block& b : blocks_)
    if ((addr & b.mask) == b.addr) return true;
  return false;
}

bool TrustShare::admits(uint64_t in_use, uint64_t untrusted_in_use, uint64_t want,
                        bool trusted) const {
  if (want > bound || in_use > bound - want) return false;
  if (trusted) return true;
  const uint64_t others = untrusted_bound();
  return want <= others && untrusted_in_use <= others - want;
}

TrustShare trust_share(uint64_t bound, bool with_reserve) {
  TrustShare s;
  s.bound = bound;
  if (with_reserve && bound >= 2) s.reserve = bound / 8 > 0 ? bound / 8 : 1;
  return s;
}

std::string ipv4_text(uint32_t addr_net_order) {
  char buf[INET_ADDRSTRLEN] = "";
  in_addr a;
  a.s_addr = addr_net_order;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace norrel
