// Asio's compiled TLS part (BOOST_ASIO_SEPARATE_COMPILATION), once for the
// programs that link the updater: only the update's client speaks TLS.
#include <boost/asio/ssl/impl/src.hpp>
