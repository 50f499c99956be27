// Forwards the core's log events to Python's `logging`: the core target
// "korvalen_embed::kernel_pca" logs to the logger "korvalen.embed.kernel_pca",
// the event's named fields in `extra`. An event is built only when that logger has
// handlers (logging.Logger.hasHandlers()); otherwise it is discarded.
#pragma once

#include <string>
#include <string_view>

namespace korvalen::py {

// The Python logger name for a core log target.
std::string logger_name(std::string_view target);

// Installs the forwarding sink in the core (idempotent, no Python work at import).
void install_log_forwarding() noexcept;

}  // namespace korvalen::py
