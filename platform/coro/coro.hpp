#pragma once

// The asynchronous runtime: tasks, generators, sync_wait, spawn, a queue and task-local
// context. It has no threads, timers or event loop of its own: a coroutine resumes on whichever
// thread completes what it awaited.

#include "platform/coro/context.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/queue.hpp"
#include "platform/coro/spawn.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/coro/task.hpp"
