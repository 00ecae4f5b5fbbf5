#pragma once
// A station whose last work comes in its holder's exit work: a vyn
// publisher, a DDS publisher, a vyn client of a peer's CplcCmds, a vyn
// server of its own, a subscriber of each publisher's topic with a listener
// and, when an OPC UA URI is given, an OPC UA publisher and subscriber of
// keshxolif's GpMeasurements. It publishes a warm-up sample on each
// (y = 0) until told to end; its destruction is its last work: LAST samples
// on each (y = 1, x = 1..LAST; the OPC UA value 1..LAST), a call of
// PowerOn, then each entity closed and destroyed.
// Says "warm" once the entities are made, then "<step> in <ms> ms" for each
// step of the last work ("refused ..." for a TavoException, "failed ..."
// for anything else) and "last work done".
#include <memory>
#include <string>

namespace kesh::endings {

struct StationUris {
    std::string vyn;      // vyn.ps
    std::string dds;      // dds.ps
    std::string service;  // vyn.rr, the peer's CplcCmds
    std::string server;   // vyn.rr, its own server
    std::string opcua;    // opc.ps, or empty
};

class Station {
public:
    explicit Station(const StationUris& uris);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    void warmUp();

private:
    struct Entities;
    std::unique_ptr<Entities> entities_;
};

// Warm-up samples every 20 ms until standard input says "end".
void warmUntilTold(Station& station);

}  // namespace kesh::endings
