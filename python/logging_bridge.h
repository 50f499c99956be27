// Forwards the core's log events to Python's `logging`: logger "korvalen.<target>",
// the event's named fields in `extra`. An event is built only when that logger has
// handlers (logging.Logger.hasHandlers()); otherwise it is discarded.
#pragma once

namespace korvalen::py {

// Installs the forwarding sink in the core (idempotent, no Python work at import).
void install_log_forwarding() noexcept;

}  // namespace korvalen::py
