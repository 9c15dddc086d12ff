/*
 * Checks the address comparison and the admission counters without sockets or an event loop. The
 * address test compares pairs of literals. The caps tests drive one AddressCaps through admits and
 * releases, as lists of steps that play() runs in order or as direct calls, and then compare the
 * counts left over.
 */
#include "vl/quic/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::quic {
namespace {

using Verdict = AddressCaps::Verdict;

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(AddressRules, MappedAddressesCountAsIpv4) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
    bool a_loopback;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", "192.0.2.7", true, false},
      {"::ffff:192.0.2.7", "192.0.2.7", true, false},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true, false},
      {"192.0.2.7", "192.0.2.8", false, false},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false, false},
      // The IPv4-compatible form is not the mapped one.
      {"::192.0.2.7", "192.0.2.7", false, false},
      {"2001:db8::1", "2001:db8::1", true, false},
      {"2001:db8::1", "2001:db8::2", false, false},
      {"127.0.0.1", "127.0.0.2", false, true},
      {"::ffff:127.0.0.5", "127.0.0.5", true, true},
      {"::1", "127.0.0.1", false, true},
      {"10.0.0.1", "::ffff:10.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_ip(ip(c.a), ip(c.b)), c.same);
    // Swapped arguments must give the same answer, so a rule that unmaps one side only fails here.
    EXPECT_EQ(same_ip(ip(c.b), ip(c.a)), c.same);
    EXPECT_EQ(is_loopback_ip(ip(c.a)), c.a_loopback);
  }
}

// Each step admits or releases one holder and names the verdict expected.
struct Step {
  const char* addr;
  bool admit;
  // Ignored for releases, which return nothing to compare.
  Verdict verdict = Verdict::Admitted;
};

// Steps share one `caps`, so each verdict depends on the steps before it; the trace names the step
// that failed.
void play(AddressCaps& caps, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " " + steps[i].addr);
    if (steps[i].admit)
      EXPECT_EQ(caps.try_admit(ip(steps[i].addr)), steps[i].verdict);
    else
      caps.release(ip(steps[i].addr));
  }
}

TEST(AddressCaps, PerAddressAndTotalCaps) {
  struct Case {
    const char* name;
    CapLimits limits;
    std::vector<Step> steps;
    std::size_t total;
  };
  const std::vector<Case> cases = {
      {"per address cap, another address still admitted",
       {4, 2, false},
       {{"10.0.0.1", true},
        {"10.0.0.1", true},
        {"10.0.0.1", true, Verdict::AddressFull},
        {"::ffff:10.0.0.1", true, Verdict::AddressFull},
        {"10.0.0.2", true}},
       3},
      {"total cap wins over a free address",
       {2, 2, false},
       {{"10.0.0.1", true}, {"10.0.0.2", true}, {"10.0.0.3", true, Verdict::TotalFull}},
       2},
      {"release frees a place",
       {0, 1, false},
       {{"10.0.0.1", true},
        {"10.0.0.1", true, Verdict::AddressFull},
        {"::ffff:10.0.0.1", false},
        {"10.0.0.1", true}},
       1},
      {"release of an address never admitted changes nothing",
       {0, 1, false},
       {{"10.0.0.1", true}, {"10.0.0.9", false}, {"10.0.0.2", true}},
       2},
      {"loopback exempt from the per-address cap, not from the total",
       {3, 1, true},
       {{"127.0.0.1", true},
        {"127.0.0.1", true},
        {"::ffff:127.0.0.1", true},
        {"127.0.0.1", true, Verdict::TotalFull}},
       3},
      {"loopback held to the per-address cap when not exempt",
       {0, 1, false},
       {{"127.0.0.2", true}, {"127.0.0.2", true, Verdict::AddressFull}, {"127.0.0.3", true}},
       2},
      {"all caps off",
       {0, 0, false},
       {{"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", true}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh counters for each case, so no holder carries over.
    AddressCaps caps(c.limits);
    play(caps, c.steps);
    EXPECT_EQ(caps.total(), c.total);
  }
}

TEST(AddressCaps, CountsFollowAdmitsAndReleases) {
  AddressCaps caps({0, 0, false});
  ASSERT_EQ(caps.try_admit(ip("10.0.0.1")), Verdict::Admitted);
  ASSERT_EQ(caps.try_admit(ip("::ffff:10.0.0.1")), Verdict::Admitted);
  EXPECT_EQ(caps.count(ip("10.0.0.1")), 2u);
  caps.release(ip("10.0.0.1"));
  caps.release(ip("10.0.0.1"));
  // One release more than the two admits: the counts must stay at 0 rather than wrap around below
  // it.
  caps.release(ip("10.0.0.1"));
  EXPECT_EQ(caps.count(ip("10.0.0.1")), 0u);
  EXPECT_EQ(caps.total(), 0u);
}

}  // namespace
}  // namespace vl::quic
