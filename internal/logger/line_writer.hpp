#pragma once

#include <string>

namespace korvane::logger {

// Lines for a pipe or a socket. There a write longer than PIPE_BUF may be split and interleaved with
// another, and a reader that falls behind blocks the writer; so the caller only queues its line and
// one thread of the logger's own writes the lines in order.
void QueueLine(int fd, std::string line);

// Waits until every queued line is written. Called before the process exits.
void Flush();

}  // namespace korvane::logger
