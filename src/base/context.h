// The execution context that every closure captures when it is created, and
// the scope object that would install one. This engine runs no per-request
// context (no tracing or security principal travels with work), so both are
// inert placeholders: they keep the shape that callback code expects and do
// nothing when swapped or restored.
//
//   base::Context captured(base::Context::Initializer{});
//   base::SwapCurrentContext(&captured);   // no effect
//   base::RestoreCurrentContext(&captured);
#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

#include <cstdint>
#include <memory>

namespace base {

class RefcountedSecurity;

class Context {
 public:
  // Selects how a context would be captured; ignored here.
  struct Initializer {};

  explicit Context(Initializer initializer);
  ~Context();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // All three do nothing.
  void Swap(Context* other);
  void RestoreFrom(Context* other);
  void SwapSecurity(RefcountedSecurity** security);

 private:
  struct Marker {
    char unused;
  };
  std::unique_ptr<Marker> marker_;
  [[maybe_unused]] int64_t reserved_wide_ = 0;
  [[maybe_unused]] int32_t reserved_narrow_ = 0;
};

// Would make `context` current for the scope's lifetime; installs nothing.
class WithContext {
 public:
  explicit WithContext(const Context* context);
  ~WithContext();

  WithContext(const WithContext&) = delete;
  WithContext& operator=(const WithContext&) = delete;

 private:
  struct Marker {
    char unused;
  };
  std::unique_ptr<Marker> marker_;
};

// Both do nothing.
void SwapCurrentContext(Context* context);
void RestoreCurrentContext(Context* context);

}  // namespace base

#endif  // BASE_CONTEXT_H_
