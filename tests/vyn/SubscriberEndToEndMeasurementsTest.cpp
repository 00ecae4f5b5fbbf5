// Every keshxolif data type between processes.
#include <gtest/gtest.h>

#include "SubscribedDataType.hpp"

namespace {
using KeshxolifRows = keshxolif::testing::DataTypeRows<datatypes::Row>::List<datatypes::RowList>;
using KeshxolifTypes = datatypes::Rebind<::testing::Types, KeshxolifRows>::type;
}  // namespace
INSTANTIATE_TYPED_TEST_SUITE_P(Keshxolif, SubscribedDataType, KeshxolifTypes);
