#pragma once
// The system asking the process to end (a kill, Ctrl+C, a closed terminal or
// console, a logout) turned into a request the frame loop reads, so the
// program closes as its window's close button would: settings saved, work ended.

#include "qv-core/error.h"

namespace qv::platform {

// From now on SIGTERM, SIGINT and SIGHUP (Windows: Ctrl+C, Ctrl+Break and the
// console's close) set the request and call `wake` on a thread of this
// module's own, never in a signal handler: `wake` gets the frame loop out of
// its wait. A second such signal ends the process at once, as without this.
// Call once, from the main thread.
Result<void> install_stop_request(void (*wake)());

// Whether the system has asked the process to end since install_stop_request.
bool stop_requested();

}  // namespace qv::platform
