/*
 * Tests the coroutine library. `Task` is lazy and move-only and passes values and exceptions
 * through `co_await`. `sync_wait` blocks until a task ends, even when another thread resumes it.
 * `AsyncGenerator` stages chain into pipelines, and closing the outer stage, by `aclose` or by
 * destruction, closes every stage once. `spawn` starts a task at once and hands back an awaitable
 * handle, and `AsyncQueue::push` resumes a waiting `pop` on the pushing thread. `ContextVar`
 * values follow each line of work across suspensions and threads.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coro/coro.hpp"

namespace {

// Counts constructions and destructions of objects held by coroutine frames.
struct Probe {
    // Only destruction is counted: each `Probe` adds one to the shared counter when it dies.
    // Copying is deleted, so the object stays where it was built.
    explicit Probe(int* destroyed) : destroyed_(destroyed) {}
    Probe(const Probe&) = delete;
    ~Probe() { ++*destroyed_; }
    int* destroyed_;
};

coro::Task<int> answer() {
    co_return 42;
}

// `add_one(3)` yields 1 + 1 + 1 + 42 = 45.
coro::Task<int> add_one(int depth) {
    if (depth == 0) {
        co_return co_await answer();
    }
    co_return 1 + co_await add_one(depth - 1);
}

// The throw comes before any suspension; the task keeps the exception and the awaiter or
// `sync_wait` rethrows it.
coro::Task<int> fail(std::string message) {
    throw std::runtime_error(message);
    co_return 0;
}

coro::Task<std::string> catch_inner() {
    try {
        co_await fail("inner");
    } catch (const std::runtime_error& error) {
        co_return std::string("caught ") + error.what();
    }
    co_return "not caught";
}

TEST(Task, ValuesAndExceptionsPassThroughNestedAwaits) {
    EXPECT_EQ(coro::sync_wait(add_one(3)), 45);
    EXPECT_EQ(coro::sync_wait(catch_inner()), "caught inner");
    EXPECT_THROW(coro::sync_wait(fail("outer")), std::runtime_error);
}

// The body runs only when the task is awaited, and a moved-from task reports `valid()` as false.
TEST(Task, IsLazyAndMoveOnly) {
    bool started = false;
    auto make = [&]() -> coro::Task<void> {
        started = true;
        co_return;
    };
    coro::Task<void> task = make();
    EXPECT_FALSE(started);
    coro::Task<void> moved = std::move(task);
    EXPECT_FALSE(task.valid());
    coro::sync_wait(std::move(moved));
    EXPECT_TRUE(started);
    static_assert(!std::is_copy_constructible_v<coro::Task<int>>);
}

// Dropping a task that never ran still destroys its frame, and with it the parameter copy holding
// the `Probe`.
TEST(Task, UnstartedTaskReleasesItsFrame) {
    int destroyed = 0;
    auto make = [](std::unique_ptr<Probe> probe) -> coro::Task<void> {
        (void)probe;
        co_return;
    };
    { auto task = make(std::make_unique<Probe>(&destroyed)); }
    EXPECT_EQ(destroyed, 1);
}

TEST(Task, MoveOnlyResult) {
    auto make = []() -> coro::Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); };
    EXPECT_EQ(*coro::sync_wait(make()), 7);
}

// A long chain of synchronously completing awaits must not grow the stack.
coro::Task<long> sum_loop(long count) {
    long total = 0;
    for (long i = 0; i < count; ++i) {
        total += co_await answer();
    }
    co_return total;
}

// One million awaits of 42 give 42,000,000.
TEST(Task, LongAwaitLoopRunsInConstantStack) {
    EXPECT_EQ(coro::sync_wait(sum_loop(1'000'000)), 42'000'000);
}

coro::AsyncGenerator<long> count_to(long n, int* closed) {
    // The `Probe` lives in the generator frame, so the counter goes up when this stage finishes or
    // is closed.
    Probe probe(closed);
    for (long i = 0; i < n; ++i) {
        co_yield i;
    }
}

coro::AsyncGenerator<long> add_ten(coro::AsyncGenerator<long> source, int* closed) {
    Probe probe(closed);
    // `next()` gives an empty optional when the source ends, which ends this stage too.
    while (auto item = co_await source.next()) {
        co_yield *item + 10;
    }
}

coro::Task<long> sum_all(coro::AsyncGenerator<long> source) {
    long total = 0;
    while (auto item = co_await source.next()) {
        total += *item;
    }
    co_return total;
}

TEST(AsyncGenerator, ThreeStageChainOverAMillionItems) {
    int closed = 0;
    constexpr long n = 1'000'000;
    auto chain = add_ten(add_ten(count_to(n, &closed), &closed), &closed);
    // Items 0..n-1 sum to n(n-1)/2, and two stages each add 10 per item, 20n in all; every stage
    // closes once, 3.
    EXPECT_EQ(coro::sync_wait(sum_all(std::move(chain))), n * (n - 1) / 2 + 20 * n);
    EXPECT_EQ(closed, 3);
}

TEST(AsyncGenerator, IsLazy) {
    int closed = 0;
    bool started = false;
    auto make = [](bool* flag, int* closed_count) -> coro::AsyncGenerator<int> {
        Probe probe(closed_count);
        *flag = true;
        co_yield 1;
    };
    { auto gen = make(&started, &closed); }
    EXPECT_FALSE(started);
    EXPECT_EQ(closed, 0);  // the body never ran, so nothing was built
}

// Takes the generator by reference, so the caller keeps it and can read more or close it later; it
// stops early if the generator ends.
coro::Task<std::vector<long>> take(coro::AsyncGenerator<long>& gen, int count) {
    std::vector<long> items;
    for (int i = 0; i < count; ++i) {
        auto item = co_await gen.next();
        if (!item) {
            break;
        }
        items.push_back(*item);
    }
    co_return items;
}

TEST(AsyncGenerator, EarlyCloseClosesEveryUpstreamOnce) {
    for (bool by_aclose : {true, false}) {
        int closed = 0;
        {
            // `count_to` yields 0 and 1, and two stages add 20, giving 20 and 21; the stages are
            // still suspended at `co_yield`, so none has closed yet. After `aclose` every stage is
            // closed, and a later `next()` yields nothing.
            auto chain = add_ten(add_ten(count_to(100, &closed), &closed), &closed);
            EXPECT_EQ(coro::sync_wait(take(chain, 2)), (std::vector<long>{20, 21}));
            EXPECT_EQ(closed, 0);
            if (by_aclose) {
                coro::sync_wait(chain.aclose());
                EXPECT_EQ(closed, 3);
                EXPECT_FALSE(chain.active());
                EXPECT_TRUE(coro::sync_wait(take(chain, 1)).empty());
                coro::sync_wait(chain.aclose());  // closing twice does nothing
            }
        }
        EXPECT_EQ(closed, 3) << (by_aclose ? "aclose" : "destructor");
    }
}

coro::AsyncGenerator<long> failing_after(long n) {
    for (long i = 0; i < n; ++i) {
        co_yield i;
    }
    // Thrown after 0 and 1 have been yielded.
    throw std::invalid_argument("source failed");
}

TEST(AsyncGenerator, InnerExceptionReachesOuterConsumerThenFinishes) {
    int closed = 0;
    auto chain = add_ten(failing_after(2), &closed);
    std::vector<long> seen;
    auto consume = [](coro::AsyncGenerator<long>& gen, std::vector<long>& out) -> coro::Task<void> {
        while (auto item = co_await gen.next()) {
            out.push_back(*item);
        }
    };
    // The error passes out through `add_ten`'s `co_await` to the consumer after 10 and 11 were
    // seen. `add_ten` unwinds, so its `Probe` counts once, and afterwards the chain is finished.
    EXPECT_THROW(coro::sync_wait(consume(chain, seen)), std::invalid_argument);
    EXPECT_EQ(seen, (std::vector<long>{10, 11}));
    EXPECT_EQ(closed, 1);  // the failing body unwound and released what it held
    EXPECT_TRUE(coro::sync_wait(take(chain, 1)).empty());
}

// Each `co_await answer()` completes at once; -1 is the end marker, which is never pushed when the
// producer fails.
coro::Task<void> produce(std::shared_ptr<coro::AsyncQueue<int>> queue, int count,
                         bool fail_at_end) {
    for (int i = 0; i < count; ++i) {
        queue->push(i);
        co_await answer();
    }
    if (fail_at_end) {
        throw std::runtime_error("producer failed");
    }
    queue->push(-1);
}

coro::Task<std::vector<int>> consume_until_sentinel(std::shared_ptr<coro::AsyncQueue<int>> queue) {
    std::vector<int> items;
    for (int item = co_await queue->pop(); item != -1; item = co_await queue->pop()) {
        items.push_back(item);
    }
    co_return items;
}

TEST(Spawn, ProducerFeedsQueueToConsumer) {
    auto run = []() -> coro::Task<std::vector<int>> {
        auto queue = std::make_shared<coro::AsyncQueue<int>>();
        // `spawn` starts the producer at once, and the consumer then pops what it pushed.
        auto producer = coro::spawn(produce(queue, 5, false));
        auto items = co_await consume_until_sentinel(queue);
        co_await producer;
        co_return items;
    };
    EXPECT_EQ(coro::sync_wait(run()), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Spawn, FailingProducerIsReportedThroughItsHandle) {
    auto run = []() -> coro::Task<std::vector<int>> {
        auto queue = std::make_shared<coro::AsyncQueue<int>>();
        auto producer = coro::spawn(produce(queue, 3, true));
        std::vector<int> items;
        // `size()` is read without suspending, so this collects only items already in the queue
        // when the loop starts; the producer's error waits in the handle.
        while (queue->size() > 0) {
            items.push_back(co_await queue->pop());
        }
        co_await producer;  // rethrows
        co_return items;
    };
    EXPECT_THROW(coro::sync_wait(run()), std::runtime_error);
}

// Dropping the handle neither cancels nor destroys the task, which stays suspended on `pop`. The
// `push` resumes it inline, its exception is dropped, and its frame is freed, which destroys the
// `Probe`.
TEST(Spawn, DroppedHandleLetsTaskFinishAndDiscardsItsOutcome) {
    auto queue = std::make_shared<coro::AsyncQueue<int>>();
    int destroyed = 0;
    auto waits_then_fails = [](std::shared_ptr<coro::AsyncQueue<int>> q,
                               std::unique_ptr<Probe> probe) -> coro::Task<void> {
        (void)probe;
        co_await q->pop();
        throw std::runtime_error("discarded");
    };
    { auto handle = coro::spawn(waits_then_fails(queue, std::make_unique<Probe>(&destroyed))); }
    EXPECT_EQ(destroyed, 0);  // still suspended on the queue
    queue->push(1);           // resumes it: it fails, and nothing terminates the process
    EXPECT_EQ(destroyed, 1);
}

// `sync_wait` blocks this thread while the task is resumed on the pusher thread; 21 * 2 = 42.
TEST(SyncWait, TaskResumedFromAnotherThread) {
    auto queue = std::make_shared<coro::AsyncQueue<int>>();
    auto wait_for_item = [](std::shared_ptr<coro::AsyncQueue<int>> q) -> coro::Task<int> {
        co_return co_await q->pop() * 2;
    };
    std::thread pusher([queue] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue->push(21);
    });
    EXPECT_EQ(coro::sync_wait(wait_for_item(queue)), 42);
    pusher.join();
}

// --- Task-local context --------------------------------------------------------------------------

constinit const coro::ContextVar<std::string> kLabel{"label"};

// Returns "<unset>" when the variable holds no value in the current context.
std::string label() {
    return kLabel.get().value_or("<unset>");
}

coro::Task<void> set_label(std::string value) {
    kLabel.set(std::move(value));
    co_return;
}

coro::Task<std::string> read_label() {
    co_return label();
}

// `in_context_copy` runs a task in a copy of the current values. Wrapping `run` this way keeps the
// thread's own context unset.
TEST(Context, AwaitedCodeSharesItsContextWhileACopyKeepsItsOwn) {
    auto run = []() -> coro::Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        co_await set_label("outer");  // set inside an awaited task: the awaiter sees it
        seen.push_back(label());
        auto reads_in_copy = coro::in_context_copy(read_label());
        seen.push_back(co_await std::move(reads_in_copy));  // a copy starts from the values
        auto sets_in_copy = coro::in_context_copy(set_label("inner"));
        co_await std::move(sets_in_copy);
        seen.push_back(label());  // ... and keeps what it sets to itself
        co_return seen;
    };
    EXPECT_EQ(coro::sync_wait(coro::in_context_copy(run())),
              (std::vector<std::string>{"outer", "outer", "outer"}));
    EXPECT_EQ(label(), "<unset>");  // the thread's own context was never touched
}

// The spawned child first sees "parent", then sets its own value, and the parent still reads
// "parent" afterwards.
TEST(Context, SpawnedTaskStartsFromACopyOfTheSpawnersValues) {
    auto child = []() -> coro::Task<std::string> {
        std::string first = label();
        kLabel.set("child");
        co_return first + "," + label();
    };
    auto run = [&]() -> coro::Task<std::string> {
        kLabel.set("parent");
        auto handle = coro::spawn(child());
        std::string seen = co_await handle;
        co_return seen + "," + label();
    };
    EXPECT_EQ(coro::sync_wait(coro::in_context_copy(run())), "parent,child,parent");
}

// Each spawned task keeps its own value. `b`'s push resumes `a` in the middle of `b`, yet `a`
// reads "a" and `b` still reads "b" afterwards. Once the spawns return, the thread's own value is
// unset again.
TEST(Context, InterleavedLinesOfWorkOnOneThreadKeepTheirValues) {
    auto queue_a = std::make_shared<coro::AsyncQueue<int>>();
    auto queue_b = std::make_shared<coro::AsyncQueue<int>>();
    std::vector<std::string> seen;
    auto a = [&]() -> coro::Task<void> {
        kLabel.set("a");
        co_await queue_a->pop();
        seen.push_back("a:" + label());
    };
    auto b = [&]() -> coro::Task<void> {
        kLabel.set("b");
        queue_a->push(1);  // resumes a on this thread, in the middle of b
        seen.push_back("b:" + label());
        co_await queue_b->pop();
        seen.push_back("b:" + label());
    };
    auto handle_a = coro::spawn(a());
    auto handle_b = coro::spawn(b());
    queue_b->push(1);
    EXPECT_EQ(seen, (std::vector<std::string>{"a:a", "b:b", "b:b"}));
    EXPECT_EQ(label(), "<unset>");
}

// `a` suspends on thread `first` and is resumed by the main thread inside `b`, yet still reads
// "a". The flag and the sleep give `a` time to reach `pop` before the push.
TEST(Context, ALineOfWorkResumedOnAnotherThreadKeepsItsValues) {
    auto queue = std::make_shared<coro::AsyncQueue<int>>();
    std::atomic<bool> waiting{false};
    auto a = [&]() -> coro::Task<std::string> {
        kLabel.set("a");
        waiting = true;
        co_await queue->pop();  // resumed by the other thread, inside b
        co_return label();
    };
    auto b = [&]() -> coro::Task<std::string> {
        kLabel.set("b");
        while (!waiting) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue->push(1);
        co_return label();
    };
    std::string seen_by_a;
    std::thread first([&] { seen_by_a = coro::sync_wait(coro::in_context_copy(a())); });
    EXPECT_EQ(coro::sync_wait(coro::in_context_copy(b())), "b");
    first.join();
    EXPECT_EQ(seen_by_a, "a");
}

}  // namespace
