#include "vl/quic/admission.hpp"

namespace vl::quic {

asio::ip::address normalize_ip(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

bool is_loopback_ip(const asio::ip::address& ip) {
  return normalize_ip(ip).is_loopback();
}

bool same_ip(const asio::ip::address& a, const asio::ip::address& b) {
  return normalize_ip(a) == normalize_ip(b);
}

AddressCaps::Verdict AddressCaps::try_admit(const asio::ip::address& ip) {
  // Checked before the map is touched, so a refusal here adds no entry.
  if (limits_.total != 0 && total_ >= limits_.total) return Verdict::TotalFull;
  const auto key = normalize_ip(ip);
  const bool bounded = limits_.per_address != 0 && !(limits_.loopback_exempt && key.is_loopback());
  // Creates a zero entry for a new address. The refusal below cannot leave one behind, since an
  // active cap is at least 1.
  std::size_t& held = per_address_[key];
  if (bounded && held >= limits_.per_address) return Verdict::AddressFull;
  ++held;
  ++total_;
  return Verdict::Admitted;
}

void AddressCaps::release(const asio::ip::address& ip) {
  const auto it = per_address_.find(normalize_ip(ip));
  if (it == per_address_.end()) return;
  --total_;
  if (--it->second == 0) per_address_.erase(it);
}

std::size_t AddressCaps::count(const asio::ip::address& ip) const {
  const auto it = per_address_.find(normalize_ip(ip));
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace vl::quic
