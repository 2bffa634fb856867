#include "LocalStreamConnection.hpp"

#include <unistd.h>

namespace vexmoor {
namespace core {
namespace http {

namespace {

std::uint8_t bitOf(LocalStreamConnection::WaitType wait)
{
   return static_cast<std::uint8_t>(
       wait == LocalStreamConnection::Watch::wait_read ? Awaited::Read : Awaited::Write);
}

} // anonymous namespace

void LocalStreamConnection::accepted(int descriptor)
{
   fd = descriptor;
   phase_ = ConnectionPhase::Silent;
}

void LocalStreamConnection::heard()
{
   if (phase_ == ConnectionPhase::Silent)
      phase_ = ConnectionPhase::Head;
}

void LocalStreamConnection::bodyFollows()
{
   phase_ = ConnectionPhase::Body;
}

void LocalStreamConnection::handled()
{
   phase_ = ConnectionPhase::Handling;
}

void LocalStreamConnection::replying(bool close)
{
   phase_ = close ? ConnectionPhase::Writing : ConnectionPhase::WritingKept;
}

bool LocalStreamConnection::answered()
{
   if (phase_ != ConnectionPhase::WritingKept || holds == 0)
      return false;
   phase_ = ConnectionPhase::Answered;
   return true;
}

bool LocalStreamConnection::close() noexcept
{
   phase_ = ConnectionPhase::Closed;
   if (fd < 0)
      return false;
   if (watch)
      watch.reset();
   else
      ::close(fd);
   fd = -1;
   return true;
}

void LocalStreamConnection::freed() noexcept
{
   request.reset();
   request.setRemoteUid(-1);
   response.reset();
   parser.reset();
   pRoute = nullptr;
   head.clear();
   written = 0;
   phase_ = ConnectionPhase::Free;
}

bool LocalStreamConnection::awaits(WaitType wait) const
{
   return (static_cast<std::uint8_t>(awaited_) & bitOf(wait)) != 0;
}

void LocalStreamConnection::awaitBegins(WaitType wait)
{
   awaited_ = static_cast<Awaited>(static_cast<std::uint8_t>(awaited_) | bitOf(wait));
}

void LocalStreamConnection::awaitEnds(WaitType wait)
{
   awaited_ = static_cast<Awaited>(static_cast<std::uint8_t>(awaited_) & ~bitOf(wait));
}

} // namespace http
} // namespace core
} // namespace vexmoor
