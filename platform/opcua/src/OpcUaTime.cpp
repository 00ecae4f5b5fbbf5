#include <tavo/opcua/OpcUaTime.hpp>

namespace quon::tavo::util {

double unixTimestamp(UA_DateTime time, uint16_t picoseconds) {
    const double intervals = static_cast<double>(time - UA_DATETIME_UNIX_EPOCH);
    // Picoseconds come in units of 10 ps below one 100-ns interval.
    return intervals / UA_DATETIME_SEC + picoseconds * 1e-11;
}

double maxDataTimestamp(const UA_ReadResponse* response) {
    double newest = 0.0;
    if (response == nullptr || response->results == nullptr || response->results == UA_EMPTY_ARRAY_SENTINEL)
        return newest;
    for (size_t i = 0; i < response->resultsSize; ++i) {
        const UA_DataValue& value = response->results[i];
        double stamp;
        if (value.hasSourceTimestamp) {
            stamp = unixTimestamp(value.sourceTimestamp, value.hasSourcePicoseconds ? value.sourcePicoseconds : 0);
        } else if (value.hasServerTimestamp) {
            stamp = unixTimestamp(value.serverTimestamp, value.hasServerPicoseconds ? value.serverPicoseconds : 0);
        } else {
            continue;
        }
        if (newest == 0.0 || stamp > newest) newest = stamp;
    }
    return newest;
}

}  // namespace quon::tavo::util
