// Cost of checking a stream through the manager, per chunk and stage: 10,000 chunks of 16 bytes
// through one strict engine that always answers safe, and through one incremental pass-through
// engine. A separate run of each reports the peak of heap memory in use during a stream, to show
// that a stream holds no more than its caps allow (the timing runs do not count allocations).

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "kavo_guardrail/guardrail_manager.hpp"
#include "kavo_guardrail/kavo_guardrail.hpp"
#include "platform/coro/sync_wait.hpp"

namespace {

// Heap accounting for this program, while g_counting is set: bytes in use and the peak since the
// last reset.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

void note_allocation(std::int64_t bytes) {
    const std::int64_t now = g_in_use.fetch_add(bytes) + bytes;
    std::int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// Blocks are counted by their usable size, so allocation and release count alike. Out of line:
// see "Warnings and compiler workarounds" in docs/architecture.md.
[[gnu::noinline]] void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    if (g_counting.load(std::memory_order_relaxed)) {
        note_allocation(static_cast<std::int64_t>(malloc_usable_size(block)));
    }
    return block;
}
[[gnu::noinline]] void operator delete(void* pointer) noexcept {
    if (pointer != nullptr && g_counting.load(std::memory_order_relaxed)) {
        g_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(pointer)));
    }
    std::free(pointer);
}
[[gnu::noinline]] void operator delete(void* pointer, std::size_t) noexcept {
    operator delete(pointer);
}

namespace {

using kavo_core::Kwargs;
using kavo_guardrail::GuardrailEngine;
using kavo_guardrail::GuardrailMode;
using kavo_guardrail::GuardrailResult;
using kavo_guardrail::engine::base_engine::BaseGuardrailEngineConfig;
using kavo_guardrail::engine::base_engine::StreamingGuardrailEngine;
using kavo_guardrail::guardrail_manager::GuardrailManager;
using kavo_guardrail::schema::GuardrailStreamChunk;

constexpr int kChunks = 10'000;
constexpr std::size_t kChunkBytes = 16;

class SafeEngine : public GuardrailEngine {
  public:
    BaseGuardrailEngineConfig& config() const override { return config_; }
    coro::Task<std::optional<GuardrailResult>> check_input(std::string, Kwargs) override {
        co_return GuardrailResult::safe();
    }

  private:
    mutable BaseGuardrailEngineConfig config_{{.guardrail_mode = GuardrailMode::BOTH}};
};

GuardrailStreamChunk safe_item(std::string chunk) {
    return GuardrailStreamChunk({.chunk = std::move(chunk), .is_safe = true, .reason = {}});
}

coro::AsyncGenerator<GuardrailStreamChunk> pass_through(coro::AsyncGenerator<std::string> in) {
    while (auto chunk = co_await in.next()) {
        co_yield safe_item(std::move(*chunk));
    }
}

class PassThroughEngine : public SafeEngine, public StreamingGuardrailEngine {
  public:
    coro::AsyncGenerator<GuardrailStreamChunk> check_input_stream(
        coro::AsyncGenerator<std::string> chunks, Kwargs) override {
        return pass_through(std::move(chunks));
    }
};

coro::AsyncGenerator<std::string> chunks(int count) {
    const std::string chunk(kChunkBytes, 'a');
    for (int i = 0; i < count; ++i) {
        co_yield chunk;
    }
}

coro::Task<int> drain(coro::AsyncGenerator<GuardrailStreamChunk> stream) {
    int items = 0;
    while (auto item = co_await stream.next()) {
        items += item->is_safe() ? 1 : 0;
    }
    co_return items;
}

template <class Engine>
void BM_Stream(benchmark::State& state) {
    auto manager = std::make_shared<GuardrailManager>(std::make_shared<Engine>());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            coro::sync_wait(drain(manager->check_input_stream(chunks(kChunks)))));
    }
    state.SetItemsProcessed(state.iterations() * kChunks);
}

template <class Engine>
void BM_StreamPeakHeap(benchmark::State& state) {
    auto manager = std::make_shared<GuardrailManager>(std::make_shared<Engine>());
    std::int64_t peak = 0;
    for (auto _ : state) {
        g_in_use.store(0);
        g_peak.store(0);
        g_counting.store(true);
        benchmark::DoNotOptimize(
            coro::sync_wait(drain(manager->check_input_stream(chunks(kChunks)))));
        g_counting.store(false);
        peak = std::max(peak, g_peak.load());
    }
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
    state.counters["bytes_per_chunk"] = static_cast<double>(peak) / kChunks;
}

BENCHMARK(BM_Stream<SafeEngine>)->Name("BM_StreamStrictStage")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stream<PassThroughEngine>)
    ->Name("BM_StreamIncrementalStage")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamPeakHeap<SafeEngine>)->Name("BM_StreamStrictStagePeakHeap")->Iterations(5);
BENCHMARK(BM_StreamPeakHeap<PassThroughEngine>)
    ->Name("BM_StreamIncrementalStagePeakHeap")
    ->Iterations(5);

}  // namespace
