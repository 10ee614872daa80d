// Asio's TLS streams are compiled here, once for the whole program
// (BOOST_ASIO_SEPARATE_COMPILATION is defined for the whole tree), beside the
// only folder that links OpenSSL's TLS library. Nowhere else may include this
// file.
#include <boost/asio/ssl/impl/src.hpp>
