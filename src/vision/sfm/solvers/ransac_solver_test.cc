// The RANSAC loop on small problems whose models are easy to reason about:
// a model is one number and a datum's error its squared distance to it.
#include "vision/sfm/ransac_solver.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/random/mt_random.h"

namespace vision {
namespace sfm {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Fits the mean of two samples; the error is the squared distance.
class MeanProblem {
 public:
  using Datum = double;
  using Model = double;
  int SampleSize() const { return 2; }
  void Solve(const std::vector<Datum>& sample, std::vector<Model>* models) {
    ++solve_calls;
    models->push_back(0.5 * (sample[0] + sample[1]));
  }
  double Evaluate(const Datum& d, const Model& m) const { return (d - m) * (d - m); }
  int solve_calls = 0;
};

// Returns fixed models, whatever the sample, so that the choice among them
// is what gets tested. The model is an index into `centres`.
class ScriptedProblem {
 public:
  using Datum = double;
  using Model = int;
  int SampleSize() const { return 1; }
  void Solve(const std::vector<Datum>&, std::vector<Model>* models) {
    const int call = solve_calls++;
    for (int m : script(call)) models->push_back(m);
  }
  double Evaluate(const Datum& d, const Model& m) const {
    return std::isnan(centres[m]) ? centres[m] : (d - centres[m]) * (d - centres[m]);
  }
  std::vector<int> (*script)(int call) = [](int) { return std::vector<int>{0, 1}; };
  std::vector<double> centres;
  int solve_calls = 0;
};

RansacOptions Options() {
  RansacOptions options;
  options.max_iterations = 100;
  options.min_iterations = 0;
  options.expected_confidence = 0.99;
  options.expected_min_inliers = 0;
  options.error_threshold = 1.0;
  options.use_msac = true;
  options.random_generator = nullptr;
  return options;
}

TEST(RansacSolver, RequiredIterationsFollowConfidenceAndBounds) {
  struct Case {
    double ratio;
    int sample_size, min_iterations, max_iterations;
    double confidence;
    int want;
  } cases[] = {
      // ceil(log(0.01) / log(1 - 0.5^5)) = ceil(145.05)
      {0.5, 5, 0, 1000, 0.99, 146},
      // ceil(log(0.001) / log(1 - 0.7^5)) = ceil(37.58)
      {0.7, 5, 0, 1000, 0.999, 38},
      // ceil(log(0.01) / log(1 - 0.6^7)) = ceil(162.2)
      {0.6, 7, 0, 1000, 0.99, 163},
      {0.5, 5, 0, 100, 0.99, 100},    // clamped from above
      {0.9, 4, 50, 1000, 0.99, 50},   // clamped from below
      {0.5, 5, 200, 100, 0.99, 200},  // crossed bounds: the minimum wins
      {1.0, 5, 7, 1000, 0.99, 7},     // all inliers
      {1.5, 5, 7, 1000, 0.99, 7},
      {1e-5, 5, 0, 1000, 0.99, 1000},  // 1 - p rounds to 1
  };
  for (const Case& c : cases) {
    RansacOptions options = Options();
    options.min_iterations = c.min_iterations;
    options.max_iterations = c.max_iterations;
    options.expected_confidence = c.confidence;
    MeanProblem problem;
    RansacSolver<MeanProblem> solver(options, &problem);
    EXPECT_EQ(solver.EstimateRequiredIterations(c.ratio, c.sample_size), c.want)
        << c.ratio << " " << c.sample_size;
  }
}

TEST(RansacSolverDeathTest, RefusesBadOptionsAndArguments) {
  MeanProblem problem;
  RansacOptions options = Options();
  options.expected_confidence = 1.0;
  EXPECT_DEATH(RansacSolver<MeanProblem>(options, &problem), "expected_confidence");
  options = Options();
  options.max_iterations = 0;
  EXPECT_DEATH(RansacSolver<MeanProblem>(options, &problem), "max_iterations");
  options = Options();
  EXPECT_DEATH(RansacSolver<MeanProblem>(options, nullptr), "problem != nullptr");
  RansacSolver<MeanProblem> solver(options, &problem);
  EXPECT_DEATH(solver.EstimateRequiredIterations(0.0, 2), "inlier_ratio > 0.0");
  std::vector<double> data = {1, 2, 3};
  double model;
  RansacSummary summary;
  EXPECT_DEATH(solver.SolveWithWeights(data, nullptr, &model, &summary), "weights cannot be NULL");
  EXPECT_DEATH(solver.Solve(data, nullptr, &summary), "output pointer cannot be NULL");
  EXPECT_DEATH(solver.Solve(data, &model, nullptr), "summary cannot be NULL");
}

// A NaN weight would make every cost comparison false and a negative one
// would reward outliers; both are refused before any sampling.
TEST(RansacSolverDeathTest, RefusesNaNAndNegativeWeights) {
  MeanProblem problem;
  const RansacOptions options = Options();
  RansacSolver<MeanProblem> solver(options, &problem);
  const std::vector<double> data = {1, 2, 3};
  double model;
  RansacSummary summary;
  for (double bad : {std::nan(""), -1.0, std::numeric_limits<double>::infinity()}) {
    const double weights[3] = {1.0, bad, 1.0};
    EXPECT_DEATH(solver.SolveWithWeights(data, weights, &model, &summary), "weight 1 is")
        << bad;
  }
}

TEST(RansacSolver, TooFewDataClearSummary) {
  MeanProblem problem;
  const RansacOptions options = Options();
  RansacSolver<MeanProblem> solver(options, &problem);
  RansacSummary summary;
  summary.inlier_indices = {4};
  summary.num_iterations = 3;
  summary.confidence = 0.5;
  double model;
  solver.Solve({1.0}, &model, &summary);
  EXPECT_TRUE(summary.inlier_indices.empty());
  EXPECT_EQ(summary.num_iterations, 0);
  EXPECT_EQ(summary.confidence, 0.0);
  EXPECT_EQ(problem.solve_calls, 0);

  // Exactly the sample size runs normally.
  solver.Solve({1.0, 1.5}, &model, &summary);
  EXPECT_THAT(summary.inlier_indices, ElementsAre(0, 1));
  EXPECT_DOUBLE_EQ(model, 1.25);
}

TEST(RansacSolver, FindsTheConsensusAndReportsItsInliers) {
  // Inliers around 10, outliers far away.
  std::vector<double> data;
  std::vector<int> want;
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 0) {
      data.push_back(100.0 + 7.0 * i);
    } else {
      want.push_back(i);
      data.push_back(10.0 + 0.01 * (i % 7));
    }
  }
  MeanProblem problem;
  const RansacOptions options = Options();
  RansacSolver<MeanProblem> solver(options, &problem);
  double model = 0;
  RansacSummary summary;
  solver.Solve(data, &model, &summary);
  EXPECT_NEAR(model, 10.0, 0.1);
  EXPECT_THAT(summary.inlier_indices, ElementsAreArray(want));
  // 2/3 inliers, s = 2: ceil(log(0.01) / log(1 - 4/9)) = 8.
  EXPECT_EQ(summary.num_iterations, 8);
  EXPECT_NEAR(summary.confidence, 1.0 - std::pow(5.0 / 9.0, 8), 1e-12);
}

// With a fixed seed (or none) the samples, and so the result, repeat; with
// another seed the draws differ.
TEST(RansacSolver, IsDeterministicForAFixedSeed) {
  std::vector<double> data;
  for (int i = 0; i < 200; ++i) data.push_back(i % 2 ? 5.0 + 0.1 * std::sin(1.7 * i * i) : 1000.0 * i);
  auto run = [&data](RandomBase* random, int* calls) {
    RansacOptions options = Options();
    options.min_iterations = 30;
    options.random_generator = random;
    options.error_threshold = 0.5;
    MeanProblem problem;
    RansacSolver<MeanProblem> solver(options, &problem);
    double model = 0;
    RansacSummary summary;
    solver.Solve(data, &model, &summary);
    *calls = problem.solve_calls;
    return model;
  };
  int calls_a, calls_b;
  EXPECT_EQ(run(nullptr, &calls_a), run(nullptr, &calls_b));
  MTRandom a(301), b(301), c(302);
  const double model_a = run(&a, &calls_a);
  EXPECT_EQ(model_a, run(&b, &calls_b));
  EXPECT_EQ(calls_a, 30);
  EXPECT_EQ(calls_b, 30);
  // Another seed, or the same generator again, draws other samples.
  EXPECT_NE(model_a, run(&c, &calls_a));
  EXPECT_NE(model_a, run(&a, &calls_a));
}

// The expected inlier count lowers the limit before the first sample. The
// ratio is a fraction of the data: counted in integers it would be 0 and
// trip the ratio check on ordinary input.
TEST(RansacSolver, ExpectedInliersLowerTheInitialLimit) {
  struct Case {
    int expected_min_inliers, min_iterations, want_calls;
  } cases[] = {
      // 50 of 100 with s = 2: ceil(log(0.01) / log(0.75)) = 17.
      {50, 0, 17},
      // At least all the data: the limit is min_iterations.
      {100, 4, 4},
      {250, 4, 4},
      // Off.
      {0, 0, 100},
  };
  for (const Case& c : cases) {
    RansacOptions options = Options();
    options.expected_min_inliers = c.expected_min_inliers;
    options.min_iterations = c.min_iterations;
    // Far-apart data: no sample has two inliers, so no model is accepted
    // and the limit is never re-estimated.
    std::vector<double> data;
    for (int i = 0; i < 100; ++i) data.push_back(10.0 * i);
    MeanProblem problem;
    RansacSolver<MeanProblem> solver(options, &problem);
    double model;
    RansacSummary summary;
    solver.Solve(data, &model, &summary);
    EXPECT_EQ(problem.solve_calls, c.want_calls) << c.expected_min_inliers;
    EXPECT_TRUE(summary.inlier_indices.empty());
  }
}

// An acceptance that lowers the limit below the current iteration ends the
// loop after that iteration; the summary reports the lowered limit.
TEST(RansacSolver, ReportsTheFinalLimitNotTheIterationsRun) {
  ScriptedProblem problem;
  problem.centres = {1000.0, 0.0};
  // Useless models until call 10, then a model every datum fits.
  problem.script = [](int call) { return call < 10 ? std::vector<int>{0} : std::vector<int>{1}; };
  RansacOptions options = Options();
  options.min_iterations = 5;
  RansacSolver<ScriptedProblem> solver(options, &problem);
  int model = -1;
  RansacSummary summary;
  solver.Solve({0.0, 0.1, -0.1, 0.2}, &model, &summary);
  EXPECT_EQ(problem.solve_calls, 11);
  EXPECT_EQ(model, 1);
  EXPECT_EQ(summary.num_iterations, 5);
  EXPECT_EQ(summary.confidence, 1.0);
  EXPECT_THAT(summary.inlier_indices, ElementsAre(0, 1, 2, 3));
}

TEST(RansacSolver, MinimumAboveMaximumNeverReestimates) {
  MeanProblem problem;
  RansacOptions options = Options();
  options.max_iterations = 7;
  options.min_iterations = 9;
  RansacSolver<MeanProblem> solver(options, &problem);
  double model;
  RansacSummary summary;
  solver.Solve({1.0, 1.0, 1.0, 1.0}, &model, &summary);
  EXPECT_EQ(problem.solve_calls, 7);
  EXPECT_EQ(summary.num_iterations, 7);
}

TEST(RansacSolver, ChoosesByCostKind) {
  // Model 0 (centre 0) has three inliers with errors near the threshold;
  // model 1 (centre 10) has two exact inliers.
  const std::vector<double> data = {0.9, -0.9, 0.95, 10.0, 10.0};
  struct Case {
    bool use_msac;
    int want_model;
  } cases[] = {{false, 0}, {true, 1}};
  for (const Case& c : cases) {
    ScriptedProblem problem;
    problem.centres = {0.0, 10.0};
    RansacOptions options = Options();
    options.use_msac = c.use_msac;
    options.max_iterations = 1;
    RansacSolver<ScriptedProblem> solver(options, &problem);
    int model = -1;
    RansacSummary summary;
    solver.Solve(data, &model, &summary);
    EXPECT_EQ(model, c.want_model) << c.use_msac;
  }
}

TEST(RansacSolver, EqualCostKeepsTheFirstModel) {
  ScriptedProblem problem;
  problem.centres = {1.0, -1.0};
  problem.script = [](int call) { return call == 0 ? std::vector<int>{0, 1} : std::vector<int>{1}; };
  RansacOptions options = Options();
  options.max_iterations = 3;
  options.error_threshold = 2.0;
  RansacSolver<ScriptedProblem> solver(options, &problem);
  int model = -1;
  RansacSummary summary;
  solver.Solve({0.0, 0.0}, &model, &summary);  // both centres fit equally
  EXPECT_EQ(model, 0);
}

// NaN errors and errors equal to the threshold are outliers and add the
// threshold to the cost, so a NaN model cannot win or poison the cost.
TEST(RansacSolver, NaNAndThresholdErrorsAreOutliers) {
  ScriptedProblem problem;
  problem.centres = {std::nan(""), 0.0};
  RansacOptions options = Options();
  options.max_iterations = 1;
  RansacSolver<ScriptedProblem> solver(options, &problem);
  int model = -1;
  RansacSummary summary;
  // 1.0 is exactly at the threshold from centre 0.
  solver.Solve({0.0, 0.5, 1.0, -1.0, 0.2}, &model, &summary);
  EXPECT_EQ(model, 1);
  EXPECT_THAT(summary.inlier_indices, ElementsAre(0, 1, 4));

  double cost = -1;
  int inliers = -1;
  const double weights[5] = {1, 1, 1, 1, 1};
  solver.ComputeModelCost({0.0, 0.5, 1.0, -1.0, 0.2}, weights, 0, 0.0, &cost, &inliers);
  EXPECT_EQ(inliers, 0);
  EXPECT_EQ(cost, 5.0);
}

TEST(RansacSolver, WeightsScaleTheCostNotTheCount) {
  ScriptedProblem problem;
  problem.centres = {0.0};
  RansacOptions options = Options();
  const std::vector<double> data = {0.5, 3.0, 0.0};
  const double weights[3] = {2.0, 0.5, 7.0};
  struct Case {
    bool use_msac;
    double want_cost;
  } cases[] = {{true, 2.0 * 0.25 + 0.5 * 1.0}, {false, 0.5}};
  for (const Case& c : cases) {
    options.use_msac = c.use_msac;
    RansacSolver<ScriptedProblem> solver(options, &problem);
    double cost;
    int inliers;
    solver.ComputeModelCost(data, weights, 0, 0.0, &cost, &inliers);
    EXPECT_DOUBLE_EQ(cost, c.want_cost);
    EXPECT_EQ(inliers, 2);
  }
}

}  // namespace
}  // namespace sfm
}  // namespace vision
