#include "web/Listen.h"

#include <winsock2.h>

// On Windows SO_REUSEADDR would let another program take the port over; exclusive use keeps it.
void ClaimPort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    using TExclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(TExclusive(true), error);
}
