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

#include <dds/dds.h>

#include "Ping.h"

#define GIVE_UP DDS_SECS(30)

static const char* CONFIG =
    "<CycloneDDS><Domain id=\"any\">"
    "<General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General>"
    "<Discovery><Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
    "</Domain></CycloneDDS>";

static void fail(const char* what) {
    printf("failed %s\n", what);
    fflush(stdout);
    exit(1);
}

static dds_qos_t* interopQos(void) {
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos, 1, &xcdr1);
    return qos;
}

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: dds_cyclone_peer <domain>");
    const dds_domainid_t domainId = (dds_domainid_t)atoi(argv[1]);

    const dds_entity_t domain = dds_create_domain(domainId, CONFIG);
    if (domain < 0) fail("domain");
    const dds_entity_t participant = dds_create_participant(domainId, NULL, NULL);
    if (participant < 0) fail("participant");

    dds_qos_t* qos = interopQos();
    const dds_entity_t inTopic = dds_create_topic(participant, &tavotest_Ping_desc, "tavotest/to_cyclone", qos, NULL);
    const dds_entity_t outTopic = dds_create_topic(participant, &tavotest_Ping_desc, "tavotest/from_cyclone", qos, NULL);
    if (inTopic < 0 || outTopic < 0) fail("topics");
    const dds_entity_t reader = dds_create_reader(participant, inTopic, qos, NULL);
    const dds_entity_t writer = dds_create_writer(participant, outTopic, qos, NULL);
    if (reader < 0 || writer < 0) fail("reader or writer");
    dds_delete_qos(qos);
    printf("ready\n");
    fflush(stdout);

    tavotest_Ping* received = tavotest_Ping__alloc();
    void* samples[1] = {received};
    dds_sample_info_t info;
    const dds_time_t end = dds_time() + GIVE_UP;
    int got = 0;
    while (!got && dds_time() < end) {
        if (dds_take(reader, samples, &info, 1, 1) == 1 && info.valid_data) {
            got = 1;
        } else {
            dds_sleepfor(DDS_MSECS(20));
        }
    }
    if (!got) fail("receive");
    printf("received %d %s\n", (int)received->id, received->text);
    fflush(stdout);

    dds_publication_matched_status_t matched = {0};
    while (matched.current_count == 0 && dds_time() < end) {
        dds_get_publication_matched_status(writer, &matched);
        if (matched.current_count == 0) dds_sleepfor(DDS_MSECS(20));
    }
    if (matched.current_count == 0) fail("match");

    tavotest_Ping answer;
    answer.id = received->id + 1;
    const size_t size = strlen(received->text) + 6;
    answer.text = malloc(size);
    snprintf(answer.text, size, "echo %s", received->text);
    if (dds_write(writer, &answer) < 0) fail("write");
    if (dds_wait_for_acks(writer, DDS_SECS(10)) < 0) fail("acknowledgment");
    printf("sent\n");
    fflush(stdout);

    free(answer.text);
    tavotest_Ping_free(received, DDS_FREE_ALL);
    dds_delete(domain);
    return 0;
}
