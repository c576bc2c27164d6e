/*
 * Assembles the application context from fixed values and refuses it when the window's sizes
 * contradict each other. build() does the work on whatever thread calls it. build_on_large_stack()
 * runs it on a joined thread and turns the outcome into a ContextError, so its caller still sees a
 * plain blocking call.
 */
#include "shell/context.hpp"

#include "shell/updater.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

namespace clipwren::shell::context {

// Scripts, fonts and connections have no entry of their own, so they fall back to default-src
// 'self'.
std::string content_security_policy() {
    return "default-src 'self'; img-src 'self' " + std::string(kAssetScheme) +
           ": data:; style-src 'self' 'unsafe-inline'";
}

std::string start_url(const WindowConfig& window) {
    return std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + window.start_page;
}

Result<AppContext, std::string> build() {
    AppContext c;
    c.product_name = "Clipwren";
    c.version = CLIPWREN_VERSION;
    c.window = WindowConfig{"main", "Clipwren", "index.html", 1280, 860, 1024, 700};
    c.csp = content_security_policy();
    c.asset_scope = "projects/**";
    c.update_endpoint = std::string(updater::kEndpoint);
    c.embedded = &find_embedded;
    // Equal sizes pass. The values above do too: 1024 against 1280 and 700 against 860.
    if (c.window.min_width > c.window.width || c.window.min_height > c.window.height) {
        return err(std::string("the window's minimum size is larger than its size"));
    }
    return c;
}

namespace {

struct Job {
    std::optional<Result<AppContext, std::string>> result;
};

void* build_thread(void* arg) {
    auto* job = static_cast<Job*>(arg);
    job->result.emplace(build());
    return nullptr;
}

}  // namespace

Result<AppContext, ContextError> build_on_large_stack() {
    constexpr std::size_t kStack = 8u * 1024u * 1024u;
    const ContextError no_thread{ContextError::Kind::no_thread, "unable to create thread with 8MiB stack"};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return err(no_thread);
    Job job;
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, kStack);
    // A failed stack size skips the creation and leaves rc set, so one test below covers both
    // failures.
    if (rc == 0) rc = pthread_create(&thread, &attr, &build_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return err(no_thread);
    // job lives on this stack frame and the thread writes to it, so it may be read, or go out of
    // scope, only after the join.
    pthread_join(thread, nullptr);
    if (!job.result || !job.result->ok()) {
        std::string text = job.result ? job.result->error() : std::string("no result");
        return err(ContextError{ContextError::Kind::failed, std::move(text)});
    }
    return std::move(*job.result).value();
}

}  // namespace clipwren::shell::context
