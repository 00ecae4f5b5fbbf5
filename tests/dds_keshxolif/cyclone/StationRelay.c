/* The Cyclone DDS side of the tests between hosts, in its own process, with
 * Cyclone's default configuration: the interface of its own choice and
 * multicast discovery, as another vendor's process on a station's network
 * would run.
 *
 *   dds_station_cyclone_relay <domain> <from prefix> <to prefix>
 *
 * For every type of both interfaces it takes the samples of topic
 * "<from prefix><Type>" and writes each, unchanged and with its source
 * time, to "<to prefix><Type>". It prints "relaying" once its readers and
 * writers exist, and ends when its standard input closes. The types are the
 * generator's IDL of both interfaces. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <keshif/ddsimpl/KeshifDdsTestTypes.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsTestTypes.hpp>

#include "Keshif.h"
#include "Keshxolif.h"
#include "PeerSupport.h"

struct RelayType {
    const char* name;
    const dds_topic_descriptor_t* descriptor;
};

#define KESHIF_ROW(T) {#T, &generated_dds__keshif_##T##_desc},
#define KESHXOLIF_ROW(T) {#T, &generated_dds__keshxolif_##T##_desc},
static const struct RelayType TYPES[] = {KESHIF_DDS_EACH_TYPE(KESHIF_ROW) KESHXOLIF_DDS_EACH_TYPE(KESHXOLIF_ROW)};
#define TYPE_COUNT (sizeof TYPES / sizeof TYPES[0])
#define BATCH 16

static int input_closed(void) {
    struct pollfd item = {STDIN_FILENO, POLLIN, 0};
    char buffer[64];
    return poll(&item, 1, 10) > 0 && read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

int main(int argc, char** argv) {
    if (argc != 4) peer_fail("usage: dds_station_cyclone_relay <domain> <from prefix> <to prefix>");
    const dds_entity_t participant = dds_create_participant((dds_domainid_t)atoi(argv[1]), NULL, NULL);
    if (participant < 0) peer_fail("participant");
    struct PeerChannel channels[TYPE_COUNT];
    for (size_t i = 0; i < TYPE_COUNT; ++i) {
        char in[256];
        char out[256];
        snprintf(in, sizeof in, "%s%s", argv[2], TYPES[i].name);
        snprintf(out, sizeof out, "%s%s", argv[3], TYPES[i].name);
        channels[i] = peer_channel(participant, TYPES[i].descriptor, in, out, DDS_DURABILITY_VOLATILE);
    }
    printf("relaying\n");
    fflush(stdout);
    while (!input_closed()) {
        for (size_t i = 0; i < TYPE_COUNT; ++i) {
            void* samples[BATCH] = {NULL};
            dds_sample_info_t infos[BATCH];
            const dds_return_t taken = dds_take(channels[i].reader, samples, infos, BATCH, BATCH);
            for (dds_return_t j = 0; j < taken; ++j) {
                if (infos[j].valid_data && dds_write_ts(channels[i].writer, samples[j], infos[j].source_timestamp) < 0) {
                    peer_fail("write");
                }
            }
            if (taken > 0) dds_return_loan(channels[i].reader, samples, taken);
        }
    }
    dds_delete(participant);
    return 0;
}
