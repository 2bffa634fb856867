// How Graphite's link paces its connection to the server: how much it
// writes at once, how long it waits for the server, and how soon it tries
// again. A value that the link keeps as its own; its owner, the service,
// sets it and adds what is its own.
#ifndef VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_LINK_SETTINGS_HPP
#define VEXMOOR_MONITOR_GRAPHITE_GRAPHITE_LINK_SETTINGS_HPP

#include <chrono>
#include <cstddef>
#include <functional>

namespace vexmoor {
namespace monitor {
namespace graphite {

// The most taken from the queue for one write. Large enough that a write
// carries thousands of lines; small enough that the lines handed to the
// socket, which the queue's bound no longer covers, stay few.
constexpr std::size_t kMaxWriteBytes = 1024 * 1024;

// How long a connection may take from the name look-up until it is made,
// how long a write may go without the server taking a byte, and how long a
// drained connection waits for the server to close its end. A server that
// does not answer, or accepts and never reads, would otherwise hold the
// connection for the operating system's own time-outs, or for ever.
constexpr std::chrono::milliseconds kSendDeadline = std::chrono::seconds(10);

// After a failed or broken connection, the wait before the next attempt:
// doubled at each failure up to the last, and back to the first once a write
// has gone through.
constexpr std::chrono::milliseconds kFirstReconnectDelay = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kLastReconnectDelay = std::chrono::seconds(60);

struct LinkSettings
{
   std::chrono::milliseconds sendDeadline = kSendDeadline;
   std::chrono::milliseconds firstReconnectDelay = kFirstReconnectDelay;
   // Called when a connection is made, before anything is written on it.
   // Empty in the service; tests use it to make that step fail.
   std::function<void()> onConnected;
};

} // namespace graphite
} // namespace monitor
} // namespace vexmoor

#endif
