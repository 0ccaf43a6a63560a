#include "quibio/adaptio/s2s/fresh_socket.h"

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

}  // namespace

void WaitBeforeFirstRead(boost::asio::detail::reactive_socket_service_base::base_implementation_type& impl) {
  if (impl.reactor_data_) SetTryRead(*impl.reactor_data_, false);
}
#else
void WaitBeforeFirstRead(boost::asio::detail::reactive_socket_service_base::base_implementation_type&) {}
#endif

}  // namespace adaptio::s2s::detail
