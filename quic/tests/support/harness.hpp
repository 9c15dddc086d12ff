// The QUIC tests' loopback helpers, from the shared test support.
#pragma once

#include "vl/testing/loopback_quic.hpp"
#include "vl/testing/run.hpp"

namespace vl::quic::test {

using vl::test::client_config;
using vl::test::connect_pair;
using vl::test::kAlpn;
using vl::test::loopback;
using vl::test::QuicPair;
using vl::test::Relay;
using vl::test::run;
using vl::test::self_signed;
using vl::test::server_config;
using vl::test::sleep_for;

}  // namespace vl::quic::test
