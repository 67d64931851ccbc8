// Asio's compiled part for the whole program: every unit is built with
// BOOST_ASIO_SEPARATE_COMPILATION, so the non-template bodies (the scheduler,
// the reactor, sockets, error categories) are compiled here once.
#include <boost/asio/impl/src.hpp>
