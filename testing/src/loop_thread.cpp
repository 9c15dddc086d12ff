/*
 * Runs an io_context on its own thread, with a work guard that keeps run() from returning while
 * idle.
 */
#include "vl/testing/loop_thread.hpp"

namespace vl::test {

LoopThread::LoopThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

LoopThread::~LoopThread() {
  guard_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace vl::test
