#include "logging/log_sink.hpp"

#include "logging/line_batch.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace pellix {

void fdSink::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    // One write for the whole line; a short write (rare on pipes under PIPE_BUF, and
    // on files) finishes the rest under the same lock, so no other line gets between.
    std::size_t done = 0;
    while (done < line.size()) {
        auto n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EPIPE && (fd_ == STDOUT_FILENO || fd_ == STDERR_FILENO)) {
            // Nobody reads the log any more: end as a process whose standard
            // output is a closed pipe always has, though sockets ignore SIGPIPE.
            std::signal(SIGPIPE, SIG_DFL);
            ::raise(SIGPIPE);
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::shared_ptr<logSink> stdoutSink() {
    static const std::shared_ptr<logSink> sink = std::make_shared<batchingSink>(std::make_shared<fdSink>(STDOUT_FILENO));
    return sink;
}

}  // namespace pellix
