#include "quibio/adaptio/s2s/fresh_socket.h"

#include <sys/epoll.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>

namespace adaptio::s2s::detail {

// Asio 1.81's epoll reactor keeps, per descriptor and kind of operation,
// whether the next operation is tried at once or waits for the readiness
// event; both that flag and the mutex guarding it are private. An explicit
// instantiation may name private members, and the friend it defines hands
// them out. With another reactor or version nothing is changed, which only
// costs the read that finds nothing.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
namespace {

using Reactor = boost::asio::detail::epoll_reactor;

void SetTryRead(Reactor::descriptor_state& state, bool value);

template <auto Mutex, auto TrySpeculative>
struct DescriptorAccess {
  friend void SetTryRead(Reactor::descriptor_state& state, bool value) {
    boost::asio::detail::conditionally_enabled_mutex::scoped_lock lock(state.*Mutex);
    (state.*TrySpeculative)[Reactor::read_op] = value;
  }
};

template struct DescriptorAccess<&Reactor::descriptor_state::mutex_,
                                 &Reactor::descriptor_state::try_speculative_>;

int EpollDescriptor(Reactor& reactor);
boost::asio::detail::reactive_socket_service_base::base_implementation_type& AcceptorState(
    boost::asio::ip::tcp::acceptor& acceptor);

template <auto EpollFd, auto Impl>
struct ReactorAccess {
  friend int EpollDescriptor(Reactor& reactor) { return reactor.*EpollFd; }
  friend boost::asio::detail::reactive_socket_service_base::base_implementation_type& AcceptorState(
      boost::asio::ip::tcp::acceptor& acceptor) {
    return (acceptor.*Impl).get_implementation();
  }
};

template struct ReactorAccess<&Reactor::epoll_fd_, &boost::asio::ip::tcp::acceptor::impl_>;

}  // namespace

void WaitBeforeFirstRead(boost::asio::detail::reactive_socket_service_base::base_implementation_type& impl) {
  if (impl.reactor_data_) SetTryRead(*impl.reactor_data_, false);
}
}  // namespace adaptio::s2s::detail

namespace adaptio::s2s {

// The reactor registers every descriptor for readiness of every kind, edge
// triggered; EPOLLEXCLUSIVE admits no EPOLLPRI and is only given when a
// descriptor is added, so the listener is removed and added again with the
// reactor's own state as its data. Each loop's reactor holds its own
// duplicate; the kernel then wakes one loop blocked in epoll_wait on a new
// connection, and marks it ready in the busy ones it passes on the way.
bool WakeOneLoopPerConnection(boost::asio::ip::tcp::acceptor& acceptor) {
  auto& state = detail::AcceptorState(acceptor);
  if (!state.reactor_data_ || state.socket_ < 0) return false;
  auto& context = boost::asio::query(acceptor.get_executor(), boost::asio::execution::context);
  const int epoll = detail::EpollDescriptor(boost::asio::use_service<detail::Reactor>(context));
  epoll_event event{};
  event.data.ptr = state.reactor_data_;
  if (::epoll_ctl(epoll, EPOLL_CTL_DEL, state.socket_, &event) != 0) return false;
  event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, state.socket_, &event) == 0) return true;
  event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, state.socket_, &event);
  return false;
}

}  // namespace adaptio::s2s
#else
void WaitBeforeFirstRead(boost::asio::detail::reactive_socket_service_base::base_implementation_type&) {}
}  // namespace adaptio::s2s::detail

namespace adaptio::s2s {
bool WakeOneLoopPerConnection(boost::asio::ip::tcp::acceptor&) { return false; }
}  // namespace adaptio::s2s
#endif
