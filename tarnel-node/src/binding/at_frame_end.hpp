#pragma once

// A parameter of a coroutine that calls one method of a shared object when the coroutine's
// frame goes: when the coroutine completes, and also when it is destroyed with its runtime
// before it ever ran or ended. What the JavaScript side shares with work on the runtime
// lets go of the runtime's parts this way, so that nothing on that side outlives them.

#include <memory>
#include <utility>

namespace tarnel::node {

template <typename T>
class AtFrameEnd {
 public:
  using Step = void (T::*)() noexcept;

  AtFrameEnd(std::shared_ptr<T> owner, Step step) noexcept : owner_(std::move(owner)), step_(step) {}
  AtFrameEnd(AtFrameEnd&&) noexcept = default;
  AtFrameEnd(const AtFrameEnd&) = delete;
  AtFrameEnd& operator=(const AtFrameEnd&) = delete;
  AtFrameEnd& operator=(AtFrameEnd&&) = delete;
  ~AtFrameEnd() {
    if (owner_) ((*owner_).*step_)();
  }

  T& owner() const noexcept { return *owner_; }

 private:
  std::shared_ptr<T> owner_;  // empty once moved from: only the frame's copy acts
  Step step_;
};

}  // namespace tarnel::node
