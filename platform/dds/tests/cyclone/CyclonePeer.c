/* The Cyclone DDS side of the interoperability test, in its own process.
 *
 *   dds_cyclone_peer <domain>
 *
 * Reads one Ping from "tavotest/to_cyclone" and answers on
 * "tavotest/from_cyclone" with the next id and "echo " before the text. It
 * prints "ready" once its entities exist, "received <id> <text>" and "sent";
 * it gives up after 30 s. Its traffic goes to 127.0.0.1 only. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "PeerSupport.h"
#include "Ping.h"

int main(int argc, char** argv) {
    if (argc != 2) peer_fail("usage: dds_cyclone_peer <domain>");
    dds_entity_t participant;
    const dds_entity_t domain = peer_domain((dds_domainid_t)atoi(argv[1]), &participant);
    const struct PeerChannel channel = peer_channel(participant, &tavotest_Ping_desc, "tavotest/to_cyclone",
                                                    "tavotest/from_cyclone", DDS_DURABILITY_TRANSIENT_LOCAL);
    printf("ready\n");
    fflush(stdout);

    tavotest_Ping* received = tavotest_Ping__alloc();
    const dds_time_t end = dds_time() + PEER_GIVE_UP;
    peer_take(channel.reader, received, end);
    printf("received %d %s\n", (int)received->id, received->text);
    fflush(stdout);

    peer_wait_matched(channel.writer, end);
    tavotest_Ping answer;
    answer.id = received->id + 1;
    const size_t size = strlen(received->text) + 6;
    answer.text = malloc(size);
    if (answer.text == NULL) peer_fail("allocation");
    snprintf(answer.text, size, "echo %s", received->text);
    peer_write_acked(channel.writer, &answer);
    printf("sent\n");
    fflush(stdout);

    free(answer.text);
    tavotest_Ping_free(received, DDS_FREE_ALL);
    dds_delete(domain);
    return 0;
}
