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

#include "Keshif.h"
#include "PeerSupport.h"

/* Reliable, volatile, keep-all, XCDR1: its reader asks less than our
 * reliable, transient-local writers offer, and its writer offers more than
 * our subscribers' best-effort, volatile readers ask for. */
static struct PeerChannel channel(dds_entity_t participant, const dds_topic_descriptor_t* type, const char* name) {
    char in[128];
    char out[128];
    snprintf(in, sizeof in, "keshif/%s/to_cyclone", name);
    snprintf(out, sizeof out, "keshif/%s/from_cyclone", name);
    return peer_channel(participant, type, in, out, DDS_DURABILITY_VOLATILE);
}

static void answer(dds_entity_t writer, const void* sample, dds_time_t end) {
    peer_wait_matched(writer, end);
    for (int i = 0; i < 5; ++i) {
        if (dds_write(writer, sample) < 0) peer_fail("write");
        dds_sleepfor(DDS_MSECS(20));
    }
}

int main(int argc, char** argv) {
    if (argc != 2) peer_fail("usage: dds_keshif_cyclone_peer <domain>");
    dds_entity_t participant;
    const dds_entity_t domain = peer_domain((dds_domainid_t)atoi(argv[1]), &participant);
    const struct PeerChannel sv = channel(participant, &generated_dds__keshif_GpSv_desc, "GpSv");
    const struct PeerChannel target = channel(participant, &generated_dds__keshif_GpTarget_desc, "GpTarget");
    const struct PeerChannel xy = channel(participant, &generated_dds__keshif_GpXY_desc, "GpXY");
    printf("ready\n");
    fflush(stdout);
    const dds_time_t end = dds_time() + PEER_GIVE_UP;

    generated_dds__keshif_GpSv* s = generated_dds__keshif_GpSv__alloc();
    peer_take(sv.reader, s, end);
    printf("GpSv %s %d %d %.17g %.17g %s\n", s->state, (int)s->degraded, (int)s->in_position_gp_c, s->act_x_gp_a,
           s->tgt_y_gp_c, s->common.display_value);
    fflush(stdout);
    s->tgt_y_gp_c += 1.0;
    answer(sv.writer, s, end);

    generated_dds__keshif_GpTarget* t = generated_dds__keshif_GpTarget__alloc();
    peer_take(target.reader, t, end);
    printf("GpTarget %s %s %.17g %.17g %d\n", t->gp[0].mode, t->gp[2].mode, t->tel.yins, t->gp[2].trom,
           (int)t->gp[1].is_valid_ra_dec);
    fflush(stdout);
    t->gp[2].trom += 1.0;
    answer(target.writer, t, end);

    generated_dds__keshif_GpXY x;
    peer_take(xy.reader, &x, end);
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
