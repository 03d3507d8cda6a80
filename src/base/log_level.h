#pragma once

namespace pelto::logging {

// Apart from logging.h, for code that logs through another's logger: the web view module.
enum class Level { Error, Warn, Info, Debug, Trace };

}  // namespace pelto::logging
