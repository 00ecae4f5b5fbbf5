#pragma once
#include <string>

#include <log4cplus/logger.h>

namespace quon::tavo::logging {

// A logger of the platform's hierarchy. The first call in the process sets up
// log4cplus when the application has not: warnings and errors to stderr,
// unless the environment variable TAVO_LOG_LEVEL (TRACE, DEBUG, INFO, WARN,
// ERROR, FATAL or OFF) asks for another root level.
log4cplus::Logger getLogger(const std::string& name);

}  // namespace quon::tavo::logging
