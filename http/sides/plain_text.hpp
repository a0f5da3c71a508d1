#pragma once
#include <string_view>

#include "http/loop/net.hpp"
#include "http/sides/client_connection.hpp"

namespace pellix {

// Answers `status` with a plain-text body, written exactly as given. A failed
// write is the client's loss; the connection closes after it.
task<void> writeText(clientConnection& client, unsigned status, std::string_view text);

// The answer to a request refused before any handler saw it (400, 431 or 501);
// the connection closes after it, since where the refused request ends is not
// known.
task<void> writeRefusal(clientConnection& client, unsigned status);

}  // namespace pellix
