// The reader threads: callbacks on readiness, holds kept until a
// registration ends, and registration errors as values.
#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include <thread>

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
  bool onReadable(size_t) override {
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
  ASSERT_TRUE(poller) << poller.error().text();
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

// A registration that ends keeps its object alive until the reader's batch
// of events is done: a later event of the same batch may name an object at
// the same address. Here A ends and B, in the same batch, finds A alive.
TEST(PollerTest, AnEndedRegistrationLivesUntilItsBatchIsDone) {
  auto poller = Poller::start(1);
  ASSERT_TRUE(poller);
  // Holds the reader inside a callback while A and B become readable, so
  // the reader's next wait returns both in one batch, A first.
  class Gate : public Counter {
   public:
    Gate() : Counter(1000) {}
    bool onReadable(size_t reader) override {
      entered = true;
      while (!open.load()) std::this_thread::yield();
      return Counter::onReadable(reader);
    }
    std::atomic<bool> entered{false}, open{false};
  };
  class Witness : public Counter {
   public:
    Witness() : Counter(1000) {}
    bool onReadable(size_t reader) override {
      otherAlive = !other.expired();
      seen = true;
      return Counter::onReadable(reader);
    }
    std::weak_ptr<Counter> other;
    std::atomic<bool> otherAlive{false}, seen{false};
  };
  auto gate = std::make_shared<Gate>();
  auto a = std::make_shared<Counter>(1);  // ends at its first call
  auto b = std::make_shared<Witness>();
  b->other = a;
  ASSERT_TRUE((*poller)->add(gate->event.get(), gate));
  ASSERT_TRUE((*poller)->add(a->event.get(), a));
  ASSERT_TRUE((*poller)->add(b->event.get(), b));
  gate->poke();
  ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));
  Counter* rawA = a.get();
  a.reset();  // the registration alone keeps A now
  rawA->poke();
  b->poke();
  gate->open = true;
  ASSERT_TRUE(eventually([&] { return b->seen.load(); }));
  EXPECT_TRUE(b->otherAlive) << "A was freed inside the batch that ended it";
}

TEST(PollerTest, FailedRegistrationIsAnErrorAndHoldsNothing) {
  auto poller = Poller::start(1);
  ASSERT_TRUE(poller);
  auto counter = std::make_shared<Counter>(1);
  auto added = (*poller)->add(-1, counter);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "epoll_ctl: bad file descriptor");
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
