"""A Python station program that Ctrl-C ends inside an OPC UA read: a
GpMeasurements subscriber in monitor mode over the entity URI it is given,
whose values a publisher of its own changes between reads, so that
notifications are under way. It prints "waiting" once the first value has
come, then reads until SIGINT raises KeyboardInterrupt, which it does not
catch."""
import sys

import ModKeshxolif
import ravivozur

uri = ravivozur.Uri(sys.argv[1])
K = ModKeshxolif.Keshxolif.GpMeasurements
factory = ravivozur.KorrFactory.getInstance()
qos = ravivozur.PsQoSList()
properties = {"opc.ps.pollingPeriodMs": "20"}
subscriber = K.staticGetSubscriber(factory, uri, qos, properties)
publisher = K.staticGetPublisher(factory, uri, qos, properties)
sample = publisher.createDataEntity()
read = K.staticGetDataEventFilter()
if not subscriber.readDataEvents(read, 1, 10.0):
    sys.exit("no first value")
print("waiting", flush=True)
count = 0
while True:
    count += 1
    sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(float(count))
    publisher.publish(sample, 0.0)
    subscriber.readDataEvents(read, 1, 1.0)
