# Boost's headers alone, as Boost::headers: asio, beast and system are used header-only.
include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
upk_host_headers(Boost::headers boost)
set(Boost_FOUND TRUE)
