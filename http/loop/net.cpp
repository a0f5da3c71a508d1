// The compiled parts of Asio and Beast, built once here for the whole program in
// trees with PELLIX_SEPARATE_COMPILATION (all but Release ones). Every target
// that includes their headers is then compiled with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (set on
// pellix_http, and public from there), so their headers declare these functions
// instead of defining them inline in every file.
#include "http/loop/net.hpp"

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
