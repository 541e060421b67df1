#include "pelorin/utils/per_thread.hpp"

#include <dlfcn.h>

namespace pelorin::utils::detail {

static_assert(std::is_trivially_destructible_v<ThreadKey>, "a key holder registers nothing at exit");

namespace {

// Keeps the image holding this code (the shared library, when the code is
// in one) loaded until the process ends, whatever dlclose the host calls:
// a handle of our own, opened with RTLD_NODELETE and never closed.
bool PinImage() noexcept {
  static const char anchor = 0;
  Dl_info info;
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return false;
  if (dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) return true;
  (void)dlerror();  // the code is part of the program: nothing to keep, no error to leave behind
  return false;
}

}  // namespace

ThreadKey::ThreadKey(void (*destroy)(void*)) noexcept {
  static const bool pinned = PinImage();
  (void)pinned;
  ok_ = pthread_key_create(&key_, destroy) == 0;
}

}  // namespace pelorin::utils::detail
