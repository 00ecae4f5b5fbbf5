/*
 * Spans are recorded in memory instead of being exported. A tracer obtained from the provider
 * passes each StartSpan back to the provider's record(), which makes the span, keeps one reference
 * and hands out another, so a test can inspect a span after the traced code has dropped it.
 * ScopedTracerProvider makes such a provider the global one for a while. The provider's mutex
 * guards its span list and random engine; each span has its own mutex for what changes after its
 * start.
 */
#pragma once
// A TracerProvider for tests: it keeps every span started through it, so a
// test can check which spans the code opened, of what kind, and that it
// ended them.
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <tavo/Tracing.hpp>

namespace kesh::testing {

// Name, kind and context are const from construction and are read without the lock; the end count,
// attributes and events change later and are copied out under it.
class RecordingSpan : public opentelemetry::trace::Span {
public:
    RecordingSpan(std::string tracerName, std::string name, opentelemetry::trace::SpanKind kind,
                  opentelemetry::trace::SpanContext context)
        : tracerName_(std::move(tracerName)), name_(std::move(name)), kind_(kind), context_(std::move(context)) {}

    void End() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted rather than flagged, so a second End() stays visible: two calls give endCount()
        // 2, while ended() is true from the first.
        ++endCount_;
    }
    void SetAttribute(std::string key, std::string value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting a key again replaces its earlier value; events, in contrast, accumulate in call
        // order.
        attributes_[std::move(key)] = std::move(value);
    }
    void AddEvent(std::string name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(name));
    }
    opentelemetry::trace::SpanContext GetContext() const override { return context_; }

    const std::string& tracerName() const { return tracerName_; }
    const std::string& name() const { return name_; }
    opentelemetry::trace::SpanKind kind() const { return kind_; }
    bool ended() const { return endCount() > 0; }
    // More than one End() usually means a span closed on two paths.
    int endCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return endCount_;
    }
    std::map<std::string, std::string> attributes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return attributes_;
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    const std::string tracerName_;
    const std::string name_;
    const opentelemetry::trace::SpanKind kind_;
    const opentelemetry::trace::SpanContext context_;
    mutable std::mutex mutex_;
    int endCount_ = 0;
    std::map<std::string, std::string> attributes_;
    std::vector<std::string> events_;
};

// Make it with std::make_shared: its tracers keep it alive.
class RecordingTracerProvider : public opentelemetry::trace::TracerProvider,
                                public std::enable_shared_from_this<RecordingTracerProvider> {
public:
    std::shared_ptr<opentelemetry::trace::Tracer> GetTracer(const std::string& name, const std::string& = "",
                                                            const std::string& = "") override {
        // shared_from_this() needs a shared_ptr that already owns the provider; on a stack object
        // it throws std::bad_weak_ptr. Each call makes a new tracer, but all of them record into
        // this one provider.
        return std::make_shared<RecordingTracer>(shared_from_this(), name);
    }

    // The list is a copy in start order, but its pointers share the live spans: one that ends
    // after this call shows as ended through the copy too.
    std::vector<std::shared_ptr<RecordingSpan>> spans() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return spans_;
    }

private:
    class RecordingTracer : public opentelemetry::trace::Tracer {
    public:
        RecordingTracer(std::shared_ptr<RecordingTracerProvider> provider, std::string name)
            : provider_(std::move(provider)), name_(std::move(name)) {}

        std::shared_ptr<opentelemetry::trace::Span> StartSpan(const std::string& name,
                                                              opentelemetry::trace::SpanKind kind) override {
            return provider_->record(name_, name, kind);
        }

    private:
        // An owning reference makes no cycle, since the provider keeps spans, not tracers, and
        // spans do not point back.
        const std::shared_ptr<RecordingTracerProvider> provider_;
        const std::string name_;
    };

    std::shared_ptr<RecordingSpan> record(const std::string& tracerName, const std::string& name,
                                          opentelemetry::trace::SpanKind kind) {
        // Held across the id generation as well, because engine_ is not safe for concurrent use.
        std::lock_guard<std::mutex> lock(mutex_);
        // 32 hex digits make a 16-byte trace id and 16 digits an 8-byte span id. Both are drawn
        // anew for every span, so spans started inside one another do not share a trace id.
        auto span = std::make_shared<RecordingSpan>(
            tracerName, name, kind, opentelemetry::trace::SpanContext(randomHex(32), randomHex(16)));
        spans_.push_back(span);
        return span;
    }

    // Called under mutex_.
    std::string randomHex(std::size_t digits) {
        static const char hex[] = "0123456789abcdef";
        std::string id;
        do {
            id.clear();
            // The mask keeps the low four bits of each draw, an index from 0 to 15: a draw ending
            // in 0x2B gives 11, the digit 'b'.
            for (std::size_t i = 0; i < digits; ++i) id += hex[engine_() & 0xF];
        } while (id.find_first_not_of('0') == std::string::npos);  // all zeros is the invalid id
        return id;
    }

    mutable std::mutex mutex_;
    std::mt19937_64 engine_{std::random_device{}()};
    std::vector<std::shared_ptr<RecordingSpan>> spans_;
};

// Installs a provider as the global one for the scope of a test and puts the
// previous one back afterwards.
class ScopedTracerProvider {
public:
    // The initializer saves the current provider before the body replaces it. Nested scopes must
    // end in reverse order, or an older provider is put back too early.
    explicit ScopedTracerProvider(std::shared_ptr<opentelemetry::trace::TracerProvider> provider)
        : previous_(opentelemetry::trace::Provider::GetTracerProvider()) {
        opentelemetry::trace::Provider::SetTracerProvider(std::move(provider));
    }
    ~ScopedTracerProvider() { opentelemetry::trace::Provider::SetTracerProvider(previous_); }

    ScopedTracerProvider(const ScopedTracerProvider&) = delete;
    ScopedTracerProvider& operator=(const ScopedTracerProvider&) = delete;

private:
    std::shared_ptr<opentelemetry::trace::TracerProvider> previous_;
};

}  // namespace kesh::testing
