#pragma once

// What the decoder leaves in a sample about the payload it last decoded into
// it. Fast DDS 2.9 ignores a type support's refusal to decode a payload: it
// hands the sample out as valid data all the same, holding whatever its
// pooled memory held before. Every generated sample class derives from this
// mark, so that the readers can tell such a sample from a decoded one.

namespace quon::tavo::dds::types {

class DecodeMark {
public:
    // Whether the last payload decoded into this sample was refused; the
    // sample then holds its defaults.
    bool decodeRefused() const noexcept { return refusal_ != nullptr; }

    // Why, in the codec's words; null for a decoded sample.
    const char* decodeRefusal() const noexcept { return refusal_; }

    // Only the codec sets the mark; `refusal` must be a text that outlives
    // every sample (a literal), or null to clear it.
    void markDecodeRefused(const char* refusal) noexcept { refusal_ = refusal; }

private:
    const char* refusal_ = nullptr;
};

}  // namespace quon::tavo::dds::types
