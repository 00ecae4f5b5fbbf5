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

#include "Measurements.h"
#include "PeerSupport.h"

static void answer(dds_entity_t writer, const void* sample, dds_time_t end) {
    peer_wait_matched(writer, end);
    peer_write_acked(writer, sample);
}

int main(int argc, char** argv) {
    if (argc != 2) peer_fail("usage: dds_keshxolif_cyclone_peer <domain>");
    dds_entity_t participant;
    const dds_entity_t domain = peer_domain((dds_domainid_t)atoi(argv[1]), &participant);

    const struct PeerChannel gp =
        peer_channel(participant, &generated_dds__keshxolif_GpMeasurements_desc, "keshxolif/GpMeasurements/to_cyclone",
                     "keshxolif/GpMeasurements/from_cyclone", DDS_DURABILITY_TRANSIENT_LOCAL);
    const struct PeerChannel hmps = peer_channel(
        participant, &generated_dds__keshxolif_HmpsMeasurements_desc, "keshxolif/HmpsMeasurements/to_cyclone",
        "keshxolif/HmpsMeasurements/from_cyclone", DDS_DURABILITY_TRANSIENT_LOCAL);
    printf("ready\n");
    fflush(stdout);

    const dds_time_t end = dds_time() + PEER_GIVE_UP;
    generated_dds__keshxolif_GpMeasurements g;
    peer_take(gp.reader, &g, end);
    printf("gp %.2f %d %d %d\n", g.SensorArmA_Azimuth_Feedback_Pos_Actual, (int)g.SensorArmB_Radial_Feedback_Axis_State,
           (int)g.OpticsBoxC_PickOffMirror_Feedback_TrackingEnabled,
           (int)g.OpticsBoxC_PickOffMirror_Feedback_Error_Status);
    fflush(stdout);
    generated_dds__keshxolif_HmpsMeasurements h;
    peer_take(hmps.reader, &h, end);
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
