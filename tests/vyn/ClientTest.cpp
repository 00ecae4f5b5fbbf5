// The vyn request/reply clients of keshif, made through the factory (the
// plug-in dlopens the binding) and talking over real sockets to a fake service
// behind a VynServer on 127.0.0.1.
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#ifdef __SANITIZE_THREAD__
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/ProgramErrors.hpp>
#include <kesh/testing/RecordingTracer.hpp>
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <pomif/vyn/PomifVynImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>
#include <tavo/types/vyn/TimestampImpl.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynServer.hpp>
#include <tavo/vyn/VynTavo.hpp>
#include <vuqif/VuqException.hpp>

#include "AtTheLimit.hpp"
#include "ClientTestSupport.hpp"

namespace {

using namespace quon::tavo;
using namespace clienttest;
using namespace std::chrono_literals;
using generated::vyn::keshif::GpCmds_Reply;
using generated::vyn::keshif::GpCmds_Request;
using generated::vyn::keshif::GpCmds_Return;
using QoSList = std::vector<std::shared_ptr<rr::qos::QoS>>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t GP_TYPE_HASH = 0x9f73c925u;
constexpr std::uint32_t REC_TYPE_HASH = 0x07108d88u;

// How a call ended: "value" with the result, or the most specific exception
// class with its text (the description for VuqException).
struct Outcome {
    std::string kind;
    std::string text;
    bool operator==(const Outcome& o) const { return kind == o.kind && text == o.text; }
    bool operator!=(const Outcome& o) const { return !(*this == o); }
};
std::ostream& operator<<(std::ostream& out, const Outcome& o) { return out << o.kind << " \"" << o.text << "\""; }

std::string textOf(const std::string& value) { return value; }
std::string textOf(const std::shared_ptr<pomif::RecStatus>& value) { return value ? value->getId() : "<null>"; }

template <class F>
Outcome outcomeOf(F&& call) {
    try {
        return {"value", textOf(call())};
    } catch (const vuqif::VuqException& e) {
        return {"VuqException", e.getDesc()};
    } catch (const TimeoutException& e) {
        return {"TimeoutException", e.what()};
    } catch (const IllegalStateException& e) {
        return {"IllegalStateException", e.what()};
    } catch (const HashMismatchException& e) {
        return {"HashMismatchException", e.what()};
    } catch (const DataEntityNullException& e) {
        return {"DataEntityNullException", e.what()};
    } catch (const UnhandledRemoteException& e) {
        return {"UnhandledRemoteException", e.what()};
    } catch (const TavoException& e) {
        return {"TavoException", e.what()};
    } catch (const std::exception& e) {
        return {"other", e.what()};
    }
}

template <class R>
Outcome outcomeOfFuture(boost::future<R>& result, std::chrono::milliseconds within = 5s) {
    if (result.wait_for(boost::chrono::milliseconds(within.count())) != boost::future_status::ready) {
        return {"pending", ""};
    }
    return outcomeOf([&] { return result.get(); });
}

const Outcome DISCONNECTED_OUTCOME{"TavoException", "Client disconnected"};
const Outcome CLOSED_OUTCOME{"IllegalStateException", "ClientAsync closed"};

std::shared_ptr<keshif::GpNamedPos> named(const std::string& name) {
    return std::make_shared<keshif::vyn::GpNamedPosImpl>(keshif::GuideProbeId::A, name);
}

std::string gpReply(std::optional<int> code, std::optional<std::string> text,
                    const std::function<void(GpCmds_Return&)>& data = {}) {
    GpCmds_Reply reply;
    if (code) reply.mutable_header()->set_code(static_cast<vyn::rr::CompletionCode>(*code));
    if (text) reply.mutable_header()->set_errortext(*text);
    if (data) data(*reply.mutable_data());
    return reply.SerializePartialAsString();
}

std::string bareHeader(int code, std::optional<std::string> text = std::nullopt) {
    vyn::rr::ReplyHeader header;
    header.set_code(static_cast<vyn::rr::CompletionCode>(code));
    if (text) header.set_errortext(*text);
    return header.SerializeAsString();
}

GpCmds_Request parseGp(const Received& received) {
    GpCmds_Request request;
    request.ParsePartialFromString(received.payload);
    return request;
}

// Implementations of the data types that are not the binding's, as an
// application may have: the clients must copy them member by member.
template <class T, class Self>
struct Foreign : T {
    std::unique_ptr<T> clone() const override { return std::make_unique<Self>(static_cast<const Self&>(*this)); }
    bool keyEquals(const T&) const override { return false; }
    std::unique_ptr<T> cloneKey() const override { return std::make_unique<Self>(); }
    bool hasKey() const override { return false; }
};

struct ForeignGpXY : Foreign<keshif::GpXY, ForeignGpXY> {
    keshif::GuideProbeId id = keshif::GuideProbeId::A;
    double x = 0, y = 0;
    keshif::GuideProbeId getId() const override { return id; }
    void setId(keshif::GuideProbeId v) override { id = v; }
    double getX() const override { return x; }
    void setX(double v) override { x = v; }
    double getY() const override { return y; }
    void setY(double v) override { y = v; }
};

struct ForeignRecProperties : Foreign<pomif::RecProperties, ForeignRecProperties> {
    mutable std::vector<std::string> reads;
    std::vector<std::string> publishers;
    double getAbsTime() const override { return reads.push_back("absTime"), 2.5; }
    void setAbsTime(double) override {}
    std::string getId() const override { return reads.push_back("id"), "rec-7"; }
    void setId(const std::string&) override {}
    std::string getInfo() const override { return reads.push_back("info"), "info"; }
    void setInfo(const std::string&) override {}
    std::vector<std::string> getPublishers() const override { return reads.push_back("publishers"), publishers; }
    void setPublishers(const std::vector<std::string>& v) override { publishers = v; }
};

struct ForeignTimestamp : Foreign<types::Timestamp, ForeignTimestamp> {
    double value = 0;
    double getTimestamp() const override { return value; }
    void setTimestamp(double v) override { value = v; }
};

struct ForeignAxesArgs : Foreign<keshif::RecordingAxesArgs, ForeignAxesArgs> {
    std::string file = "axes.dat";
    std::shared_ptr<types::Timestamp> start;
    std::string getFile_name() const override { return file; }
    void setFile_name(const std::string& v) override { file = v; }
    std::shared_ptr<types::Timestamp> getStart_time() const override { return start; }
    void setStart_time(const std::shared_ptr<types::Timestamp>& v) override { start = v; }
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<rr::VynServer>(Uri(base), tavo);
        serve("gp", gp);
        serve("rec", rec);
        serve("hmps", hmps);
        serve("obp", obp);
    }

    void TearDown() override {
        for (auto& service : services) service();
        server.reset();
    }

    template <class Service>
    void serve(const std::string& name, std::shared_ptr<Service>& service, rr::VynServer* on = nullptr) {
        on = on ? on : server.get();
        service = std::make_shared<Service>(*on);
        std::shared_ptr<rr::VynRrEntity> entity = service;
        on->registerService(name, entity);
        services.push_back([service] { service->stop(); });
    }

    // Unless a test is about losing the server, a busy machine must not make
    // its clients count the server as lost: 30 silent heartbeat intervals.
    template <class C>
    std::unique_ptr<C> client(const std::string& service, const QoSList& qos = {}, Tavo::Properties props = {},
                              const std::string& at = "") {
        props.emplace("vyn.rr.heartbeatLiveness", "30");
        return KorrFactory::getInstance().getClient<C>(Uri((at.empty() ? base : at) + "/" + service), qos, props);
    }

    static QoSList replyTime(std::chrono::milliseconds ms) { return {std::make_shared<rr::qos::ReplyTime>(ms)}; }

    const std::string base = "vyn.rr://127.0.0.1:" + std::to_string(freePort());
    const std::shared_ptr<VynTavo> tavo =
        std::dynamic_pointer_cast<VynTavo>(KorrFactory::getInstance().getTavo(Uri("vyn.rr://127.0.0.1:1/")));
    std::unique_ptr<rr::VynServer> server;
    std::shared_ptr<GpService> gp;
    std::shared_ptr<RecService> rec;
    std::shared_ptr<HmpsService> hmps;
    std::shared_ptr<ObpService> obp;
    std::vector<std::function<void()>> services;
};

// Fast loss detection: five silent heartbeat intervals of 100 ms.
const Tavo::Properties FAST_HEARTBEAT{{"vyn.rr.heartbeatIntervalMs", "100"}, {"vyn.rr.heartbeatLiveness", "5"}};

TEST_F(ClientTest, RepliesBecomeTheResultOrTheExceptionTheirCodeStandsFor) {
    auto out = [](std::function<void(generated::vyn::keshif::GpCmds_MoveGpToNamedPos_Out&)> fill) {
        return [fill](GpCmds_Return& data) { fill(*data.mutable_movegptonamedpos()); };
    };
    auto vuq = [](const std::string& desc) {
        return [desc](generated::vyn::keshif::GpCmds_MoveGpToNamedPos_Out& o) {
            o.mutable_exvuqexception()->set_desc(desc);
        };
    };
    struct Case {
        const char* what;
        std::string payload;
        Outcome expected;
    };
    const Case cases[] = {
        {"retval", gpReply(0, {}, out([](auto& o) { o.set_retval("done"); })), {"value", "done"}},
        {"Out without fields", gpReply(0, {}, out([](auto&) {})), {"value", ""}},
        {"no data", gpReply(0, {}), {"value", ""}},
        {"another method's Out", gpReply(0, {}, [](GpCmds_Return& d) { d.mutable_moveraw()->set_retval("x"); }),
         {"value", ""}},
        {"bare header of code 0", bareHeader(0), {"value", ""}},
        {"interface exception", gpReply(0, {}, out(vuq("jammed"))), {"VuqException", "jammed"}},
        {"exception beside a retval",
         gpReply(0, {}, out([](auto& o) { o.set_retval("ignored"), o.mutable_exvuqexception()->set_desc("wins"); })),
         {"VuqException", "wins"}},
        {"code 7", gpReply(7, "boom"), {"UnhandledRemoteException", "Code:7 Message:boom"}},
        {"code 7 without text", gpReply(7, {}), {"UnhandledRemoteException", "Code:7 Message:Unknown error message"}},
        {"code 7 with empty text", gpReply(7, ""), {"UnhandledRemoteException", "Code:7 Message:"}},
        {"code 8", gpReply(8, "Server did not return data entity value"),
         {"DataEntityNullException", "Code:8 Message:Server did not return data entity value"}},
        {"code 9 as a bare header", bareHeader(9, "type hash mismatch"),
         {"HashMismatchException", "Code:9 Message:type hash mismatch"}},
        {"code 4", bareHeader(4, "Invalid Request: Request parsing failed"),
         {"TavoException", "Code:4 Message:Invalid Request: Request parsing failed"}},
        {"code 6", gpReply(6, {}), {"TavoException", "Code:6 Message:Unknown error message"}},
        {"code 1", gpReply(1, "last"), {"TavoException", "Code:1 Message:last"}},
        {"code 4 with data", gpReply(4, "missing request frame", out([](auto& o) { o.set_retval("ignored"); })),
         {"TavoException", "Code:4 Message:missing request frame"}},
    };
    auto async = client<keshif::GpCmdsAsync>("gp");
    auto sync = client<keshif::GpCmdsSync>("gp", replyTime(5s));
    for (const auto& c : cases) {
        gp->script(c.what, {Reply{c.payload}});
        auto result = async->MoveGpToNamedPos(named(c.what));
        EXPECT_EQ(outcomeOfFuture(result), c.expected) << c.what << " (async)";
        EXPECT_EQ(outcomeOf([&] { return sync->MoveGpToNamedPos(named(c.what)); }), c.expected) << c.what << " (sync)";
    }

    // The class thrown for the interface exception is the binding's, and
    // its text is fixed.
    auto result = async->MoveGpToNamedPos(named("interface exception"));
    try {
        result.get();
        ADD_FAILURE() << "no exception";
    } catch (const vuqif::VuqException& e) {
        EXPECT_STREQ(e.what(), "::vuqif::VuqException");
    }

    // A service name nobody serves: the server's own refusal, code 5.
    auto nobody = client<keshif::GpCmdsAsync>("nobody");
    auto refused = nobody->StartControlling();
    const Outcome outcome = outcomeOfFuture(refused);
    EXPECT_EQ(outcome.kind, "TavoException");
    EXPECT_EQ(outcome.text.rfind("Code:5 Message:No service for topic id", 0), 0u) << outcome.text;
    // The request carries only the hash of "/nobody": the text says so, and
    // names what the server does serve.
    EXPECT_NE(outcome.text.find(": the id is the hash of the service path asked for, and this server serves /gp, "
                                "/hmps, /obp, /rec"),
              std::string::npos)
        << outcome.text;
}

TEST_F(ClientTest, RecordingCommandsReturnTheRecStatusOfTheReply) {
    using generated::vyn::keshif::RecCmds_Reply;
    RecCmds_Reply noRetval;
    noRetval.mutable_header()->set_code(vyn::rr::COMPLETED);
    noRetval.mutable_data()->mutable_recstop();
    RecCmds_Reply vuq;
    vuq.mutable_header()->set_code(vyn::rr::COMPLETED);
    vuq.mutable_data()->mutable_recstart()->mutable_exvuqexception()->set_desc("disk full");
    rec->script("RecStop", {Reply{noRetval.SerializeAsString()}});
    rec->script("full", {Reply{vuq.SerializeAsString()}});
    rec->script("nothing", {Reply{bareHeader(8, "Server did not return data entity value")}});

    auto async = client<keshif::RecCmdsAsync>("rec");
    auto sync = client<keshif::RecCmdsSync>("rec");

    // The unscripted RecPause is answered with a complete status whose id
    // is the method name; the result is a copy that outlives the reply.
    auto paused = async->RecPause().get();
    ASSERT_TRUE(paused);
    generated::vyn::pomif::RecStatus expected;
    testsupport::fillAll(expected);
    expected.set_id("RecPause");
    const pomif::vyn::RecStatusImpl reference(expected);
    EXPECT_EQ(paused->getId(), "RecPause");
    EXPECT_EQ(paused->getStatus(), reference.getStatus());
    EXPECT_EQ(paused->getDpFiles(), reference.getDpFiles());
    EXPECT_EQ(paused->getSizeRecorded(), reference.getSizeRecorded());

    const auto stopped = sync->RecStop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->getId(), "");
    EXPECT_EQ(stopped->getFilesGenerated(), 0);

    auto props = std::make_shared<pomif::vyn::RecPropertiesImpl>(1.0, "full", "", std::vector<std::string>{});
    EXPECT_EQ(outcomeOf([&] { return sync->RecStart(props); }), (Outcome{"VuqException", "disk full"}));
    props->setId("nothing");
    auto none = async->RecStart(props);
    EXPECT_EQ(outcomeOfFuture(none),
              (Outcome{"DataEntityNullException", "Code:8 Message:Server did not return data entity value"}));
}

TEST_F(ClientTest, MissingArgumentsAreRefusedByTheCallAndNothingIsSent) {
    auto gpClient = client<keshif::GpCmdsAsync>("gp");
    auto recClient = client<keshif::RecCmdsSync>("rec");
    auto hmpsClient = client<keshif::HmpsCmdsAsync>("hmps");
    auto noStart = std::make_shared<ForeignAxesArgs>();  // getStart_time() gives an empty pointer
    struct Case {
        const char* what;
        std::function<void()> call;
        Outcome expected;
    };
    const Outcome args{"DataEntityNullException", "Parameter args is NULL"};
    const Case cases[] = {
        {"ForwardCommand", [&] { gpClient->ForwardCommand(nullptr); },
         {"DataEntityNullException", "Parameter command is NULL"}},
        {"MoveGPTo", [&] { gpClient->MoveGPTo(nullptr); }, args},
        {"MoveGpToNamedPos", [&] { gpClient->MoveGpToNamedPos(nullptr); }, args},
        {"MoveRaw", [&] { gpClient->MoveRaw(nullptr); }, args},
        {"AssignFixTrajectory", [&] { gpClient->AssignFixTrajectory(nullptr); }, args},
        {"AssignSkyTrajectory", [&] { gpClient->AssignSkyTrajectory(nullptr); }, args},
        {"SetTarget", [&] { gpClient->SetTarget(nullptr); }, args},
        {"SetPointingOrigin", [&] { gpClient->SetPointingOrigin(nullptr); }, args},
        {"SetHierarchy", [&] { gpClient->SetHierarchy(nullptr); }, args},
        {"StopFollowingTrajectory outside A..C",
         [&] { gpClient->StopFollowingTrajectory(static_cast<keshif::GuideProbeId>(3)); },
         {"other", "Parameter id is not a valid GuideProbeId"}},
        {"RecStart (blocking)", [&] { recClient->RecStart(nullptr); },
         {"DataEntityNullException", "Parameter properties is NULL"}},
        {"MoveTo", [&] { hmpsClient->MoveTo(nullptr); }, {"DataEntityNullException", "Parameter yz is NULL"}},
        {"StartRecordingAxesPos", [&] { hmpsClient->StartRecordingAxesPos(nullptr); }, args},
        {"StartRecordingAxesPos without a start time", [&] { hmpsClient->StartRecordingAxesPos(noStart); },
         {"DataEntityNullException", "Member start_time must not be NULL"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf([&] { return c.call(), std::string(); }), c.expected) << c.what;
    }

    // No request id was spent: the first request that goes out carries 0.
    EXPECT_EQ(gpClient->StartControlling().get(), "StartControlling");
    EXPECT_EQ(hmpsClient->EnableDrives().get(), "EnableDrives");
    EXPECT_EQ(recClient->RecPause()->getId(), "RecPause");
    ASSERT_EQ(gp->received().size(), 1u);
    ASSERT_EQ(hmps->received().size(), 1u);
    ASSERT_EQ(rec->received().size(), 1u);
    EXPECT_EQ(gp->received()[0].header.sampleseq(), 0);
    EXPECT_EQ(hmps->received()[0].header.sampleseq(), 0);
    EXPECT_EQ(rec->received()[0].header.sampleseq(), 0);

    // The argument is checked before the client's state.
    gpClient->close();
    EXPECT_EQ(outcomeOf([&] { return gpClient->MoveGPTo(nullptr), std::string(); }), args);
}

TEST_F(ClientTest, RequestsCarryTheirIdTypeHashAndAnEmptyHeader) {
    auto first = client<keshif::GpCmdsAsync>("gp");
    auto second = client<keshif::GpCmdsSync>("gp");
    auto recClient = client<keshif::RecCmdsAsync>("rec");
    EXPECT_EQ(first->StartControlling().get(), "StartControlling");
    EXPECT_EQ(first->StopFollowingTrajectory(keshif::GuideProbeId::C).get(), "StopFollowingTrajectory");
    EXPECT_EQ(second->StopControlling(), "StopControlling");
    EXPECT_EQ(recClient->RecPause().get()->getId(), "RecPause");

    const auto requests = gp->received();
    ASSERT_EQ(requests.size(), 3u);
    // Each client counts its own ids from 0.
    EXPECT_EQ(requests[0].header.sampleseq(), 0);
    EXPECT_EQ(requests[1].header.sampleseq(), 1);
    EXPECT_EQ(requests[2].header.sampleseq(), 0);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header.typehash(), GP_TYPE_HASH);
        EXPECT_FALSE(r.header.has_tracecontext());  // no tracer provider installed
        const auto request = parseGp(r);
        EXPECT_TRUE(request.IsInitialized());
        EXPECT_TRUE(request.has_header());
        EXPECT_EQ(request.header().ByteSizeLong(), 0u);
    }
    EXPECT_TRUE(parseGp(requests[0]).data().has_startcontrolling());
    EXPECT_EQ(parseGp(requests[1]).data().stopfollowingtrajectory().id(), generated::vyn::keshif::C);

    ASSERT_EQ(rec->received().size(), 1u);
    EXPECT_EQ(rec->received()[0].header.typehash(), REC_TYPE_HASH);
    generated::vyn::keshif::RecCmds_Request recRequest;
    ASSERT_TRUE(recRequest.ParseFromString(rec->received()[0].payload));
    EXPECT_EQ(recRequest.data().request_case(), generated::vyn::keshif::RecCmds_Call::kRecPause);
    EXPECT_EQ(recRequest.data().recpause().ByteSizeLong(), 0u);
}

TEST_F(ClientTest, ArgumentsAreCopiedIntoTheRequestDuringTheCall) {
    auto gpClient = client<keshif::GpCmdsAsync>("gp");
    auto recClient = client<keshif::RecCmdsAsync>("rec");
    auto hmpsClient = client<keshif::HmpsCmdsAsync>("hmps");
    auto obpClient = client<keshif::ObpCmdsSync>("obp");

    // The binding's own entity travels as it is, unset members absent; a
    // foreign one is copied member by member and yields the same bytes as a
    // complete own entity; neither is read after the call.
    auto own = std::make_shared<keshif::vyn::GpXYImpl>(keshif::GuideProbeId::B, 1.5, -2.5);
    auto foreign = std::make_shared<ForeignGpXY>();
    foreign->id = keshif::GuideProbeId::B, foreign->x = 1.5, foreign->y = -2.5;
    auto partial = std::make_shared<keshif::vyn::GpXYImpl>();
    partial->setX(4.0);
    auto fromOwn = gpClient->MoveGPTo(own);
    own->setX(99.0);
    auto fromForeign = gpClient->MoveGPTo(foreign);
    foreign->x = 99.0;
    auto fromPartial = gpClient->AssignFixTrajectory(partial);
    for (auto* f : {&fromOwn, &fromForeign, &fromPartial}) EXPECT_EQ(outcomeOfFuture(*f).kind, "value");
    auto gpRequests = gp->received();
    ASSERT_EQ(gpRequests.size(), 3u);
    EXPECT_EQ(parseGp(gpRequests[0]).data().movegpto().args().x(), 1.5);
    EXPECT_EQ(gpRequests[0].payload, gpRequests[1].payload);
    const auto sentPartial = parseGp(gpRequests[2]).data().assignfixtrajectory().args();
    EXPECT_TRUE(sentPartial.has_x());
    EXPECT_FALSE(sentPartial.has_id());
    EXPECT_FALSE(sentPartial.has_y());

    // A foreign RecProperties: every getter read once, in member order, and
    // every publisher sent, beyond the 32 the definition allows.
    auto properties = std::make_shared<ForeignRecProperties>();
    for (int i = 0; i < 33; ++i) properties->publishers.push_back("pub" + std::to_string(i));
    EXPECT_EQ(recClient->RecStart(properties).get()->getId(), "rec-7");
    EXPECT_EQ(properties->reads, (std::vector<std::string>{"absTime", "id", "info", "publishers"}));
    generated::vyn::keshif::RecCmds_Request recRequest;
    ASSERT_TRUE(recRequest.ParseFromString(rec->received().at(0).payload));
    const auto& sentProperties = recRequest.data().recstart().properties();
    EXPECT_EQ(sentProperties.abstime(), 2.5);
    ASSERT_EQ(sentProperties.publishers_size(), 33);
    EXPECT_EQ(sentProperties.publishers(32), "pub32");

    // A foreign argument with a nested timestamp: its value is copied, the
    // object is not kept.
    auto axes = std::make_shared<ForeignAxesArgs>();
    auto start = std::make_shared<ForeignTimestamp>();
    start->value = 1.5;
    axes->start = start;
    auto recording = hmpsClient->StartRecordingAxesPos(axes);
    start->value = 7.0;
    EXPECT_EQ(outcomeOfFuture(recording).kind, "value");
    generated::vyn::keshif::HmpsCmds_Request hmpsRequest;
    ASSERT_TRUE(hmpsRequest.ParseFromString(hmps->received().at(0).payload));
    EXPECT_EQ(hmpsRequest.data().startrecordingaxespos().args().file_name(), "axes.dat");
    EXPECT_EQ(hmpsRequest.data().startrecordingaxespos().args().start_time().timestamp(), 1.5);

    // An empty string is sent as a present, empty field.
    EXPECT_EQ(obpClient->PropagateBeam(""), "PropagateBeam");
    generated::vyn::keshif::ObpCmds_Request obpRequest;
    ASSERT_TRUE(obpRequest.ParseFromString(obp->received().at(0).payload));
    EXPECT_TRUE(obpRequest.data().propagatebeam().has_value());
    EXPECT_EQ(obpRequest.data().propagatebeam().value(), "");
}

TEST_F(ClientTest, TheCallersSpanTravelsAsTraceContext) {
    auto provider = std::make_shared<kesh::testing::RecordingTracerProvider>();
    kesh::testing::ScopedTracerProvider installed(provider);
    auto gpClient = client<keshif::GpCmdsAsync>("gp");
    EXPECT_EQ(gpClient->SetHierarchy(std::make_shared<keshif::vyn::GpHierarchyArgsImpl>(1, 2, 3))
                  .get(),
              "SetHierarchy");
    const auto spans = provider->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0]->tracerName(), "VynPublisherCpp");
    EXPECT_EQ(spans[0]->kind(), opentelemetry::trace::SpanKind::kClient);
    EXPECT_EQ(spans[0]->attributes(), (std::map<std::string, std::string>{
                                          {"rpc.system", "grpc"}, {"rpc.service", "GpCmds"}, {"rpc.method", "SetHierarchy"}}));
    ASSERT_EQ(gp->received().size(), 1u);
    const auto context = spans[0]->GetContext();
    EXPECT_EQ(gp->received()[0].header.tracecontext(), "00-" + context.trace_id() + "-" + context.span_id() + "-01");
}

TEST_F(ClientTest, CallsWithoutAReplyTimeOut) {
    // The reply-time QoS bounds both the blocking wait and the engine's own
    // time-out; without one, "vyn.rr.callTimeoutSec" gives the engine's;
    // with neither (or a value of zero or below) a call waits.
    auto blocking = client<keshif::GpCmdsSync>("gp", replyTime(600ms));
    auto immediate = client<keshif::GpCmdsSync>("gp", replyTime(0ms));
    auto byQoS = client<keshif::GpCmdsAsync>("gp", replyTime(300ms), {{"vyn.rr.callTimeoutSec", "10"}});
    auto byProperty = client<keshif::GpCmdsAsync>("gp", {}, {{"vyn.rr.callTimeoutSec", "1"}});
    auto never = client<keshif::GpCmdsAsync>("gp", {}, {{"vyn.rr.callTimeoutSec", "-1"}});
    // Connected first: a client that never reached its server says so.
    for (rr::ClientRrEntity* c : std::initializer_list<rr::ClientRrEntity*>{blocking.get(), immediate.get(), byQoS.get(),
                                                                     byProperty.get(), never.get()}) {
        ASSERT_EQ(c->asyncConnect().wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    }

    const auto sent = Clock::now();
    auto qosCall = byQoS->MoveGpToNamedPos(named("silent"));
    auto propertyCall = byProperty->MoveGpToNamedPos(named("silent"));
    auto waitingCall = never->MoveGpToNamedPos(named("silent"));

    // The blocking client gives up after 600 ms; its late reply comes while
    // the next call waits, and must not be taken for that call's answer.
    auto start = Clock::now();
    EXPECT_EQ(outcomeOf([&] { return blocking->MoveGpToNamedPos(named("650ms:late")); }),
              (Outcome{"TimeoutException", "timeout"}));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 1500ms);
    EXPECT_EQ(outcomeOf([&] { return blocking->MoveGpToNamedPos(named("150ms:next")); }),
              (Outcome{"value", "150ms:next"}));

    // A reply time of 0 still sends the request, and gives up at once.
    const std::size_t before = gp->received().size();
    start = Clock::now();
    EXPECT_EQ(outcomeOf([&] { return immediate->MoveGpToNamedPos(named("silent")); }),
              (Outcome{"TimeoutException", "timeout"}));
    EXPECT_LT(Clock::now() - start, 400ms);
    EXPECT_TRUE(gp->waitForRequests(before + 1));

    EXPECT_EQ(outcomeOfFuture(qosCall, 3s), (Outcome{"TimeoutException", "timeout"}));
    EXPECT_GE(Clock::now() - sent, 300ms);
    EXPECT_EQ(outcomeOfFuture(propertyCall, 4s), (Outcome{"TimeoutException", "timeout"}));
    const auto propertyWaited = Clock::now() - sent;
    EXPECT_GE(propertyWaited, 1000ms);
    EXPECT_LT(propertyWaited, 3000ms);

    EXPECT_FALSE(waitingCall.is_ready());
    never->close();
    EXPECT_EQ(outcomeOfFuture(waitingCall, 0ms), DISCONNECTED_OUTCOME);
}

// ThreadSanitizer reads the debug information of every library of the
// process the first time it symbolizes a stack, which the first race that a
// suppression matches makes it do: the end of a failed call frees its
// exception's message, whose reference count it cannot see (tsan.supp). That
// took half a second, and more than the calls' bound of a second on two busy
// cores, in whichever call came first; read beforehand, what is left to that
// call (the parts of the libraries its stacks pass through) took 0.3 s there.
void symbolizerReady() {
#ifdef __SANITIZE_THREAD__
    char frame[256];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%F", frame, sizeof frame);
#endif
}

// Reply times of calls to a server of a process of its own, which runs the
// fake GpCmds service ("<n>ms:<text>" answered after n ms, "silent" never)
// and says what it runs.
class ReplyTimeTest : public ::testing::Test {
protected:
    using Call = std::function<std::string(const std::string&)>;
    struct Caller {
        const char* kind;
        Call call;
    };

    // A future client and a blocking client with one reply time, connected.
    struct Clients {
        std::unique_ptr<keshif::GpCmdsAsync> futures;
        std::unique_ptr<keshif::GpCmdsSync> blocking;
        std::vector<Caller> callers() {
            return {{"future", [this](const std::string& key) { return futures->MoveGpToNamedPos(named(key)).get(); }},
                    {"blocking", [this](const std::string& key) { return blocking->MoveGpToNamedPos(named(key)); }}};
        }
    };

    void SetUp() override { ASSERT_TRUE(server.waitForLine("READY", 10s)); }

    Clients clients(std::chrono::milliseconds replyTime) {
        const QoSList qos{std::make_shared<rr::qos::ReplyTime>(replyTime)};
        const Tavo::Properties patient{{"vyn.rr.heartbeatLiveness", "30"}};
        Clients made{KorrFactory::getInstance().getClient<keshif::GpCmdsAsync>(Uri(uri), qos, patient),
                     KorrFactory::getInstance().getClient<keshif::GpCmdsSync>(Uri(uri), qos, patient)};
        for (rr::ClientRrEntity* c : std::initializer_list<rr::ClientRrEntity*>{made.futures.get(), made.blocking.get()}) {
            EXPECT_EQ(c->asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        }
        symbolizerReady();
        return made;
    }

    // How `call` of `key` ended and how long it took.
    static std::pair<Outcome, Clock::duration> timed(const Call& call, const std::string& key) {
        const auto start = Clock::now();
        Outcome outcome = outcomeOf([&] { return call(key); });
        return {outcome, Clock::now() - start};
    }

    // The keys the server has run since the last look, through `last`.
    std::vector<std::string> executedThrough(const std::string& last) {
        std::vector<std::string> executed;
        for (std::string line; (executed.empty() || executed.back() != last) && server.readLine(line, 10s);) {
            if (line.rfind("EXECUTED ", 0) == 0) executed.push_back(line.substr(9));
        }
        return executed;
    }

    const std::string port = std::to_string(freePort());
    const std::string uri = "vyn.rr://127.0.0.1:" + port + "/gp";
    ChildProcess server{{KESH_CLIENT_PEER, "count", port, "gp"}};
};

const Outcome TIMED_OUT{"TimeoutException", "timeout"};

// How much later than its reply time a call may fail. ThreadSanitizer holds
// exceptions thrown on many threads at once back by a few hundred
// milliseconds, the continuations' that fail futures among them: there the
// test shows that calls fail, and none before its time.
#ifdef __SANITIZE_THREAD__
constexpr auto FAILS_WITHIN = 1000ms;
#else
constexpr auto FAILS_WITHIN = 100ms;
#endif

// Futures fail as their time-out passes, as blocking calls do, many at once;
// a reply that comes after its call failed is dropped, and the next call of
// the client gets its own.
TEST_F(ReplyTimeTest, CallsFailWithinMillisecondsOfTheirReplyTime) {
    Clients timed150 = clients(150ms);
    const std::vector<Caller> callers = timed150.callers();
    std::vector<std::future<std::pair<Outcome, Clock::duration>>> ends;
    for (int i = 0; i < 20; ++i) {
        for (const Caller& caller : callers) {
            ends.push_back(std::async(std::launch::async, [&caller] { return timed(caller.call, "silent"); }));
        }
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const auto ended = ends[i].get();
        const std::string which = std::string(callers[i % callers.size()].kind) + " " + std::to_string(i / callers.size());
        EXPECT_EQ(ended.first, TIMED_OUT) << which;
        EXPECT_GE(ended.second, 150ms) << which;
        EXPECT_LT(ended.second, 150ms + FAILS_WITHIN) << which;
    }

    for (const Caller& caller : callers) {
        const auto ended = timed(caller.call, std::string("180ms:late ") + caller.kind);
        EXPECT_EQ(ended.first, TIMED_OUT) << caller.kind;
        EXPECT_LT(ended.second, 150ms + FAILS_WITHIN) << caller.kind;
        // Sent before the late reply comes, answered after it.
        const std::string next = std::string("80ms:next ") + caller.kind;
        EXPECT_EQ(outcomeOf([&] { return caller.call(next); }), (Outcome{"value", next})) << caller.kind;
    }
}

// Reply times too long for the clock are no time-out at all: the calls are
// answered however long they take, and an unanswered future stays pending.
TEST_F(ReplyTimeTest, ReplyTimesTooLongForTheClockWaitAsLongAsTheCallTakes) {
    const std::pair<const char*, std::chrono::milliseconds> replyTimes[] = {
        {"400 years", std::chrono::hours(24 * 365 * 400)},
        {"milliseconds::max()", std::chrono::milliseconds::max()},
    };
    for (const auto& replyTime : replyTimes) {
        Clients patient = clients(replyTime.second);
        for (const Caller& caller : patient.callers()) {
            EXPECT_EQ(outcomeOf([&] { return caller.call("300ms:answered"); }), (Outcome{"value", "300ms:answered"}))
                << replyTime.first << ", " << caller.kind;
        }
        auto unanswered = patient.futures->MoveGpToNamedPos(named("silent"));
        EXPECT_EQ(unanswered.wait_for(boost::chrono::milliseconds(300)), boost::future_status::timeout)
            << replyTime.first;
        patient.futures->close();
        EXPECT_EQ(outcomeOfFuture(unanswered, 0ms), DISCONNECTED_OUTCOME) << replyTime.first;
    }
}

// A reply time of zero sends the request and gives up at once: the call fails
// with "timeout" unless its reply has already been decoded, which a reply
// from another process seldom is by the time the request has gone.
TEST_F(ReplyTimeTest, ZeroGivesUpAtOnceUnlessTheReplyIsAlreadyDecoded) {
    Clients immediate = clients(0ms);
    for (const Caller& caller : immediate.callers()) {
        int answered = 0;
        for (int i = 0; i < 20; ++i) {
            for (const std::string& key : {std::string("silent"), "answered " + std::to_string(i)}) {
                const std::string which = std::string(caller.kind) + " " + key;
                const auto ended = timed(caller.call, key);
                if (ended.first == Outcome{"value", key}) {
                    ++answered;
                } else {
                    EXPECT_EQ(ended.first, TIMED_OUT) << which;
                }
                EXPECT_LT(ended.second, FAILS_WITHIN) << which;
                EXPECT_EQ(executedThrough(key), std::vector<std::string>{key}) << which;
            }
        }
        // The server answers at once: a call that waited for its reply would
        // have it every time. One that gives up has it only when the reply
        // was decoded before it gave up, which a busy machine makes likelier
        // (0 to 4 of 20 mostly, 10 under ThreadSanitizer beside the crowds).
        EXPECT_LT(answered, 20) << caller.kind << ": every reply came before the call gave up";
    }
}

// A message larger than "vyn.maxMessageSize" is refused by its sender, at
// once and saying why: by the client for a request, by the server for a
// reply, whichever end's limit is the smaller (each tells the other its own
// when they connect). The service never sees a refused request, and the next
// call goes through.
class MessageSizeTest : public ClientTest {
protected:
    static constexpr std::size_t MiB = 1u << 20;

    // A vyn instance of its own whose limit is 1 MiB, and a client made by it.
    std::shared_ptr<VynTavo> smallTavo = [] {
        Tavo::Properties properties = VynTavo::defaultProperties();
        properties["vyn.maxMessageSize"] = std::to_string(MiB);
        return std::make_shared<VynTavo>(properties);
    }();
    std::unique_ptr<keshif::GpCmdsAsync> smallClient(const std::string& uri) {
        Tavo::Properties properties = smallTavo->getDefaultProperties();
        properties["vyn.rr.heartbeatLiveness"] = "30";
        return std::unique_ptr<keshif::GpCmdsAsync>(static_cast<keshif::GpCmdsAsync*>(
            smallTavo->createClient("keshif", "keshif_GpCmdsAsync", Uri(uri), {}, properties)));
    }

    // How a call ends and how long it took to end.
    template <class F>
    std::pair<Outcome, Clock::duration> timed(F&& call) {
        const auto start = Clock::now();
        Outcome outcome = outcomeOf(call);
        return {outcome, Clock::now() - start};
    }
};

// "<what> of <n> bytes ..." with the number replaced by <n>, which must be at
// least `least`.
std::string withoutSize(const std::string& text, std::size_t least) {
    const auto of = text.find(" of ");
    const auto end = text.find(" bytes", of == std::string::npos ? 0 : of);
    if (of == std::string::npos || end == std::string::npos) return text;
    const std::string number = text.substr(of + 4, end - of - 4);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(number) < least) {
        return text;
    }
    return text.substr(0, of + 4) + "<n>" + text.substr(end);
}

TEST_F(MessageSizeTest, RequestsLargerThanTheLimitAreRefusedBeforeTheyAreSent) {
    const std::string huge(70 * MiB, 'x');
    const Outcome refused{"TavoException",
                          "Request of <n> bytes is larger than vyn.maxMessageSize, 67108864 bytes: not sent"};
    auto async = client<keshif::GpCmdsAsync>("gp");
    auto asyncTimed = client<keshif::GpCmdsAsync>("gp", replyTime(60s));
    auto blocking = client<keshif::GpCmdsSync>("gp");
    auto blockingTimed = client<keshif::GpCmdsSync>("gp", replyTime(60s));
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> calls{
        {"future", [&](const std::string& name) { return async->MoveGpToNamedPos(named(name)).get(); }},
        {"future with ReplyTime", [&](const std::string& name) { return asyncTimed->MoveGpToNamedPos(named(name)).get(); }},
        {"blocking", [&](const std::string& name) { return blocking->MoveGpToNamedPos(named(name)); }},
        {"blocking with ReplyTime", [&](const std::string& name) { return blockingTimed->MoveGpToNamedPos(named(name)); }},
    };
    for (const auto& row : calls) {
        const char* how = row.first;
        const auto& call = row.second;
        const std::size_t before = gp->received().size();
        auto [outcome, took] = timed([&] { return call(huge); });
        outcome.text = withoutSize(outcome.text, huge.size());
        EXPECT_EQ(outcome, refused) << how;
        // At once, not at a time-out: what time it takes is the copying of
        // the argument into the request (a fraction of a second, unless the
        // machine is busy or the build checks every byte copied).
        EXPECT_LT(took, 30s) << how;
        EXPECT_EQ(outcomeOf([&] { return call("next"); }), (Outcome{"value", "next"})) << how;
        EXPECT_EQ(gp->received().size(), before + 1) << how;
    }
}

TEST_F(MessageSizeTest, TheSmallerLimitOfClientAndServerHoldsBothWays) {
    const std::string twoMiB(2 * MiB, 'x');
    gp->script("big reply", {Reply{retvalReply<GpCmds_Reply>("MoveGpToNamedPos", twoMiB)}});
    const std::string smallBase = "vyn.rr://127.0.0.1:" + std::to_string(freePort());
    rr::VynServer smallServer{Uri(smallBase), smallTavo};
    std::shared_ptr<GpService> smallGp;
    serve("gp", smallGp, &smallServer);
    smallGp->script("big reply", {Reply{retvalReply<GpCmds_Reply>("MoveGpToNamedPos", twoMiB)}});
    const std::string smallEndpoint = "tcp://127.0.0.1:" + smallBase.substr(smallBase.rfind(':') + 1);

    auto toSmallServer = client<keshif::GpCmdsAsync>("gp", {}, {}, smallBase);
    auto fromSmallClient = smallClient(base + "/gp");
    for (auto* c : std::initializer_list<rr::ClientRrEntity*>{toSmallServer.get(), fromSmallClient.get()}) {
        ASSERT_EQ(c->asyncConnect().wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    }
    struct Case {
        const char* what;
        keshif::GpCmdsAsync& client;
        std::string argument;
        Outcome expected;
    } cases[] = {
        {"request larger than the server's limit", *toSmallServer, twoMiB,
         {"TavoException", "Request of <n> bytes is larger than vyn.maxMessageSize of the server at " + smallEndpoint +
                               ", 1048576 bytes: not sent"}},
        {"reply larger than the server's limit", *toSmallServer, "big reply",
         {"UnhandledRemoteException",
          "Code:7 Message:Reply of <n> bytes is larger than vyn.maxMessageSize, 1048576 bytes: not sent"}},
        {"request larger than the client's limit", *fromSmallClient, twoMiB,
         {"TavoException", "Request of <n> bytes is larger than vyn.maxMessageSize, 1048576 bytes: not sent"}},
        {"reply larger than the client's limit", *fromSmallClient, "big reply",
         {"UnhandledRemoteException", "Code:7 Message:Reply of <n> bytes is larger than vyn.maxMessageSize of the "
                                      "requester, 1048576 bytes: not sent"}},
    };
    for (auto& c : cases) {
        // Promptly: these calls have no time-out, so "pending" would be the
        // drop that the refusal spares.
        Outcome outcome = outcomeOf([&] {
            auto result = c.client.MoveGpToNamedPos(named(c.argument));
            if (result.wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) return std::string("pending");
            return result.get();
        });
        outcome.text = withoutSize(outcome.text, 2 * MiB);
        EXPECT_EQ(outcome, c.expected) << c.what;
        EXPECT_EQ(outcomeOf([&] { return c.client.MoveGpToNamedPos(named("next")).get(); }), (Outcome{"value", "next"}))
            << c.what;
    }
    smallGp->stop();
}

TEST_F(ClientTest, AClientThatNeverReachedItsServerSaysWhere) {
    kesh::testing::LogCapture log("korr.tavo.vyn.internal", log4cplus::WARN_LOG_LEVEL);
    const std::string port = std::to_string(freePort());
    const std::string nowhere = "vyn.rr://127.0.0.1:" + port;
    const Tavo::Properties fast{{"vyn.rr.heartbeatIntervalMs", "100"}, {"vyn.rr.heartbeatLiveness", "3"}};
    auto async = KorrFactory::getInstance().getClient<keshif::GpCmdsAsync>(Uri(nowhere + "/gp"), replyTime(300ms), fast);
    auto blocking = KorrFactory::getInstance().getClient<keshif::GpCmdsSync>(Uri(nowhere + "/gp"), replyTime(300ms), fast);
    const Outcome neverConnected{"TimeoutException", "timeout: no connection was ever made to " + nowhere + "/gp"};
    auto pending = async->MoveGpToNamedPos(named("lost"));
    EXPECT_EQ(outcomeOf([&] { return blocking->MoveGpToNamedPos(named("lost")); }), neverConnected);
    EXPECT_EQ(outcomeOfFuture(pending, 3s), neverConnected);

    // Once the heartbeats' window has passed, each says where it looks, and
    // says it again less and less often.
    const std::string warning = "Client of " + nowhere + "/gp waits for its server at tcp://127.0.0.1:" + port +
                                ": no connection in ";
    for (auto end = Clock::now() + 3s; Clock::now() < end && log.messages().size() < 2;) std::this_thread::sleep_for(10ms);
    const auto warnings = log.messages();
    EXPECT_GE(warnings.size(), 2u);
    EXPECT_LE(warnings.size(), 8u);
    for (const auto& line : warnings) EXPECT_EQ(line.substr(0, warning.size()), warning);
}

TEST_F(ClientTest, CloseFailsPendingCallsBeforeItReturns) {
    kesh::testing::LogCapture log("korr.tavo.vyn.client", log4cplus::INFO_LOG_LEVEL);
    auto async = client<keshif::GpCmdsAsync>("gp");
    auto sync = client<keshif::GpCmdsSync>("gp");
    std::vector<boost::future<std::string>> pending;
    for (int i = 0; i < 3; ++i) pending.push_back(async->MoveGpToNamedPos(named("silent")));
    ASSERT_TRUE(gp->waitForRequests(3));

    const auto start = Clock::now();
    async->close();
    EXPECT_LT(Clock::now() - start, 2s);  // UNREGISTERED came; no 5-second wait
    for (auto& f : pending) {
        EXPECT_TRUE(f.is_ready());
        EXPECT_EQ(outcomeOfFuture(f, 0ms), DISCONNECTED_OUTCOME);
    }
    EXPECT_TRUE(log.contains("Cancel 3 pending requests. "));

    // Closed for good, yet still answering what needs no engine.
    EXPECT_EQ(outcomeOf([&] { return async->StartControlling().get(); }), CLOSED_OUTCOME);
    EXPECT_EQ(outcomeOf([&] { return async->asyncConnect(), std::string(); }), CLOSED_OUTCOME);
    EXPECT_EQ(async->getTavo(), tavo);
    auto registration = async->registerConnectionListener([](bool) {});
    std::thread other([&] { async->close(); });
    async->close();
    other.join();

    // A blocking call wakes as soon as another thread closes its client.
    std::thread closer([&] {
        gp->waitForRequests(4);
        sync->close();
    });
    const auto blockedAt = Clock::now();
    EXPECT_EQ(outcomeOf([&] { return sync->MoveGpToNamedPos(named("silent")); }), DISCONNECTED_OUTCOME);
    EXPECT_LT(Clock::now() - blockedAt, 2s);
    closer.join();
    EXPECT_EQ(outcomeOf([&] { return sync->StopControlling(); }), CLOSED_OUTCOME);
}

TEST_F(ClientTest, ACallOvertakenByCloseIsRefusedAsOneAfterIt) {
    // The engine asks the tracer provider for its tracer after it has
    // entered the call and before it sends it: there another thread closes
    // the client, so the call's continuation meets a closed executor.
    class ClosingProvider : public opentelemetry::trace::TracerProvider {
    public:
        std::shared_ptr<opentelemetry::trace::Tracer> GetTracer(const std::string& name, const std::string&,
                                                                const std::string&) override {
            if (++calls == 2 && whileSending) whileSending();
            return inner->GetTracer(name);
        }
        std::function<void()> whileSending;
        int calls = 0;

    private:
        std::shared_ptr<kesh::testing::RecordingTracerProvider> inner =
            std::make_shared<kesh::testing::RecordingTracerProvider>();
    };
    auto provider = std::make_shared<ClosingProvider>();
    kesh::testing::ScopedTracerProvider installed(provider);
    auto async = client<keshif::GpCmdsAsync>("gp");
    provider->whileSending = [&] { std::thread([&] { async->close(); }).join(); };
    EXPECT_EQ(outcomeOf([&] { return async->StartControlling().get(); }), CLOSED_OUTCOME);
    EXPECT_EQ(provider->calls, 2);
}

TEST_F(ClientTest, DestroyingAnOpenClientCompletesItsPendingCalls) {
    auto async = client<keshif::GpCmdsAsync>("gp");
    auto sync = client<keshif::GpCmdsSync>("gp");
    auto pending = async->MoveGpToNamedPos(named("silent"));
    auto answered = async->MoveGpToNamedPos(named("ok"));
    EXPECT_EQ(outcomeOfFuture(answered), (Outcome{"value", "ok"}));
    ASSERT_TRUE(gp->waitForRequests(2));
    const auto start = Clock::now();
    async.reset();
    sync.reset();
    EXPECT_LT(Clock::now() - start, 2s);  // no wait for UNREGISTERED
    EXPECT_TRUE(pending.is_ready());
    EXPECT_EQ(outcomeOfFuture(pending, 0ms), DISCONNECTED_OUTCOME);
}

TEST_F(ClientTest, AContinuationOnTheClientsThreadMayCloseIt) {
    // A continuation that runs where replies are decoded, on the client's
    // executor thread, closes the client: close() cannot join that thread,
    // so it must neither hang nor leave the thread running in a client that
    // is destroyed meanwhile.
    auto async = client<keshif::GpCmdsAsync>("gp");
    std::promise<void> lastTaskRuns;
    auto last = async->MoveGpToNamedPos(named("silent")).then(boost::launch::sync, [&](boost::future<std::string> f) {
        lastTaskRuns.set_value();
        std::this_thread::sleep_for(100ms);
        return outcomeOf([&] { return f.get(); });
    });
    ASSERT_TRUE(gp->waitForRequests(1));
    auto closedThere = async->StartControlling().then(boost::launch::sync, [&](boost::future<std::string> done) {
        async->close();
        return done.get();
    });
    ASSERT_EQ(closedThere.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    EXPECT_EQ(closedThere.get(), "StartControlling");
    // The cancelled call's continuation is still to run on the executor
    // thread; the client goes while it does.
    ASSERT_EQ(lastTaskRuns.get_future().wait_for(5s), std::future_status::ready);
    async.reset();
    EXPECT_TRUE(last.is_ready());
    EXPECT_EQ(last.get(), DISCONNECTED_OUTCOME);
}

TEST_F(ClientTest, MalformedRepliesAreDroppedAndTheCallWaitsForItsOwn) {
    vyn::rr::VynHeader noSeq;
    noSeq.set_typehash(GP_TYPE_HASH);
    vyn::rr::VynHeader otherId;
    otherId.set_sampleseq(123456);
    const std::string good = gpReply(0, {}, [](GpCmds_Return& d) { d.mutable_movegptonamedpos()->set_retval("good"); });
    struct Case {
        const char* what;
        Reply bad;
        const char* logged;  // empty: nothing
        Outcome expected;
    };
    const Case cases[] = {
        {"short topic frame", Reply{good, 0ms, std::string("1234567")},
         "ClientAsync: expecting topic id frame to be at least 8 bytes ", {"value", "good"}},
        {"unreadable header", Reply{good, 0ms, std::nullopt, std::string("\xff")},
         "Parsing vynHeader failed for ASyncClient socket", {"value", "good"}},
        {"header without request id", Reply{good, 0ms, std::nullopt, noSeq.SerializeAsString()},
         "Malformed header received (missing sample seq).", {"value", "good"}},
        {"unknown request id", Reply{gpReply(7, "not yours"), 0ms, std::nullopt, otherId.SerializeAsString()}, "",
         {"value", "good"}},
        {"neither a reply nor a header", Reply{std::string("\x0a\x05junk!", 7)},
         "Reply not recognized for ASyncClient socket. Ignoring reply!", {"value", "good"}},
        {"other protocol version", Reply{good, 0ms, util::createFrame0(util::topicNameHash("/gp"), 2)},
         "Vyn ClientAsync: VERSION MISMATCH!!!!!", DISCONNECTED_OUTCOME},
    };
    auto async = client<keshif::GpCmdsAsync>("gp");
    std::atomic<int> heardFalse{0};
    auto listening = async->registerConnectionListener([&](bool up) { heardFalse += up ? 0 : 1; });
    for (const auto& c : cases) {
        kesh::testing::LogCapture log("korr.tavo.vyn.client", log4cplus::WARN_LOG_LEVEL);
        gp->script(c.what, {c.bad, Reply{good, 50ms}});
        auto result = async->MoveGpToNamedPos(named(c.what));
        EXPECT_EQ(outcomeOfFuture(result), c.expected) << c.what;
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.what;
        } else {
            EXPECT_TRUE(log.messages().empty()) << c.what;
        }
        // The client reads the next message from its first frame.
        EXPECT_EQ(async->MoveGpToNamedPos(named("after")).get(), "after") << c.what;
    }
    EXPECT_EQ(heardFalse, 0);  // a version mismatch does not count as a lost server
}

TEST_F(ClientTest, ConnectionChangesReachAsyncConnectAndTheListeners) {
    const int port = freePort();
    const std::string elsewhere = "vyn.rr://127.0.0.1:" + std::to_string(port);
    auto async = client<keshif::GpCmdsAsync>("gp", {}, FAST_HEARTBEAT, elsewhere);

    std::mutex mutex;
    std::vector<bool> heard;
    auto kept = async->registerConnectionListener([&](bool up) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(up);
    });
    std::atomic<int> droppedCalls{0};
    async->registerConnectionListener([&](bool) { ++droppedCalls; });  // registration not kept
    auto heardNow = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    };
    auto waitHeard = [&](std::size_t n) {
        for (auto end = Clock::now() + 3s; Clock::now() < end && heardNow().size() < n;) std::this_thread::sleep_for(10ms);
        return heardNow();
    };

    // No server yet: the client exists, and waits.
    auto connected = async->asyncConnect();
    EXPECT_FALSE(connected.wait_for(boost::chrono::milliseconds(200)) == boost::future_status::ready);
    EXPECT_EQ(outcomeOf([&] { return async->asyncConnect(), std::string(); }),
              (Outcome{"TavoException", "Connect called with already set promise"}));

    auto second = std::make_unique<rr::VynServer>(Uri(elsewhere), tavo);
    std::shared_ptr<GpService> there;
    serve("gp", there, second.get());
    ASSERT_EQ(connected.wait_for(boost::chrono::seconds(3)), boost::future_status::ready);
    EXPECT_NO_THROW(connected.get());
    EXPECT_EQ(waitHeard(1), std::vector<bool>{true});
    // The client's heartbeats keep it connected longer than five intervals.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(heardNow(), std::vector<bool>{true});
    auto already = async->asyncConnect();
    EXPECT_TRUE(already.is_ready());
    EXPECT_TRUE(async->asyncConnect().is_ready());
    EXPECT_EQ(async->StartControlling().get(), "StartControlling");

    // The server goes: pending calls fail, the listener hears it.
    auto pending = async->MoveGpToNamedPos(named("silent"));
    ASSERT_TRUE(there->waitForRequests(2));
    there->stop();
    second.reset();
    EXPECT_EQ(outcomeOfFuture(pending, 3s), DISCONNECTED_OUTCOME);
    EXPECT_EQ(waitHeard(2), (std::vector<bool>{true, false}));

    // A future made while disconnected becomes ready when the server is back.
    auto reconnected = async->asyncConnect();
    EXPECT_FALSE(reconnected.is_ready());
    second = std::make_unique<rr::VynServer>(Uri(elsewhere), tavo);
    serve("gp", there, second.get());
    ASSERT_EQ(reconnected.wait_for(boost::chrono::seconds(3)), boost::future_status::ready);
    EXPECT_EQ(waitHeard(3), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(async->StopControlling().get(), "StopControlling");
    EXPECT_EQ(droppedCalls, 0);
    async.reset();
    there->stop();
}

TEST_F(ClientTest, ConcurrentCallsEachGetTheirOwnReply) {
    // Replies come back after different delays, so out of order.
    std::shared_ptr<GpService> gp2;
    serve("gp2", gp2);
    auto async = client<keshif::GpCmdsAsync>("gp");
    auto sync = client<keshif::GpCmdsSync>("gp2", replyTime(5s));
    constexpr int THREADS = 6;
    constexpr int CALLS = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<std::string, boost::future<std::string>>> calls;
            for (int i = 0; i < CALLS; ++i) {
                const std::string key = std::to_string((t * 7 + i * 3) % 10) + "ms:" + std::to_string(t) + "/" +
                                        std::to_string(i);
                if (t % 2 == 0) {
                    calls.emplace_back(key, async->MoveGpToNamedPos(named(key)));
                } else if (outcomeOf([&] { return sync->MoveGpToNamedPos(named(key)); }) != Outcome{"value", key}) {
                    ++wrong;
                }
            }
            for (auto& [key, result] : calls) {
                if (outcomeOfFuture(result) != Outcome{"value", key}) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);

    // Every call of a client had an id of its own, from 0 on.
    for (const auto& service : {gp, gp2}) {
        std::set<int> ids;
        for (const auto& r : service->received()) ids.insert(r.header.sampleseq());
        const int expected = THREADS / 2 * CALLS;
        EXPECT_EQ(ids.size(), std::size_t(expected));
        EXPECT_EQ(*ids.begin(), 0);
        EXPECT_EQ(*ids.rbegin(), expected - 1);
    }
}

TEST_F(ClientTest, CallsRacingCloseEndAsCallsBeforeOrAfterIt) {
    // Each call is refused as one made after close(), or is handed a future
    // that ends, answered or cancelled; the client can then be destroyed.
    // Allowed outcomes of a call, future or refusal alike:
    const std::set<std::pair<std::string, std::string>> allowed{
        {"value", "1ms:x"},
        {DISCONNECTED_OUTCOME.kind, DISCONNECTED_OUTCOME.text},
        {CLOSED_OUTCOME.kind, CLOSED_OUTCOME.text},
        {"TavoException", "Failed to send request, send queue full."}};
    for (int round = 0; round < 5; ++round) {
        auto async = client<keshif::GpCmdsAsync>("gp");
        std::mutex mutex;
        std::vector<Outcome> wrong;
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                std::vector<boost::future<std::string>> calls;
                std::vector<Outcome> outcomes;
                for (bool open = true; open; std::this_thread::sleep_for(100us)) {
                    const Outcome refusal = outcomeOf([&] {
                        calls.push_back(async->MoveGpToNamedPos(named("1ms:x")));
                        return std::string("1ms:x");
                    });
                    open = refusal != CLOSED_OUTCOME;
                    if (refusal.kind != "value") outcomes.push_back(refusal);
                }
                const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(3);
                for (auto& call : calls) {
                    call.wait_until(deadline);
                    outcomes.push_back(outcomeOfFuture(call, 0ms));
                }
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& o : outcomes) {
                    if (!allowed.count({o.kind, o.text})) wrong.push_back(o);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * round));
        async->close();
        for (auto& caller : callers) caller.join();
        async.reset();
        EXPECT_TRUE(wrong.empty()) << "round " << round << ": " << wrong.size() << " calls, the first " << wrong.front();
    }
}

// The server in a process of its own, killed as in a crash.
TEST(ClientPeerProcess, LosingTheServerProcessFailsPendingCalls) {
    const std::string port = std::to_string(freePort());
    ChildProcess peer({KESH_CLIENT_PEER, "serve", port, "gp"});
    ASSERT_TRUE(peer.waitForLine("READY", 10s));
    auto async = KorrFactory::getInstance().getClient<keshif::GpCmdsAsync>(
        Uri("vyn.rr://127.0.0.1:" + port + "/gp"), {}, FAST_HEARTBEAT);
    std::atomic<int> lost{0};
    auto registration = async->registerConnectionListener([&](bool up) { lost += up ? 0 : 1; });
    auto connected = async->asyncConnect();
    ASSERT_EQ(connected.wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    auto answered = async->MoveGpToNamedPos(named("from afar"));
    EXPECT_EQ(outcomeOfFuture(answered), (Outcome{"value", "from afar"}));

    auto pending = async->MoveGpToNamedPos(named("silent"));
    std::this_thread::sleep_for(100ms);
    peer.kill();
    EXPECT_EQ(outcomeOfFuture(pending, 3s), DISCONNECTED_OUTCOME);
    for (auto end = Clock::now() + 3s; Clock::now() < end && lost == 0;) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lost, 1);
    // ZeroMQ told of the loss at once; the heartbeats, which count the server
    // lost later, tell nothing more.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(lost, 1);
}

// Many clients and publishers in one process (the process's peer makes them,
// its limit of open files as high as it may be, or as given): what the limit
// allows is made, and past it creation fails saying which limit and how to
// raise it; every client that was made hears of its server's loss in time.
struct Crowd {
    std::string made;
    std::vector<std::string> refused;
    std::string connected;
    Clock::duration lostAfter{};
    std::string lost;
};

// Whether the crowd wrote to its standard error, and ended with `status`, as
// it may: its refusals at the limit of open files and, at a limit given to
// it, the sanitizers' reports of a process at its limit (AtTheLimit.hpp).
::testing::AssertionResult crowdEndedAsExpected(const std::string& errors, std::optional<int> status,
                                                bool limited) {
    static const std::regex refusal(
        kesh::testing::logLine("ERROR", "korr.tavo.vyn", "Cannot .*: Too many open files .*"));
    return vyntest::endedAsExpectedAtTheLimit(errors, status, limited, refusal);
}

// With `serverLater` the server starts once everything has been made, so no
// client has its connection while the publishers are made.
Crowd crowd(int clients, int publishers, const std::string& openFiles = "", bool serverLater = false) {
    const std::string port = std::to_string(freePort());
    std::unique_ptr<ChildProcess> server;
    const auto startServer = [&] {
        server = std::make_unique<ChildProcess>(std::vector<std::string>{KESH_CLIENT_PEER, "serve", port, "gp"});
        EXPECT_TRUE(server->waitForLine("READY", 10s));
    };
    if (!serverLater) startServer();
    std::vector<std::string> args{KESH_CLIENT_PEER, "crowd", port, std::to_string(clients),
                                  std::to_string(freePort()), std::to_string(publishers)};
    if (!openFiles.empty()) args.push_back(openFiles);
    ChildProcess peer(args, ChildProcess::Ending::Kill, {}, ChildProcess::Errors::Kept);
    Crowd result;
    for (std::string line; result.made.empty() && peer.readLine(line, 120s);) {
        if (line.rfind("REFUSED ", 0) == 0) result.refused.push_back(line.substr(8));
        if (line.rfind("CREATED ", 0) == 0 && serverLater) startServer();
        if (line.rfind("CONNECTED ", 0) == 0) result.connected = line.substr(10);
        if (line.rfind("MADE ", 0) == 0) result.made = line.substr(5);
    }
    if (!server) return result;
    const auto killed = Clock::now();
    server->kill();
    peer.readLine(result.lost, 40s);
    result.lostAfter = Clock::now() - killed;
    // Its end lets go of everything it made; a sanitizer's report there
    // shows in its status and standard error alone, as
    // UndefinedBehaviorSanitizer's reports and a refusal of anything but the
    // limit do.
    const auto status = peer.waitForExit(60s);
    EXPECT_TRUE(crowdEndedAsExpected(peer.errors(), status, !openFiles.empty()));
    return result;
}

// What the crowd's check lets pass: the misreadings of a crowd at its limit,
// and none of the reports that would show a fault.
TEST(CrowdErrors, OnlyTheMisreadingsOfACrowdAtItsLimitPass) {
    const std::string refusal = "19:08:26.024 ERROR korr.tavo.vyn.internal - Cannot create a vyn socket: Too many "
                                "open files (this process may hold 200 open files)\n";
    const std::string verdict = "misread vptr check: 'quon::tavo::ps::VynPublisher<keshif::GpSv>' derives from "
                                "'VynBasePubSub'\n";
    const std::string report = "/src/VynPublisherCore.cpp:106:22: runtime error: member call on address "
                               "0x618000000090 which does not point to an object of type 'VynBasePubSub'\n";
    const std::string invalid = "0x618000000090: note: object has invalid vptr\n<memory cannot be printed>\n";
    const std::string named = "0x618000000090: note: object is of type 'quon::tavo::ps::VynPublisher<keshif::GpSv>'\n"
                              " 00 00 00 00  20 1d 24 df\n              ^~~~~~~~~~~~~~~~~~~~~~~\n"
                              "              vptr for 'quon::tavo::ps::VynPublisher<keshif::GpSv>'\n";
    const auto leakOf = [](int objects, const std::string& caller) {
        return "\n=================================================================\n"
               "==974==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 256 byte(s) in " +
               std::to_string(objects) +
               " object(s) allocated from:\n"
               "    #0 0x7f0dcd4b78d5 in __interceptor_realloc ../src/libsanitizer/asan/asan_malloc_linux.cpp:85\n" +
               caller + "\nSUMMARY: AddressSanitizer: 256 byte(s) leaked in 2 allocation(s).\n";
    };
    const std::string demangler = "    #1 0x7f0db7eab33a  (/lib/x86_64-linux-gnu/libstdc++.so.6+0xab33a)\n";
    const std::string ours = "    #1 0x55d0c1 in quon::tavo::vyn::detail::Poller::run() /src/Poller.cpp:77\n";
    const int exited = 0;
    const int failed = 1 << 8;
    const struct {
        const char* what;
        std::string errors;
        bool limited;
        int status;
        bool passes;
    } cases[] = {
        {"refusals", refusal + refusal, false, exited, true},
        {"a misreading, its vptr invalid", refusal + verdict + report + invalid, true, exited, true},
        {"a misreading, a refusal within it", verdict + refusal + report + invalid, true, exited, true},
        {"a misreading below no limit", verdict + report + invalid, false, exited, false},
        {"a report that the crowd did not find misread", report + invalid, true, exited, false},
        {"a report of another type than the crowd's line",
         "misread vptr check: 'zmq::error_t' derives from 'error_t'\n" + report + invalid, true, exited, false},
        {"a named misreading and the demangler's leak", verdict + report + named + leakOf(2, demangler), true, failed,
         true},
        {"the note of another type than the crowd's line",
         "misread vptr check: 'quon::tavo::TavoException' derives from 'VynBasePubSub'\n" + report + named, true,
         exited, false},
        {"a leak of ours", verdict + report + named + leakOf(2, ours), true, failed, false},
        {"more leaked than the demangler's", verdict + report + named + leakOf(4, demangler), true, failed, false},
        {"the demangler's leak, not reported in the status", verdict + report + named + leakOf(2, demangler), true,
         exited, false},
        {"status 1 without a leak", verdict + report + invalid, true, failed, false},
        {"a freed object",
         verdict + report + invalid + "==974==ERROR: AddressSanitizer: heap-use-after-free on address 0x618000000090\n",
         true, failed, false},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(static_cast<bool>(crowdEndedAsExpected(each.errors, each.status, each.limited)), each.passes)
            << each.what;
    }
    EXPECT_FALSE(crowdEndedAsExpected("", std::nullopt, false)) << "a crowd that did not end";
}

TEST(ClientPeerProcess, OneProcessHoldsHundredsOfClientsAndAThousandPublishers) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const Crowd made = crowd(400, 1100);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 5000) {
        // Not enough here: refused with the limit named.
        ASSERT_FALSE(made.refused.empty());
        EXPECT_NE(made.refused.front().find("open files"), std::string::npos) << made.refused.front();
        GTEST_SKIP() << "the hard limit of open files, " << files.rlim_max << ", is below 5000";
    }
    EXPECT_TRUE(made.refused.empty()) << made.refused.front();
    EXPECT_EQ(made.made, "400 1100");
    EXPECT_EQ(made.lost, "LOST 400");
    // 3 to 4 s on an idle machine; the bound leaves room for a busy one.
    EXPECT_LT(made.lostAfter, 8s);
}

TEST(ClientPeerProcess, PastTheLimitOfOpenFilesCreationFailsAndWhatWasMadeKeepsWorking) {
    const Crowd made = crowd(1000, 1000, "200");
    const std::string limit = "(this process may hold 200 open files, which its vyn sockets and connections share: a "
                              "client takes about seven, a publisher one; raise the limit, e.g. with ulimit -n, before "
                              "the process first uses vyn)";
    // A client and a publisher refused, each with a TavoException (the peer
    // says when it is not one) naming the limit.
    ASSERT_EQ(made.refused.size(), 2u);
    for (const auto& refusal : made.refused) {
        EXPECT_EQ(refusal.substr(refusal.find(": Too many open files ")), ": Too many open files " + limit);
    }
    const int clients = std::stoi(made.made);
    EXPECT_GT(clients, 10);
    EXPECT_EQ(made.connected, std::to_string(clients));
    EXPECT_EQ(made.lost, "LOST " + std::to_string(clients));
    EXPECT_LT(made.lostAfter, 8s);
}

// Clients whose server is not there yet keep room for their connections:
// the publishers made after them are refused before taking it, and every
// client connects once its server starts.
TEST(ClientPeerProcess, ClientsWaitingForTheirServerKeepRoomForTheirConnections) {
    const Crowd made = crowd(1000, 1000, "200", true);
    ASSERT_EQ(made.refused.size(), 2u);
    const int clients = std::stoi(made.made);
    EXPECT_GT(clients, 10);
    EXPECT_EQ(made.connected, std::to_string(clients));
    EXPECT_EQ(made.lost, "LOST " + std::to_string(clients));
}

// Between the server's loss and its notice by the heartbeats (here 10 silent
// intervals of 100 ms) calls are taken: sent while ZeroMQ has not seen the
// connection end (they go with it, and fail as soon as it has), kept for the
// next connection once it has. ZeroMQ tells of the end at once, and the
// listener hears it then; the calls that wait fail when the heartbeats
// notice that no server answers, and the listener hears no more.
TEST(ClientPeerProcess, CallsBetweenALossAndItsNoticeFailWhenItIsNoticed) {
    const std::string port = std::to_string(freePort());
    ChildProcess peer({KESH_CLIENT_PEER, "serve", port, "gp"});
    ASSERT_TRUE(peer.waitForLine("READY", 10s));
    auto async = KorrFactory::getInstance().getClient<keshif::GpCmdsAsync>(
        Uri("vyn.rr://127.0.0.1:" + port + "/gp"), {},
        {{"vyn.rr.heartbeatIntervalMs", "100"}, {"vyn.rr.heartbeatLiveness", "10"}});
    std::atomic<int> lost{0};
    auto registration = async->registerConnectionListener([&](bool up) { lost += up ? 0 : 1; });
    ASSERT_EQ(async->asyncConnect().wait_for(boost::chrono::seconds(5)), boost::future_status::ready);
    auto answered = async->MoveGpToNamedPos(named("from afar"));
    EXPECT_EQ(outcomeOfFuture(answered), (Outcome{"value", "from afar"}));

    peer.kill();
    std::vector<boost::future<std::string>> sentAfter;
    for (auto end = Clock::now() + 300ms; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
        sentAfter.push_back(async->MoveGpToNamedPos(named("lost")));
    }
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(outcomeOfFuture(sentAfter.back(), 0ms).kind, "pending");

    // The heartbeats notice the loss: the calls fail.
    for (auto& call : sentAfter) EXPECT_EQ(outcomeOfFuture(call), DISCONNECTED_OUTCOME);
    EXPECT_EQ(lost, 1);
}

// A call whose caller was told that it failed never runs later. A server of a
// process of its own says what it runs; each run of these tests is a fresh
// server and fresh clients, KESH_TIMED_OUT_RUNS times (10 by default).
int timedOutRuns() {
    const char* runs = std::getenv("KESH_TIMED_OUT_RUNS");
    return runs != nullptr ? std::atoi(runs) : 10;
}

class CountingServer {
public:
    // With `busy`, its thread is busy from the start until free().
    explicit CountingServer(const std::string& port, bool busy = false)
        : process_(arguments(port, busy), ChildProcess::Ending::CloseInput) {
        ready = process_.waitForLine("READY", 10s);
    }

    // Killed, as in a crash.
    ~CountingServer() { process_.kill(); }

    void free() { process_.send("free"); }

    // What it has run since the last look, in order, through `last`.
    std::vector<std::string> executedThrough(const std::string& last) {
        std::vector<std::string> executed;
        for (std::string line; (executed.empty() || executed.back() != last) && process_.readLine(line, 10s);) {
            if (line.rfind("EXECUTED ", 0) == 0) executed.push_back(line.substr(9));
        }
        return executed;
    }

    bool ready = false;

private:
    static std::vector<std::string> arguments(const std::string& port, bool busy) {
        std::vector<std::string> args{KESH_CLIENT_PEER, "count", port, "gp"};
        if (busy) args.push_back("busy");
        return args;
    }

    ChildProcess process_;
};

// The clients of one run: `blocking` and `timed` (futures) give up after
// 300 ms, `interrupted` waits until its caller cuts the wait short, as Ctrl-C
// does a Python program's, `patient` waits as long as it takes. Made while
// their server may be away: liveness from heartbeats of 100 ms.
struct Callers {
    explicit Callers(const std::string& uri, const Tavo::Properties& heartbeats = FAST_HEARTBEAT)
        : blocking(getClient<keshif::GpCmdsSync>(uri, {std::make_shared<rr::qos::ReplyTime>(300ms)}, heartbeats)),
          interrupted(getClient<keshif::GpCmdsSync>(uri, {}, heartbeats)),
          timed(getClient<keshif::GpCmdsAsync>(uri, {std::make_shared<rr::qos::ReplyTime>(300ms)}, heartbeats)),
          patient(getClient<keshif::GpCmdsAsync>(uri, {}, heartbeats)) {
        for (rr::ClientRrEntity* client : all()) {
            listeners.push_back(client->registerConnectionListener([this, client](bool up) {
                std::lock_guard<std::mutex> lock(heardMutex);
                heard[client].push_back(up);
                downs += up ? 0 : 1;
            }));
        }
    }

    template <class C>
    static std::unique_ptr<C> getClient(const std::string& uri, const QoSList& qos,
                                        const Tavo::Properties& heartbeats = FAST_HEARTBEAT) {
        return KorrFactory::getInstance().getClient<C>(Uri(uri), qos, heartbeats);
    }

    std::vector<rr::ClientRrEntity*> all() { return {blocking.get(), interrupted.get(), timed.get(), patient.get()}; }

    bool connect() {
        for (rr::ClientRrEntity* client : all()) {
            if (client->asyncConnect().wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) return false;
        }
        return true;
    }

    bool heardLost() {
        for (auto end = Clock::now() + 10s; Clock::now() < end && downs < 4;) std::this_thread::sleep_for(10ms);
        return downs == 4;
    }

    // Each kind of call that ends before its server answers, as it ends;
    // `patient` leaves three calls that wait.
    std::vector<Outcome> callAndGiveUp() {
        std::vector<Outcome> outcomes;
        auto timedCall = timed->MoveGpToNamedPos(named("timed-out-future"));
        for (int i = 1; i <= 3; ++i) kept.push_back(patient->MoveGpToNamedPos(named("kept-" + std::to_string(i))));
        outcomes.push_back(outcomeOf([&] { return blocking->MoveGpToNamedPos(named("timed-out-blocking")); }));
        outcomes.push_back(outcomeOf([&] {
            const auto end = Clock::now() + 300ms;
            util::InterruptionCheck check([end] {
                if (Clock::now() >= end) throw std::runtime_error("interrupted");
            });
            return interrupted->MoveGpToNamedPos(named("interrupted"));
        }));
        outcomes.push_back(outcomeOfFuture(timedCall, 5s));
        return outcomes;
    }

    // Once the server answers: the calls that waited, then, once every client
    // is connected again, one more call of each other client, which follows
    // anything the client had still sent.
    // What the server ran meanwhile, in order.
    std::vector<std::string> answeredAfterwards(CountingServer& server) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(outcomeOfFuture(kept[i], 10s), (Outcome{"value", "kept-" + std::to_string(i + 1)}));
        }
        kept.clear();
        // Each client reconnects on its own; on a loaded machine one may not
        // have been answered yet, and the short calls below would time out.
        EXPECT_TRUE(connect());
        EXPECT_EQ(outcomeOf([&] { return blocking->MoveGpToNamedPos(named("after-blocking")); }),
                  (Outcome{"value", "after-blocking"}));
        EXPECT_EQ(outcomeOf([&] { return interrupted->MoveGpToNamedPos(named("after-interrupted")); }),
                  (Outcome{"value", "after-interrupted"}));
        auto after = timed->MoveGpToNamedPos(named("after-future"));
        EXPECT_EQ(outcomeOfFuture(after, 10s), (Outcome{"value", "after-future"}));
        return server.executedThrough("after-future");
    }

    // What the listeners heard: it outlives the clients, whose listeners
    // may run until they are closed.
    std::atomic<int> downs{0};
    std::mutex heardMutex;
    std::map<rr::ClientRrEntity*, std::vector<bool>> heard;
    std::unique_ptr<keshif::GpCmdsSync> blocking;
    std::unique_ptr<keshif::GpCmdsSync> interrupted;
    std::unique_ptr<keshif::GpCmdsAsync> timed;
    std::unique_ptr<keshif::GpCmdsAsync> patient;
    // What each client's listener heard since the client first connected:
    // registered once the client was made, it may have missed that news.
    std::vector<std::vector<bool>> heardSinceConnected() {
        std::lock_guard<std::mutex> lock(heardMutex);
        std::vector<std::vector<bool>> since;
        for (rr::ClientRrEntity* client : all()) {
            since.push_back(heard[client]);
            if (!since.back().empty() && since.back().front()) since.back().erase(since.back().begin());
        }
        return since;
    }

    // True once every listener has heard at least `losses` losses and
    // `answers` answers since its client first connected; a loaded machine
    // may take longer than ZeroMQ usually does to tell them.
    bool heardSince(std::size_t losses, std::size_t answers) {
        for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
            const auto since = heardSinceConnected();
            if (std::all_of(since.begin(), since.end(), [&](const std::vector<bool>& news) {
                    const auto up = static_cast<std::size_t>(std::count(news.begin(), news.end(), true));
                    return up >= answers && news.size() - up >= losses;
                })) {
                return true;
            }
        }
        return false;
    }

    std::vector<rr::ListenerRegistration> listeners;
    std::vector<boost::future<std::string>> kept;
};

const std::vector<std::string> RUN_AFTERWARDS{"kept-1",          "kept-2",           "kept-3",
                                              "after-blocking", "after-interrupted", "after-future"};

std::vector<Outcome> gaveUp(const std::string& timeoutText) {
    return {{"TimeoutException", timeoutText}, {"other", "interrupted"}, {"TimeoutException", timeoutText}};
}

TEST(ClientPeerProcess, CallsThatFailedWhileTheServerWasLostNeverRunWhenItComesBack) {
    for (int run = 0; run < timedOutRuns(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string port = std::to_string(freePort());
        auto server = std::make_unique<CountingServer>(port);
        ASSERT_TRUE(server->ready);
        Callers callers("vyn.rr://127.0.0.1:" + port + "/gp");
        ASSERT_TRUE(callers.connect());
        ASSERT_EQ(outcomeOf([&] { return callers.blocking->MoveGpToNamedPos(named("before")); }),
                  (Outcome{"value", "before"}));
        server.reset();
        ASSERT_TRUE(callers.heardLost());
        // The heartbeats too count it lost, five intervals of 100 ms after
        // they last heard it: the calls made after that wait for a server.
        std::this_thread::sleep_for(800ms);

        EXPECT_EQ(callers.callAndGiveUp(), gaveUp("timeout"));
        server = std::make_unique<CountingServer>(port);
        ASSERT_TRUE(server->ready);
        EXPECT_EQ(callers.answeredAfterwards(*server), RUN_AFTERWARDS);
    }
}

TEST(ClientPeerProcess, CallsThatFailedBeforeTheServerStartedNeverRunWhenItStarts) {
    for (int run = 0; run < timedOutRuns(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string port = std::to_string(freePort());
        const std::string uri = "vyn.rr://127.0.0.1:" + port + "/gp";
        Callers callers(uri);
        EXPECT_EQ(callers.callAndGiveUp(), gaveUp("timeout: no connection was ever made to " + uri));
        CountingServer server(port);
        ASSERT_TRUE(server.ready);
        EXPECT_EQ(callers.answeredAfterwards(server), RUN_AFTERWARDS);
    }
}

// A server busy in a blocking service reads nothing, though ZeroMQ accepts
// connections for it: the calls of clients that it has not answered yet wait
// in the clients, are withdrawn when they fail, and the failures say
// "timeout", not that there was no connection.
TEST(ClientPeerProcess, CallsThatFailedOnNewClientsOfABusyServerNeverRunWhenItIsFree) {
    for (int run = 0; run < timedOutRuns(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string port = std::to_string(freePort());
        const std::string uri = "vyn.rr://127.0.0.1:" + port + "/gp";
        CountingServer server(port);
        ASSERT_TRUE(server.ready);
        auto first = Callers::getClient<keshif::GpCmdsAsync>(uri, {});
        auto busy = first->MoveGpToNamedPos(named("busy:3000"));
        ASSERT_EQ(server.executedThrough("busy:3000"), std::vector<std::string>{"busy:3000"});

        Callers callers(uri);
        EXPECT_EQ(callers.callAndGiveUp(), gaveUp("timeout"));
        EXPECT_EQ(outcomeOfFuture(busy, 10s), (Outcome{"value", "busy:3000"}));
        EXPECT_EQ(callers.answeredAfterwards(server), RUN_AFTERWARDS);
        EXPECT_EQ(callers.downs, 0);
    }
}

// A server killed and started again on the same port is a new connection,
// which ZeroMQ makes by itself: the clients that the old server answered wait
// for the new one's answer as new clients do. A new server that is free
// answers at once; here the next one is busy from the start, as in another
// client's blocking service, until the calls have failed: none of them runs,
// and the calls without a time-out run once it is free, in order.
// Heartbeats of 100 ms with a liveness of 50: they never count the server
// lost. The listeners hear each restart once: the loss of the connection the
// server had answered on, then the next server's answer.
TEST(ClientPeerProcess, CallsThatFailedOnARestartedBusyServerNeverRunWhenItIsFree) {
    for (int run = 0; run < timedOutRuns(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string port = std::to_string(freePort());
        auto server = std::make_unique<CountingServer>(port);
        ASSERT_TRUE(server->ready);
        Callers callers("vyn.rr://127.0.0.1:" + port + "/gp",
                        {{"vyn.rr.heartbeatIntervalMs", "100"}, {"vyn.rr.heartbeatLiveness", "50"}});
        ASSERT_TRUE(callers.connect());
        // Killed, as in a crash, and started again at once, twice.
        auto restart = [&](bool busy) {
            server.reset();
            server = std::make_unique<CountingServer>(port, busy);
            // ZeroMQ connects the clients again within 100 to 200 ms.
            std::this_thread::sleep_for(300ms);
            return server->ready;
        };
        ASSERT_TRUE(restart(false));
        ASSERT_TRUE(callers.heardSince(1, 1));
        ASSERT_EQ(outcomeOf([&] { return callers.blocking->MoveGpToNamedPos(named("restarted")); }),
                  (Outcome{"value", "restarted"}));
        ASSERT_EQ(server->executedThrough("restarted"), std::vector<std::string>{"restarted"});
        ASSERT_TRUE(restart(true));
        // Calls made before a client has been told of the loss go out on the
        // lost connection, and fail as lost.
        ASSERT_TRUE(callers.heardSince(2, 1));

        EXPECT_EQ(callers.callAndGiveUp(), gaveUp("timeout"));
        server->free();
        EXPECT_EQ(callers.answeredAfterwards(*server), RUN_AFTERWARDS);
        EXPECT_EQ(callers.heardSinceConnected(), std::vector<std::vector<bool>>(4, {false, true, false, true}));
    }
}

// Heartbeats of 1 s with a liveness of 5: they count a server lost 5 to 6 s
// after it was last heard, and never in the tests below.
const Tavo::Properties SLOW_HEARTBEAT{{"vyn.rr.heartbeatIntervalMs", "1000"}, {"vyn.rr.heartbeatLiveness", "5"}};

// A server killed and replaced at once on the same port by one that answers,
// long before the heartbeats could miss it: the calls that had gone to the
// first server went with its connection, since ZeroMQ sends nothing again on
// the next. They fail as calls to a lost server, as soon as ZeroMQ has told of
// the loss, whether they have a time-out or not; the next server never runs
// them, and runs the calls made after. The listeners hear the loss once, and
// the next server's answer.
TEST(ClientPeerProcess, CallsSentToAServerReplacedAtOnceFailAndNeverRunOnTheNext) {
    for (int run = 0; run < timedOutRuns(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string port = std::to_string(freePort());
        auto server = std::make_unique<CountingServer>(port);
        ASSERT_TRUE(server->ready);
        Callers callers("vyn.rr://127.0.0.1:" + port + "/gp", SLOW_HEARTBEAT);
        ASSERT_TRUE(callers.connect());
        // Answered after a minute: never, by this server. How each call ends,
        // and when.
        using Ending = std::pair<Outcome, Clock::time_point>;
        auto future = callers.patient->MoveGpToNamedPos(named("60000ms:lost-future"));
        ASSERT_EQ(server->executedThrough("60000ms:lost-future"), std::vector<std::string>{"60000ms:lost-future"});
        auto futureEnds = std::async(std::launch::async, [&] { return Ending{outcomeOfFuture(future, 20s), Clock::now()}; });
        auto blockingEnds = std::async(std::launch::async, [&] {
            const Outcome outcome =
                outcomeOf([&] { return callers.interrupted->MoveGpToNamedPos(named("60000ms:lost-blocking")); });
            return Ending{outcome, Clock::now()};
        });
        // No assertion may leave before the blocking call has ended.
        EXPECT_EQ(server->executedThrough("60000ms:lost-blocking"), std::vector<std::string>{"60000ms:lost-blocking"});

        server.reset();
        const auto killed = Clock::now();
        server = std::make_unique<CountingServer>(port);
        EXPECT_TRUE(server->ready);
        if (blockingEnds.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the blocking call did not end";
            callers.interrupted->close();
        }
        for (auto* ends : {&futureEnds, &blockingEnds}) {
            const Ending ending = ends->get();
            EXPECT_EQ(ending.first, DISCONNECTED_OUTCOME);
            EXPECT_LT(ending.second - killed, 500ms);
        }

        for (int i = 1; i <= 3; ++i) {
            callers.kept.push_back(callers.patient->MoveGpToNamedPos(named("kept-" + std::to_string(i))));
        }
        EXPECT_EQ(callers.answeredAfterwards(*server), RUN_AFTERWARDS);
        EXPECT_EQ(callers.heardSinceConnected(), std::vector<std::vector<bool>>(4, {false, true}));
    }
}

// What the lost connection brought is read before its calls fail: replies
// that the server sent before it was killed answer their calls, though the
// client reads them only once ZeroMQ has told of the loss (its poller thread
// is held meanwhile, in a connection listener of another client). The second
// call, made while the first reply waits, lets ZeroMQ take that reply in, as
// any use of the socket does; ZeroMQ drops with a lost connection what it
// has not taken in. A call made once the loss was told waits for the next
// server.
TEST(ClientPeerProcess, RepliesSentBeforeTheServerWasLostAnswerTheirCalls) {
    for (int run = 0; run < timedOutRuns(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string port = std::to_string(freePort());
        auto server = std::make_unique<CountingServer>(port);
        ASSERT_TRUE(server->ready);
        auto async = Callers::getClient<keshif::GpCmdsAsync>("vyn.rr://127.0.0.1:" + port + "/gp", {}, SLOW_HEARTBEAT);
        ASSERT_EQ(async->asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);

        const std::string otherPort = std::to_string(freePort());
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> held{false};
        auto holder = Callers::getClient<keshif::GpCmdsAsync>("vyn.rr://127.0.0.1:" + otherPort + "/gp", {});
        auto holding = holder->registerConnectionListener([&held, released](bool up) {
            if (up && !held.exchange(true)) released.wait_for(10s);
        });
        CountingServer other(otherPort);
        ASSERT_TRUE(other.ready);
        for (auto end = Clock::now() + 10s; Clock::now() < end && !held;) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(held);

        // Each reply has reached the client when the next step begins.
        auto first = async->MoveGpToNamedPos(named("first"));
        ASSERT_EQ(server->executedThrough("first"), std::vector<std::string>{"first"});
        std::this_thread::sleep_for(50ms);
        auto second = async->MoveGpToNamedPos(named("second"));
        ASSERT_EQ(server->executedThrough("second"), std::vector<std::string>{"second"});
        std::this_thread::sleep_for(50ms);
        server.reset();
        // ZeroMQ sees the connection end.
        std::this_thread::sleep_for(50ms);
        auto after = async->MoveGpToNamedPos(named("after"));
        release.set_value();
        EXPECT_EQ(outcomeOfFuture(first), (Outcome{"value", "first"}));
        EXPECT_EQ(outcomeOfFuture(second), (Outcome{"value", "second"}));

        server = std::make_unique<CountingServer>(port);
        ASSERT_TRUE(server->ready);
        EXPECT_EQ(outcomeOfFuture(after, 10s), (Outcome{"value", "after"}));
        EXPECT_EQ(server->executedThrough("after"), std::vector<std::string>{"after"});
    }
}

// Calls that wait for a server are kept up to 1000 for each client: the one
// after is refused at once, as a full send queue is.
TEST(ClientWithoutServer, TheThousandAndFirstCallToWaitIsRefused) {
    auto async = Callers::getClient<keshif::GpCmdsAsync>("vyn.rr://127.0.0.1:" + std::to_string(freePort()) + "/gp", {});
    std::vector<boost::future<std::string>> waiting;
    for (int i = 0; i < 1000; ++i) waiting.push_back(async->MoveGpToNamedPos(named("waits")));
    EXPECT_EQ(outcomeOf([&] {
                  (void)async->MoveGpToNamedPos(named("one too many"));
                  return std::string("taken");
              }),
              (Outcome{"TavoException", "Failed to send request, send queue full."}));
    async->close();
    for (auto& call : waiting) EXPECT_EQ(outcomeOfFuture(call, 0ms), DISCONNECTED_OUTCOME);
}

// A peer that completes ZeroMQ's handshake and answers its heartbeats, and
// nothing else: the time-outs of its clients say "timeout", and they do not
// warn that they wait for a server.
TEST_F(ClientTest, ThePlainTimeoutForAPeerThatOnlyKeepsTheConnection) {
    // The warning comes once ZeroMQ has not reached the peer within the
    // heartbeats' window, which a sanitizer's process on busy cores can
    // outlast by its connect alone: the times are longer there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int slower = 4;
#else
    constexpr int slower = 1;
#endif
    kesh::testing::LogCapture log("korr.tavo.vyn.internal", log4cplus::WARN_LOG_LEVEL);
    zmq::socket_t peer(tavo->context(), zmq::socket_type::router);
    peer.set(zmq::sockopt::linger, 0);
    const std::string port = std::to_string(freePort());
    peer.bind("tcp://127.0.0.1:" + port);
    const std::string uri = "vyn.rr://127.0.0.1:" + port + "/gp";
    const Tavo::Properties fast{{"vyn.rr.heartbeatIntervalMs", std::to_string(100 * slower)},
                                {"vyn.rr.heartbeatLiveness", "3"}};
    auto async = KorrFactory::getInstance().getClient<keshif::GpCmdsAsync>(Uri(uri), replyTime(300ms * slower), fast);
    auto blocking = KorrFactory::getInstance().getClient<keshif::GpCmdsSync>(Uri(uri), replyTime(300ms * slower), fast);
    auto pending = async->MoveGpToNamedPos(named("unheard"));
    EXPECT_EQ(outcomeOf([&] { return blocking->MoveGpToNamedPos(named("unheard")); }),
              (Outcome{"TimeoutException", "timeout"}));
    EXPECT_EQ(outcomeOfFuture(pending, 3s * slower), (Outcome{"TimeoutException", "timeout"}));
    // Past the heartbeats' window, twice over.
    std::this_thread::sleep_for(700ms * slower);
    EXPECT_FALSE(log.contains("waits for its server")) << log.messages().front();
}

}  // namespace
