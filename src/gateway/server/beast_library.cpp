// Beast and Asio's TLS streams are compiled here, once for the whole program
// (BOOST_BEAST_SEPARATE_COMPILATION and BOOST_ASIO_SEPARATE_COMPILATION are
// defined for the whole tree). Nowhere else may include these two files.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
