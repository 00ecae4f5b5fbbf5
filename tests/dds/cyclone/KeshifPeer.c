/* The Cyclone DDS side of the keshif exchange, in its own process.
 *
 *   dds_keshif_cyclone_peer <domain>
 *
 * For GpSv, GpTarget and GpXY, in this order, it takes one sample from
 * "keshif/<Type>/to_cyclone", prints members of it as it decoded them, and
 * answers on "keshif/<Type>/from_cyclone" with the same sample, one member
 * changed: GpSv tgt_y_gp_c plus 1, GpTarget gp[2].trom plus 1, GpXY id the
 * next probe. The answer is written a few times, for a best-effort reader.
 * It prints "ready" once its entities exist; it gives up after 30 s. Its
 * traffic goes to 127.0.0.1 only. */
#include <stdio.h>
#include <stdlib.h>

#include <dds/dds.h>

#include "Keshif.h"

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

struct Channel {
    dds_entity_t reader;
    dds_entity_t writer;
};

/* Reliable, volatile, keep-all, XCDR1: what our publishers offer and more
 * than our subscribers' best-effort readers ask for. */
static struct Channel channel(dds_entity_t participant, const dds_topic_descriptor_t* type, const char* name) {
    char in[128];
    char out[128];
    snprintf(in, sizeof in, "keshif/%s/to_cyclone", name);
    snprintf(out, sizeof out, "keshif/%s/from_cyclone", name);
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos, 1, &xcdr1);
    const dds_entity_t inTopic = dds_create_topic(participant, type, in, qos, NULL);
    const dds_entity_t outTopic = dds_create_topic(participant, type, out, qos, NULL);
    if (inTopic < 0 || outTopic < 0) fail("topics");
    struct Channel c = {dds_create_reader(participant, inTopic, qos, NULL),
                        dds_create_writer(participant, outTopic, qos, NULL)};
    if (c.reader < 0 || c.writer < 0) fail("reader or writer");
    dds_delete_qos(qos);
    return c;
}

static void take(dds_entity_t reader, void* sample, dds_time_t end) {
    void* samples[1] = {sample};
    dds_sample_info_t info;
    while (dds_time() < end) {
        if (dds_take(reader, samples, &info, 1, 1) == 1 && info.valid_data) return;
        dds_sleepfor(DDS_MSECS(10));
    }
    fail("receive");
}

static void answer(dds_entity_t writer, const void* sample, dds_time_t end) {
    dds_publication_matched_status_t matched = {0};
    while (matched.current_count == 0 && dds_time() < end) {
        dds_get_publication_matched_status(writer, &matched);
        if (matched.current_count == 0) dds_sleepfor(DDS_MSECS(10));
    }
    if (matched.current_count == 0) fail("match");
    for (int i = 0; i < 5; ++i) {
        if (dds_write(writer, sample) < 0) fail("write");
        dds_sleepfor(DDS_MSECS(20));
    }
}

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: dds_keshif_cyclone_peer <domain>");
    const dds_domainid_t domainId = (dds_domainid_t)atoi(argv[1]);
    const dds_entity_t domain = dds_create_domain(domainId, CONFIG);
    if (domain < 0) fail("domain");
    const dds_entity_t participant = dds_create_participant(domainId, NULL, NULL);
    if (participant < 0) fail("participant");
    const struct Channel sv = channel(participant, &generated_dds__keshif_GpSv_desc, "GpSv");
    const struct Channel target = channel(participant, &generated_dds__keshif_GpTarget_desc, "GpTarget");
    const struct Channel xy = channel(participant, &generated_dds__keshif_GpXY_desc, "GpXY");
    printf("ready\n");
    fflush(stdout);
    const dds_time_t end = dds_time() + GIVE_UP;

    generated_dds__keshif_GpSv* s = generated_dds__keshif_GpSv__alloc();
    take(sv.reader, s, end);
    printf("GpSv %s %d %d %.17g %.17g %s\n", s->state, (int)s->degraded, (int)s->in_position_gp_c, s->act_x_gp_a,
           s->tgt_y_gp_c, s->common.display_value);
    fflush(stdout);
    s->tgt_y_gp_c += 1.0;
    answer(sv.writer, s, end);

    generated_dds__keshif_GpTarget* t = generated_dds__keshif_GpTarget__alloc();
    take(target.reader, t, end);
    printf("GpTarget %s %s %.17g %.17g %d\n", t->gp[0].mode, t->gp[2].mode, t->tel.yins, t->gp[2].trom,
           (int)t->gp[1].is_valid_ra_dec);
    fflush(stdout);
    t->gp[2].trom += 1.0;
    answer(target.writer, t, end);

    generated_dds__keshif_GpXY x;
    take(xy.reader, &x, end);
    printf("GpXY %d %.17g %.17g\n", (int)x.id, x.x, x.y);
    fflush(stdout);
    x.id = (generated_dds__keshif_GuideProbeId)(((int)x.id + 1) % 3);
    answer(xy.writer, &x, end);

    printf("sent\n");
    fflush(stdout);
    generated_dds__keshif_GpSv_free(s, DDS_FREE_ALL);
    generated_dds__keshif_GpTarget_free(t, DDS_FREE_ALL);
    dds_delete(domain);
    return 0;
}
