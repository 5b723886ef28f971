/*
 * Gives the context types inert bodies: constructors allocate just a private marker, freed with
 * its object, and arguments are ignored, so null is accepted.
 */
#include "base/context.h"

namespace base {

Context::Context(Initializer) : marker_(new Marker()) {}
Context::~Context() = default;

void Context::Swap(Context*) {}
void Context::RestoreFrom(Context*) {}
void Context::SwapSecurity(RefcountedSecurity**) {}

WithContext::WithContext(const Context*) : marker_(new Marker()) {}
WithContext::~WithContext() = default;

void SwapCurrentContext(Context*) {}
void RestoreCurrentContext(Context*) {}

}  // namespace base
