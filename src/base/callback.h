// `Closure` is the engine's parameterless unit of work: thread pools run it
// through `ThreadPool::Add`, barrier closures count its runs. A one-shot
// closure deletes itself at the end of `Run()`, so the code that queues it
// never touches it again:
//
//   class Flush : public Closure {
//    public:
//     void Run() override { DoFlush(); delete this; }
//   };
//   pool->Add(new Flush);
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include "base/context.h"

class Closure {
 public:
  Closure();
  virtual ~Closure();

  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;

  // Whether `Run()` may be called more than once. False unless a subclass
  // says otherwise.
  virtual bool IsRepeatable() const { return false; }

  // Ends the process for a closure that must not run twice; subclasses that
  // care override it. The default does nothing.
  virtual void CheckIsRepeatable() const {}

  virtual void Run() = 0;

 protected:
  // The context captured when the closure was made; one-shot callbacks swap it
  // in around the bound call.
  base::Context* context() { return &context_; }

 private:
  // Anchors the class's virtual table in one object file.
  virtual void UnusedKeyMethod();

  base::Context context_;
};

// A callback that takes one argument, e.g. the feature visitor's per-feature
// step. Unlike `Closure`, nothing here deletes it: the code that hands it out
// keeps ownership, and a callback meant to run more than once says so through
// `IsRepeatable()`.
//
//   class CountFeatures : public Callback1<LocalFeature*> {
//    public:
//     bool IsRepeatable() const override { return true; }
//     void Run(LocalFeature* f) override { ++count; }
//     int count = 0;
//   };
template <class Arg1>
class Callback1 {
 public:
  Callback1() : context_(base::Context::Initializer{}) {}
  virtual ~Callback1() = default;

  Callback1(const Callback1&) = delete;
  Callback1& operator=(const Callback1&) = delete;

  virtual bool IsRepeatable() const { return false; }
  virtual void CheckIsRepeatable() const {}
  virtual void Run(Arg1 arg1) = 0;

 protected:
  base::Context* context() { return &context_; }

 private:
  base::Context context_;
};

struct CallbackUtils_ {
  // Logs "A <name> made with NewCallback() is not a repeatable callback!" at
  // FATAL severity, which ends the process.
  [[noreturn]] static void FailIsRepeatable(const char* name);
};

// An empty callback target.
void DoNothing();

#endif  // BASE_CALLBACK_H_
