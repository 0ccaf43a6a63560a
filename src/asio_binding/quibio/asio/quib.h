#pragma once
// The event-loop binding of the transfer library's sockets, in one include:
// the protocol class `quib` with its endpoint and resolver, the stream socket
// and acceptor, their options, the range connect and the capped write
// condition.
#include "quibio/asio/quib_protocol.h"
#include "quibio/asio/quib_socket.h"
#include "quibio/asio/quib_socket_acceptor.h"
#include "quibio/asio/quibio_socket_service.h"
#include "quibio/asio/range_connect.h"
#include "quibio/asio/socket_option.h"
#include "quibio/asio/transfer_condition.h"
