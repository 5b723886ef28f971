/*
 * Pins the defaults of Closure through a small subclass, and the fatal message in a death test.
 */
#include "base/callback.h"

#include "gtest/gtest.h"

namespace {

class Counting : public Closure {
 public:
  explicit Counting(int* runs) : runs_(runs) {}
  void Run() override { ++*runs_; }

 private:
  int* runs_;
};

TEST(ClosureTest, IsOneShotAndSilentUnlessASubclassSaysOtherwise) {
  int runs = 0;
  // May live on the stack because its Run() does not delete it.
  Counting closure(&runs);
  EXPECT_FALSE(closure.IsRepeatable());
  closure.CheckIsRepeatable();  // the default must not end the process
  closure.Run();
  EXPECT_EQ(runs, 1);
}

TEST(ClosureDeathTest, RepeatingAOneShotCallbackIsFatal) {
  EXPECT_DEATH(CallbackUtils_::FailIsRepeatable("Closure"),
               "A Closure made with NewCallback\\(\\) is not a repeatable callback!");
}

}  // namespace
