// Boost.URL compiled here once, as Boost.JSON is in json_impl.cpp, so that no Boost library has
// to be built or linked.
#include <boost/url/src.hpp>
