// Costs of the asynchronous runtime: awaiting a ready task, and pulling items through a chain
// of three generators (reported per item per stage).

#include <benchmark/benchmark.h>

#include "platform/coro/coro.hpp"

namespace {

coro::Task<int> ready_value(int value) {
    co_return value;
}

coro::Task<long> await_ready_tasks(long count) {
    long total = 0;
    for (long i = 0; i < count; ++i) {
        total += co_await ready_value(static_cast<int>(i));
    }
    co_return total;
}

void BM_AwaitReadyTask(benchmark::State& state) {
    const long count = state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(coro::sync_wait(await_ready_tasks(count)));
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AwaitReadyTask)->Arg(100'000);

coro::AsyncGenerator<long> source(long count) {
    for (long i = 0; i < count; ++i) {
        co_yield i;
    }
}

coro::AsyncGenerator<long> pass(coro::AsyncGenerator<long> upstream) {
    while (auto item = co_await upstream.next()) {
        co_yield *item;
    }
}

coro::Task<long> drain(coro::AsyncGenerator<long> gen) {
    long total = 0;
    while (auto item = co_await gen.next()) {
        total += *item;
    }
    co_return total;
}

void BM_ThreeStageGeneratorChain(benchmark::State& state) {
    constexpr int kStages = 3;
    const long count = state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(coro::sync_wait(drain(pass(pass(source(count))))));
    }
    // Items counted once per stage they pass through, so the reported time is per item per stage.
    state.SetItemsProcessed(state.iterations() * count * kStages);
}
BENCHMARK(BM_ThreeStageGeneratorChain)->Arg(100'000);

}  // namespace
