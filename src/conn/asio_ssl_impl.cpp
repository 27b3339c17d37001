// Asio's TLS support compiled once, here where OpenSSL is linked (see the top CMakeLists.txt).
#include <boost/asio/ssl/impl/src.hpp>
