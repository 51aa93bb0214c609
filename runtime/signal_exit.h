// Ending the agent on SIGTERM and SIGINT (systemd stop or restart, Ctrl-C):
// the signals are taken by one thread of our own through sigwait, so the
// work they start runs as ordinary code, never inside a signal handler.
#pragma once

// Blocks SIGTERM and SIGINT in the calling thread. Every thread created
// afterwards inherits the mask, so the signals reach only the signal thread.
// 0, or -1 when the mask cannot be set. Main thread, before any other
// thread exists.
int signal_exit_block();

// Starts the thread "signal_exit", which waits for SIGTERM or SIGINT and
// calls `on_signal` with the signal's number on itself; `on_signal` is
// expected to end the process (if it returns, the thread waits again). 0, or
// -1 when the thread cannot be started. Main thread, once, after
// signal_exit_block.
int signal_exit_start(void (*on_signal)(int signo));
