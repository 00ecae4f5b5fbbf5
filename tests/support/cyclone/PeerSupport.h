/* What the Cyclone DDS peer processes of the interoperability tests share:
 * a domain on the loopback interface only, the reader and writer of one
 * exchange, and waits that give up at a deadline. Every failure prints
 * "failed <what>" and ends the process with status 1. */
#ifndef KESH_TESTING_CYCLONE_PEER_SUPPORT_H
#define KESH_TESTING_CYCLONE_PEER_SUPPORT_H

#include <dds/dds.h>

/* How long a peer waits for the other side before it gives up. */
#define PEER_GIVE_UP DDS_SECS(30)

void peer_fail(const char* what);

/* The domain, on 127.0.0.1 only, and a participant in it. Deleting the
 * domain deletes everything made in it. */
dds_entity_t peer_domain(dds_domainid_t id, dds_entity_t* participant);

struct PeerChannel {
    dds_entity_t reader;
    dds_entity_t writer;
};

/* A reader of topic `in` and a writer of topic `out`, both of `type`:
 * reliable, keep-all, XCDR1, with the durability given. */
struct PeerChannel peer_channel(dds_entity_t participant, const dds_topic_descriptor_t* type, const char* in,
                                const char* out, dds_durability_kind_t durability);

/* Takes one valid sample into `sample`. */
void peer_take(dds_entity_t reader, void* sample, dds_time_t end);

/* Returns once the writer has a matched reader. */
void peer_wait_matched(dds_entity_t writer, dds_time_t end);

/* Writes once and waits for every reliable reader to acknowledge it. */
void peer_write_acked(dds_entity_t writer, const void* sample);

#endif
