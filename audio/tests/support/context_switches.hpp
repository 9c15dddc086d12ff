// How often a thread of this process blocked, for tests that bound a worker's wake-ups.
#pragma once

#include <sys/types.h>

namespace vl::audio::test {

// Times thread `tid` of this process blocked and was woken again (its voluntary context
// switches); -1 when it cannot be read.
long voluntary_switches(pid_t tid);

}  // namespace vl::audio::test
