#pragma once

namespace pellix {

// The process entry: configuration, assembly, the proxy_listening line, serving.
// Returns the exit status (0 after a help request); fatal errors exit with 1.
int runMain(int argc, char** argv);

}  // namespace pellix
