#pragma once
// The libraries' log statements: log4cplus's macros, skipped once the
// layer's logging has ended (logging::ended()), so that exit work that runs
// after log4cplus's static objects are gone (a plug-in host's globals, a
// library loaded before the libraries) logs nothing instead of touching
// them. The logger expression is not evaluated then either.
#include <log4cplus/loggingmacros.h>

#include <tavo/Logging.hpp>

#define TAVO_LOG_WHILE_LIVE(logMacro, logger, logEvent)                  \
    do {                                                                 \
        if (!::quon::tavo::logging::ended()) logMacro(logger, logEvent); \
    } while (false)

#define TAVO_LOG_TRACE(logger, logEvent) TAVO_LOG_WHILE_LIVE(LOG4CPLUS_TRACE, logger, logEvent)
#define TAVO_LOG_DEBUG(logger, logEvent) TAVO_LOG_WHILE_LIVE(LOG4CPLUS_DEBUG, logger, logEvent)
#define TAVO_LOG_INFO(logger, logEvent) TAVO_LOG_WHILE_LIVE(LOG4CPLUS_INFO, logger, logEvent)
#define TAVO_LOG_WARN(logger, logEvent) TAVO_LOG_WHILE_LIVE(LOG4CPLUS_WARN, logger, logEvent)
#define TAVO_LOG_ERROR(logger, logEvent) TAVO_LOG_WHILE_LIVE(LOG4CPLUS_ERROR, logger, logEvent)
#define TAVO_LOG_FATAL(logger, logEvent) TAVO_LOG_WHILE_LIVE(LOG4CPLUS_FATAL, logger, logEvent)
