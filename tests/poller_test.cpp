// The reader threads: callbacks on readiness, holds kept until a
// registration ends, and registration errors as values.
#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include "net/clock.hpp"
#include "net/poller.hpp"
#include "net/wakeup.hpp"
#include "support.hpp"

namespace ferngate::net {
namespace {

using test::eventually;

// Counts wake-ups of an eventfd, reading it empty each time; ends its
// registration after `lastCall` calls.
class Counter : public Pollable {
 public:
  explicit Counter(int lastCall)
      : event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), last(lastCall) {}
  bool onReadable() override {
    uint64_t v = 0;
    (void)!::read(event.get(), &v, sizeof v);
    return ++calls < last;
  }
  void poke() const {
    const uint64_t one = 1;
    (void)!::write(event.get(), &one, sizeof one);
  }
  UniqueFd event;
  const int last;
  std::atomic<int> calls{0};
};

TEST(PollerTest, ReadersCallBackAndDropTheirHoldWhenARegistrationEnds) {
  auto poller = Poller::start(2);
  ASSERT_TRUE(poller) << poller.error().text;
  auto counter = std::make_shared<Counter>(2);
  std::weak_ptr<Counter> watch = counter;
  ASSERT_TRUE((*poller)->add(counter->event.get(), counter));
  Counter* raw = counter.get();
  counter.reset();  // the registration alone keeps it now
  raw->poke();
  ASSERT_TRUE(eventually([&] { return raw->calls.load() == 1; }));
  EXPECT_FALSE(watch.expired());
  raw->poke();
  EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "the reader kept its hold";
}

TEST(PollerTest, FailedRegistrationIsAnErrorAndHoldsNothing) {
  auto poller = Poller::start(1);
  ASSERT_TRUE(poller);
  auto counter = std::make_shared<Counter>(1);
  auto added = (*poller)->add(-1, counter);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text, "epoll_ctl: bad file descriptor");
  EXPECT_EQ(counter.use_count(), 1);
}

TEST(PollerTest, StoppingDropsTheHoldsOfLiveRegistrations) {
  std::weak_ptr<Counter> watch;
  {
    auto poller = Poller::start(1);
    ASSERT_TRUE(poller);
    auto counter = std::make_shared<Counter>(1000);
    watch = counter;
    const int fd = counter->event.get();
    ASSERT_TRUE((*poller)->add(fd, std::move(counter)));
  }
  EXPECT_TRUE(watch.expired());
}

TEST(WakeupTest, WaitEndsOnNotifyOrDeadline) {
  auto wake = Wakeup::make();
  ASSERT_TRUE(wake);
  const int64_t now = net::monotonicNow();
  EXPECT_FALSE(wake->waitUntil(now + 1'000'000));  // 1 ms, nobody notifies
  std::jthread notifier([&] { wake->notify(); });
  EXPECT_TRUE(wake->waitUntil(now + 60'000'000'000));
  EXPECT_TRUE(wake->waitUntil(0)) << "a notified wake-up stays set";
}

}  // namespace
}  // namespace ferngate::net
