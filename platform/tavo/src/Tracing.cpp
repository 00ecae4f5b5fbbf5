/*
 * Keeps the process-wide tracer provider and starts spans from whatever provider
 * Provider::GetTracerProvider returns. Without a provider or tracer the start functions return
 * null, and serializeSpan turns a null span into empty text, so callers can run untraced. Each
 * thread also has its own current span, set through a handle that restores the previous one.
 */
#include <tavo/Tracing.hpp>

#include <mutex>

namespace opentelemetry::trace {
namespace {

std::mutex providerMutex;
std::shared_ptr<TracerProvider> globalProvider;

}  // namespace

std::shared_ptr<TracerProvider> getGlobalTracerProvider() {
    std::lock_guard<std::mutex> lock(providerMutex);
    // The copy is made under the lock and shares ownership, so the caller's provider stays alive
    // even if another thread replaces it.
    return globalProvider;
}

void setGlobalTracerProvider(std::shared_ptr<TracerProvider> provider) {
    std::lock_guard<std::mutex> lock(providerMutex);
    globalProvider.swap(provider);
    // The old provider, now in `provider`, is released after the lock.
}

}  // namespace opentelemetry::trace

namespace quon::tavo::util::tracing {

std::string serializeSpan(const std::shared_ptr<opentelemetry::trace::Span>& span) {
    if (!span) return {};
    const opentelemetry::trace::SpanContext context = span->GetContext();
    if (!context.IsValid()) return {};
    // Laid out as a W3C traceparent: version 00, trace id, span id, flags. The flags are fixed at
    // 01, sampled, whatever the context itself says.
    return "00-" + context.trace_id() + "-" + context.span_id() + "-01";
}

std::shared_ptr<opentelemetry::trace::Span> startSpan(const std::string& tracerName, const std::string& spanName,
                                                      opentelemetry::trace::SpanKind kind) {
    const auto provider = opentelemetry::trace::Provider::GetTracerProvider();
    if (!provider) return nullptr;
    const auto tracer = provider->GetTracer(tracerName);
    if (!tracer) return nullptr;
    return tracer->StartSpan(spanName, kind);
}

std::shared_ptr<opentelemetry::trace::Span> startSpan(
    std::string_view interfaceName, std::string_view methodName,
    std::initializer_list<std::pair<std::string_view, std::string_view>> attributes, bool server) {
    auto span = startSpan(kRequestReplyTracer, std::string(interfaceName) + "/" + std::string(methodName),
                          server ? opentelemetry::trace::SpanKind::kServer : opentelemetry::trace::SpanKind::kClient);
    if (span) {
        for (const auto& [key, value] : attributes) span->SetAttribute(std::string(key), std::string(value));
    }
    return span;
}

std::shared_ptr<opentelemetry::trace::Span> createSpan(const std::string& tracerName, const std::string& spanName,
                                                      const std::string& traceContext,
                                                      opentelemetry::trace::SpanKind kind) {
    const auto provider = opentelemetry::trace::Provider::GetTracerProvider();
    if (!provider) return nullptr;
    const auto tracer = provider->GetTracer(tracerName);
    if (!tracer) return nullptr;
    return tracer->StartSpan(spanName, kind, traceContext);
}

namespace {
// Weak, so being current does not keep a span alive: active() gives null once its owners have let
// go.
thread_local std::weak_ptr<opentelemetry::trace::Span> activeSpan;
}  // namespace

// The handle holds a null pointer and so tests false, yet its deleter still runs. It writes the
// slot of the thread that drops it, so drop it on the activating thread, and drop nested handles
// in reverse order.
std::shared_ptr<void> ScopeManager::activate(const std::shared_ptr<opentelemetry::trace::Span>& span) {
    auto previous = activeSpan;
    activeSpan = span;
    // The previous span becomes current again when the handle goes.
    return std::shared_ptr<void>(nullptr, [previous](void*) { activeSpan = previous; });
}

std::shared_ptr<opentelemetry::trace::Span> ScopeManager::active() const { return activeSpan.lock(); }

std::shared_ptr<ScopeManager> ScopeManagerFactory::getScopeManager() {
    // Never destroyed: a listener's call may ask while the program ends.
    static const auto* const manager = new std::shared_ptr<ScopeManager>(std::make_shared<ScopeManager>());
    return *manager;
}

}  // namespace quon::tavo::util::tracing

