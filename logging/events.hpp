#pragma once
#include <string_view>

#include "logging/log_record.hpp"

namespace pellix {

// The event catalogue: each function returns a fresh copy of one preset record,
// which the emitting handler fills with its request fields.
namespace events {

logRecord requestRejected();            // a plain request's Host failed resolution
logRecord upstreamError();              // the upstream HTTP exchange failed
logRecord requestProxied();             // an upstream response was relayed
logRecord websocketRejected();          // an upgrade request's Host failed resolution
logRecord websocketUpstreamError();     // the upstream TCP connection failed
logRecord hijackUnsupported();          // the client connection cannot be taken over
logRecord websocketForwardError();      // writing the upgrade head failed
logRecord websocketUpgrade();           // a tunnel was established
logRecord accessDemoMethodRejected();   // the demo host got a method other than GET/HEAD
logRecord accessDemo();                 // the demo page was answered
logRecord proxyListening();             // start-up, before the listener serves (the entry adds the rest)
logRecord exceptionEscaped();           // a task ended with an exception (reportEscaped adds its text)

}  // namespace events
}  // namespace pellix
