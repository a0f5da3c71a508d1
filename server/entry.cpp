#include "server/entry.hpp"

#include <sys/resource.h>

#include <csignal>

#include <cstdlib>
#include <iostream>

#include "config/read_config.hpp"
#include "logging/logger.hpp"
#include "server/http_server.hpp"
#include "server/listening_record.hpp"

namespace pellix {
namespace {

// Every connection and every tunnel holds descriptors; the common soft limit of
// 1024 would turn a few hundred websockets into refused connections. The hard
// limit is what the administrator allows, so take all of it.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int runMain(int argc, char** argv) {
    // splice(2) into a socket whose peer has gone raises SIGPIPE, which would end
    // the process for one client's reset; the relay sees EPIPE instead. The log
    // writer still ends the process when its reader goes (see fdSink).
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto environment = [](std::string_view name) -> std::optional<std::string> {
        if (const char* value = std::getenv(std::string(name).c_str())) {
            return std::string(value);
        }
        return std::nullopt;
    };
    auto config = readConfig(arguments, environment, std::cout);
    std::cout.flush();
    if (!config) {
        if (config.error().kind == ErrorKind::helpRequested) {
            return 0;
        }
        fatal(config.error().text);
    }

    raiseDescriptorLimit();
    proxyLogger logger = stdoutLogger();
    httpServer server = newHTTPServer(config.value(), logger);
    // Written before the listener opens, so it shows even when opening fails.
    logRecord listening = proxyListeningLog(server.address(), config.value());
    logger(listening);
    Error failure = server.listenAndServe();
    fatal(failure.text);
}

}  // namespace pellix
