// Beast's compiled part for the whole program (BOOST_BEAST_SEPARATE_COMPILATION):
// the HTTP parser, the WebSocket handshake helpers, SHA-1, base64 and zlib.
#include <boost/beast/src.hpp>
