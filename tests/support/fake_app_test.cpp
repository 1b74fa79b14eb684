#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_app.hpp"

namespace heron {
namespace {

using test::FakeApp;

// The fake shell other tests rely on: jobs run once each, in order, on its own thread; refused
// hand-overs say so and drop the job.
TEST(FakeAppSeam, RunsJobsInOrderOnItsMainThreadAndCanRefuse) {
  FakeApp app;
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(app.run_on_main_thread([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  ASSERT_TRUE(app.wait_for_jobs(5));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : threads) EXPECT_EQ(id, app.main_thread_id());

  app.refuse_jobs(true);
  bool ran = false;
  auto refused = app.run_on_main_thread([&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  app.exit(0);
  EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
  EXPECT_EQ(app.jobs_run(), 5u);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace heron
