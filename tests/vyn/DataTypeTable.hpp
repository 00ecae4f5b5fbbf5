#pragma once
// The data types of keshif and keshxolif with their vyn implementations and
// their type hashes, for the tests that go over every type and the peer
// processes they start.
#include <cstdint>
#include <string>

#include <keshif/KeshifTraits.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <keshif/vyn/KeshifVynTestRows.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/vyn/KeshxolifVynTestRows.hpp>
#include <tavo/TavoTypeTraits.hpp>

namespace datatypes {

// The rows come from the interface's tables file, the one place of the type
// hashes; what is on the wire is checked against them.
template <class T, class ST, std::uint32_t Hash>
struct Row {
    using Type = T;
    using Impl = ST;
    static constexpr std::uint32_t typeHash = Hash;
    static std::string name() { return quon::tavo::TavoTypeTraits<T, true>::name; }
};

template <class... Rs>
struct RowList {};

template <class... A, class... B>
RowList<A..., B...> concat(RowList<A...>, RowList<B...>);

// Both interfaces' data types: the templates are the same for each, and so
// are the tests.
using AllRows = decltype(concat(keshif::testing::DataTypeRows<Row>::List<RowList>{},
                                keshxolif::testing::DataTypeRows<Row>::List<RowList>{}));

// Calls f(Row{}) for the row whose type is called `name`; false when none is.
template <class F, class... Rs>
bool withRow(RowList<Rs...>, const std::string& name, F&& f) {
    return ((name == Rs::name() ? (f(Rs{}), true) : false) || ...);
}

// The rows as the type list of another template, e.g. ::testing::Types.
template <template <class...> class To, class List>
struct Rebind;
template <template <class...> class To, class... Rs>
struct Rebind<To, RowList<Rs...>> {
    using type = To<Rs...>;
};

}  // namespace datatypes
