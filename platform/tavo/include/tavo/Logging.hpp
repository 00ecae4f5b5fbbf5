#pragma once
#include <functional>
#include <string>

#include <log4cplus/logger.h>

namespace quon::tavo::logging {

// A logger of the platform's hierarchy. The first call in the process sets up
// log4cplus when the application has not: from the properties file that the
// environment variable TAVO_LOG_CONFIG names, else warnings and errors to
// stderr. The environment variable TAVO_LOG_LEVEL (TRACE, DEBUG, INFO, WARN,
// ERROR, FATAL or OFF) then sets the root level, whoever configured it.
log4cplus::Logger getLogger(const std::string& name);

// From now on the events that `quiet` answers true for, asked on the thread
// that logs them, reach none of the appenders configured so far (the
// platform's own, once this call has set them up).
void dropEventsWhere(std::function<bool()> quiet);

}  // namespace quon::tavo::logging
