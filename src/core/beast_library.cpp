// Beast is compiled here, once for the whole program
// (BOOST_BEAST_SEPARATE_COMPILATION is defined for the whole tree): the
// agents' daemon socket and the gateway both use it. Nowhere else may include
// this file.
#include <boost/beast/src.hpp>
