#pragma once
// Fast DDS's own log (transport, discovery and QoS errors), which by default
// Fast DDS prints in colour to standard output, goes to log4cplus instead, on
// the logger "korr.tavo.dds", as "[<Fast DDS category>] <message>": errors at
// ERROR, and warnings at WARN and infos at INFO where an application raises
// Fast DDS's verbosity (Log::SetVerbosity) beyond its default, errors only.

namespace quon::tavo::dds {

constexpr const char* FAST_DDS_LOGGER = "korr.tavo.dds";

// Makes the route the only consumer of Fast DDS's log, once per process
// (DdsTavo does so before its first participant); later calls do nothing.
// An application that registers a consumer of its own after that keeps it.
void routeFastDdsLog();

}  // namespace quon::tavo::dds
