// A host program built against the installed package: checks that the library serves its data
// folder from the install prefix given as the first argument, and builds both safety builders
// from the installed default item files.
#include <filesystem>
#include <iostream>

#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/detail/package_path.hpp"
#include "platform/coro/coro.hpp"

namespace {
coro::Task<int> ready() {
    co_return 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || coro::sync_wait(ready()) != 1) {
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path expected =
        fs::weakly_canonical(fs::path(argv[1]) / "share/kavo_guardrail/kavo_guardrail");
    const fs::path actual = fs::weakly_canonical(kavo_guardrail::detail::package_dir());
    std::cout << "package folder: " << actual << '\n';
    if (actual != expected || !fs::is_directory(actual / "config")) {
        std::cerr << "expected the package folder " << expected << '\n';
        return 1;
    }
    namespace safety = kavo_guardrail::config::safety;
    const safety::ContentSafetyConfigBuilder content;
    const safety::TopicSafetyConfigBuilder topic;
    if (!content.get_string().starts_with("<BEGIN SAFETY CODE>") ||
        !topic.get_string().starts_with("<BEGIN DENYLIST TOPIC>") ||
        fs::exists(actual / "config" / "safety" / "content.cpp")) {
        std::cerr << "the safety builders did not find their installed default items\n";
        return 1;
    }
    return 0;
}
