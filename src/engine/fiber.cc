#include "engine/fiber.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define KORB_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORB_FIBER_ASAN 1
#endif
#endif

#ifdef KORB_FIBER_ASAN
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace korb {

namespace {

void startSwitch(void** fakeStackSave, const void* bottom, size_t size) {
#ifdef KORB_FIBER_ASAN
  __sanitizer_start_switch_fiber(fakeStackSave, bottom, size);
#else
  static_cast<void>(fakeStackSave);
  static_cast<void>(bottom);
  static_cast<void>(size);
#endif
}

void finishSwitch(void* fakeStackSave, const void** bottomOld, size_t* sizeOld) {
#ifdef KORB_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fakeStackSave, bottomOld, sizeOld);
#else
  static_cast<void>(fakeStackSave);
  static_cast<void>(bottomOld);
  static_cast<void>(sizeOld);
#endif
}

// Switches contexts. Under AddressSanitizer the C library's own swapcontext is called: the
// sanitizer's wrapper only warns that it cannot follow the switch, which the annotations around
// every switch tell it, and clears the new stack's shadow, which start does itself.
void switchContext(ucontext_t* from, ucontext_t* to) {
#ifdef KORB_FIBER_ASAN
  using Swap = int (*)(ucontext_t*, const ucontext_t*);
  static const Swap real = [] {
    void* library = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    return library == nullptr ? nullptr
                              : reinterpret_cast<Swap>(dlsym(library, "swapcontext"));
  }();
  if (real != nullptr) {
    real(from, to);
    return;
  }
#endif
  swapcontext(from, to);
}

}  // namespace

Fiber::Fiber(size_t stackSize) : stackSize_(stackSize), stack_(new unsigned char[stackSize]) {}

Fiber::~Fiber() {
  // A routine still suspended is abandoned with its stack; its owner ends it before (the
  // multi-user interface never leaves a request suspended when it goes).
}

void Fiber::entry(unsigned low, unsigned high) {
  Fiber* fiber = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(high) << 32) | low);
  finishSwitch(nullptr, &fiber->callerBottom_, &fiber->callerSize_);
  fiber->routine_();
  fiber->running_ = false;
  fiber->switchOut(true);
}

void Fiber::start(std::function<void()> routine) {
  if (running_) std::abort();
  routine_ = std::move(routine);
  getcontext(&fiberContext_);
  fiberContext_.uc_stack.ss_sp = stack_.get();
  fiberContext_.uc_stack.ss_size = stackSize_;
  fiberContext_.uc_link = nullptr;
  const uintptr_t self = reinterpret_cast<uintptr_t>(this);
  makecontext(&fiberContext_, reinterpret_cast<void (*)()>(&Fiber::entry), 2,
              static_cast<unsigned>(self & 0xFFFFFFFFu), static_cast<unsigned>(self >> 32));
#ifdef KORB_FIBER_ASAN
  __asan_unpoison_memory_region(stack_.get(), stackSize_);
#endif
  running_ = true;
  switchIn();
}

void Fiber::resume() {
  if (!running_ || inside_) std::abort();
  switchIn();
}

void Fiber::suspend() {
  if (!inside_) std::abort();
  switchOut(false);
}

void Fiber::switchIn() {
  inside_ = true;
  startSwitch(&callerFakeStack_, stack_.get(), stackSize_);
  switchContext(&callerContext_, &fiberContext_);
  finishSwitch(callerFakeStack_, nullptr, nullptr);
  inside_ = false;
  if (!running_) routine_ = nullptr;
}

void Fiber::switchOut(bool finishing) {
  // A finishing routine's fake stack goes with it (null save); a suspended one keeps its own.
  startSwitch(finishing ? nullptr : &fiberFakeStack_, callerBottom_, callerSize_);
  switchContext(&fiberContext_, &callerContext_);
  finishSwitch(fiberFakeStack_, &callerBottom_, &callerSize_);
}

}  // namespace korb
