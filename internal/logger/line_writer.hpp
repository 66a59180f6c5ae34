#pragma once

#include <string>

namespace korvane::logger {

// Lines for a pipe or a socket. There a write longer than PIPE_BUF may be split and interleaved with
// another, and a reader that falls behind blocks the writer; so the caller only queues its line and
// one thread of the logger's own writes the lines in order.
void QueueLine(int fd, std::string line);

// From now on the lines this thread logs are kept and written together, with one write, by
// FlushGathered: for an event loop, whose handlers of one wake-up may each log a line. `schedule(arg)`
// is called when a line is kept while none were waiting; it arranges for FlushGathered to run on this
// thread soon (after the handlers ready now). Lines past 64 KiB are written at once.
void GatherLines(void (*schedule)(void*), void* arg);
// Writes the lines this thread has kept (nothing if it gathers none).
void FlushGathered();

// Waits until every queued line is written. Called before the process exits.
void Flush();

}  // namespace korvane::logger
