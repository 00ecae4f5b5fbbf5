#pragma once
#include <string>

#include <log4cplus/logger.h>

namespace quon::tavo::logging {

// A logger of the platform's hierarchy. The first call in the process sets up
// log4cplus when the application has not: from the properties file that the
// environment variable TAVO_LOG_CONFIG names, else warnings and errors to
// stderr. The environment variable TAVO_LOG_LEVEL (TRACE, DEBUG, INFO, WARN,
// ERROR, FATAL or OFF) then sets the root level, whoever configured it.
log4cplus::Logger getLogger(const std::string& name);

}  // namespace quon::tavo::logging
