#pragma once
// The libraries' log statements: log4cplus's macros, skipped once the
// layer's logging has ended (logging::ended()), so that exit work that runs
// after log4cplus's static objects are gone (a plug-in host's globals, a
// library loaded before the libraries) logs nothing instead of touching
// them. The logger expression is not evaluated then either. A statement
// whose level is on counts its thread inside the logging while it logs
// (logging::detail::InsideLogging); asking whether it is on takes no lock.
#include <log4cplus/loggingmacros.h>

#include <tavo/Logging.hpp>

#define TAVO_LOG_WHILE_LIVE(logMacro, level, logger, logEvent)                   \
    do {                                                                         \
        if (::quon::tavo::logging::ended()) break;                               \
        const ::log4cplus::Logger& tavoLogger_ = (logger);                       \
        if (!tavoLogger_.isEnabledFor(level)) break;                             \
        const ::quon::tavo::logging::detail::InsideLogging tavoInsideLogging_;   \
        if (!::quon::tavo::logging::ended()) logMacro(tavoLogger_, logEvent);    \
    } while (false)

#define TAVO_LOG_TRACE(logger, logEvent) \
    TAVO_LOG_WHILE_LIVE(LOG4CPLUS_TRACE, ::log4cplus::TRACE_LOG_LEVEL, logger, logEvent)
#define TAVO_LOG_DEBUG(logger, logEvent) \
    TAVO_LOG_WHILE_LIVE(LOG4CPLUS_DEBUG, ::log4cplus::DEBUG_LOG_LEVEL, logger, logEvent)
#define TAVO_LOG_INFO(logger, logEvent) \
    TAVO_LOG_WHILE_LIVE(LOG4CPLUS_INFO, ::log4cplus::INFO_LOG_LEVEL, logger, logEvent)
#define TAVO_LOG_WARN(logger, logEvent) \
    TAVO_LOG_WHILE_LIVE(LOG4CPLUS_WARN, ::log4cplus::WARN_LOG_LEVEL, logger, logEvent)
#define TAVO_LOG_ERROR(logger, logEvent) \
    TAVO_LOG_WHILE_LIVE(LOG4CPLUS_ERROR, ::log4cplus::ERROR_LOG_LEVEL, logger, logEvent)
#define TAVO_LOG_FATAL(logger, logEvent) \
    TAVO_LOG_WHILE_LIVE(LOG4CPLUS_FATAL, ::log4cplus::FATAL_LOG_LEVEL, logger, logEvent)
