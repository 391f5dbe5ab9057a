#pragma once

#include <pthread.h>
#include <signal.h>

namespace tarnel {

// Blocks every signal in the calling thread for its lifetime. A vfork child, and a thread
// started meanwhile, begin with this mask, so that no handler of this process runs in them.
class SignalBlock {
 public:
  SignalBlock() noexcept {
    sigset_t all;
    sigfillset(&all);
    blocked_ = ::pthread_sigmask(SIG_SETMASK, &all, &previous_) == 0;
  }
  ~SignalBlock() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous_{};
  bool blocked_ = false;
};

}  // namespace tarnel
