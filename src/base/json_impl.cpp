// Boost.JSON compiled here once, so that no Boost library has to be built or linked.
#include <boost/json/src.hpp>
