#include "LocalStreamConnection.hpp"

#include <unistd.h>

namespace vexmoor {
namespace core {
namespace http {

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
   onDisplaced = nullptr;
   head.clear();
   written = 0;
   phase_ = ConnectionPhase::Free;
}

} // namespace http
} // namespace core
} // namespace vexmoor
