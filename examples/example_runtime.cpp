// A first look at the asynchronous runtime that every check and stream of the library runs on:
// a generator of text chunks, a stage that passes them on, and a task that collects them.

#include <iostream>
#include <string>

#include "platform/coro/coro.hpp"

namespace {

coro::AsyncGenerator<std::string> chunks(std::string text, std::size_t size) {
    for (std::size_t at = 0; at < text.size(); at += size) {
        co_yield text.substr(at, size);
    }
}

coro::AsyncGenerator<std::string> bracket(coro::AsyncGenerator<std::string> source) {
    while (auto chunk = co_await source.next()) {
        co_yield "[" + *chunk + "]";
    }
}

coro::Task<int> print_all(coro::AsyncGenerator<std::string> stream) {
    int count = 0;
    while (auto chunk = co_await stream.next()) {
        std::cout << *chunk;
        ++count;
    }
    std::cout << '\n';
    co_return count;
}

}  // namespace

int main(int argc, char** argv) {
    std::string text = argc > 1 ? argv[1] : "The quick brown fox jumps over the lazy dog.";
    int count = coro::sync_wait(print_all(bracket(chunks(text, 8))));
    std::cout << count << " chunks\n";
    return 0;
}
