#pragma once
#include "http/loop/net.hpp"

namespace pellix {

// Sockets made non-blocking and close-on-exec by the call that creates them, and
// Asio told so: it then makes no fcntl or ioctl of its own before the first
// operation, and no epoll_ctl to deregister before the close (bench/syscalls.sh).
// They are also in non-blocking mode for synchronous calls, which return
// would_block rather than wait.

// Opens `socket` for `protocol`, on its own executor's reactor. Its first read
// waits for epoll to report bytes rather than trying at once.
errorCode openSocket(tcpSocket& socket, const net::ip::tcp& protocol);

// Gives `socket` the connected descriptor `fd`, which accept4 made non-blocking
// and close-on-exec; registers it with the reactor of the calling thread's
// context, which must be the socket's. Closes `fd` when that fails.
errorCode adoptSocket(tcpSocket& socket, const net::ip::tcp& protocol, int fd);

}  // namespace pellix
