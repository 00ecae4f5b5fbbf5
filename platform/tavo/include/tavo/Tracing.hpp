#pragma once
// The small part of the OpenTelemetry tracing API that the platform and the
// bindings call. OpenTelemetry itself is not available to this build; an
// application that wants traces installs its own TracerProvider through
// Provider::SetTracerProvider. Without one, no span is ever created.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace opentelemetry::trace {

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

class SpanContext {
public:
    SpanContext() = default;
    // Ids in lower-case hex: 32 digits for the trace, 16 for the span.
    SpanContext(std::string traceId, std::string spanId)
        : traceId_(std::move(traceId)), spanId_(std::move(spanId)) {}

    const std::string& trace_id() const { return traceId_; }
    const std::string& span_id() const { return spanId_; }

    // W3C rules: right length, lower-case hex, not all zeros.
    bool IsValid() const { return isId(traceId_, 32) && isId(spanId_, 16); }

private:
    static bool isId(const std::string& id, std::size_t length) {
        if (id.size() != length) return false;
        bool nonZero = false;
        for (char c : id) {
            const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            if (!hex) return false;
            nonZero = nonZero || c != '0';
        }
        return nonZero;
    }

    std::string traceId_;
    std::string spanId_;
};

class Span {
public:
    virtual ~Span() = default;
    virtual void End() = 0;
    virtual void SetAttribute(std::string key, std::string value) = 0;
    virtual void AddEvent(std::string name) = 0;
    virtual SpanContext GetContext() const = 0;
};

class Tracer {
public:
    virtual ~Tracer() = default;
    virtual std::shared_ptr<Span> StartSpan(const std::string& name, SpanKind kind = SpanKind::kInternal) = 0;
    // A span continuing a remote parent given as a W3C traceparent; tracers
    // that do not follow parents start a plain span.
    virtual std::shared_ptr<Span> StartSpan(const std::string& name, SpanKind kind, const std::string& parent) {
        (void)parent;
        return StartSpan(name, kind);
    }
};

class TracerProvider {
public:
    virtual ~TracerProvider() = default;
    virtual std::shared_ptr<Tracer> GetTracer(const std::string& name, const std::string& version = "",
                                              const std::string& schema_url = "") = 0;
};

// The process-wide provider lives in libtavo so that the application and
// every dlopen'ed binding see the same one.
std::shared_ptr<TracerProvider> getGlobalTracerProvider();
void setGlobalTracerProvider(std::shared_ptr<TracerProvider> provider);

class Provider {
public:
    // Null until the application sets one.
    static std::shared_ptr<TracerProvider> GetTracerProvider() { return getGlobalTracerProvider(); }
    static void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
        setGlobalTracerProvider(std::move(provider));
    }
};

}  // namespace opentelemetry::trace

namespace quon::tavo::util::tracing {

// The W3C traceparent text "00-<trace id>-<span id>-01" that travels with a
// message, or "" when there is nothing to propagate.
std::string serializeSpan(const std::shared_ptr<opentelemetry::trace::Span>& span);

// A span from the global provider, or null when tracing is off (no provider,
// or the provider has no tracer of that name).
std::shared_ptr<opentelemetry::trace::Span> startSpan(
    const std::string& tracerName, const std::string& spanName,
    opentelemetry::trace::SpanKind kind = opentelemetry::trace::SpanKind::kInternal);

// The span of one request/reply call, named "<interface>/<method>" and
// carrying the given attributes: a client span, or a server span when
// `server` is set. Null when tracing is off.
std::shared_ptr<opentelemetry::trace::Span> startSpan(
    std::string_view interfaceName, std::string_view methodName,
    std::initializer_list<std::pair<std::string_view, std::string_view>> attributes, bool server);

// The tracer that request/reply calls report to.
inline constexpr const char* kRequestReplyTracer = "VynPublisherCpp";

// A span that continues the caller's span carried as `traceContext`, named
// `spanName`, from the tracer `tracerName`; null when tracing is off.
std::shared_ptr<opentelemetry::trace::Span> createSpan(const std::string& tracerName, const std::string& spanName,
                                                      const std::string& traceContext,
                                                      opentelemetry::trace::SpanKind kind);

// Makes a span the current one of the calling thread while its scope handle
// lives.
class ScopeManager {
public:
    virtual ~ScopeManager() = default;
    virtual std::shared_ptr<void> activate(const std::shared_ptr<opentelemetry::trace::Span>& span);
    // The current span of the calling thread, or null.
    std::shared_ptr<opentelemetry::trace::Span> active() const;
};

class ScopeManagerFactory {
public:
    static std::shared_ptr<ScopeManager> getScopeManager();
};

}  // namespace quon::tavo::util::tracing
