#include "ReadinessWatch.hpp"

#include <type_traits>

// The io_context first: the reactor's inline parts need its scheduler.
#include <boost/asio/io_context.hpp>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include <core/Log.hpp>

namespace vexmoor {
namespace core {
namespace http {

namespace {

// Linux only: the reactor under every io_context here is epoll.
using Reactor = boost::asio::detail::reactor;
static_assert(std::is_same<Reactor, boost::asio::detail::epoll_reactor>::value,
              "the watch relies on the epoll reactor");

// Shared by the watch and its operation, which may outlive it in the
// reactor's hands.
struct WatchState
{
   Reactor* pReactor = nullptr;
   int fd = -1;
   Reactor::per_descriptor_data descriptorData = nullptr;
   std::function<void()> onReadable;
   bool alive = true;
   // Set while the operation is queued again: the reactor then tries it
   // at once, which must do nothing.
   bool requeueing = false;
};

// The operation that the reactor holds for the descriptor. An event makes
// it done, so that the reactor completes it at once and outside its lock,
// as it does its own reads; its completion does the work and queues it
// again. Queued as a read that may be tried first, it goes back without an
// epoll_ctl, unlike Asio's waits.
class ReadinessOp : public boost::asio::detail::reactor_op
{
public:
   explicit ReadinessOp(std::shared_ptr<WatchState> pState)
       : reactor_op(boost::system::error_code(), &ReadinessOp::perform, &ReadinessOp::complete),
         pState_(std::move(pState))
   {}

   void queue()
   {
      pState_->requeueing = true;
      pState_->pReactor->start_op(Reactor::read_op, pState_->fd, pState_->descriptorData, this,
                                  true, true);
      pState_->requeueing = false;
   }

private:
   static status perform(reactor_op* pBase)
   {
      return static_cast<ReadinessOp*>(pBase)->pState_->requeueing ? not_done : done;
   }

   static void complete(void* pOwner, boost::asio::detail::scheduler_operation* pBase,
                        const boost::system::error_code&, std::size_t)
   {
      ReadinessOp* pOp = static_cast<ReadinessOp*>(pBase);
      // The loop is going, or the watch has ended: given back, not run.
      std::shared_ptr<WatchState> pState = pOp->pState_;
      if (!pOwner || !pState->alive || pOp->ec_)
      {
         delete pOp;
         return;
      }
      try
      {
         pState->onReadable();
      }
      catch (...)
      {
         log::logCurrentException(ERROR_LOCATION);
      }
      // The work may have ended the watch.
      if (pState->alive)
         pOp->queue();
      else
         delete pOp;
   }

   std::shared_ptr<WatchState> pState_;
};

} // anonymous namespace

struct ReadinessWatch::Impl
{
   std::shared_ptr<WatchState> pState = std::make_shared<WatchState>();
};

ReadinessWatch::ReadinessWatch(boost::asio::io_context& ioContext, std::function<void()> onReadable)
    : pImpl_(std::make_unique<Impl>())
{
   pImpl_->pState->pReactor = &boost::asio::use_service<Reactor>(ioContext);
   pImpl_->pState->onReadable = std::move(onReadable);
}

ReadinessWatch::~ReadinessWatch()
{
   WatchState& state = *pImpl_->pState;
   state.alive = false;
   if (state.fd < 0)
      return;
   // Takes the descriptor out of the reactor's set; a queued operation is
   // handed back to be deleted, one being completed deletes itself.
   state.pReactor->deregister_descriptor(state.fd, state.descriptorData, false);
   state.pReactor->cleanup_descriptor_data(state.descriptorData);
}

Error ReadinessWatch::watch(int fd)
{
   WatchState& state = *pImpl_->pState;
   const int error = state.pReactor->register_descriptor(fd, state.descriptorData);
   if (error != 0)
   {
      state.pReactor->cleanup_descriptor_data(state.descriptorData);
      return systemError(error, ERROR_LOCATION);
   }
   state.fd = fd;
   (new ReadinessOp(pImpl_->pState))->queue();
   return Success();
}

} // namespace http
} // namespace core
} // namespace vexmoor
