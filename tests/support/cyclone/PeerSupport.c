/*
 * Sets up a Cyclone DDS peer's domain, participant, reader and writer, and moves samples through
 * them by polling. The domain comes first, then a channel on its participant, then a wait for a
 * match before a write. Failures end the process in peer_fail, so callers get no error codes to
 * check.
 */
#include "PeerSupport.h"

#include <stdio.h>
#include <stdlib.h>

#define POLL DDS_MSECS(10)

/* With multicast off, participants find each other only through the peer address named here. The
   id "any" applies this to whichever domain number peer_domain is given. */
static const char* CONFIG =
    "<CycloneDDS><Domain id=\"any\">"
    "<General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General>"
    "<Discovery><Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
    "</Domain></CycloneDDS>";

void peer_fail(const char* what) {
    printf("failed %s\n", what);
    fflush(stdout);
    fprintf(stderr, "failed %s\n", what);
    exit(1);
}

dds_entity_t peer_domain(dds_domainid_t id, dds_entity_t* participant) {
    /* Must come before the participant, which would otherwise bring up the domain with the default
       configuration instead of CONFIG. */
    const dds_entity_t domain = dds_create_domain(id, CONFIG);
    if (domain < 0) peer_fail("domain");
    *participant = dds_create_participant(id, NULL, NULL);
    if (*participant < 0) peer_fail("participant");
    return domain;
}

struct PeerChannel peer_channel(dds_entity_t participant, const dds_topic_descriptor_t* type, const char* in,
                                const char* out, dds_durability_kind_t durability) {
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_durability(qos, durability);
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos, 1, &xcdr1);
    const dds_entity_t inTopic = dds_create_topic(participant, type, in, qos, NULL);
    const dds_entity_t outTopic = dds_create_topic(participant, type, out, qos, NULL);
    if (inTopic < 0 || outTopic < 0) peer_fail("topics");
    struct PeerChannel c = {dds_create_reader(participant, inTopic, qos, NULL),
                            dds_create_writer(participant, outTopic, qos, NULL)};
    if (c.reader < 0 || c.writer < 0) peer_fail("reader or writer");
    dds_delete_qos(qos);
    return c;
}

void peer_take(dds_entity_t reader, void* sample, dds_time_t end) {
    /* A non-null pointer makes dds_take copy into the caller's memory, so there is no loan to
       return. */
    void* samples[1] = {sample};
    dds_sample_info_t info;
    while (dds_time() < end) {
        /* A dispose or unregister arrives without valid data: it is taken and dropped, and the
           wait goes on. */
        if (dds_take(reader, samples, &info, 1, 1) == 1 && info.valid_data) return;
        dds_sleepfor(POLL);
    }
    peer_fail("receive");
}

void peer_wait_matched(dds_entity_t writer, dds_time_t end) {
    dds_publication_matched_status_t matched = {0};
    while (matched.current_count == 0 && dds_time() < end) {
        dds_get_publication_matched_status(writer, &matched);
        if (matched.current_count == 0) dds_sleepfor(POLL);
    }
    if (matched.current_count == 0) peer_fail("match");
}

void peer_write_acked(dds_entity_t writer, const void* sample) {
    if (dds_write(writer, sample) < 0) peer_fail("write");
    /* With no matched reader this succeeds at once, so the acknowledgment means something only
       after peer_wait_matched. */
    if (dds_wait_for_acks(writer, DDS_SECS(10)) < 0) peer_fail("acknowledgment");
}
