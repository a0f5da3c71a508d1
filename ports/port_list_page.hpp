#pragma once
#include <string>

#include "ports/port_list.hpp"

namespace pellix {

// The port list as an HTML page in the look of the demo page: each listening
// port a link to its dev server, the others greyed (a port listening only on the
// other loopback family with the hint and its ways out), a line on how the list is
// made, and a few lines of script that fetch the page again every 5 seconds and
// swap in the new list. Every value is HTML-escaped. Pure.
std::string renderPortListPage(const portList& list);

}  // namespace pellix
