/*
 * Keeps two DDS type identifiers and picks the one that describes the complete type. TK_NONE marks
 * an empty place. The choice rests on equivalenceKind(), which looks through a plain collection to
 * the kind its header states, so an array of a complete type counts as complete.
 */
#include <tavo/dds/TypeIdentifierPair.hpp>

namespace quon::tavo::dds {

using namespace eprosima::fastrtps::types;

TypeIdentifierPair::TypeIdentifierPair() {
    first_._d(TK_NONE);
    second_._d(TK_NONE);
}

TypeIdentifierPair::TypeIdentifierPair(const TypeIdentifier& first, const TypeIdentifier& second)
    : first_(first), second_(second) {}

bool TypeIdentifierPair::empty() const { return first_._d() == TK_NONE && second_._d() == TK_NONE; }

const TypeIdentifier& TypeIdentifierPair::complete(bool& found) const {
    found = true;
    // Tried first, as lookupTypeIdentifiers() puts a complete identifier in the second place.
    if (equivalenceKind(second_) == EK_COMPLETE) return second_;
    const octet firstKind = equivalenceKind(first_);
    if (firstKind == EK_COMPLETE) return first_;
    // A fully descriptive type stands for both representations, but only
    // when it is alone: beside a second identifier it would be ambiguous.
    if (firstKind == EK_BOTH && second_._d() == TK_NONE) return first_;
    // The reference has to refer to something, so a caller must check found before using the
    // result.
    found = false;
    return first_;
}

octet equivalenceKind(const TypeIdentifier& identifier) {
    switch (identifier._d()) {
        case TK_NONE:
            return TK_NONE;
        case EK_MINIMAL:
        case EK_COMPLETE:
            return identifier._d();
        case TI_PLAIN_SEQUENCE_SMALL:
            return identifier.seq_sdefn().header().equiv_kind();
        case TI_PLAIN_SEQUENCE_LARGE:
            return identifier.seq_ldefn().header().equiv_kind();
        case TI_PLAIN_ARRAY_SMALL:
            return identifier.array_sdefn().header().equiv_kind();
        case TI_PLAIN_ARRAY_LARGE:
            return identifier.array_ldefn().header().equiv_kind();
        case TI_PLAIN_MAP_SMALL:
            return identifier.map_sdefn().header().equiv_kind();
        case TI_PLAIN_MAP_LARGE:
            return identifier.map_ldefn().header().equiv_kind();
        // The component's own identifier tells whether its hash is a minimal or a complete one.
        case TI_STRONGLY_CONNECTED_COMPONENT:
            return identifier.sc_component_id().sc_component_id()._d();
        default:
            // Primitives and strings.
            return EK_BOTH;
    }
}

}  // namespace quon::tavo::dds
