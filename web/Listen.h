#pragma once

#include <boost/asio/ip/tcp.hpp>

// Readies an opened listening socket so that the port is this server's alone: another server on
// it is refused, not handed half the browsers, while a restart may bind again at once.
void ClaimPort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);
