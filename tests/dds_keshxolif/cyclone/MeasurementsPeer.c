/* The Cyclone DDS side of the measurement exchange, in its own process.
 *
 *   dds_keshxolif_cyclone_peer <domain>
 *
 * Reads one GpMeasurements from "keshxolif/GpMeasurements/to_cyclone" and one
 * HmpsMeasurements from "keshxolif/HmpsMeasurements/to_cyclone", prints a few
 * members of each as it decoded them, and answers each on the matching
 * ".../from_cyclone" topic with the same sample, one member changed:
 * SensorArmB_Radial_Feedback_Axis_State minus 1, HmpsZ_Feedback_Error_Code
 * plus 1. It prints "ready" once its entities exist and "sent" at the end;
 * it gives up after 30 s. Its traffic goes to 127.0.0.1 only. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <dds/dds.h>

#include "Measurements.h"

#define GIVE_UP DDS_SECS(30)

static const char* CONFIG =
    "<CycloneDDS><Domain id=\"any\">"
    "<General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General>"
    "<Discovery><Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
    "</Domain></CycloneDDS>";

static void fail(const char* what) {
    fprintf(stderr, "failed %s\n", what);
    printf("failed %s\n", what);
    fflush(stdout);
    exit(1);
}

struct Channel {
    dds_entity_t reader;
    dds_entity_t writer;
};

static struct Channel channel(dds_entity_t participant, const dds_topic_descriptor_t* type, const char* in,
                              const char* out) {
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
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
        dds_sleepfor(DDS_MSECS(20));
    }
    fail("receive");
}

static void answer(dds_entity_t writer, const void* sample, dds_time_t end) {
    dds_publication_matched_status_t matched = {0};
    while (matched.current_count == 0 && dds_time() < end) {
        dds_get_publication_matched_status(writer, &matched);
        if (matched.current_count == 0) dds_sleepfor(DDS_MSECS(20));
    }
    if (matched.current_count == 0) fail("match");
    if (dds_write(writer, sample) < 0) fail("write");
    if (dds_wait_for_acks(writer, DDS_SECS(10)) < 0) fail("acknowledgment");
}

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: dds_keshxolif_cyclone_peer <domain>");
    const dds_domainid_t domainId = (dds_domainid_t)atoi(argv[1]);
    const dds_entity_t domain = dds_create_domain(domainId, CONFIG);
    if (domain < 0) fail("domain");
    const dds_entity_t participant = dds_create_participant(domainId, NULL, NULL);
    if (participant < 0) fail("participant");

    const struct Channel gp = channel(participant, &generated_dds__keshxolif_GpMeasurements_desc,
                                      "keshxolif/GpMeasurements/to_cyclone", "keshxolif/GpMeasurements/from_cyclone");
    const struct Channel hmps =
        channel(participant, &generated_dds__keshxolif_HmpsMeasurements_desc, "keshxolif/HmpsMeasurements/to_cyclone",
                "keshxolif/HmpsMeasurements/from_cyclone");
    printf("ready\n");
    fflush(stdout);

    const dds_time_t end = dds_time() + GIVE_UP;
    generated_dds__keshxolif_GpMeasurements g;
    take(gp.reader, &g, end);
    printf("gp %.2f %d %d %d\n", g.SensorArmA_Azimuth_Feedback_Pos_Actual, (int)g.SensorArmB_Radial_Feedback_Axis_State,
           (int)g.OpticsBoxC_PickOffMirror_Feedback_TrackingEnabled, (int)g.OpticsBoxC_PickOffMirror_Feedback_Error_Status);
    fflush(stdout);
    generated_dds__keshxolif_HmpsMeasurements h;
    take(hmps.reader, &h, end);
    printf("hmps %" PRIu64 " %u %d %u %u %d\n", h.HmpsY_Feedback_EncHead_Actual, (unsigned)h.HmpsY_Feedback_Enc_Status,
           (int)h.HmpsY_Feedback_Axis_Status, (unsigned)h.HmpsZ_Feedback_LimitSwitch_Status,
           (unsigned)h.HmpsZ_Feedback_Error_Code, (int)h.HmpsZ_Feedback_Simulation_Mode);
    fflush(stdout);

    g.SensorArmB_Radial_Feedback_Axis_State -= 1;
    h.HmpsZ_Feedback_Error_Code += 1;
    answer(gp.writer, &g, end);
    answer(hmps.writer, &h, end);
    printf("sent\n");
    fflush(stdout);
    dds_delete(domain);
    return 0;
}
