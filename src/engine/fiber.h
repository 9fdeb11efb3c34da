// A routine run on a stack of its own, which can give control back to whoever started or resumed
// it in the middle of its work and be resumed later, on one thread (ucontext). The multi-user
// interface runs each request in one, so that a request waiting for the server returns "not yet
// processed" to the program and goes on when the program asks again. AddressSanitizer is told of
// every switch of stacks.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace korb {

class Fiber {
 public:
  explicit Fiber(size_t stackSize = size_t{512} * 1024);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs `routine` on the fiber's stack until it finishes or suspends. Only when not running.
  void start(std::function<void()> routine);
  // Continues the suspended routine until it finishes or suspends again. Only when running.
  void resume();
  // From inside the routine: gives control back to start's or resume's caller.
  void suspend();

  // Started and not finished (suspended, or inside).
  bool running() const { return running_; }
  // Whether the code calling this runs on the fiber's stack.
  bool inside() const { return inside_; }

 private:
  static void entry(unsigned low, unsigned high);
  void switchIn();
  void switchOut(bool finishing);

  size_t stackSize_;
  std::unique_ptr<unsigned char[]> stack_;
  ucontext_t fiberContext_{};
  ucontext_t callerContext_{};
  std::function<void()> routine_;
  bool running_ = false;
  bool inside_ = false;
  // What AddressSanitizer needs to switch stacks: the caller's stack, and each side's saved
  // fake stack.
  const void* callerBottom_ = nullptr;
  size_t callerSize_ = 0;
  void* callerFakeStack_ = nullptr;
  void* fiberFakeStack_ = nullptr;
};

}  // namespace korb
