// Entry points of runtime/ that only tests (and the fuzz targets and benchmarks)
// call: resets, drains, test settings and views of state. The agent itself
// never calls them; they live in the product sources only because they
// reach file-static state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>

struct thread_pool;

// mylog.h
// check_and_delete_log as seen at time `now`.
void check_and_delete_log_at(std::time_t now);
// Another repeat window until mylog_shutdown (0: every line is written).
void mylog_set_repeat_window_ms(std::int64_t ms);
// Tests: another limit until mylog_shutdown.
void mylog_set_cap_bytes(std::uint64_t bytes);
// Tests: the queue size (0: the default) from the next line on, and a hook
// the writer runs before each line it writes (a slow or stalled disk),
// until mylog_shutdown / until replaced.
void mylog_set_queue_lines(std::size_t lines);
void mylog_set_write_hook(std::function<void()> hook);

// service_notify.h
// Tests: forget what was read from the environment, so that it is read
// again at the next call.
void service_notify_reset();

// message_routes.h
// Tests: forgets every route.
void message_routes_clear();

// thread_pool.h
// Workers started so far (tests).
int thread_pool_worker_count(thread_pool* pool);

// unix_socket_server.h
// Tests: stops the server's loop thread, closes the socket and removes its
// file.
void ipc_stop_unix_server();
