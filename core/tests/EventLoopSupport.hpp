// Turning an event loop from a test: the loop runs its ready work until a
// condition holds, a bounded number of times, so that no wait judges how long
// something took. For tests whose service and peers share one loop, or whose
// peers run in forked children beside it.
#ifndef VEXMOOR_CORE_TESTS_EVENT_LOOP_SUPPORT_HPP
#define VEXMOOR_CORE_TESTS_EVENT_LOOP_SUPPORT_HPP

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "TestSupport.hpp"

namespace vexmoor {
namespace test {

constexpr std::chrono::milliseconds kLoopTurn(5);

// Runs at most one completion per step, waiting up to a millisecond for one,
// and looks at the condition after each; false when the bound is reached
// before done() holds. A loop that was stopped is restarted.
inline bool runLoopUntil(boost::asio::io_context& ioContext, const std::function<bool()>& done,
                         int maxSteps = kMaxPollIterations)
{
   // A loop without work waits out its step instead of returning at once.
   auto work = boost::asio::make_work_guard(ioContext);
   for (int step = 0; step < maxSteps; ++step)
   {
      if (done())
         return true;
      if (ioContext.stopped())
         ioContext.restart();
      ioContext.run_one_for(std::chrono::milliseconds(1));
   }
   return done();
}

// Lets the loop run for that many turns of kLoopTurn, whatever it does.
inline void runLoopTurns(boost::asio::io_context& ioContext, int turns)
{
   auto work = boost::asio::make_work_guard(ioContext);
   for (int turn = 0; turn < turns; ++turn)
   {
      if (ioContext.stopped())
         ioContext.restart();
      ioContext.run_for(kLoopTurn);
   }
}

// A peer forked to run beside the loop: forked while this is the only
// thread, with the loop run on it. A child keeps only the thread that forked,
// so a lock that another thread held just then (the sanitizers' allocator
// takes some on every allocation and release) would stay taken in the child
// for ever. Its exit status is peer's result (99 when it throws); -1 when
// the fork failed.
inline pid_t forkPeer(const std::function<int()>& peer)
{
   const pid_t child = ::fork();
   if (child == 0)
   {
      int status = 99;
      try
      {
         status = peer();
      }
      catch (...)
      {}
      ::_exit(status);
   }
   return child;
}

// Runs the loop on this thread until the forked peer ends (killed once the
// common bound is reached); its exit status, or -1.
inline int runLoopUntilPeerEnds(boost::asio::io_context& ioContext, pid_t child)
{
   if (child < 0)
      return -1;
   int status = -1;
   if (!runLoopUntil(ioContext, [&] { return ::waitpid(child, &status, WNOHANG) == child; }))
   {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs peer in a forked child while this thread runs the loop, until the
// child ends.
inline int runPeerBesideTheLoop(boost::asio::io_context& ioContext,
                                const std::function<int()>& peer)
{
   return runLoopUntilPeerEnds(ioContext, forkPeer(peer));
}

} // namespace test
} // namespace vexmoor

#endif
