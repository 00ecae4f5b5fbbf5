#pragma once
// Peer processes of the tests: the child process the demo starts its
// station with.
#include <kesh/process/ChildProcess.hpp>

namespace kesh::testing {

using kesh::process::ChildProcess;

}  // namespace kesh::testing
