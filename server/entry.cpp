#include "server/entry.hpp"

#include <cstdlib>
#include <iostream>

#include "config/read_config.hpp"
#include "server/health.hpp"
#include "server/http_server.hpp"

namespace pellix {

int runMain(int argc, char** argv) {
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

    httpServer server = newHTTPServer(config.value(), stdoutLogger);
    // Written before the listener opens, so it shows even when opening fails.
    stdoutLogger(proxyListeningLog(server.address(), config.value()));
    Error failure = server.listenAndServe();
    fatal(failure.text);
}

}  // namespace pellix
