// The non-template code of Asio and Beast, compiled once here rather than in every translation
// unit that includes them (see the top CMakeLists.txt). Boost.JSON's is in json_impl.cpp,
// Boost.URL's in url_impl.cpp.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
