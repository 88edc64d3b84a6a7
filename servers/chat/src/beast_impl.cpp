// Boost.Beast compiled once for the server.
#include <boost/beast/src.hpp>
