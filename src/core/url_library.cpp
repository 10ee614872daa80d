// Boost.URL is used header-only: its definitions are compiled here, once for
// the whole program, so that any folder may parse URLs with its headers.
// Nowhere else may include <boost/url/src.hpp>.
#include <boost/url/src.hpp>
