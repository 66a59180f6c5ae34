#pragma once

#include <functional>
#include <memory>
#include <string>

namespace korvane::util {

// The server's end of an answer that stays open and carries events as they come (text/event-stream).
// Safe to use from any thread: what is sent goes out in the order sent, through the connection's own
// thread; once the stream is closed, by either end, sending does nothing.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Queues bytes of the stream (whole events). A client that does not read falls behind until the
  // server closes its stream.
  virtual void Send(std::string bytes) = 0;
  // Ends the answer and closes the connection.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
};

// What a route sets on its answer to keep it open as a stream: the status, headers and body are sent as
// the stream's head and first bytes, then `opened` is called, on the connection's thread, with the
// stream. The connection holds no request worker and no database connection from then on, and reads
// nothing more of the client but its closing.
struct EventStreamStart {
  std::function<void(std::shared_ptr<EventStream>)> opened;
};

}  // namespace korvane::util
