#include "support/runtime.hpp"

namespace tarnel::test {

TestRuntime::TestRuntime(unsigned threads) {
  io_.emplace(static_cast<int>(threads));
  work_.emplace(io_->get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { io_->run(); });
  }
}

TestRuntime::~TestRuntime() {
  work_.reset();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  io_.reset();
}

void TestRuntime::abandon() {
  work_.reset();
  io_->stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Destroying the context destroys the suspended coroutine frames with everything they own.
  io_.reset();
}

}  // namespace tarnel::test
