#include "base/callback.h"

#include <cstdlib>

#include "glog/logging.h"

Closure::Closure() : context_(base::Context::Initializer{}) {}
Closure::~Closure() = default;

void Closure::UnusedKeyMethod() {}

void CallbackUtils_::FailIsRepeatable(const char* name) {
  LOG(FATAL) << "A " << name << " made with NewCallback() is not a repeatable callback!";
  abort();  // LOG(FATAL) does not return; this tells the compiler so.
}

void DoNothing() {}
