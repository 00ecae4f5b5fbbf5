#pragma once
// The identifiers under which a type is known to the XTypes type registry, in
// and out of every type-object registration: the first for the minimal
// representation (or the only one, for a fully descriptive type such as a
// primitive or a string, which has no minimal/complete distinction), the
// second for the complete representation (TK_NONE when there is none).
// Fast DDS 2.9 keeps the two identifiers apart; this pairs them.
#include <fastrtps/types/TypeIdentifier.h>

namespace quon::tavo::dds {

class TypeIdentifierPair {
public:
    using TypeIdentifier = eprosima::fastrtps::types::TypeIdentifier;

    // Both identifiers TK_NONE.
    TypeIdentifierPair();
    TypeIdentifierPair(const TypeIdentifier& first, const TypeIdentifier& second);

    const TypeIdentifier& type_identifier1() const { return first_; }
    TypeIdentifier& type_identifier1() { return first_; }
    void type_identifier1(const TypeIdentifier& identifier) { first_ = identifier; }

    const TypeIdentifier& type_identifier2() const { return second_; }
    TypeIdentifier& type_identifier2() { return second_; }
    void type_identifier2(const TypeIdentifier& identifier) { second_ = identifier; }

    // True while neither identifier is set.
    bool empty() const;

    // The identifier of the complete representation: a complete hashed one,
    // wherever it sits, or the first identifier of a fully descriptive type.
    // `found` tells whether the pair holds one; when not, the result is the
    // first identifier, unusable.
    const TypeIdentifier& complete(bool& found) const;

    friend bool operator==(const TypeIdentifierPair& a, const TypeIdentifierPair& b) {
        return a.first_ == b.first_ && a.second_ == b.second_;
    }
    friend bool operator!=(const TypeIdentifierPair& a, const TypeIdentifierPair& b) { return !(a == b); }

private:
    TypeIdentifier first_;
    TypeIdentifier second_;
};

// Equivalence kind of an identifier: EK_MINIMAL or EK_COMPLETE for hashed
// types and for plain collections of them, EK_BOTH for fully descriptive
// types, TK_NONE for an empty identifier.
eprosima::fastrtps::types::octet equivalenceKind(const eprosima::fastrtps::types::TypeIdentifier& identifier);

}  // namespace quon::tavo::dds
