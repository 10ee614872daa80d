// Asio is compiled here, once for the whole program, instead of inline in
// every file that includes it (BOOST_ASIO_SEPARATE_COMPILATION is defined for
// the whole tree). Its TLS part is compiled in gateway/server/tls_library.cpp,
// beside the only folder that links OpenSSL's TLS library.
#include <boost/asio/impl/src.hpp>
