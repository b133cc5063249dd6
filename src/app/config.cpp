/*
 * Builds the compiled-in context on a thread of its own and ends the process when that fails.
 * app_context starts the chain on its first call and keeps the result; the outcome travels back in
 * a ContextThread on the waiting caller's stack.
 */
#include "app/config.h"

#include <pthread.h>

#include <cstdlib>

#include "core/files.h"
#include "core/log.h"

namespace ondrel::app {

namespace {

struct ContextThread {
  const ContextBuilder* builder;
  std::expected<AppContext, std::string> result = std::unexpected(std::string("not run"));
};

void* run_context_thread(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  pthread_setname_np(pthread_self(), "ondrel-context");
  // An exception that left a thread's start function would terminate the process, so it becomes
  // error text here.
  try {
    job->result = (*job->builder)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, std::string> run_inner() {
  const WindowIcon icon = embedded_window_icon();
  if (icon.width != 32 || icon.height != 32 || icon.rgba.size() != 32u * 32u * 4u)
    return std::unexpected(std::string("the window icon is not 32 x 32 RGBA"));
  return AppContext{.window_icon = icon, .assets = embedded_files()};
}

std::expected<AppContext, std::string> build_context_on_thread(const ContextBuilder& builder) {
  ContextThread job{&builder};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread{};
  // pthread calls return their error code, so `rc` carries the first failure to the message below.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot create a thread with an 8 MiB stack: " + core::os_error_text(rc));
  // The join must come before `job` is read or goes out of scope, as the thread writes to it.
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected("creating the compiled-in context failed: " + job.result.error());
  return std::move(job.result);
}

AppContext load_context_or_exit(const ContextBuilder& builder) {
  auto context = build_context_on_thread(builder);
  if (!context) {
    core::write_notice(context.error(), core::LogLevel::Error);
    std::exit(kStartupFailureExitStatus);
  }
  return std::move(*context);
}

const AppContext& app_context() {
  // Concurrent first callers wait for the one build, so the builder must not call app_context
  // itself.
  static const AppContext context = load_context_or_exit();
  return context;
}

}  // namespace ondrel::app
