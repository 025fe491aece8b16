#include "web/Listen.h"

// SO_REUSEADDR alone (never SO_REUSEPORT) lets a restarted station bind past TIME_WAIT and still
// refuses a second one listening.
void ClaimPort(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
}
