#pragma once

#include <gnutls/gnutls.h>

namespace vl::quic::detail {

// Owns one GnuTLS certificate credential set.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

// The process-wide priority; builds it on first use. Null when GnuTLS refused it.
gnutls_priority_t priority();

}  // namespace vl::quic::detail
